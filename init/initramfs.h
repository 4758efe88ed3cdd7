// The initramfs unpacker: newc cpio archives, plain or compressed, possibly several in a row,
// unpacked into the root file system through a table of file-system calls (the system calls
// in the kernel, a recording fixture in the native tests).
#pragma once

// The file-system calls the unpacker makes, on names relative to the current directory. Each
// returns 0 (or a descriptor, or a byte count) or a negative errno.
struct initramfs_fs_ops {
  int (*lstat_mode)(const char *name, unsigned int *mode);  // the file type and mode of a name
  long (*mkdir)(const char *name, unsigned int mode);
  long (*mknod)(const char *name, unsigned int mode, unsigned int dev);  // dev: new_encode_dev form
  long (*symlink)(const char *target, const char *name);
  long (*link)(const char *oldname, const char *newname);
  long (*unlink)(const char *name);
  long (*rmdir)(const char *name);
  // Opens for writing, creating with `mode`; truncates an existing file when `truncate`.
  long (*open_write)(const char *name, unsigned int mode, bool truncate);
  long (*write)(int fd, const char *buf, unsigned long count);
  long (*close)(int fd);
  long (*fchown)(int fd, unsigned int uid, unsigned int gid);
  long (*fchmod)(int fd, unsigned int mode);
  long (*ftruncate)(int fd, unsigned long length);
  long (*chown)(const char *name, unsigned int uid, unsigned int gid);
  long (*chmod)(const char *name, unsigned int mode);
  long (*lchown)(const char *name, unsigned int uid, unsigned int gid);
  // Access and modification time := mtime (seconds), without following a symbolic link.
  long (*utime)(const char *name, long long mtime);
};

// Unpacks `len` bytes at `buf` (plain or compressed archive pieces, separated by any number of
// zero bytes) through `ops`. Returns null, or the first error met; what was created before it
// stays. One unpacker runs at a time. Panics when its buffers cannot be allocated.
const char *initramfs_unpack(const struct initramfs_fs_ops *ops, char *buf, unsigned long len);

// The same into the root file system, through the system calls.
const char *unpack_to_rootfs(char *buf, unsigned long len);
