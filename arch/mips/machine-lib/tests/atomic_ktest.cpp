// Atomics on the CPU itself: the load-linked/store-conditional loops, sub-word compare-and-
// exchange, the interrupt-state primitives, the interrupts-off bit fallbacks, the 64-bit atomics
// and lockrefs with the kernel's own locks.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <vorex/atomic.h>
#include <vorex/bitops.h>
#include <vorex/ktest.h>
#include <vorex/lockref.h>

namespace {

// Held while the ticket being served differs from the next ticket (the lock word's halves).
bool held(const raw_spinlock_t *l) { return (l->lock & 0xffff) != (l->lock >> 16); }

}  // namespace

KTEST(atomic, llsc_counter_ops) {
  atomic_t v = ATOMIC_INIT(5);
  atomic_add(3, &v);
  KEXPECT_EQ(8, atomic_read(&v));
  KEXPECT_EQ(6, atomic_sub_return(2, &v));
  KEXPECT_EQ(6, atomic_fetch_add(10, &v));
  KEXPECT_EQ(16, atomic_fetch_and(0x1c, &v));
  KEXPECT_EQ(16, atomic_fetch_or(0x3, &v));
  KEXPECT_EQ(19, atomic_fetch_xor(0xff, &v));
  KEXPECT_EQ(0xec, atomic_read(&v));
  atomic_set(&v, S32_MAX);
  KEXPECT_EQ(S32_MIN, atomic_add_return(1, &v));  // wraps
  atomic_set(&v, 1);
  KEXPECT_TRUE(atomic_dec_and_test(&v));
  KEXPECT_EQ(-1, atomic_dec_if_positive(&v));
  KEXPECT_EQ(0, atomic_read(&v));
  KEXPECT_TRUE(!atomic_inc_not_zero(&v));
  KEXPECT_EQ(0, atomic_cmpxchg(&v, 0, 42));
  KEXPECT_EQ(42, atomic_cmpxchg(&v, 0, 7));
  KEXPECT_EQ(42, atomic_xchg(&v, 9));
  KEXPECT_EQ(9, atomic_read(&v));
}

KTEST(atomic, cmpxchg_sub_word_fields) {
  // Each field sits among neighbours in one word; only the field may change.
  union {
    u32 word[2];
    u8 b[8];
    u16 h[4];
  } u;
  for (int pos = 0; pos < 4; pos++) {
    u.word[0] = 0xa1b2c3d4;
    u.word[1] = 0x5566aa77;
    u8 old = u.b[pos];
    KEXPECT_EQ((int)old, (int)cmpxchg(&u.b[pos], (u8)(old + 1), (u8)0x99));  // wrong expectation
    KEXPECT_EQ(0xa1b2c3d4u, u.word[0]);
    KEXPECT_EQ((int)old, (int)cmpxchg(&u.b[pos], old, (u8)0x99));
    u32 want = (0xa1b2c3d4u & ~(0xffu << (8 * pos))) | (0x99u << (8 * pos));
    KEXPECT_EQ(want, u.word[0]);
    KEXPECT_EQ(0x99, (int)xchg(&u.b[pos], (u8)0x00));
    KEXPECT_EQ(want & ~(0xffu << (8 * pos)), u.word[0]);
    KEXPECT_EQ(0x5566aa77u, u.word[1]);
  }
  for (int pos = 0; pos < 2; pos++) {
    u.word[0] = 0xa1b2c3d4;
    u16 old = u.h[pos];
    KEXPECT_EQ((int)old, (int)cmpxchg(&u.h[pos], (u16)0, (u16)0xbeef));
    KEXPECT_EQ(0xa1b2c3d4u, u.word[0]);
    KEXPECT_EQ((int)old, (int)cmpxchg(&u.h[pos], old, (u16)0xbeef));
    KEXPECT_EQ((0xa1b2c3d4u & ~(0xffffu << (16 * pos))) | (0xbeefu << (16 * pos)), u.word[0]);
    KEXPECT_EQ(0xbeef, (int)xchg(&u.h[pos], (u16)0x1234));
  }
  // Signed fields compare by their own width.
  s8 sb[4] = {-1, -2, -3, -4};
  KEXPECT_EQ(-3, (int)cmpxchg(&sb[2], (s8)-3, (s8)-128));
  KEXPECT_EQ(-128, (int)sb[2]);
  KEXPECT_EQ(-4, (int)sb[3]);
  u32 w = 10;
  KEXPECT_EQ(10u, cmpxchg(&w, 10u, 11u));
  KEXPECT_EQ(11u, cmpxchg(&w, 10u, 12u));
  KEXPECT_EQ(11u, w);
  int x;
  int *p = nullptr;
  KEXPECT_TRUE(cmpxchg(&p, nullptr, &x) == nullptr);
  KEXPECT_TRUE(p == &x);
}

