// System-call bodies called from inside the kernel. Every handler the o32 table names has C
// linkage (the table is assembly) and returns one value: a result or a negative errno.
#pragma once

#include <vorex/types.h>

// 0 if the file at filename can be reached with the given access mode, else a negative errno.
int sys_access(const char *filename, int mode);
// Opens filename for the calling task; the descriptor or a negative errno.
int sys_open(const char *filename, int flags, unsigned short mode);

extern "C" {
long sys_ni_syscall();
// The working directory and root of the calling task: 0 or a negative errno.
long sys_chdir(const char *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char *filename);
// A memory barrier on every running thread: cmd 0 answers the supported commands (1), cmd 1
// waits for a sched grace period when more than one CPU is online; flags must be 0.
long sys_membarrier(int cmd, int flags);
// The generic process creation the MIPS wrappers continue in (sys_fork, sys_clone) is declared
// in <vorex/sched.h>.
// The generic mapping call: offset in 4096-byte units.
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
// munmap, brk (the resulting break, never an error) and the emulated remap_file_pages.
long sys_munmap(unsigned long addr, size_t len);
long sys_brk(unsigned long brk);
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
}

// Creates a pipe: fd[0] the read end, fd[1] the write end; 0 or a negative errno.
int do_pipe_flags(int *fd, int flags);
