// Reading and writing sysfs files as user space does, through open, read and write on a kernel
// mount of sysfs, by their path under /sys.
#pragma once

#include <vorex/err.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/open.h>
#include <vorex/string.h>

// The kernel mount of sysfs, made on first use and kept.
inline struct vfsmount *sysfs_file_mount() {
  static struct vfsmount *mnt;
  if (!mnt) {
    struct file_system_type *type = get_fs_type("sysfs");
    if (!type) return nullptr;
    struct vfsmount *m = vfs_kern_mount(type, MS_KERNMOUNT, "sysfs", nullptr);
    if (IS_ERR(m)) return nullptr;
    mnt = m;
  }
  return mnt;
}

// The text of /sys/<path> into buf (NUL-terminated): its length, or a negative errno.
inline long sysfs_file_read(const char *path, char *buf, size_t size) {
  struct vfsmount *mnt = sysfs_file_mount();
  if (!mnt) return -ENODEV;
  struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  long total = 0;
  for (;;) {
    int n = kernel_read(f, total, buf + total, (unsigned long)(size - 1 - total));
    if (n <= 0) {
      if (n < 0) total = n;
      break;
    }
    total += n;
    if ((size_t)total >= size - 1) break;
  }
  if (total >= 0) buf[total] = '\0';
  filp_close(f, nullptr);
  return total;
}

// Writes `text` to /sys/<path> in one write: the write's result, or the open's error.
inline long sysfs_file_write(const char *path, const char *text) {
  struct vfsmount *mnt = sysfs_file_mount();
  if (!mnt) return -ENODEV;
  struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
  if (IS_ERR(f)) return PTR_ERR(f);
  loff_t pos = 0;
  long n = __kernel_write(f, text, strlen(text), &pos);
  filp_close(f, nullptr);
  return n;
}
