// What the user-copy and user-string routines read of the running thread, and their interfaces.
//
// In kernel mode gp holds the current thread_info. The routines read two things through it: the
// address limit (a mask of the address bits a user pointer may not have: 0x80000000 for user
// tasks, 0 for kernel threads and kernel-mode accesses) and, in a fault continuation, the data
// address the page-fault handler recorded in the task's thread state before resuming there.
#pragma once

// The offsets of thread_info (task pointer, address limit) and of the task record's recorded bad
// address (THREAD_BUADDR, generated from the task record's layout).
#include <asm/thread_info_offsets.h>
#if !defined(VOREX_NATIVE)
#include <asm/asm-offsets.h>
#endif

#ifdef __ASSEMBLY__

// reg = the bad address recorded by the fault that led to this continuation.
#define LOAD_BUADDR(reg)  \
  lw reg, TI_TASK($28);  \
  lw reg, THREAD_BUADDR(reg)

#else

#include <vorex/types.h>

// Register conventions of the fault-aware routines, for the inline callers of the user-access
// layer (they are not plain C functions):
//   __copy_user, __copy_user_inatomic: a0 = destination, a1 = source, a2 = length, and at ($1) =
//     source + length, which the routines only read. On return a2 = bytes not copied (0 when all
//     were); a0, a1, v1, t0-t9 are clobbered, v0 is left alone. After a source fault the rest of
//     the destination is zero-filled, except by __copy_user_inatomic.
//   __bzero: a0 = destination, a1 = 0, a2 = length. On return a2 = bytes not set; a0, a1, t0-t2,
//     t8, t9 are clobbered.
// memcpy, memmove and memset are ordinary C functions (their declarations are in vorex/string.h).
extern "C" {
void __copy_user();
void __copy_user_inatomic();
void __bzero();

// The user-string routines are ordinary C functions. Each refuses a string address that has a
// bit of the address limit, and stops where user addresses end: a string that runs up to the
// limit without its terminator counts as a fault.
//
// Length including the terminating 0; 0 on a fault or a forbidden address.
long __strlen_user_asm(const char *s);
long __strlen_kernel_asm(const char *s);
// As above within n bytes; n + 1 when they hold no 0.
long __strnlen_user_asm(const char *s, long n);
long __strnlen_kernel_asm(const char *s, long n);
long __strnlen_user_nocheck_asm(const char *s, long n);
long __strnlen_kernel_nocheck_asm(const char *s, long n);
// Bytes copied not counting the 0 (n when no 0 came within n bytes); -EFAULT on a fault, a
// forbidden source address or a string that runs out of its half of the address space. Bytes
// copied before a fault stay in dst.
long __strncpy_from_user_asm(char *dst, const char *src, long n);
long __strncpy_from_kernel_asm(char *dst, const char *src, long n);
long __strncpy_from_user_nocheck_asm(char *dst, const char *src, long n);
long __strncpy_from_kernel_nocheck_asm(char *dst, const char *src, long n);
}

#endif
