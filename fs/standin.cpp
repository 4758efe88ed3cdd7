// Stand-ins for the VFS, which is not built yet: there is no /dev/console, no file to access and
// no program to execute. Each goes when its real definition lands.
#include <vorex/binfmts.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/proc_ns.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <stdarg.h>

VX_STANDIN_STEP(fs, vfs_caches_init_early)
VX_STANDIN_STEP(fs, buffer_init)
VX_STANDIN_STEP(fs, vfs_caches_init)
VX_STANDIN_STEP(fs, nsfs_init)
VX_STANDIN_STEP(fs, flush_delayed_fput)

VX_STANDIN(fs) int sys_open(const char *filename, int, unsigned short) {
  printk(KERN_DEBUG "STANDIN: sys_open %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int sys_access(const char *filename, int) {
  printk(KERN_DEBUG "STANDIN: sys_access %s\n", filename);
  return -ENOENT;
}
VX_STANDIN(fs) int do_execve(const char *filename, const char *const *, const char *const *) {
  printk(KERN_DEBUG "STANDIN: do_execve %s\n", filename);
  return -ENOENT;
}

// No path walk yet; the path never fits.
VX_STANDIN(fs) char *file_path(struct file *, char *, int) { return ERR_PTR(-ENAMETOOLONG); }

// The vector check of the read and write paths.
VX_STANDIN(fs) ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                                             unsigned long fast_segs, struct iovec *fast_pointer,
                                             struct iovec **ret_pointer) {
  struct iovec *iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<struct iovec *>(kmalloc_array(nr_segs, sizeof(struct iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    u32 len = iov[seg].len;
    if ((s32)len < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && !access_ok(iov[seg].base, len)) {
      ret = -EFAULT;
      goto out;
    }
    if (len > MAX_RW_COUNT - ret) {
      len = (u32)(MAX_RW_COUNT - ret);
      iov[seg].len = len;
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

VX_STANDIN_SETUP(fs, "dhash_entries=", standin_dhash_entries);
VX_STANDIN_SETUP(fs, "ihash_entries=", standin_ihash_entries);
VX_STANDIN_SETUP(fs, "mphash_entries=", standin_mphash_entries);
VX_STANDIN_SETUP(fs, "mhash_entries=", standin_mhash_entries);

// Sequential files' output, until the VFS's seq_file code lands: formatted into the buffer;
// an overflow marks the buffer full.
VX_STANDIN(fs) void seq_printf(struct seq_file *m, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  if (m->count < m->size) {
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    m->count = m->count + (size_t)len < m->size ? m->count + (size_t)len : m->size;
  }
  va_end(args);
}
VX_STANDIN(fs) void seq_puts(struct seq_file *m, const char *s) { seq_printf(m, "%s", s); }
VX_STANDIN(fs) void seq_putc(struct seq_file *m, char c) {
  if (m->count < m->size) m->buf[m->count++] = c;
}
