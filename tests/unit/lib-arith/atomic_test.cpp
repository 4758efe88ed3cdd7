// 64-bit atomics under their hashed locks, lockrefs and dec-and-lock, natively.
#include <gtest/gtest.h>

#include <thread>

#include "kernel_fixture.h"
#include <vorex/atomic.h>
#include <vorex/lockref.h>

namespace {

TEST(Atomic64, ArithmeticCarriesAndResults) {
  // Adding 1 to 0xffffffff must carry from the low 32-bit half into the high half.
  atomic64_t v = ATOMIC64_INIT(0x00000000ffffffffll);
  EXPECT_EQ(0x0000000100000000ll, atomic64_add_return(1, &v));
  // The fetch_ forms return the old value and the _return forms return the new one.
  EXPECT_EQ(0x0000000100000000ll, atomic64_fetch_sub(1, &v));
  EXPECT_EQ(0x00000000ffffffffll, atomic64_read(&v));
  atomic64_set(&v, S64_MAX);
  EXPECT_EQ(S64_MIN, atomic64_add_return(1, &v));  // wraps modulo 2^64
  EXPECT_EQ(S64_MAX, atomic64_sub_return(1, &v));

  atomic64_set(&v, 0xf0f0);
  // 0xf0f0 & 0xff00 = 0xf000, then OR 0x0f gives 0xf00f. XOR with 0xffff00000000 then sets the
  // high bits, giving 0xffff0000f00f.
  EXPECT_EQ(0xf0f0, atomic64_fetch_and(0xff00, &v));
  EXPECT_EQ(0xf00f, atomic64_or_return(0x0f, &v));
  EXPECT_EQ(0xf00f, atomic64_fetch_xor(0xffff00000000ll, &v));
  EXPECT_EQ(0xffff0000f00fll, atomic64_read(&v));
  // 0xffff0000f00f & 0xffff = 0xf00f, OR 0x10000 gives 0x1f00f, and XOR 1 gives 0x1f00e.
  atomic64_and(0xffff, &v);
  atomic64_or(0x10000, &v);
  atomic64_xor(1, &v);
  EXPECT_EQ(0x1f00e, atomic64_read(&v));
}

TEST(Atomic64, ConditionalOperations) {
  atomic64_t v = ATOMIC64_INIT(0);
  // dec_if_positive returns old - 1 even when it does not store. From 0 it returns -1 and v stays
  // 0; from 1 it returns 0 and stores 0.
  EXPECT_EQ(-1, atomic64_dec_if_positive(&v));
  EXPECT_EQ(0, atomic64_read(&v));
  atomic64_set(&v, 1);
  EXPECT_EQ(0, atomic64_dec_if_positive(&v));
  EXPECT_EQ(0, atomic64_read(&v));

  atomic64_set(&v, 10);
  EXPECT_EQ(10, atomic64_cmpxchg(&v, 9, 100));  // wrong expectation: unchanged
  EXPECT_EQ(10, atomic64_read(&v));
  EXPECT_EQ(10, atomic64_cmpxchg(&v, 10, 1ll << 40));
  EXPECT_EQ(1ll << 40, atomic64_xchg(&v, 5));

  // add_unless adds only when the value differs from the last argument, and returns 0 when it
  // skips the add.
  EXPECT_EQ(0, atomic64_add_unless(&v, 1, 5));
  EXPECT_EQ(5, atomic64_read(&v));
  EXPECT_EQ(1, atomic64_add_unless(&v, 1, 4));
  EXPECT_EQ(6, atomic64_read(&v));
}

TEST(Atomic64, LockHashingByCacheLine) {
  alignas(64) static atomic64_t vars[64];
  // vars[0] and vars[7] lie in the same 64-byte line (8 × 8 bytes) and share a lock. The first
  // entries of neighbouring lines get different locks.
  EXPECT_EQ(atomic64_lock_addr(&vars[0]), atomic64_lock_addr(&vars[7]));  // same 64-byte line
  for (int i = 0; i + 8 < 64; i += 8)
    EXPECT_NE(atomic64_lock_addr(&vars[i]), atomic64_lock_addr(&vars[i + 8])) << i;
  // Every lock is free again after use.
  for (auto &v : vars) {
    // The increment takes the hashed lock and must release it before returning.
    atomic64_inc(&v);
    EXPECT_FALSE(raw_spin_is_locked(atomic64_lock_addr(&v)));
  }
}

TEST(Atomic64, ContendedCountersEndExact) {
  // Two counters sharing one lock and one on another lock, hammered from two threads.
  alignas(64) static atomic64_t shared[2];
  static atomic64_t other;
  constexpr int N = 200000;
  auto work = [] {
    for (int i = 0; i < N; i++) {
      atomic64_inc(&shared[0]);
      // Adding 2^32 changes only the high half, so a lost update shows up as a wrong high word.
      atomic64_add(0x100000000ll, &shared[1]);
      atomic64_fetch_add(1, &other);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(2 * N, atomic64_read(&shared[0]));
  // 400000 × 2^32 is below 2^63, so the expected value fits in s64.
  EXPECT_EQ(2ll * N << 32, atomic64_read(&shared[1]));
  EXPECT_EQ(2 * N, atomic64_read(&other));
}

TEST(Lockref, ConditionalGetsAndPuts) {
  struct lockref lr = {{{0}}, 0};
  // get_not_zero refuses a count of 0. get_not_dead accepts it, because 0 is not the dead count.
  EXPECT_EQ(0, lockref_get_not_zero(&lr));
  EXPECT_EQ(0, lr.count);
  EXPECT_EQ(1, lockref_get_not_dead(&lr));
  EXPECT_EQ(1, lr.count);
  lockref_get(&lr);
  EXPECT_EQ(2, lr.count);
  EXPECT_EQ(1, lockref_get_not_zero(&lr));
  EXPECT_EQ(3, lr.count);

  // The puts go from 3 to 2 and then to 1 without taking the lock.
  EXPECT_EQ(1, lockref_put_or_lock(&lr));
  EXPECT_EQ(1, lockref_put_or_lock(&lr));
  EXPECT_FALSE(spin_is_locked(&lr.lock));
  // At 1 the put fails and hands back the lock with the count unchanged.
  EXPECT_EQ(0, lockref_put_or_lock(&lr));
  EXPECT_TRUE(spin_is_locked(&lr.lock));
  EXPECT_EQ(1, lr.count);
  // The test holds the lock at this point, so it can set the count directly before unlocking.
  lr.count = 0;
  spin_unlock(&lr.lock);

  EXPECT_EQ(0, lockref_get_or_lock(&lr));  // count 0: fails with the lock held
  EXPECT_TRUE(spin_is_locked(&lr.lock));
  // mark_dead is called with the lock held here. Without the lock it warns and leaves the count,
  // as the next test shows.
  lockref_mark_dead(&lr);
  EXPECT_EQ(LOCKREF_DEAD_COUNT, lr.count);
  spin_unlock(&lr.lock);

  // A dead lockref refuses both kinds of get. Its count reads -128, and put_return returns -1
  // without leaving the lock taken.
  EXPECT_EQ(0, lockref_get_not_dead(&lr));
  EXPECT_EQ(0, lockref_get_not_zero(&lr));
  EXPECT_EQ(-128, lr.count);
  EXPECT_EQ(-1, lockref_put_return(&lr));
  EXPECT_FALSE(spin_is_locked(&lr.lock));
}

TEST(Lockref, MarkDeadWithoutLockWarnsAndKeepsCount) {
  // The reset zeroes the fixture's warning counter, so exactly one warning can be expected.
  fixture::reset();
  struct lockref lr = {{{0}}, 3};
  // lr.lock is not held for this call.
  lockref_mark_dead(&lr);
  EXPECT_EQ(3, lr.count);
  EXPECT_EQ(1, fixture::warnings());
}

TEST(DecAndLock, LockOnlyForTheLastReference) {
  spinlock_t lock;
  spin_lock_init(&lock);
  atomic_t cnt = ATOMIC_INIT(3);
  // From 3 the decrement only reaches 2, so it returns 0 without the lock. Only the decrement that
  // reaches 0 returns 1 with the lock held, and the caller must then unlock it.
  EXPECT_EQ(0, atomic_dec_and_lock(&cnt, &lock));
  EXPECT_EQ(2, atomic_read(&cnt));
  EXPECT_FALSE(spin_is_locked(&lock));
  atomic_set(&cnt, 1);
  EXPECT_EQ(1, atomic_dec_and_lock(&cnt, &lock));
  EXPECT_EQ(0, atomic_read(&cnt));
  EXPECT_TRUE(spin_is_locked(&lock));
  spin_unlock(&lock);
}

}  // namespace
