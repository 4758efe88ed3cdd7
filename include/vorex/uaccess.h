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

// Page faults taken while disabled fail at once instead of sleeping.
void pagefault_disable();
void pagefault_enable();
// Nonzero while the current task has page faults disabled.
int pagefault_disabled();
