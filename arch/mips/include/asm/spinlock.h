// The release halves of the spin lock and the rwlock, expanded at every call site.
//
// Spin lock word: bits 0-15 `serving` (the ticket now allowed in), bits 16-31 `next` (the
// ticket the next locker draws). Only the holder writes `serving`, so the release is a plain
// halfword store; a locker's LL/SC on the whole word that races with it loses its link and
// retries. The barriers on both sides keep the critical section's accesses inside it.
//
// Rwlock word: 0 free, 1..2^31-1 readers, bit 31 alone a writer.
#pragma once

#include <asm/irqflags.h>
#include <vorex/types.h>


// Little-endian: `serving` is the halfword at the lock's own address.
static inline void arch_spin_unlock(u32 *word) {
  u32 serving;
  __asm__ __volatile__(
      "	lhu	%0, %1\n"
      "	sync\n"
      "	addiu	%0, %0, 1\n"
      "	sh	%0, %1\n"
      "	sync\n"
      : "=&r"(serving), "+m"(*word)
      :
      : "memory");
}

static inline void arch_read_unlock(s32 *word) {
  s32 tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	reorder\n"
      "1:	ll	%0, %1\n"
      "	addiu	%0, %0, -1\n"
      "	sc	%0, %1\n"
      "	beqz	%0, 1b\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+R"(*word)
      :
      : "memory");
}

static inline void arch_write_unlock(s32 *word) {
  __asm__ __volatile__("	sw	$0, %0\n" : "=m"(*word) : : "memory");
}
