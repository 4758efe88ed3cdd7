// Access to user memory: range checks against the current thread's address limit, the
// fault-aware copies, and page-fault disabling.
#pragma once

#include <vorex/types.h>

#if !defined(VOREX_NATIVE)
#include <asm/uaccess.h>
#else
// Natively (unit tests) the host fixtures provide the address limit and the copies.
unsigned long current_addr_limit();
#endif

// May [addr, addr + size) be touched on behalf of the current thread? A range that wraps never may.
static inline bool access_ok(const void *addr, unsigned long size) {
  unsigned long a = (unsigned long)addr, end = a + size;
  if (end < a) return false;
  return ((a | end | size) & current_addr_limit()) == 0;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n);
unsigned long clear_user(void *to, unsigned long n);
// Length of the user string s with its 0, reading at most n bytes: n + 1 when none of them is 0,
// 0 when it cannot be read.
#if !defined(VOREX_NATIVE)
static inline long strnlen_user(const char *s, long n) { return __strnlen_user_asm(s, n); }
#else
long strnlen_user(const char *s, long n);
#endif
// Copies the user string src into dst, at most n bytes: the length copied without the 0 (n when
// no 0 came within n bytes), or -EFAULT.
#if !defined(VOREX_NATIVE)
static inline long strncpy_from_user(char *dst, const char *src, long n) { return __strncpy_from_user_asm(dst, src, n); }
#else
long strncpy_from_user(char *dst, const char *src, long n);
#endif

// Page faults taken while disabled fail at once instead of sleeping.
void pagefault_disable();
void pagefault_enable();
// Nonzero while the current task has page faults disabled.
int pagefault_disabled();

// Reads or writes kernel memory that may be invalid (freed, never mapped) without faulting the
// system: a bad address answers -EFAULT (partial data may have been copied). Never sleeps.
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);
// Copies the string at an unsafe kernel address into dst, at most `count` bytes, and always
// terminates it (a string cut at `count` loses its last byte to the 0). The bytes consumed
// including the 0, 0 for count <= 0 (dst untouched), or -EFAULT with dst terminated where the
// fault stopped the copy.
long strncpy_from_unsafe(char *dst, const void *unsafe_addr, long count);
