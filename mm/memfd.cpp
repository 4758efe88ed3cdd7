// memfd_create: an anonymous tmpfs file behind a descriptor, optionally open to seals.
#include <vorex/shmem_fs.h>

#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

namespace {

constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;
// The whole name, prefix included, fits a file name.
constexpr long MFD_NAME_MAX_LEN = 255 - MFD_NAME_PREFIX_LEN;
static_assert(MFD_NAME_MAX_LEN == 249);

}  // namespace

extern "C" long sys_memfd_create(const char *uname, unsigned int flags) {
  if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING)) return -EINVAL;

  long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
  if (len <= 0) return -EFAULT;
  if (len > MFD_NAME_MAX_LEN + 1) return -EINVAL;

  auto *name = static_cast<char *>(kmalloc((size_t)(len + MFD_NAME_PREFIX_LEN), GFP_TEMPORARY));
  if (!name) return -ENOMEM;
  memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
  long error = 0;
  int fd;
  struct file *file;
  // The string may change between measuring and copying: it must still end where it did.
  if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, (unsigned long)len) ||
      name[MFD_NAME_PREFIX_LEN + len - 1] != '\0') {
    error = -EFAULT;
    goto err_name;
  }

  fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
  if (fd < 0) {
    error = fd;
    goto err_name;
  }
  file = shmem_file_setup(name, 0, SHMEM_NORESERVE);
  if (IS_ERR(file)) {
    error = PTR_ERR(file);
    put_unused_fd((unsigned int)fd);
    goto err_name;
  }
  file->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
  file->f_flags |= O_RDWR | O_LARGEFILE;
  if (flags & MFD_ALLOW_SEALING) SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;

  fd_install((unsigned int)fd, file);
  kfree(name);
  return fd;

err_name:
  kfree(name);
  return error;
}
