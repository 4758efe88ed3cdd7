// Taking spin locks and rwlocks.
//
// Every function here lives in the lock functions' text section (`__lockfunc`), so a profiler
// or stack walker can tell time spent inside a lock by the address alone (in_lock_functions).
// The releases that need no other step are inline in the headers.
//
// Acquisition uses load-linked/store-conditional on the whole 32-bit word. No barrier follows
// it: the two hardware threads share one core and its caches, and the release side carries the
// barriers that order the critical section.
#include <asm/irqflags.h>
#include <vorex/compiler.h>
#include <vorex/rwlock.h>
#include <vorex/spinlock.h>

#define __lockfunc __section(".spinlock.text") noinline

extern "C" char __lock_text_start[], __lock_text_end[];

// ticket_lock and the rw_* operations below take a lock in assembly on the bare word, where the
// lock analysis cannot see a lock taken: the blocking forms say so through vx_lock_word_taken
// once the word is theirs (the analysis does not look inside a try form's body).

namespace {

constexpr u32 TICKET_ONE = 0x10000;  // one step of `next`, the high half

// Draws a ticket: adds one to `next` and returns the word from before. Adding to a `next` of
// 65535 carries out of bit 31 and leaves `serving` alone.
__always_inline u32 ticket_draw(u32 *word) {
  u32 old, tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	reorder\n"
      "1:	ll	%0, %2\n"
      "	addu	%1, %0, %3\n"
      "	sc	%1, %2\n"
      "	beqz	%1, 1b\n"
      "	.set	pop\n"
      : "=&r"(old), "=&r"(tmp), "+R"(*word)
      : "r"(TICKET_ONE)
      : "memory");
  return old;
}

// Waits until `serving` reaches the caller's ticket. The pause before each look is proportional
// to the number of holders ahead, so waiters far back in the queue keep off the lock word; they
// only read it.
__lockfunc __attribute__((cold)) void ticket_wait(u32 *word, u32 ticket, u32 served) {
  u32 ahead = (ticket - served) & 0xffff;
  for (;;) {
    for (u32 n = 32 * ahead; n; n--) barrier();
    // Little-endian: `serving` is the halfword at the word's own address.
    u32 serving = *(volatile u16 *)word;
    if (serving == ticket) return;
    ahead = (ticket - serving - 1) & 0xffff;
  }
}

__always_inline void ticket_lock(raw_spinlock_t *l) VX_ACQUIRE(*l) {
  u32 old = ticket_draw(&l->lock);
  u32 ticket = old >> 16;
  u32 served = old & 0xffff;
  if (__builtin_expect(ticket != served, 0)) ticket_wait(&l->lock, ticket, served);
  vx_lock_word_taken(l);
}

// One attempt: draws a ticket only when the lock is free, so a failed attempt leaves the word
// exactly as it was.
__always_inline int ticket_trylock(raw_spinlock_t *l) VX_TRY_ACQUIRE(1, *l) {
  u32 old, tmp, busy;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	reorder\n"
      "1:	ll	%0, %3\n"
      "	srl	%1, %0, 16\n"
      "	andi	%2, %0, 0xffff\n"
      "	xor	%2, %2, %1\n"
      "	bnez	%2, 2f\n"
      "	addu	%1, %0, %4\n"
      "	sc	%1, %3\n"
      "	beqz	%1, 1b\n"
      "2:\n"
      "	.set	pop\n"
      : "=&r"(old), "=&r"(tmp), "=&r"(busy), "+R"(l->lock)
      : "r"(TICKET_ONE)
      : "memory");
  return busy == 0;
}

// Readers spin without back-off while a writer holds the word (negative), then add one.
__always_inline void rw_read_lock(rwlock_t *l) VX_ACQUIRE_SHARED(*l) {
  s32 tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	reorder\n"
      "1:	ll	%0, %1\n"
      "	bltz	%0, 1b\n"
      "	addiu	%0, %0, 1\n"
      "	sc	%0, %1\n"
      "	beqz	%0, 1b\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+R"(l->lock)
      :
      : "memory");
  vx_lock_word_taken_shared(l);
}

