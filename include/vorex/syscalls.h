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
}

// Creates a pipe: fd[0] the read end, fd[1] the write end; 0 or a negative errno.
int do_pipe_flags(int *fd, int flags);
