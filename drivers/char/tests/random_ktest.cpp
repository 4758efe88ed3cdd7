// The entropy pools and the generator on the running kernel: the cycle counter, crediting and
// debiting the real pools, repeated input events, ready callbacks and getrandom's checks.
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/random.h>
#include <vorex/string.h>
#include <asm/timex.h>

#include "drivers/char/random_internal.h"

// The signed difference still comes out positive if the unsigned counter wrapped between the two
// reads. It fails only when the counter stood still or went backwards across the 100 nops.
KTEST_LATE(random, cycle_counter_moves_forward) {
  unsigned long a = random_get_entropy();
  for (int i = 0; i < 100; i++) asm volatile("nop");
  unsigned long b = random_get_entropy();
  KEXPECT_TRUE(b != a);
  KEXPECT_TRUE((long)(b - a) > 0);
}

// Checks only that crng_init has left zero by the time the late tests run.
KTEST_LATE(random, generator_was_fast_loaded_at_boot) { KEXPECT_TRUE(crng_init >= 1); }

// Both buffers are zeroed first, so a call that wrote nothing would leave equal or all-zero blocks
// and fail.
KTEST_LATE(random, get_random_bytes_gives_distinct_blocks) {
  u8 a[100], b[100];
  memset(a, 0, sizeof(a));
  memset(b, 0, sizeof(b));
  get_random_bytes(a, sizeof(a));
  get_random_bytes(b, sizeof(b));
  KEXPECT_TRUE(memcmp(a, b, sizeof(a)) != 0);
  u8 zero[100] = {};
  KEXPECT_TRUE(memcmp(a, zero, sizeof(a)) != 0);
  KEXPECT_TRUE(get_random_int() != get_random_int());
  // The start must be page aligned (r & 4095 is 0) and leave 0x1000 bytes below 0x20000. When the
  // range is exactly 0x1000 wide, as in 0x10000 to 0x11000, the call must return 0.
  unsigned long r = randomize_range(0x10000, 0x20000, 0x1000);
  KEXPECT_TRUE(r >= 0x10000 && r <= 0x20000 - 0x1000 && !(r & 4095));
  KEXPECT_EQ(0ul, randomize_range(0x10000, 0x11000, 0x1000));
}

// From 100, a one-byte take leaves 36, so one byte costs 64 units. With third argument 2 the same
// request yields nothing and leaves 100. Crediting 0 bits must not change the count.
KTEST_LATE(random, crediting_and_debiting_the_input_pool) {
  int saved = input_pool.entropy_count;
  input_pool.entropy_count = 100;
  KEXPECT_EQ(1u, account(&input_pool, 1, 0, 0));
  KEXPECT_EQ(36, input_pool.entropy_count);
  input_pool.entropy_count = 100;
  KEXPECT_EQ(0u, account(&input_pool, 1, 2, 0));
  KEXPECT_EQ(100, input_pool.entropy_count);
  input_pool.entropy_count = 30000;
  credit_entropy_bits(&input_pool, 0);
  KEXPECT_EQ(30000, input_pool.entropy_count);
  // Restores the real pool's count for the later tests.
  input_pool.entropy_count = saved;
}

KTEST_LATE(random, repeated_input_value_adds_nothing) {
  add_input_randomness(1, 30, 77);
  u32 before[INPUT_POOL_WORDS];
  // The snapshot is taken after the first call with 77, so only the repeat with 77 is compared.
  memcpy(before, input_pool.pool, sizeof(before));
  add_input_randomness(1, 30, 77);
  KEXPECT_EQ(0, memcmp(before, input_pool.pool, sizeof(before)));
  add_input_randomness(1, 30, 78);
  KEXPECT_TRUE(memcmp(before, input_pool.pool, sizeof(before)) != 0);
}

namespace {
int ready_calls;
void count_ready(struct random_ready_callback *) { ready_calls++; }
}  // namespace

// With crng_init above 0, registration must fail and the callback must not run, so ready_calls
// stays 0.
KTEST_LATE(random, ready_callback_after_seeding_is_refused) {
  struct random_ready_callback rdy = {};
  INIT_LIST_HEAD(&rdy.list);
  rdy.func = count_ready;
  KASSERT_TRUE(crng_init > 0);
  KEXPECT_EQ(-EALREADY, add_random_ready_callback(&rdy));
  KEXPECT_EQ(0, ready_calls);
}

KTEST_LATE(random, getrandom_rejects_unknown_flags) {
  char buf[4];
  KEXPECT_EQ(-EINVAL, sys_getrandom(buf, sizeof(buf), 0x4));
  KEXPECT_EQ(-EINVAL, sys_getrandom(buf, sizeof(buf), 0x80000000u));
}