// A writer waits for the word to be zero and sets bit 31 alone.
__always_inline void rw_write_lock(rwlock_t *l) VX_ACQUIRE(*l) {
  s32 tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	reorder\n"
      "1:	ll	%0, %1\n"
      "	bnez	%0, 1b\n"
      "	lui	%0, 0x8000\n"
      "	sc	%0, %1\n"
      "	beqz	%0, 1b\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+R"(l->lock)
      :
      : "memory");
  vx_lock_word_taken(l);
}

// One attempt each; a failed attempt leaves the word as it was.
__always_inline int rw_read_trylock(rwlock_t *l) VX_TRY_ACQUIRE_SHARED(1, *l) {
  s32 tmp;
  int taken = 0;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	reorder\n"
      "1:	ll	%0, %2\n"
      "	bltz	%0, 2f\n"
      "	addiu	%0, %0, 1\n"
      "	sc	%0, %2\n"
      "	beqz	%0, 1b\n"
      "	li	%1, 1\n"
      "2:\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+r"(taken), "+R"(l->lock)
      :
      : "memory");
  return taken;
}

__always_inline int rw_write_trylock(rwlock_t *l) VX_TRY_ACQUIRE(1, *l) {
  s32 tmp;
  int taken = 0;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	reorder\n"
      "1:	ll	%0, %2\n"
      "	bnez	%0, 2f\n"
      "	lui	%0, 0x8000\n"
      "	sc	%0, %2\n"
      "	beqz	%0, 1b\n"
      "	li	%1, 1\n"
      "2:\n"
      "	.set	pop\n"
      : "=&r"(tmp), "+r"(taken), "+R"(l->lock)
      :
      : "memory");
  return taken;
}

}  // namespace

__lockfunc void _raw_spin_lock(raw_spinlock_t *l) { ticket_lock(l); }

__lockfunc int _raw_spin_trylock(raw_spinlock_t *l) { return ticket_trylock(l); }

__lockfunc void _raw_spin_lock_bh(raw_spinlock_t *l) {
  __local_bh_disable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
  ticket_lock(l);
}

__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *l) {
  arch_local_irq_disable();
  ticket_lock(l);
}

__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l) {
  unsigned long flags = arch_local_irq_save();
  ticket_lock(l);
  return flags;
}

__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t *l) {
  __local_bh_disable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
  if (ticket_trylock(l)) return 1;
  __local_bh_enable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
  return 0;
}

__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t *l) {
  _raw_spin_unlock(l);
  __local_bh_enable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
}

__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags) {
  _raw_spin_unlock(l);
  arch_local_irq_restore(flags);
}

__lockfunc void _raw_read_lock(rwlock_t *l) { rw_read_lock(l); }
__lockfunc void _raw_write_lock(rwlock_t *l) { rw_write_lock(l); }

__lockfunc int _raw_read_trylock(rwlock_t *l) { return rw_read_trylock(l); }
__lockfunc int _raw_write_trylock(rwlock_t *l) { return rw_write_trylock(l); }

__lockfunc void _raw_read_lock_bh(rwlock_t *l) {
  __local_bh_disable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
  rw_read_lock(l);
}

__lockfunc void _raw_write_lock_bh(rwlock_t *l) {
  __local_bh_disable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
  rw_write_lock(l);
}

__lockfunc void _raw_read_lock_irq(rwlock_t *l) {
  arch_local_irq_disable();
  rw_read_lock(l);
}

__lockfunc void _raw_write_lock_irq(rwlock_t *l) {
  arch_local_irq_disable();
  rw_write_lock(l);
}

__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *l) {
  unsigned long flags = arch_local_irq_save();
  rw_read_lock(l);
  return flags;
}

__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *l) {
  unsigned long flags = arch_local_irq_save();
  rw_write_lock(l);
  return flags;
}

__lockfunc void _raw_read_unlock_bh(rwlock_t *l) {
  _raw_read_unlock(l);
  __local_bh_enable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
}

__lockfunc void _raw_write_unlock_bh(rwlock_t *l) {
  _raw_write_unlock(l);
  __local_bh_enable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
}

__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *l, unsigned long flags) {
  _raw_read_unlock(l);
  arch_local_irq_restore(flags);
}

__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *l, unsigned long flags) {
  _raw_write_unlock(l);
  arch_local_irq_restore(flags);
}

int in_lock_functions(unsigned long addr) {
  return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