KTEST(atomic, bit_ops_and_fallbacks) {
  u32 map[3] = {0, 0, 0};
  set_bit(0, map);
  set_bit(33, map);
  change_bit(95, map);
  KEXPECT_EQ(1u, map[0]);
  KEXPECT_EQ(2u, map[1]);
  KEXPECT_EQ(0x80000000u, map[2]);
  KEXPECT_TRUE(test_and_clear_bit(33, map));
  KEXPECT_TRUE(!test_and_clear_bit(33, map));
  KEXPECT_TRUE(!test_and_set_bit(64, map));
  KEXPECT_TRUE(test_and_change_bit(64, map));
  KEXPECT_TRUE(!test_and_set_bit_lock(7, map));
  clear_bit_unlock(7, map);
  clear_bit(0, map);
  KEXPECT_EQ(0u, map[0] | map[1]);

  // The interrupts-off forms give the same results and leave the interrupt state as it was.
  unsigned long before = read_c0_status();
  __mips_set_bit(40, map);
  __mips_change_bit(41, map);
  KEXPECT_EQ(0x300u, map[1]);
  KEXPECT_EQ(1, __mips_test_and_clear_bit(40, map));
  KEXPECT_EQ(0, __mips_test_and_set_bit(40, map));
  KEXPECT_EQ(1, __mips_test_and_set_bit_lock(40, map));
  KEXPECT_EQ(1, __mips_test_and_change_bit(41, map));
  __mips_clear_bit(40, map);
  KEXPECT_EQ(0u, map[1]);
  KEXPECT_EQ(before, (unsigned long)read_c0_status());
}

KTEST(atomic, irq_flags_primitives) {
  unsigned long orig = read_c0_status();
  // Mask every interrupt line first, so enabling interrupts here can take none.
  write_c0_status(orig & ~(ST0_IM | ST0_IE));
  __asm__ __volatile__("ehb" ::: "memory");
  unsigned long base = read_c0_status();

  unsigned long flags = arch_local_irq_save();
  KEXPECT_EQ(base, flags);  // the whole previous Status word
  KEXPECT_TRUE(arch_irqs_disabled());
  // Restoring with bit 0 set enables interrupts; no other saved bit comes back.
  arch_local_irq_restore(0xffffff00u | ST0_IE | ST0_EXL | ST0_ERL);
  KEXPECT_EQ(base | ST0_IE, (unsigned long)read_c0_status());
  KEXPECT_EQ(base | ST0_IE, arch_local_irq_save());
  KEXPECT_EQ(base, (unsigned long)read_c0_status());
  arch_local_irq_restore(0);
  KEXPECT_EQ(base, (unsigned long)read_c0_status());
  arch_local_irq_disable();
  KEXPECT_EQ(base, (unsigned long)read_c0_status());

  write_c0_status(orig);
  __asm__ __volatile__("ehb" ::: "memory");
}

KTEST(atomic, atomic64_hashed_locks) {
  alignas(64) static atomic64_t v[16];
  atomic64_set(&v[0], 0x00000000ffffffffll);
  KEXPECT_EQ(0x0000000100000000ll, atomic64_add_return(1, &v[0]));
  KEXPECT_EQ(0x0000000100000000ll, atomic64_fetch_sub(2, &v[0]));
  KEXPECT_EQ(0x00000000fffffffell, atomic64_read(&v[0]));
  atomic64_set(&v[1], 0);
  KEXPECT_EQ(-1, atomic64_dec_if_positive(&v[1]));
  KEXPECT_EQ(0, atomic64_read(&v[1]));
  atomic64_set(&v[1], 5);
  KEXPECT_EQ(0, atomic64_add_unless(&v[1], 1, 5));
  KEXPECT_EQ(5, atomic64_cmpxchg(&v[1], 4, 1));
  KEXPECT_EQ(5, atomic64_read(&v[1]));
  KEXPECT_EQ(5, atomic64_xchg(&v[1], -1ll << 40));
  KEXPECT_EQ(-1ll << 40, atomic64_read(&v[1]));
  // Same 64-byte line, same lock; the next line, another lock.
  KEXPECT_TRUE(atomic64_lock_addr(&v[0]) == atomic64_lock_addr(&v[7]));
  KEXPECT_TRUE(atomic64_lock_addr(&v[0]) != atomic64_lock_addr(&v[8]));
  KEXPECT_TRUE(!held(atomic64_lock_addr(&v[0])));
  // The interrupt state comes back as it was.
  unsigned long status = read_c0_status();
  atomic64_inc(&v[8]);
  KEXPECT_EQ(status, (unsigned long)read_c0_status());
}

KTEST(atomic, lockref_dead_mark) {
  struct lockref lr = {{{0}}, 1};
  // The last reference: the put fails and returns with the lock held.
  if (lockref_put_or_lock(&lr) != 0) {
    KEXPECT_TRUE(!"put_or_lock of the last reference succeeded");
    return;
  }
  KEXPECT_TRUE(held(&lr.lock.rlock));
  KEXPECT_EQ(1, lr.count);
  lockref_mark_dead(&lr);
  KEXPECT_EQ(-128, lr.count);
  spin_unlock(&lr.lock);
  KEXPECT_EQ(0, lockref_get_not_dead(&lr));
  KEXPECT_EQ(0, lockref_get_not_zero(&lr));
  if (lockref_get_or_lock(&lr) == 0) {
    KEXPECT_TRUE(held(&lr.lock.rlock));
    KEXPECT_EQ(-128, lr.count);
    spin_unlock(&lr.lock);
  } else {
    KEXPECT_TRUE(!"get_or_lock of a dead lockref succeeded");
  }
}
