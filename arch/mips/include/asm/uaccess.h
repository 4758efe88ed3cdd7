// The user-access layer: range checks against the thread's address limit and the fault-aware
// copies built on the assembly routines (which report the bytes they could not do).
#pragma once

#include <asm/uaccess-asm.h>
#include <vorex/types.h>

// The running thread's address limit: a mask of the address bits a user pointer must not have
// (bit 31 for user tasks, 0 in kernel mode). gp points at the thread_info.
static inline unsigned long current_addr_limit() {
  register unsigned long gp __asm__("$28");
  return *(const unsigned long *)(gp + TI_ADDR_LIMIT);
}

// May [addr, addr + size) be touched on behalf of the current thread? A range that wraps never may.
static inline bool access_ok(const void *addr, unsigned long size) {
  unsigned long a = (unsigned long)addr, end = a + size;
  if (end < a) return false;
  return ((a | end | size) & current_addr_limit()) == 0;
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __copy_to_user(void *to, const void *from, unsigned long n);
unsigned long __copy_from_user(void *to, const void *from, unsigned long n);
unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n);
unsigned long clear_user(void *to, unsigned long n);
