// The architecture's half of the user-access layer (vorex/uaccess.h): where the running thread's
// address limit lives, and the unchecked copies built on the assembly routines (which report the
// bytes they could not do).
#pragma once

#include <asm/uaccess-asm.h>
#include <vorex/types.h>

// The running thread's address limit: a mask of the address bits a user pointer must not have
// (bit 31 for user tasks, 0 in kernel mode). gp points at the thread_info.
static inline unsigned long current_addr_limit() {
  register unsigned long gp __asm__("$28");
  return *(const unsigned long *)(gp + TI_ADDR_LIMIT);
}

unsigned long __copy_to_user(void *to, const void *from, unsigned long n);
unsigned long __copy_from_user(void *to, const void *from, unsigned long n);
