// Reading files into kernel memory: the loaders' header reads, the program-text reads into user
// memory, and whole-file reads for the firmware and module loaders.
//
// Kernel reads go through a kernel-segment iterator: the task's address limit is never lifted,
// so a file system's read slot that meets a user pointer still has it checked as one.
#include <asm/cacheflush.h>
#include <vorex/binfmts.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/open.h>
#include <vorex/slab.h>
#include <vorex/uio.h>

int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count) {
  struct kvec iov = {.base = addr, .len = (u32)count};
  struct iov_iter iter;
  iov_iter_kvec(&iter, READ | ITER_KVEC, &iov, 1, count);
  loff_t pos = offset;
  return (int)vfs_iter_read(file, &iter, &pos);
}

ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len) {
  ssize_t res = vfs_read(file, (char *)addr, len, &pos);
  if (res > 0) flush_icache_range(addr, addr + len);
  return res;
}

int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id) {
  if (!S_ISREG(file_inode(file)->i_mode) || max_size < 0) return -EINVAL;

  int ret = deny_write_access(file);
  if (ret) return ret;

  loff_t i_size = i_size_read(file_inode(file));
  if (max_size > 0 && i_size > max_size) {
    ret = -EFBIG;
    goto out;
  }
  if (i_size <= 0) {
    ret = -EINVAL;
    goto out;
  }

  if (id != READING_FIRMWARE_PREALLOC_BUFFER) *buf = vmalloc((unsigned long)i_size);
  if (!*buf) {
    ret = -ENOMEM;
    goto out;
  }

  {
    loff_t pos = 0;
    while (pos < i_size) {
      int bytes = kernel_read(file, pos, (char *)*buf + pos, (unsigned long)(i_size - pos));
      if (bytes < 0) {
        ret = bytes;
        goto out_free;
      }
      if (bytes == 0) break;
      pos += bytes;
    }
    // The file changed size under us: what we hold is not the file.
    if (pos != i_size) {
      ret = -EIO;
      goto out_free;
    }
  }
  *size = i_size;
  ret = 0;

out_free:
  if (ret < 0 && id != READING_FIRMWARE_PREALLOC_BUFFER) {
    vfree(*buf);
    *buf = nullptr;
  }
out:
  allow_write_access(file);
  return ret;
}

int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
                               enum kernel_read_file_id id) {
  if (!path || !*path) return -EINVAL;
  struct file *file = filp_open(path, O_RDONLY, 0);
  if (IS_ERR(file)) return (int)PTR_ERR(file);
  int ret = kernel_read_file(file, buf, size, max_size, id);
  fput(file);
  return ret;
}

int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size, enum kernel_read_file_id id) {
  struct fd f = fdget((unsigned int)fd);
  if (!f.file) return -EBADF;
  int ret = kernel_read_file(f.file, buf, size, max_size, id);
  fdput(f);
  return ret;
}
