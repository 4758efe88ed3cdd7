// sscanf: conversions and stop rules, checked against the host's sscanf where both dialects agree
// and against fixed expectations where ours differs on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int vx_sscanf(const char *buf, const char *fmt, ...);

namespace {

// Two int conversions through both implementations; the count and every stored value must agree.
struct int_case {
  const char *text, *fmt;
};

TEST(Sscanf, IntegersAgreeWithHost) {
  static const int_case cases[] = {
      {"1 2", "%d %d"},       {"1", "%d %d"},         {"", "%d %d"},        {"1234", "%2d%d"},
      {"0x1F 7", "%x %d"},    {"010 0x10", "%i %i"},  {"-5 9", "%i %u"},    {"  42\t-7", "%d%d"},
      {"a1", "a%d%d"},        {"b1", "a%d%d"},        {"7 8", "%*d %d"},    {"12:34", "%d:%d"},
      {"777 ff", "%o %x"},    {"-12345 6", "%3d%d"},  {"0x7fz", "%x%d"},    {"5%6", "%d%%%d"},
      {"1 2", "%d%n"},        {"99999999999 1", "%lld %d"},
  };
  for (const auto &c : cases) {
    long long a[2] = {-1111, -1111}, b[2] = {-1111, -1111};
    int na, nb;
    if (strstr(c.fmt, "ll")) {
      na = vx_sscanf(c.text, c.fmt, &a[0], &a[1]);
      nb = sscanf(c.text, c.fmt, &b[0], &b[1]);
    } else {
      int ia[2] = {-1111, -1111}, ib[2] = {-1111, -1111};
      na = vx_sscanf(c.text, c.fmt, &ia[0], &ia[1]);
      nb = sscanf(c.text, c.fmt, &ib[0], &ib[1]);
      if (nb == EOF) nb = 0;  // ours has no separate end-of-input result
      a[0] = ia[0], a[1] = ia[1], b[0] = ib[0], b[1] = ib[1];
    }
    EXPECT_EQ(na, nb) << c.fmt << " on \"" << c.text << "\"";
    EXPECT_EQ(a[0], b[0]) << c.fmt << " on \"" << c.text << "\"";
    EXPECT_EQ(a[1], b[1]) << c.fmt << " on \"" << c.text << "\"";
  }
}

// Where the reduced dialect deliberately differs from the C library.
TEST(Sscanf, OwnRules) {
  int a = -1, b = -1;
  EXPECT_EQ(0, vx_sscanf("+5", "%d", &a));  // no plus sign
  EXPECT_EQ(-1, a);
  EXPECT_EQ(1, vx_sscanf("0xg", "%i", &a));  // no hex digit after the prefix: octal 0
  EXPECT_EQ(0, a);
  EXPECT_EQ(0, vx_sscanf("-1", "%u", &a));  // "u" takes no sign
  EXPECT_EQ(0, vx_sscanf("9", "%o", &a));
  EXPECT_EQ(0, vx_sscanf("12", "%0d", &a));  // zero width
  EXPECT_EQ(0, vx_sscanf("12", "%65536d", &a));  // width wraps to 0 in 16 bits
  EXPECT_EQ(0, vx_sscanf("12", "%q", &a));  // unknown conversion
  EXPECT_EQ(0, vx_sscanf("12", "%l", &a));  // format ends after the qualifier
  // Over-long numbers are cut at the width; a negative "i" number is divided by 10.
  EXPECT_EQ(2, vx_sscanf("-0x1234 5", "%4i%d", &a, &b));
  EXPECT_EQ(-4, a);  // three characters too many: -0x1234 (-4660) / 10 / 10 / 10
  EXPECT_EQ(234, b);
  EXPECT_EQ(2, vx_sscanf("0x1234", "%4x%x", &a, &b));
  EXPECT_EQ(0x12, a);
  EXPECT_EQ(0x34, b);
  unsigned char byte = 0;
  EXPECT_EQ(1, vx_sscanf("300", "%hhu", &byte));
  EXPECT_EQ(44, byte);
  short sh = 0;
  EXPECT_EQ(1, vx_sscanf("65537", "%hd", &sh));
  EXPECT_EQ(1, sh);
  // "l" and "z" store 32 bits here, whatever the host's long is.
  int64_t wide = -1;
  EXPECT_EQ(1, vx_sscanf("5", "%lu", &wide));
  EXPECT_EQ(0xffffffff00000005LL, (uint64_t)wide);
}

TEST(Sscanf, CountAndSuppression) {
  int a = -1, n = -1;
  EXPECT_EQ(1, vx_sscanf("7 8", "%*d %d", &a));
  EXPECT_EQ(8, a);
  EXPECT_EQ(0, vx_sscanf("7 8", "%*[0-9] %d", &a));  // suppressed sets are refused
  EXPECT_EQ(0, vx_sscanf("", "%*d"));
  // %n does not count, and works once the input is used up.
  EXPECT_EQ(1, vx_sscanf("12 ", "%d %n", &a, &n));
  EXPECT_EQ(3, n);
  n = -1;
  EXPECT_EQ(0, vx_sscanf("", "%n", &n));
  EXPECT_EQ(0, n);
  n = -1;
  EXPECT_EQ(1, vx_sscanf("ab5", "ab%d%n", &a, &n));
  EXPECT_EQ(3, n);
}

TEST(Sscanf, CharsStringsAndSets) {
  char c[4] = "zzz";
  EXPECT_EQ(1, vx_sscanf(" x", "%c", c));
  EXPECT_EQ(' ', c[0]);
  EXPECT_EQ('z', c[1]);  // no terminator added
  memcpy(c, "zzz", 4);
  EXPECT_EQ(1, vx_sscanf("ab", "%3c", c));  // stops at the end of input
  EXPECT_STREQ("abz", c);

  char s[40], t[40];
  EXPECT_EQ(1, vx_sscanf("abcdef", "%3s", s));
  EXPECT_STREQ("abc", s);
  EXPECT_EQ(2, vx_sscanf("   one two", "%s %s", s, t));
  EXPECT_STREQ("one", s);
  EXPECT_STREQ("two", t);

  EXPECT_EQ(2, vx_sscanf("00:0a", "%2[^:]:%2[^:]", s, t));
  EXPECT_STREQ("00", s);
  EXPECT_STREQ("0a", t);
  EXPECT_EQ(1, vx_sscanf("a-b-c]", "%9[-ab]", s));  // "-" is a plain member, no ranges
  EXPECT_STREQ("a-b-", s);
  strcpy(s, "keep");
  static const char *refused[] = {"%[abc]", "%5[^x]", "%5[]", "%5[ab"};
  for (const char *f : refused) {
    EXPECT_EQ(0, vx_sscanf("xyz", f, s)) << f;
    EXPECT_STREQ("keep", s) << f;
  }
  // A negated set never takes the terminator.
  EXPECT_EQ(1, vx_sscanf("ab", "%9[^x]", s));
  EXPECT_STREQ("ab", s);
}

}  // namespace
