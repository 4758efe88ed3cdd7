// Reading and writing sysfs files as user space does, through open, read and write on a kernel
// mount of sysfs, by their path under /sys.
#pragma once

#include <asm/thread_info.h>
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
  // The buffer is the kernel's: lift the user-address limit around the reads.
  struct thread_info *ti = current_thread_info();
  unsigned long old_limit = ti->addr_limit;
  ti->addr_limit = 0;
  long total = 0;
  loff_t pos = 0;
  for (;;) {
    ssize_t n = __vfs_read(f, buf + total, size - 1 - total, &pos);
    if (n <= 0) {
      if (n < 0) total = n;
      break;
    }
    total += n;
    if ((size_t)total >= size - 1) break;
  }
  ti->addr_limit = old_limit;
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

// Whether /sys/<path> exists (a file, directory or link to one).
inline bool sysfs_file_exists(const char *path) {
  struct vfsmount *mnt = sysfs_file_mount();
  if (!mnt) return false;
  struct file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
  if (IS_ERR(f)) return false;
  filp_close(f, nullptr);
  return true;
}
