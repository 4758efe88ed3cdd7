// The formatting engine: differential checks against the host's snprintf for the conversions both
// define the same way (at every buffer size, so truncation is covered too), then the kernel's own
// rules.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kernel_fixture.h"
#include <vorex/sprintf.h>

extern "C" {
int vx_snprintf(char *, size_t, const char *, ...);
int vx_vsnprintf(char *, size_t, const char *, va_list);
int vx_sprintf(char *, const char *, ...);
}

namespace {

constexpr unsigned char CANARY = 0xa5;

// Formats with the kernel's engine into a buffer of exactly `size` bytes (canaries around it) and
// checks that nothing outside was touched.
std::string kfmt_sized(int *ret, size_t size, const char *fmt, ...) {
  std::string area(size + 16, (char)CANARY);
  char *buf = &area[8];
  va_list ap;
  va_start(ap, fmt);
  *ret = vx_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ((char)CANARY, area[i]) << "write before the buffer: " << fmt;
    EXPECT_EQ((char)CANARY, area[8 + size + i]) << "write past the buffer: " << fmt;
  }
  return std::string(buf, size);
}

// The kernel's result as a string (large buffer).
template <typename... A>
std::string kfmt(const char *fmt, A... args) {
  char buf[512];
  int n = vx_snprintf(buf, sizeof(buf), fmt, args...);
  EXPECT_EQ(strlen(buf), (size_t)n) << fmt;
  return buf;
}

// Same output and same return as the host at every buffer size from 0 to the full length + 1.
template <typename... A>
void expect_like_host(const char *fmt, A... args) {
  char want[512];
  int want_len = snprintf(want, sizeof(want), fmt, args...);
  ASSERT_GE(want_len, 0);
  for (size_t size = 0; size <= (size_t)want_len + 1; size++) {
    int got_len;
    std::string got = kfmt_sized(&got_len, size, fmt, args...);
    ASSERT_EQ(want_len, got_len) << "format \"" << fmt << "\" size " << size;
    if (size == 0)
      continue;
    char host[512];
    snprintf(host, size, fmt, args...);
    ASSERT_EQ(0, memcmp(host, got.data(), strlen(host) + 1))
        << "format \"" << fmt << "\" size " << size << ": kernel \"" << got.c_str()
        << "\" host \"" << host << "\"";
  }
}

// Warnings come first in the file: each of the four one-time warnings must fire exactly once per
// process, and no other test here triggers them.
TEST(Format, UnsupportedConversionsStopWithOneWarning) {
  fixture::reset();
  fixture::clear_log();
  int before = fixture::warnings();
  struct { const char *fmt; const char *out; } cases[] = {
      {"ab%ncd", "ab"}, {"x%qy", "x"}, {"%d %f!", "1 "}, {"tail %", "tail "},
      {"%zz", ""},      {"%llq", ""},  {"%5.2", ""},     {"%*", ""},
      {"%j", ""},       {"%1$d", ""},
  };
  for (auto &c : cases) {
    char buf[32];
    memset(buf, 'x', sizeof(buf));
    int n = vx_snprintf(buf, sizeof(buf), c.fmt, 1, 2, 3);
    EXPECT_STREQ(c.out, buf) << c.fmt;
    EXPECT_EQ((int)strlen(c.out), n) << c.fmt;
  }
  EXPECT_EQ(before + 1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("Please remove unsupported %n in format string\n"))
      << fixture::log();

  // Out-of-range `*` values: clamped, each warned about once.
  char buf[16];
  EXPECT_EQ(8388607, vx_snprintf(buf, sizeof(buf), "%*d", 9000000, 1));
  EXPECT_STREQ("               ", buf);
  EXPECT_EQ(8388607, vx_snprintf(buf, sizeof(buf), "%*d", -9000000, 1));
  EXPECT_STREQ("1              ", buf);
  EXPECT_EQ(32767, vx_snprintf(buf, sizeof(buf), "%.*d", 40000, 1));
  EXPECT_STREQ("000000000000000", buf);
  EXPECT_EQ(1, vx_snprintf(buf, sizeof(buf), "%.*d", -40000, 1));   // clamped to 0
  EXPECT_EQ(before + 3, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("field width 9000000 too large"));
  EXPECT_NE(std::string::npos, fixture::log().find("precision 40000 too large"));

  // A size that is negative as an int: refused, nothing written.
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(0, vx_snprintf(buf, (size_t)INT_MAX + 1, "abc"));
  EXPECT_EQ(0, vx_snprintf(buf, (size_t)-1, "abc"));
  EXPECT_EQ('x', buf[0]);
  EXPECT_EQ(0, scnprintf(buf, (size_t)-1, "abc"));
  EXPECT_EQ(before + 4, fixture::warnings());
}

