// System-call bodies called from inside the kernel. Every handler the o32 table names has C
// linkage (the table is assembly) and returns one value: a result or a negative errno.
#pragma once

#include <vorex/types.h>


extern "C" {
long sys_ni_syscall();
// Opening and closing: the new descriptor (close: 0) or a negative errno. The mode is taken as
// 16 bits; creat is open with O_WRONLY | O_CREAT | O_TRUNC.
long sys_open(const char *filename, int flags, umode_t mode);
long sys_openat(int dfd, const char *filename, int flags, umode_t mode);
// Program execution (they return only on failure).
long sys_execve(const char *filename, const char *const *argv, const char *const *envp);
long sys_execveat(int fd, const char *filename, const char *const *argv, const char *const *envp,
                  int flags);
long sys_uselib(const char *library);
long sys_creat(const char *pathname, umode_t mode);
long sys_close(unsigned int fd);
// Hangs up the caller's controlling terminal; needs CAP_SYS_TTY_CONFIG.
long sys_vhangup();
// The working directory and root of the calling task: 0 or a negative errno.
long sys_chdir(const char *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char *filename);
// The mount tree: mount (flags as mount(2); data is one page of options), umount2 (MNT_FORCE,
// MNT_DETACH, MNT_EXPIRE, UMOUNT_NOFOLLOW), the old umount (flags 0) and pivot_root. 0 or a
// negative errno.
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, const void *data);
long sys_umount(const char *name, int flags);
long sys_oldumount(const char *name);
long sys_pivot_root(const char *new_root, const char *put_old);
// A memory barrier on every running thread: cmd 0 answers the supported commands (1), cmd 1
// waits for a sched grace period when more than one CPU is online; flags must be 0.
long sys_membarrier(int cmd, int flags);
// File attributes. access and faccessat check with the real ids: 0 if the file at filename can
// be reached with the given mode (R_OK 4, W_OK 2, X_OK 1), else a negative errno. 64-bit lengths
// and offsets arrive in aligned register pairs (the remaining words on the stack).
long sys_faccessat(int dfd, const char *filename, int mode);
long sys_access(const char *filename, int mode);
long sys_truncate(const char *path, long length);
long sys_truncate64(const char *path, loff_t length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_ftruncate64(unsigned int fd, loff_t length);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
// Flushing to storage. sync always succeeds; syncfs flushes the descriptor's instance; fsync and
// fdatasync the file (data only); sync_file_range waits for and starts writeback of a byte range
// (SYNC_FILE_RANGE_* flags; count 0: to the end), sync_file_range2 with the flags moved forward.
long sys_sync();
long sys_syncfs(int fd);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes);
long sys_fchmod(unsigned int fd, unsigned short mode);
long sys_fchmodat(int dfd, const char *filename, unsigned short mode);
long sys_chmod(const char *filename, unsigned short mode);
long sys_fchownat(int dfd, const char *filename, u32 user, u32 group, int flag);
long sys_chown(const char *filename, u32 user, u32 group);
long sys_lchown(const char *filename, u32 user, u32 group);
long sys_fchown(unsigned int fd, u32 user, u32 group);
struct utimbuf;
struct timeval;
struct timespec;
long sys_utime(const char *filename, struct utimbuf *times);
long sys_utimes(const char *filename, struct timeval *utimes);
long sys_futimesat(int dfd, const char *filename, struct timeval *utimes);
long sys_utimensat(int dfd, const char *filename, struct timespec *utimes, int flags);
// Extended attributes: set and remove 0, get the value's length, list the names' total length,
// or a negative errno. The l- forms do not follow a final symbolic link.
long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
long sys_getxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
long sys_listxattr(const char *pathname, char *list, size_t size);
long sys_llistxattr(const char *pathname, char *list, size_t size);
long sys_flistxattr(int fd, char *list, size_t size);
long sys_removexattr(const char *pathname, const char *name);
long sys_lremovexattr(const char *pathname, const char *name);
long sys_fremovexattr(int fd, const char *name);
// The generic process creation the MIPS wrappers continue in (sys_fork, sys_clone) is declared
// in <vorex/sched.h>.
// The generic mapping call: offset in 4096-byte units.
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
// munmap, brk (the resulting break, never an error) and the emulated remap_file_pages.
long sys_munmap(unsigned long addr, size_t len);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_brk(unsigned long brk);
// Resizing or moving a mapping (the new address or a negative errno), and writing a shared
// mapping's pages back.
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);
long sys_msync(unsigned long start, size_t len, int flags);
long sys_mlock(unsigned long start, size_t len);
long sys_mlock2(unsigned long start, size_t len, int flags);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall();
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
long sys_madvise(unsigned long start, size_t len, int advice);
long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
// Copies between the caller's I/O vectors and another process's memory: bytes copied or a
// negative errno.
struct iovec;
long sys_process_vm_readv(pid_t pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                          unsigned long riovcnt, unsigned long flags);
long sys_process_vm_writev(pid_t pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                           unsigned long riovcnt, unsigned long flags);
// An anonymous tmpfs file "memfd:<name>": a descriptor or a negative errno.
long sys_memfd_create(const char *uname, unsigned int flags);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);

// Reading, writing and seeking. 64-bit positions of the positional calls come split in two
// words (pos_l, pos_h); pread64 and pwrite64 take theirs in an aligned register pair.
struct iovec;
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l, unsigned long pos_h);
long sys_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h);
long sys_preadv2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags);
long sys_pwritev2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags);
long sys_lseek(unsigned int fd, off_t offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
                unsigned int whence);
long sys_sendfile(int out_fd, int in_fd, off_t *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);
long sys_copy_file_range(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
// Reads the pages holding bytes [offset, offset + count) of an open file into the page cache
// (count 0: the page holding offset, unless offset is page aligned): 0, -EBADF, -EINVAL.
long sys_readahead(int fd, loff_t offset, size_t count);
// Pipes (pipe2 flags: O_NONBLOCK, O_DIRECT, O_CLOEXEC) and moving pages through them: splice
// and tee return the bytes moved, vmsplice the bytes moved to or from user memory.
long sys_pipe2(int *fildes, int flags);
long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags);

// Creating, removing and renaming names (dfd: a directory descriptor or AT_FDCWD): 0 or a
// negative errno. Devices of mknod are in the 32-bit user encoding; only the low 16 bits of a
// mode count.
long sys_mknodat(int dfd, const char *filename, unsigned int mode, unsigned int dev);
long sys_mknod(const char *filename, unsigned int mode, unsigned int dev);
long sys_mkdirat(int dfd, const char *pathname, unsigned int mode);
long sys_mkdir(const char *pathname, unsigned int mode);
long sys_rmdir(const char *pathname);
long sys_unlinkat(int dfd, const char *pathname, int flag);
long sys_unlink(const char *pathname);
long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
long sys_symlink(const char *oldname, const char *newname);
long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
long sys_link(const char *oldname, const char *newname);
long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname, unsigned int flags);
long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
long sys_rename(const char *oldname, const char *newname);
}

// Creates a pipe: fd[0] the read end, fd[1] the write end; 0 or a negative errno.
int do_pipe_flags(int *fd, int flags);
