// Integer arithmetic helpers against the host's 64/128-bit arithmetic over boundary and random
// inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include <vorex/bcd.h>
#include <vorex/bitops.h>
#include <vorex/gcd.h>
#include <vorex/int_sqrt.h>
#include <vorex/lcm.h>
#include <vorex/math64.h>
#include <vorex/reciprocal_div.h>

namespace {

// 64-bit values where carries, sign changes and word boundaries happen.
std::vector<u64> boundary_u64() {
  // For each bit position b the list gets 2^b - 1, 2^b and 2^b + 1. With b = 32, for example, that
  // is 0xffffffff, 0x100000000 and 0x100000001, which lie on both sides of the 32-bit word
  // boundary.
  std::vector<u64> v;
  for (int b : {0, 1, 2, 15, 16, 30, 31, 32, 33, 47, 62, 63}) {
    // With b = 63, p - 1 has the bit pattern of S64_MAX and p is S64_MIN, so the signed tests see
    // both sides of the sign change.
    u64 p = 1ull << b;
    for (u64 x : {p - 1, p, p + 1}) v.push_back(x);
  }
  for (u64 x : {~0ull, ~0ull - 1, 0xffffffffull * 3, 1000000000000000000ull, 3000000007ull})
    v.push_back(x);
  return v;
}

std::vector<u64> random_u64(int n) {
  // The seed is fixed, so every run draws the same inputs and a failing value can be reproduced.
  std::mt19937_64 rng(0x5eed);
  std::vector<u64> v;
  for (int i = 0; i < n; i++) {
    u64 x = rng();
    // Shifting right by a random 0..63 gives random bit lengths. A shift of 60, for example,
    // leaves at most 4 bits.
    v.push_back(x >> (rng() % 64));  // all magnitudes, not just huge ones
  }
  return v;
}

std::vector<u64> all_inputs() {
  // The boundary values come first and the 3000 random ones after them. The callers pick partner
  // values with a % in.size(), so partners come from both groups.
  auto v = boundary_u64();
  auto r = random_u64(3000);
  v.insert(v.end(), r.begin(), r.end());
  return v;
}

TEST(Div64, Div64_32MatchesHost) {
  // Known answers: ~0 / 10 is 1844674407370955161 with remainder 5, and (0xffffffff << 32) /
  // 0xffffffff is exactly 2^32.
  struct { u64 n; u32 base; u64 quot; u32 rem; } fixed[] = {
      {~0ull, 10, 1844674407370955161ull, 5},
      {~0ull, 1, ~0ull, 0},
      {0, 7, 0, 0},
      {0xffffffffull << 32, 0xffffffffu, 1ull << 32, 0},
  };
  for (auto &c : fixed) {
    u64 n = c.n;
    // __div64_32 works in place: it returns the remainder and leaves the quotient in n. That is
    // why c.n is copied first and n is checked afterwards.
    EXPECT_EQ(c.rem, __div64_32(&n, c.base)) << c.n;
    EXPECT_EQ(c.quot, n);
  }
  auto in = all_inputs();
  for (u64 a : in)
    for (u64 b : {1ull, 2ull, 3ull, 10ull, 0x7fffffffull, 0x80000000ull, 0xffffffffull, in[a % in.size()] | 1}) {
      // Only the low 32 bits of b are used as the divisor. For example, 0x100000003 divides by 3.
      u32 base = (u32)b ? (u32)b : 1;
      u64 n = a;
      u32 rem = __div64_32(&n, base);
      ASSERT_EQ(a / base, n) << a << " / " << base;
      ASSERT_EQ(a % base, rem) << a << " % " << base;
      // The inline forms agree.
      u64 m = a;
      // do_div, like __div64_32, overwrites its first argument with the quotient and returns the
      // remainder.
      ASSERT_EQ(a % base, do_div(m, base));
      ASSERT_EQ(a / base, m);
      u32 r2;
      // div_u64_rem leaves a untouched, returns the quotient and writes the remainder through the
      // pointer.
      ASSERT_EQ(a / base, div_u64_rem(a, base, &r2));
      ASSERT_EQ(a % base, r2);
    }
}

TEST(Div64, U64DivisionMatchesHost) {
  auto in = all_inputs();
  for (size_t i = 0; i < in.size(); i++)
    for (size_t j : {i, (i * 7 + 3) % in.size(), (i * 13 + 1) % in.size()}) {
      // A zero divisor is replaced by 1, because the host division used as the reference would be
      // undefined for it.
      u64 a = in[i], b = in[j] ? in[j] : 1;
      // rem is preloaded with 12345 so the check shows the remainder was really written, unless a
      // % b happens to equal 12345.
      u64 rem = 12345;
      ASSERT_EQ(a / b, div64_u64_rem(a, b, &rem)) << a << " / " << b;
      ASSERT_EQ(a % b, rem) << a << " % " << b;
      ASSERT_EQ(a / b, div64_u64(a, b));
    }
  // The divisor has a bit above 32. Because (2^32 - 1)(2^32 + 1) = 2^64 - 1, the quotient is
  // exactly 2^32 - 1.
  EXPECT_EQ(4294967295ull, div64_u64(~0ull, (1ull << 32) + 1));
  u64 rem;
  EXPECT_EQ(1000000000000000000ull / 3000000007ull, div64_u64_rem(1000000000000000000ull, 3000000007ull, &rem));
  EXPECT_EQ(1000000000000000000ull % 3000000007ull, rem);
}

TEST(Div64, SignedDivisionTruncatesTowardZero) {
  s32 rem;
  // Truncation toward zero: -7 / 2 gives -3 with remainder -1, and the remainder takes the sign of
  // the dividend. It does not give -4 with remainder 1.
  EXPECT_EQ(-3, div_s64_rem(-7, 2, &rem));
  EXPECT_EQ(-1, rem);
  EXPECT_EQ(-3, div_s64_rem(7, -2, &rem));
  EXPECT_EQ(1, rem);
  EXPECT_EQ(-2, div64_s64(-9, 4));
  // S64_MIN / 1 can be represented. S64_MIN / -3 shows that the most negative dividend is handled.
  EXPECT_EQ(S64_MIN, div64_s64(S64_MIN, 1));
  EXPECT_EQ(S64_MIN / -3, div64_s64(S64_MIN, -3));

  auto in = all_inputs();
  std::mt19937 rng(7);
  for (u64 ua : in) {
    s64 a = (s64)ua;
    // Each input is used both as it is and negated. Negating S64_MIN gives S64_MIN again.
    for (s64 sa : {a, (s64)(0 - ua)}) {
      if (sa == S64_MIN) continue;  // only the 64-bit form handles its magnitude
      // The divisors include both 32-bit extremes, plus a random value that is forced odd so it is
      // never zero.
      for (s32 d : {1, -1, 2, -7, 10, S32_MAX, S32_MIN, (s32)rng() | 1}) {
        ASSERT_EQ(sa / d, div_s64_rem(sa, d, &rem)) << sa << " / " << d;
        ASSERT_EQ(sa % d, rem) << sa << " % " << d;
      }
      // As s64, ~0ull is -1. Each entry in this list is odd, so none of these divisors is zero.
      for (u64 ub : {in[ua % in.size()] | 1, 3ull, ~0ull}) {
        s64 b = (s64)ub;
        if (b == -1 && sa == S64_MIN) continue;
        ASSERT_EQ(sa / b, div64_s64(sa, b)) << sa << " / " << b;
      }
    }
  }
}

TEST(Div64, IterDivForSmallQuotients) {
  for (u64 a : {0ull, 1ull, 999999999ull, 1000000000ull, 5999999999ull, 123456789012ull}) {
    u64 rem;
    // With a divisor of 1e9 the quotients stay small, from 0 up to 123. For example, 5999999999
    // gives 5 with remainder 999999999.
    EXPECT_EQ(a / 1000000000, iter_div_u64_rem(a, 1000000000, &rem));
    EXPECT_EQ(a % 1000000000, rem);
  }
}

// A zero divisor gives up at once: quotient 0, everything left over. Run in a child with a
// watchdog, since the repeated subtraction would otherwise never end.
TEST(Div64, IterDivByZeroGivesUp) {
  // EXPECT_EXIT runs the block in a child process. alarm(10) ends that child with SIGALRM if a
  // call keeps looping, and that fails the ExitedWithCode(0) check.
  EXPECT_EXIT(
      {
        alarm(10);
        bool ok = true;
        for (u64 a : {0ull, 1ull, 123456789012ull, ~0ull}) {
          u64 rem = 7;
          // rem is preset to 7, so a value that was never written would show up. Each input must
          // come back as quotient 0 with rem equal to a.
          ok &= iter_div_u64_rem(a, 0, &rem) == 0 && rem == a;
        }
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Gcd, MatchesEuclidAndEdgeCases) {
  // Zero is the identity here: gcd(0, 0) is 0, and gcd(x, 0) and gcd(0, x) are x.
  EXPECT_EQ(0u, gcd(0, 0));
  EXPECT_EQ(6u, gcd(12, 18));
  EXPECT_EQ(1u << 30, gcd(1u << 31, 1u << 30));
  EXPECT_EQ(5u, gcd(5, 0));
  EXPECT_EQ(5u, gcd(0, 5));
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; i++) {
    u32 a = rng() >> (rng() % 32), b = rng() >> (rng() % 32);
    if (i % 3 == 0) {  // plenty of shared factors, powers of two included
      // f goes up to 1000 << 7 = 128000, so the products can wrap u32. The same wrapped a and b go
      // to both std::gcd and gcd, so the comparison still holds.
      u32 f = (rng() % 1000 + 1) << (rng() % 8);
      a = (a % 100000) * f;
      b = (b % 100000) * f;
    }
    ASSERT_EQ(std::gcd(a, b), gcd(a, b)) << a << "," << b;
  }
}

TEST(Lcm, WrapsAndNotZero) {
  EXPECT_EQ(12u, lcm(4, 6));
  // With a zero operand, lcm gives 0, while lcm_not_zero below returns the other operand.
  EXPECT_EQ(0u, lcm(0, 6));
  EXPECT_EQ(0u, lcm(6, 0));
  // 65536 and 65537 are coprime, so the true lcm is 2^32 + 65536. It does not fit in 32 bits, and
  // the result is its truncation, 65536.
  EXPECT_EQ((u32)(65536ull * 65537ull), lcm(65536, 65537));
  EXPECT_EQ(5u, lcm_not_zero(0, 5));
  EXPECT_EQ(5u, lcm_not_zero(5, 0));
  EXPECT_EQ(0u, lcm_not_zero(0, 0));
  // 2^17 is already a multiple of 2^16, so the lcm is 2^17.
  EXPECT_EQ(131072u, lcm_not_zero(1u << 16, 1u << 17));
  std::mt19937 rng(3);
  for (int i = 0; i < 100000; i++) {
    // Operands are nonzero and below 70000, yet their product can still pass 2^32. The reference
    // is therefore computed in 64 bits and truncated like lcm's result.
    u32 a = rng() % 70000 + 1, b = rng() % 70000 + 1;
    ASSERT_EQ((u32)std::lcm((u64)a, (u64)b), lcm(a, b)) << a << "," << b;
  }
}

TEST(IntSqrt, FloorOfRoot) {
  EXPECT_EQ(3u, int_sqrt(15));
  EXPECT_EQ(4u, int_sqrt(16));
  // 65536^2 = 2^32, so the floor of the root of 2^32 - 1 is 65535.
  EXPECT_EQ(65535u, int_sqrt(0xffffffffu));
  EXPECT_EQ(0u, int_sqrt(0));
  EXPECT_EQ(1u, int_sqrt(1));
  std::mt19937 rng(5);
  std::vector<u32> xs;
  for (u32 r = 0; r < 65536; r += 7)
    for (u32 x : {r * r, r * r - 1, r * r + 1, r * r + 2 * r}) xs.push_back(x);
  for (int i = 0; i < 100000; i++) xs.push_back(rng() >> (rng() % 32));
  for (u32 x : xs) {
    // y is widened to u64 so that (y + 1)^2 for y = 65535 gives 2^32 without wrapping.
    u64 y = int_sqrt(x);
    ASSERT_LE(y * y, x) << x;
    ASSERT_GT((y + 1) * (y + 1), x) << x;
  }
}

TEST(ReciprocalDiv, MatchesDivision) {
  struct reciprocal_value r = reciprocal_value(7);
  // Exact fields for three divisors fix the encoding: 7 and 8 get the same shifts, and 1 gets no
  // shifts at all.
  EXPECT_EQ(613566757u, r.multiplier);
  EXPECT_EQ(1, r.shift1);
  EXPECT_EQ(2, r.shift2);
  r = reciprocal_value(8);
  EXPECT_EQ(1u, r.multiplier);
  EXPECT_EQ(1, r.shift1);
  EXPECT_EQ(2, r.shift2);
  r = reciprocal_value(1);
  EXPECT_EQ(1u, r.multiplier);
  EXPECT_EQ(0, r.shift1);
  EXPECT_EQ(0, r.shift2);

  std::mt19937 rng(9);
  std::vector<u32> ds = {1, 2, 3, 5, 7, 8, 10, 641, 65535, 65536, 65537, 0x7fffffff, 0x80000000u,
                         0x80000001u, 0xfffffffeu, 0xffffffffu};
  // 300 further divisors of random length, forced odd and so never zero.
  for (int i = 0; i < 300; i++) ds.push_back((rng() >> (rng() % 32)) | 1);
  for (u32 d : ds) {
    r = reciprocal_value(d);
    // Dividends sit at d and its neighbours and at the 31/32-bit edges. For d = 0xffffffff, d + 1
    // wraps to 0.
    std::vector<u32> as = {0, 1, d - 1, d, d + 1, 0x7fffffff, 0x80000000u, 0xfffffffeu, 0xffffffffu};
    for (int i = 0; i < 3000; i++) as.push_back(rng() >> (rng() % 32));
    for (u32 a : as) ASSERT_EQ(a / d, reciprocal_divide(a, r)) << a << " / " << d;
  }
}

TEST(Bcd, BothDirections) {
  // 0x59 holds the decimal digits 5 and 9, one in each nibble.
  EXPECT_EQ(59u, _bcd2bin(0x59));
  EXPECT_EQ(0x59, _bin2bcd(59));
  // The round trip covers every two-digit value from 0 to 99.
  for (unsigned v = 0; v < 100; v++) EXPECT_EQ(v, _bcd2bin(_bin2bcd(v)));
}

TEST(Hweight, MatchesPopcount) {
  for (unsigned w = 0; w < 65536; w++) {
    // All 16-bit patterns are checked exhaustively. The 8-bit form sees each low byte 256 times.
    ASSERT_EQ((unsigned)__builtin_popcount(w & 0xff), __sw_hweight8(w & 0xff));
    ASSERT_EQ((unsigned)__builtin_popcount(w), __sw_hweight16(w));
  }
  std::mt19937_64 rng(1);
  for (int i = 0; i < 100000; i++) {
    u64 x = rng();
    // OR-ing two random words sets about three quarters of the bits, and AND-ing leaves about a
    // quarter.
    if (i % 4 == 1) x |= rng();  // dense
    if (i % 4 == 2) x &= rng();  // sparse
    ASSERT_EQ((unsigned)__builtin_popcount((u32)x), __sw_hweight32((u32)x));
    ASSERT_EQ((unsigned long)__builtin_popcountll(x), __sw_hweight64(x));
  }
  EXPECT_EQ(32u, __sw_hweight32(~0u));
  EXPECT_EQ(64ul, __sw_hweight64(~0ull));
}

TEST(Memweight, UnalignedHeadWordsAndTail) {
  // The buffer is 4-aligned, so starts 0..7 cover each address residue mod 4 twice. Every length
  // up to the end of the buffer is tried, zero included.
  alignas(4) u8 buf[64];
  std::mt19937 rng(2);
  for (auto &b : buf) b = (u8)rng();
  for (size_t start = 0; start < 8; start++)
    for (size_t len = 0; start + len <= sizeof(buf); len++) {
      size_t want = 0;
      for (size_t i = 0; i < len; i++) want += __builtin_popcount(buf[start + i]);
      ASSERT_EQ(want, memweight(buf + start, len)) << start << "+" << len;
    }
  // 7 bytes from an address = 1 mod 4: three head bytes, one word, no tail.
  alignas(4) u8 ones[12];
  memset(ones, 0xff, sizeof(ones));
  // The 7 bytes of 0xff hold 56 set bits.
  EXPECT_EQ(56u, memweight(ones + 1, 7));
}

}  // namespace