TEST(Format, IntegersLikeHost) {
  const char *int_fmts[] = {"%d", "%i", "%5d", "%-5d|", "%05d", "%+d", "% d", "%+5d", "%-+6d|",
                            "%u", "%x", "%X", "%o", "%#x", "%#X", "%#o", "%08x", "%-#10x|",
                            "%.3d", "%8.3d", "%-8.3x|", "%+.4d", "%2d", "%#10o", "% 07d"};
  int int_values[] = {1, -1, 5, -5, 7, 8, 100, 255, 0xbeef, 65537, INT_MAX, INT_MIN};
  for (auto f : int_fmts)
    for (int v : int_values)
      expect_like_host(f, v);

  for (int v : {255, 127, 128, -129, 65537, -1, 0x12345678}) {
    expect_like_host("%hhd", v);
    expect_like_host("%hhu", v);
    expect_like_host("%hhx", v);
    expect_like_host("%hd", v);
    expect_like_host("%hu", v);
    expect_like_host("%hX", v);
  }
  // `long`, size_t and ptrdiff_t are fetched by their own width (32 bits in the kernel).
  for (long v : {1L, -1L, LONG_MAX, LONG_MIN, 123456789L}) {
    expect_like_host("%ld", v);
    expect_like_host("%lu", (unsigned long)v);
    expect_like_host("%lx", (unsigned long)v);
    expect_like_host("%zu", (size_t)v);
    expect_like_host("%zd", (ssize_t)v);
    expect_like_host("%td", (ptrdiff_t)v);
  }
  for (long long v : {1LL, -1LL, LLONG_MAX, LLONG_MIN, 100000000LL, 99999999LL,
                      1000000000000LL, 10000000000000000LL, 4294967296LL}) {
    expect_like_host("%lld", v);
    expect_like_host("%llu", (unsigned long long)v);
    expect_like_host("%Lu", (unsigned long long)v);
    expect_like_host("%llx", (unsigned long long)v);
    expect_like_host("%#llo", (unsigned long long)v);
    expect_like_host("%-25lld|", v);
    expect_like_host("%025lld", v);
  }
  // Several conversions in one format keep the argument list in step, 64-bit ones included.
  expect_like_host("%d-%lld-%hhu-%s-%c-%u", -3, -4LL, 300, "str", 'q', 9U);
}

// The division-free decimal converter at every power of ten and its neighbours, at group
// boundaries of the 64-bit split, and over random values of every magnitude.
TEST(Format, DecimalConversionOfAllMagnitudes) {
  char mine[32], host[32];
  auto check = [&](unsigned long long v) {
    vx_snprintf(mine, sizeof(mine), "%llu", v);
    snprintf(host, sizeof(host), "%llu", v);
    ASSERT_STREQ(host, mine) << v;
  };
  unsigned long long p = 1;
  for (int k = 0; k < 20; k++, p *= 10) {
    check(p);
    check(p - 1);
    check(p + 1);
    check(p * 9 + (p - 1));
  }
  for (int k = 0; k < 64; k++) {
    check(1ULL << k);
    check((1ULL << k) - 1);
    check((1ULL << k) + 1);
  }
  check(ULLONG_MAX);
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 200000; i++) {
    unsigned long long v = rng() >> (rng() % 64);
    check(v);
  }
}

TEST(Format, CharsStringsAndPercentLikeHost) {
  for (const char *f : {"%c", "%3c", "%-3c|", "%1c", "%0c"})
    expect_like_host(f, 'z');
  for (const char *f : {"%s", "%5s", "%-5s|", "%.2s", "%5.2s", "%-5.2s|", "%.0s", "%2s", "%.10s"})
    expect_like_host(f, "abc");
  expect_like_host("%*s|%-*s|", 6, "ab", 6, "cd");
  expect_like_host("%*d", -6, 42);      // negative width left-justifies
  expect_like_host("%.*s", 2, "abcdef");
  expect_like_host("%.*d", -3, 42);     // negative precision: as if none
  expect_like_host("100%% of %d", 5);
  expect_like_host("%s", "");
  expect_like_host("plain text only");
}

