// The MIPS-specific system calls the o32 table (scall32-o32.S) names; C linkage, one result or a
// negative errno each.
#pragma once

extern "C" {
// pipe(): the first descriptor as the result, the second in the frame's v1.
long sysm_pipe();
// mmap with a byte offset (page aligned), and mmap2 with the offset in 4096-byte units.
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, unsigned long offset);
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long sys_set_thread_area(unsigned long addr);
long sys_cachectl(unsigned long addr, unsigned long bytes, unsigned long cache);
// sysmips(command, arg1, arg2), reached through sys_sysmips, which saved the whole frame.
long mips_sysmips(unsigned long cmd, unsigned long arg1, unsigned long arg2);
}
