// LFSR113 generator: steps against the published recurrences, seeding, byte fills and the
// reseed latch and timer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "services_fixture.h"

#include <vorex/jiffies.h>
#include <vorex/random.h>

namespace {

// The generator as published by L'Ecuyer (1999), component by component.
rnd_state ref_step(rnd_state z) {
  u32 b;
  b = ((z.s1 << 6) ^ z.s1) >> 13;
  z.s1 = ((z.s1 & 4294967294U) << 18) ^ b;
  b = ((z.s2 << 2) ^ z.s2) >> 27;
  z.s2 = ((z.s2 & 4294967288U) << 2) ^ b;
  b = ((z.s3 << 13) ^ z.s3) >> 21;
  z.s3 = ((z.s3 & 4294967280U) << 7) ^ b;
  b = ((z.s4 << 3) ^ z.s4) >> 12;
  z.s4 = ((z.s4 & 4294967168U) << 13) ^ b;
  return z;
}
rnd_state ref_warm(rnd_state z) {
  for (int i = 0; i < 10; i++) z = ref_step(z);
  return z;
}
bool same(const rnd_state &a, const rnd_state &b) { return !memcmp(&a, &b, sizeof a); }

TEST(Prandom, StepFollowsTheFourRecurrences) {
  rnd_state st = {2, 8, 16, 128}, ref = st, twin = st;
  for (int i = 0; i < 1000; i++) {
    u32 v = prandom_u32_state(&st);
    ref = ref_step(ref);
    ASSERT_TRUE(same(ref, st)) << i;
    ASSERT_EQ(ref.s1 ^ ref.s2 ^ ref.s3 ^ ref.s4, v);
    ASSERT_EQ(v, prandom_u32_state(&twin));  // equal states, equal sequences
  }
  // The first step from the minimal state, worked by hand: only s4's masked part survives.
  rnd_state m = {2, 8, 16, 128};
  prandom_u32_state(&m);
  EXPECT_EQ(2u << 18, m.s1);
  EXPECT_EQ(8u << 2, m.s2);
  EXPECT_EQ(16u << 7, m.s3);
  EXPECT_EQ(128u << 13, m.s4);
}

TEST(Prandom, BytesStoreLittleEndianWordsAndATruncatedTail) {
  for (size_t len = 0; len <= 13; len++) {
    for (size_t off = 0; off < 4; off++) {
      rnd_state a = {12345, 67890, 13579, 24680}, b = a;
      u8 buf[20];
      memset(buf, 0xee, sizeof buf);
      prandom_bytes_state(&a, buf + off, len);
      std::vector<u8> want;
      while (want.size() < len) {
        u32 v = prandom_u32_state(&b);
        for (int k = 0; k < 4 && want.size() < len; k++) want.push_back((u8)(v >> (8 * k)));
      }
      EXPECT_TRUE(len == 0 || !memcmp(want.data(), buf + off, len)) << len << "@" << off;
      EXPECT_TRUE(same(a, b)) << "steps taken for length " << len;
      for (size_t i = 0; i < off; i++) EXPECT_EQ(0xee, buf[i]);
      EXPECT_EQ(0xee, buf[off + len]) << "wrote past the end for length " << len;
    }
  }
}

TEST(Prandom, SeedingAdjustsAndWarmsUp) {
  // A full reseed from an all-zero pool starts from the minimal state.
  g_pool.clear();
  prandom_seed_full_state(&net_rand_state);
  EXPECT_TRUE(same(ref_warm({2, 8, 16, 128}), net_rand_state));

  // Boot seeding from tick count and entropy word.
  jiffies = 1000;
  g_entropy = 0xdeadbeef;
  prandom_init();
  u32 seed = (u32)((0 + 1000) ^ 0xdeadbeef);
  rnd_state want;
  want.s1 = __seed(seed * 69069U, 2);
  want.s2 = __seed(want.s1 * 69069U, 8);
  want.s3 = __seed(want.s2 * 69069U, 16);
  want.s4 = __seed(want.s3 * 69069U, 128);
  EXPECT_TRUE(same(ref_warm(want), net_rand_state));

  // Mixing 32 bits changes s1 only, then warms up.
  rnd_state before = net_rand_state;
  prandom_seed(0x55aa55aa);
  rnd_state mixed = before;
  mixed.s1 = __seed(before.s1 ^ 0x55aa55aa, 2);
  EXPECT_TRUE(same(ref_warm(mixed), net_rand_state));

  // Shared entry points use this CPU's state.
  rnd_state copy = net_rand_state;
  EXPECT_EQ(prandom_u32_state(&copy), prandom_u32());
  u8 b[3], w[3];
  prandom_bytes(b, 3);
  prandom_bytes_state(&copy, w, 3);
  EXPECT_EQ(0, memcmp(b, w, 3));
}

TEST(Prandom, ReseedLatchAndPeriodicTimer) {
  g_pool_calls = 0;
  EXPECT_EQ(0, prandom_reseed());
  EXPECT_EQ(1, g_pool_calls);  // first full reseed (one possible CPU)
  ASSERT_NE(nullptr, g_timer_fn);
  EXPECT_EQ(40000u, g_timer_delay);

  prandom_reseed();  // the latch is set: an unforced reseed is skipped
  EXPECT_EQ(1, g_pool_calls);
  prandom_reseed_late();  // forced
  EXPECT_EQ(2, g_pool_calls);

  // The timer mixes 4 pool bytes into s1 and rearms after 40 to 80 seconds.
  for (int i = 0; i < 50; i++) {
    g_pool = {1, 2, 3, 4};
    rnd_state before = net_rand_state;
    auto fn = g_timer_fn;
    g_timer_fn = nullptr;
    fn();
    rnd_state mixed = before;
    mixed.s1 = __seed(before.s1 ^ 0x04030201u, 2);
    rnd_state after_warm = ref_warm(mixed);
    // The rearm drew one value from this CPU's state after the mix.
    after_warm = ref_step(after_warm);
    EXPECT_TRUE(same(after_warm, net_rand_state));
    ASSERT_NE(nullptr, g_timer_fn);
    EXPECT_GE(g_timer_delay, 40000u);
    EXPECT_LT(g_timer_delay, 80000u);
    EXPECT_EQ(0u, g_timer_delay % 1000);
  }
}

}  // namespace