// Where the kernel's engine deliberately differs from the C library.
TEST(Format, KernelOwnRules) {
  EXPECT_EQ("(null)", kfmt("%s", (char *)nullptr));
  EXPECT_EQ("  (null)", kfmt("%8s", (char *)0xfff));   // the whole first page
  EXPECT_EQ("(nu", kfmt("%.3s", (char *)nullptr));
  EXPECT_EQ("abc", kfmt("%.s", "abc"));                // a point without digits: no precision
  EXPECT_EQ("|", kfmt("%.*s|", -1, "abc"));             // a negative `*` precision means 0
  EXPECT_EQ("5", kfmt("%.40000d", 5));                 // 16-bit precision wraps negative: 0
  EXPECT_EQ("0", kfmt("%#o", 0));
  EXPECT_EQ("0x0", kfmt("%#x", 0));
  EXPECT_EQ("0X0", kfmt("%#X", 0));
  EXPECT_EQ("0", kfmt("%.0d", 0));                     // a value is never shortened
  EXPECT_EQ("00007", kfmt("%05.3d", 7));               // zero padding still applies
  EXPECT_EQ("-005", kfmt("%04d", -5));
  EXPECT_EQ("%", kfmt("%-5%"));                        // flags and width ignored
  EXPECT_EQ("x", kfmt("%lc", 'x'));
  // A written-out width is cut to 24 bits (and a wrapped one to what remains), never trusted.
  char small[8];
  EXPECT_EQ(8388607, vx_snprintf(small, sizeof(small), "%8388607d", 1));
  EXPECT_STREQ("       ", small);
  EXPECT_EQ(2, vx_snprintf(small, sizeof(small), "%-2147483647d|", 1));   // 24 bits: -1, none
  EXPECT_EQ(1, vx_snprintf(small, sizeof(small), "%8388608d", 1));
  EXPECT_EQ(2, vx_snprintf(small, sizeof(small), "%-8388608c|", 'c'));
  EXPECT_EQ(3, vx_snprintf(small, sizeof(small), "%8388608s", "abc"));
  EXPECT_EQ(1, vx_snprintf(small, sizeof(small), "%4294967297d", 1));
}

TEST(Format, PointerConversions) {
  EXPECT_EQ("00001234", kfmt("%p", (void *)0x1234));
  EXPECT_EQ("  (null)", kfmt("%p", (void *)nullptr));
  EXPECT_EQ("(null)", kfmt("%-4p", (void *)nullptr));
  EXPECT_EQ("    abcd", kfmt("%8p", (void *)0xabcd));
  EXPECT_EQ("0x0000abcd", kfmt("%#010p", (void *)0xabcd));
  // Every alphanumeric after the p is an extension letter and is consumed.
  EXPECT_EQ("0000beef!", kfmt("%pQabc9!", (void *)0xbeef));
  EXPECT_EQ("0000beef-x 7", kfmt("%p-x %d", (void *)0xbeef, 7));
  EXPECT_EQ("00000001,00000002", kfmt("%p,%pZ", (void *)1, (void *)2));
}

TEST(Format, SizesAndWrapperResults) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(5, vx_snprintf(buf, 0, "hello"));
  EXPECT_EQ('x', buf[0]);  // not even the NUL
  EXPECT_EQ(5, vx_snprintf(nullptr, 0, "%s", "hello"));
  EXPECT_EQ(0, scnprintf(buf, 0, "hello"));
  EXPECT_EQ('x', buf[0]);

  EXPECT_EQ(11, vx_snprintf(buf, sizeof(buf), "hello %s", "world"));
  EXPECT_STREQ("hello w", buf);
  EXPECT_EQ(7, scnprintf(buf, sizeof(buf), "hello %s", "world"));
  EXPECT_STREQ("hello w", buf);
  EXPECT_EQ(3, scnprintf(buf, sizeof(buf), "%d", 123));
  EXPECT_EQ(0, scnprintf(buf, 1, "%d", 123));
  EXPECT_STREQ("", buf);

  // A right-justified string cut by the end: blanks, then what fits of the moved text.
  EXPECT_EQ(6, vx_snprintf(buf, 4, "%6s", "abc"));
  EXPECT_STREQ("   ", buf);
  EXPECT_EQ(6, vx_snprintf(buf, 6, "%6s", "abc"));
  EXPECT_STREQ("   ab", buf);
  EXPECT_EQ(8, vx_snprintf(buf, 2, "%-8s", "abc"));
  EXPECT_STREQ("a", buf);

  char big[64];
  EXPECT_EQ(9, vx_sprintf(big, "%s-%05d", "abc", 42));
  EXPECT_STREQ("abc-00042", big);
}

TEST(Format, NumToStr) {
  char buf[32];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(1, num_to_str(buf, 8, 0));
  EXPECT_EQ('0', buf[0]);
  EXPECT_EQ('x', buf[1]);  // no NUL
  EXPECT_EQ(0, num_to_str(buf + 4, 4, 12345));
  EXPECT_EQ('x', buf[4]);
  EXPECT_EQ(5, num_to_str(buf, 5, 12345));
  EXPECT_EQ("12345", std::string(buf, 5));
  EXPECT_EQ(20, num_to_str(buf, 20, ULLONG_MAX));
  EXPECT_EQ("18446744073709551615", std::string(buf, 20));
  EXPECT_EQ(10, num_to_str(buf, 10, 1000000000));
  EXPECT_EQ("1000000000", std::string(buf, 10));
}

}  // namespace
