// Spin locks and rwlocks on one CPU: the lock word after each operation, the ticket wrap, the
// failed attempts that must leave everything as it was, the interrupt and bottom-half steps,
// and the bounds of the lock functions' section. Waiters on the other hardware thread are
// exercised by the smp_atomic suite.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/preempt.h>
#include <vorex/rwlock.h>
#include <vorex/spinlock.h>

extern "C" char __lock_text_start[], __lock_text_end[];

namespace {

// Masks every interrupt line so that enabling interrupts inside a case can take none; puts
// the Status register back when the case ends.
class irq_lines_masked {
 public:
  irq_lines_masked() : orig_(read_c0_status()) {
    write_c0_status(orig_ & ~(ST0_IM | ST0_IE));
    __asm__ __volatile__("ehb" ::: "memory");
  }
  ~irq_lines_masked() {
    write_c0_status(orig_);
    __asm__ __volatile__("ehb" ::: "memory");
  }

 private:
  unsigned long orig_;
};

}  // namespace

// Ends the case unless `attempt`, a trylock form, took the lock. A plain branch on the attempt,
// so that the lock analysis knows the lock is held after it. (Attempts expected to fail are
// checked with KEXPECT_EQ(0, ...): the analysis sees no lock taken there.)
#define KASSERT_TAKEN(attempt)                                                       \
  do {                                                                               \
    if (!(attempt)) {                                                                \
      ktest_fail(ctx, __FILE__, __LINE__, #attempt, 0, 1, true);                     \
      return;                                                                        \
    }                                                                                \
  } while (0)

KTEST(spinlock, ticket_word_after_lock_and_unlock) {
  // {word before, word while held, word after release}. The release adds one to the low
  // halfword alone: 0xffff wraps to 0 without carrying into `next`.
  static const struct { u32 before, held, after; } cases[] = {
      {0x00000000, 0x00010000, 0x00010001},  // zero-filled: ticket 0, then serving 1
      {0xffffffff, 0x0000ffff, 0x00000000},  // `next` wraps on the draw, `serving` on release
      {0xfffefffe, 0xfffffffe, 0xffffffff},
      {0x12341234, 0x12351234, 0x12351235},
  };
  for (const auto &c : cases) {
    raw_spinlock_t l = {c.before};
    KEXPECT_TRUE(!raw_spin_is_locked(&l));
    _raw_spin_lock(&l);
    KEXPECT_EQ(c.held, l.lock);
    KEXPECT_TRUE(raw_spin_is_locked(&l));
    _raw_spin_unlock(&l);
    KEXPECT_EQ(c.after, l.lock);
    KEXPECT_TRUE(!raw_spin_is_locked(&l));
  }
}

KTEST(spinlock, full_ticket_cycle_wraps) {
  DEFINE_SPINLOCK(l);
  for (u32 i = 0; i < 65536; i++) {
    spin_lock(&l);
    spin_unlock(&l);
  }
  KEXPECT_EQ(0u, l.rlock.lock);
  KASSERT_TAKEN(spin_trylock(&l));
  KEXPECT_EQ(0x00010000u, l.rlock.lock);
  spin_unlock(&l);
}

KTEST(spinlock, trylock_leaves_held_word_alone) {
  // A plain holder, and a holder with two waiters queued behind it.
  static const u32 held_words[] = {0x00010000, 0x00040001, 0x0000ffff};
  for (u32 w : held_words) {
    raw_spinlock_t l = {w};
    KEXPECT_EQ(0, _raw_spin_trylock(&l));
    KEXPECT_EQ(w, l.lock);
  }
  raw_spinlock_t l = {0x00050005};
  KASSERT_TAKEN(_raw_spin_trylock(&l));
  KEXPECT_EQ(0x00060005u, l.lock);
  _raw_spin_unlock(&l);
  KEXPECT_EQ(0x00060006u, l.lock);
}

KTEST(spinlock, bottom_half_forms_count) {
  unsigned int base = preempt_count();
  DEFINE_SPINLOCK(l);

  spin_lock_bh(&l);
  KEXPECT_EQ(base + SOFTIRQ_DISABLE_OFFSET, preempt_count());
  // Held: the attempt fails and takes back what it added.
  KEXPECT_EQ(0, spin_trylock_bh(&l));
  KEXPECT_EQ(base + SOFTIRQ_DISABLE_OFFSET, preempt_count());
  KEXPECT_EQ(0x00010000u, l.rlock.lock);
  spin_unlock_bh(&l);
  KEXPECT_EQ(base, preempt_count());

  KASSERT_TAKEN(spin_trylock_bh(&l));
  KEXPECT_EQ(base + SOFTIRQ_DISABLE_OFFSET, preempt_count());
  spin_unlock_bh(&l);
  KEXPECT_EQ(base, preempt_count());
  KEXPECT_EQ(0x00020002u, l.rlock.lock);

  // The plain and interrupt forms never touch the counter.
  spin_lock(&l);
  KEXPECT_EQ(base, preempt_count());
  spin_unlock(&l);
}

KTEST(spinlock, interrupt_forms) {
  irq_lines_masked masked;
  DEFINE_SPINLOCK(l);
  unsigned int base = preempt_count();

  arch_local_irq_enable();
  unsigned long flags;
  spin_lock_irqsave(&l, flags);
  KEXPECT_TRUE(arch_irqs_disabled());
  KEXPECT_TRUE(!arch_irqs_disabled_flags(flags));
  spin_unlock_irqrestore(&l, flags);
  KEXPECT_TRUE(!arch_irqs_disabled());

  // Saved with interrupts off, restored off.
  arch_local_irq_disable();
  spin_lock_irqsave(&l, flags);
  spin_unlock_irqrestore(&l, flags);
  KEXPECT_TRUE(arch_irqs_disabled());

  spin_lock_irq(&l);
  KEXPECT_TRUE(arch_irqs_disabled());
  spin_unlock_irq(&l);
  KEXPECT_TRUE(!arch_irqs_disabled());
  KEXPECT_EQ(0x00030003u, l.rlock.lock);
  KEXPECT_EQ(base, preempt_count());
  arch_local_irq_disable();
}

namespace {

// Two read holds of one lock at once: the analysis knows a lock held or not, not how many
// times, so it is off here.
void rwlock_word_states(struct ktest_ctx *ctx) VX_NO_THREAD_SAFETY_ANALYSIS {
  DEFINE_RWLOCK(l);
  // Readers share, and block only writers.
  KASSERT_EQ(1, read_trylock(&l));
  KEXPECT_EQ(1, l.lock);
  read_lock(&l);
  KEXPECT_EQ(2, l.lock);
  KEXPECT_EQ(0, write_trylock(&l));
  KEXPECT_EQ(2, l.lock);
  read_unlock(&l);
  KEXPECT_EQ(0, write_trylock(&l));
  read_unlock(&l);
  KEXPECT_EQ(0, l.lock);

  // A writer excludes everyone, and the failed attempts leave its word alone.
  KASSERT_EQ(1, write_trylock(&l));
  KEXPECT_EQ(RW_LOCK_WRITER, l.lock);
  KEXPECT_EQ(0, read_trylock(&l));
  KEXPECT_EQ(0, write_trylock(&l));
  KEXPECT_EQ(RW_LOCK_WRITER, l.lock);
  write_unlock(&l);
  KEXPECT_EQ(0, l.lock);

  write_lock(&l);
  KEXPECT_EQ(RW_LOCK_WRITER, l.lock);
  write_unlock(&l);
  {
    read_guard r(&l);
    KEXPECT_EQ(1, l.lock);
  }
  KEXPECT_EQ(0, l.lock);
}

}  // namespace

KTEST(rwlock, word_states_and_attempts) { rwlock_word_states(ctx); }

KTEST(rwlock, bottom_half_and_interrupt_forms) {
  irq_lines_masked masked;
  DEFINE_RWLOCK(l);
  unsigned int base = preempt_count();

  read_lock_bh(&l);
  KEXPECT_EQ(base + SOFTIRQ_DISABLE_OFFSET, preempt_count());
  read_unlock_bh(&l);
  write_lock_bh(&l);
  KEXPECT_EQ(base + SOFTIRQ_DISABLE_OFFSET, preempt_count());
  KEXPECT_EQ(RW_LOCK_WRITER, l.lock);
  write_unlock_bh(&l);
  KEXPECT_EQ(base, preempt_count());
  KEXPECT_EQ(0, l.lock);

  arch_local_irq_enable();
  unsigned long flags;
  read_lock_irqsave(&l, flags);
  KEXPECT_TRUE(arch_irqs_disabled());
  read_unlock_irqrestore(&l, flags);
  KEXPECT_TRUE(!arch_irqs_disabled());
  write_lock_irqsave(&l, flags);
  KEXPECT_TRUE(arch_irqs_disabled());
  write_unlock_irqrestore(&l, flags);
  KEXPECT_TRUE(!arch_irqs_disabled());

  read_lock_irq(&l);
  KEXPECT_TRUE(arch_irqs_disabled());
  read_unlock_irq(&l);
  KEXPECT_TRUE(!arch_irqs_disabled());
  write_lock_irq(&l);
  KEXPECT_TRUE(arch_irqs_disabled());
  write_unlock_irq(&l);
  KEXPECT_TRUE(!arch_irqs_disabled());
  KEXPECT_EQ(0, l.lock);
  KEXPECT_EQ(base, preempt_count());
  arch_local_irq_disable();
}

KTEST(spinlock, in_lock_functions_bounds) {
  unsigned long start = (unsigned long)__lock_text_start, end = (unsigned long)__lock_text_end;
  KASSERT_TRUE(start < end);
  static const struct { unsigned long addr; int want; } cases[] = {
      {start, 1}, {end - 1, 1}, {end, 0}, {start - 1, 0},
      {(unsigned long)&_raw_spin_lock, 1}, {(unsigned long)&_raw_write_unlock_irqrestore, 1},
      {(unsigned long)&in_lock_functions, 0}, {(unsigned long)&ktest_run_stage, 0},
  };
  for (const auto &c : cases) KEXPECT_EQ(c.want, in_lock_functions(c.addr));
}
