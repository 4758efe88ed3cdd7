// The MIPS-specific system calls: the pipe call's two-register result, the mapping calls' offset
// rules, the thread pointer, sysmips and the cachectl stub. The o32 entry and the table are in
// scall32-o32.S.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/syscalls.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

extern "C" {
long sys_ni_syscall() { return -ENOSYS; }

// pipe(): the first descriptor in v0, the second in v1 (the frame's regs[3], which the return
// path loads into v1).
long sysm_pipe() {
  int fd[2];
  int error = do_pipe_flags(fd, 0);
  if (error) return error;
  current_pt_regs()->regs[3] = fd[1];
  return fd[0];
}

// mmap with a byte offset, which must be page aligned.
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, unsigned long offset) {
  if (offset & 4095) return -EINVAL;
  return sys_mmap_pgoff(addr, len, prot, flags, fd, offset >> 12);
}

// mmap2: the offset is already in 4096-byte units, the page size.
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
  return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

long sys_set_thread_area(unsigned long addr) {
  current_thread_info()->tls_pointer = addr;
  if (cpu_opt(CPU_OPT_ULRI)) write_c0_userlocal(addr);
  return 0;
}

long sys_cachectl(unsigned long, unsigned long, unsigned long) { return -ENOSYS; }
}

namespace {

constexpr unsigned long MIPS_FIXADE = 7, MIPS_ATOMIC_SET = 2001, FLUSH_CACHE = 3;

// Exchanges the user word at addr with value; 0 with the old value in *old, or -EFAULT.
int atomic_exchange_user(u32 *addr, u32 value, u32 *old) {
  int err = 0;
  u32 prev, tmp;
  if (cpu_has_llsc) {
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "1:	ll	%[prev], 0(%[addr])\n"
        "	move	%[tmp], %[value]\n"
        "2:	sc	%[tmp], 0(%[addr])\n"
        "	beqz	%[tmp], 1b\n"
        "	nop\n"
        "3:\n"
        "	.section .fixup, \"ax\"\n"
        "4:	li	%[err], %[efault]\n"
        "	j	3b\n"
        "	nop\n"
        "	.previous\n"
        "	.section __ex_table, \"a\"\n"
        "	.word	1b, 4b\n"
        "	.word	2b, 4b\n"
        "	.previous\n"
        "	.set	pop\n"
        : [prev] "=&r"(prev), [tmp] "=&r"(tmp), [err] "+r"(err)
        : [addr] "r"(addr), [value] "r"(value), [efault] "i"(-EFAULT)
        : "memory");
  } else {
    // The emulated link: a context switch clears ll_bit, and the exchange is repeated.
    do {
      ll_bit = 1;
      ll_task = current;
      if (copy_from_user(&prev, addr, 4) || copy_to_user(addr, &value, 4)) {
        err = -EFAULT;
        break;
      }
    } while (!ll_bit);
  }
  *old = prev;
  return err;
}

}  // namespace

// sysmips(command, arg1, arg2). Reached through sys_sysmips (scall32-o32.S), which has stored
// s0-s7 and fp in the frame: a successful atomic set leaves through syscall_exit, which restores
// the whole frame.
extern "C" long mips_sysmips(unsigned long cmd, unsigned long arg1, unsigned long arg2) {
  switch (cmd) {
    case MIPS_FIXADE: {
      if (arg1 & ~3ul) return -EINVAL;
      struct thread_info *ti = current_thread_info();
      if (arg1 & 1) set_ti_thread_flag(ti, TIF_FIXADE);
      else clear_ti_thread_flag(ti, TIF_FIXADE);
      if (arg1 & 2) set_ti_thread_flag(ti, TIF_LOGADE);
      else clear_ti_thread_flag(ti, TIF_LOGADE);
      return 0;
    }
    case MIPS_ATOMIC_SET: {
      if ((arg1 & 3) || !access_ok((void *)arg1, 4)) return -EINVAL;
      u32 old;
      int err = atomic_exchange_user((u32 *)arg1, (u32)arg2, &old);
      if (err) return err;
      // Outside the error convention: an old value from -1133 to -1 is not an error.
      struct pt_regs *regs = current_pt_regs();
      regs->regs[2] = old;
      regs->regs[7] = 0;
      __asm__ __volatile__("move	$29, %0\n\tj	syscall_exit\n\tnop" : : "r"(regs));
      __builtin_unreachable();
    }
    case FLUSH_CACHE:
      __flush_cache_all();
      return 0;
    default:
      return -EINVAL;
  }
}
