// Populating rootfs at boot: the archive linked into the image, then an initrd the boot loader
// placed in memory. The unpacker's file-system calls are the system calls, made by pid 1 on its
// root and current directory (both rootfs's root at this point).
#include "initramfs.h"

#include <asm/bootinfo.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <vorex/elevator.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/namei.h>
#include <vorex/printk.h>
#include <vorex/stat.h>
#include <vorex/syscalls.h>
#include <vorex/time64.h>

// vfs_lstat does not follow a final symbolic link, so the unpacker sees the link itself. *mode is
// written only on success, so the caller's value is left untouched when a negative errno comes
// back.
static int __init rootfs_lstat_mode(const char *name, unsigned int *mode) {
  struct kstat st;
  int err = vfs_lstat(name, &st);
  if (!err) *mode = st.mode;
  return err;
}
static long __init rootfs_mkdir(const char *name, unsigned int mode) { return sys_mkdir(name, mode); }
static long __init rootfs_mknod(const char *name, unsigned int mode, unsigned int dev) { return sys_mknod(name, mode, dev); }
static long __init rootfs_symlink(const char *target, const char *name) { return sys_symlink(target, name); }
static long __init rootfs_link(const char *oldname, const char *newname) { return sys_link(oldname, newname); }
static long __init rootfs_unlink(const char *name) { return sys_unlink(name); }
static long __init rootfs_rmdir(const char *name) { return sys_rmdir(name); }
// O_TRUNC is added only when truncate is set; without it an existing file keeps its old bytes past
// whatever is written. The result is the new descriptor or a negative errno.
static long __init rootfs_open_write(const char *name, unsigned int mode, bool truncate) {
  return sys_open(name, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), (umode_t)mode);
}
static long __init rootfs_write(int fd, const char *buf, unsigned long count) { return sys_write(fd, buf, count); }
static long __init rootfs_close(int fd) { return sys_close(fd); }
static long __init rootfs_fchown(int fd, unsigned int uid, unsigned int gid) { return sys_fchown(fd, uid, gid); }
// The mode is narrowed to 16 bits; a full file mode such as 0100644 (33188) fits.
static long __init rootfs_fchmod(int fd, unsigned int mode) { return sys_fchmod(fd, (unsigned short)mode); }
static long __init rootfs_ftruncate(int fd, unsigned long length) { return sys_ftruncate(fd, length); }
static long __init rootfs_chown(const char *name, unsigned int uid, unsigned int gid) { return sys_chown(name, uid, gid); }
static long __init rootfs_chmod(const char *name, unsigned int mode) { return sys_chmod(name, (unsigned short)mode); }
static long __init rootfs_lchown(const char *name, unsigned int uid, unsigned int gid) { return sys_lchown(name, uid, gid); }
// Both timestamps, access in t[0] and modification in t[1], get mtime with zero nanoseconds.
// AT_FDCWD resolves a relative name from the current directory, and AT_SYMLINK_NOFOLLOW changes a
// symbolic link's own times.
static long __init rootfs_utime(const char *name, long long mtime) {
  struct timespec t[2] = {};
  t[0].tv_sec = t[1].tv_sec = (long)mtime;
  return do_utimes(AT_FDCWD, name, t, AT_SYMLINK_NOFOLLOW);
}

// Like the functions it points to, this table is __initconst and is discarded with the init
// sections, so it serves only during boot.
static const struct initramfs_fs_ops rootfs_ops __initconst = {
    .lstat_mode = rootfs_lstat_mode,
    .mkdir = rootfs_mkdir,
    .mknod = rootfs_mknod,
    .symlink = rootfs_symlink,
    .link = rootfs_link,
    .unlink = rootfs_unlink,
    .rmdir = rootfs_rmdir,
    .open_write = rootfs_open_write,
    .write = rootfs_write,
    .close = rootfs_close,
    .fchown = rootfs_fchown,
    .fchmod = rootfs_fchmod,
    .ftruncate = rootfs_ftruncate,
    .chown = rootfs_chown,
    .chmod = rootfs_chmod,
    .lchown = rootfs_lchown,
    .utime = rootfs_utime,
};

const char *__init unpack_to_rootfs(char *buf, unsigned long len) { return initramfs_unpack(&rootfs_ops, buf, len); }

static int do_retain_initrd __initdata;

// str is whatever follows the option name. Any text there makes the handler decline by returning 0
// and leaves the flag clear, so only a bare retain_initrd keeps the initrd memory.
static int __init retain_initrd_param(char *str) {
  if (*str) return 0;
  do_retain_initrd = 1;
  return 1;
}
__setup("retain_initrd", retain_initrd_param);

// The built-in archive goes in first, and the boot loader's initrd is unpacked after it into the
// same tree. A bad initrd is only logged: whatever it created before the error stays and boot goes
// on. initrd_start and initrd_end are zeroed afterwards so nothing later treats the freed range as
// an initrd. Always returns 0.
static int __init populate_rootfs() {
  const char *err = unpack_to_rootfs(__initramfs_start, __initramfs_end - __initramfs_start);
  if (err) panic("%s", err);  // the built-in archive is part of the kernel: it must unpack
  if (initrd_start) {
    printk(KERN_INFO "Unpacking initramfs...\n");
    err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
    if (err) printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
    if (!do_retain_initrd) free_initrd_mem(initrd_start, initrd_end);
    initrd_start = 0;
    initrd_end = 0;
    load_default_elevator_module();
  }
  return 0;
}
rootfs_initcall(populate_rootfs);
