// Strict and lenient integer parsing.
#include <gtest/gtest.h>

#include "kernel_fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include <vorex/errno.h>
#include <vorex/kstrtox.h>

namespace {

// Every strict parser seen through one signature, so one table covers the family.
using strict_fn = std::function<int(const char *, unsigned int, long long *)>;

// Adapts one typed parser F to strict_fn. It parses into a T and widens the result to long long
// only on success. On failure it leaves *out alone unless the parser changed its output, and in
// that case it writes 0xbad.
template <typename T, int (*F)(const char *, unsigned int, T *)> strict_fn wrap() {
  return [](const char *s, unsigned int base, long long *out) {
    T v = (T)0x5a;  // sentinel: a failing parse must leave it alone
    int rv = F(s, base, &v);
    // The loop starts *out at 0, so a failure that left the sentinel reads back as 0 and one that
    // touched v reads back as 0xbad.
    if (rv == 0) *out = (long long)v;
    else if (v != (T)0x5a) *out = 0xbad;
    return rv;
  };
}

// One table row. fn names the parser for by_name, and value is checked only when ret is 0, so the
// unsigned 64-bit maximum appears as ~0ULL cast to long long.
struct strict_case {
  const char *fn;
  const char *s;
  unsigned int base;
  int ret;
  long long value;
};

// An unknown name returns an empty std::function, and calling it throws std::bad_function_call, so
// a misspelt row fails loudly instead of passing.
strict_fn by_name(const std::string &n) {
  if (n == "ull") return wrap<unsigned long long, kstrtoull>();
  if (n == "ll") return wrap<long long, kstrtoll>();
  if (n == "ul") return wrap<unsigned long, kstrtoul>();
  if (n == "l") return wrap<long, kstrtol>();
  if (n == "uint") return wrap<unsigned int, kstrtouint>();
  if (n == "int") return wrap<int, kstrtoint>();
  if (n == "u16") return wrap<u16, kstrtou16>();
  if (n == "s16") return wrap<s16, kstrtos16>();
  if (n == "u8") return wrap<u8, kstrtou8>();
  if (n == "s8") return wrap<s8, kstrtos8>();
  return {};
}

// The rows expect a single trailing newline to be allowed but not two or any blank. A lone '+' is
// accepted, and '-' is rejected by unsigned types. A prefix without digits is -EINVAL. Overflow is
// -ERANGE, e.g. "18446744073709551616" is 2^64, and octal "2000000000000000000000" is 2 * 8^21 =
// 2^64.
TEST(Kstrtox, StrictTable) {
  const strict_case cases[] = {
      // Trailing newline, blanks and signs.
      {"uint", "42\n", 10, 0, 42},
      {"uint", "42 ", 10, -EINVAL, 0},
      {"uint", " 42", 10, -EINVAL, 0},
      {"uint", "42\n\n", 10, -EINVAL, 0},
      {"uint", "+42", 10, 0, 42},
      {"uint", "-1", 10, -EINVAL, 0},
      {"uint", "++1", 10, -EINVAL, 0},
      {"uint", "", 10, -EINVAL, 0},
      {"uint", "\n", 10, -EINVAL, 0},
      {"uint", "+", 10, -EINVAL, 0},
      // Bases and prefixes.
      {"ull", "010", 0, 0, 8},
      {"ull", "010", 10, 0, 10},
      {"ull", "0X1f", 16, 0, 31},
      {"ull", "0x1F", 0, 0, 31},
      {"ull", "1f", 16, 0, 31},
      {"ull", "0x", 0, -EINVAL, 0},
      {"ull", "0x", 16, -EINVAL, 0},
      {"ull", "0xg", 0, -EINVAL, 0},
      {"ull", "0", 0, 0, 0},
      {"ull", "777", 8, 0, 511},
      {"ull", "8", 8, -EINVAL, 0},
      {"ull", "08", 0, -EINVAL, 0},
      {"ull", "101", 2, 0, 5},
      // 64-bit overflow, right at the boundary and with the last digit just too big.
      {"ull", "18446744073709551615", 10, 0, (long long)~0ULL},
      {"ull", "18446744073709551616", 10, -ERANGE, 0},
      {"ull", "18446744073709551619", 10, -ERANGE, 0},
      {"ull", "99999999999999999999999", 10, -ERANGE, 0},
      {"ull", "0xffffffffffffffff", 0, 0, (long long)~0ULL},
      {"ull", "0x10000000000000000", 0, -ERANGE, 0},
      {"ull", "1777777777777777777777", 8, 0, (long long)~0ULL},
      {"ull", "2000000000000000000000", 8, -ERANGE, 0},
      {"ull", "0000000000000000000000000000000000000001", 10, 0, 1},
      // Signed 64-bit.
      {"ll", "-9223372036854775808", 10, 0, INT64_MIN},
      {"ll", "9223372036854775807", 10, 0, INT64_MAX},
      {"ll", "9223372036854775808", 10, -ERANGE, 0},
      {"ll", "-9223372036854775809", 10, -ERANGE, 0},
      {"ll", "-0", 10, 0, 0},
      {"ll", "-0x10", 0, 0, -16},
      {"ll", "-+1", 10, -EINVAL, 0},
      {"ll", "+-1", 10, -EINVAL, 0},
      {"ll", "--1", 10, -EINVAL, 0},
      {"ll", "-", 10, -EINVAL, 0},
      {"ll", "-1\n", 10, 0, -1},
      // Narrow types: the range is the type's, in every build.
      {"int", "0x7fffffff", 0, 0, 2147483647},
      {"int", "0x80000000", 0, -ERANGE, 0},
      {"int", "-2147483648", 10, 0, INT32_MIN},
      {"int", "-2147483649", 10, -ERANGE, 0},
      {"uint", "4294967295", 10, 0, 4294967295LL},
      {"uint", "4294967296", 10, -ERANGE, 0},
      {"ul", "4294967295", 10, 0, 4294967295LL},
      {"ul", "4294967296", 10, -ERANGE, 0},
      {"ul", "-1", 10, -EINVAL, 0},
      {"l", "2147483647", 10, 0, 2147483647},
      {"l", "2147483648", 10, -ERANGE, 0},
      {"l", "-2147483648", 10, 0, INT32_MIN},
      {"u16", "65535", 10, 0, 65535},
      {"u16", "65536", 10, -ERANGE, 0},
      {"s16", "-32768", 10, 0, -32768},
      {"s16", "32768", 10, -ERANGE, 0},
      {"s16", "-32769", 10, -ERANGE, 0},
      {"u8", "255", 10, 0, 255},
      {"u8", "256", 10, -ERANGE, 0},
      {"u8", "0x1ff", 0, -ERANGE, 0},
      {"s8", "-128", 10, 0, -128},
      {"s8", "128", 10, -ERANGE, 0},
      {"s8", "127\n", 10, 0, 127},
      {"s8", "-0", 10, 0, 0},
  };
  for (const auto &c : cases) {
    long long v = 0;
    int rv = by_name(c.fn)(c.s, c.base, &v);
    EXPECT_EQ(c.ret, rv) << c.fn << " \"" << c.s << "\" base " << c.base;
    // A failing parse must leave v at its starting 0; the wrapper turns any write into 0xbad.
    if (c.ret == 0) EXPECT_EQ(c.value, v) << c.fn << " \"" << c.s << "\"";
    else EXPECT_EQ(0, v) << c.fn << " \"" << c.s << "\": output written on failure";
  }
}

// The rows expect the leading characters to decide: "of" and "offline" give false, a bare "o" is
// -EINVAL, "1x" is true, and "true" and " y" are rejected.
TEST(Kstrtox, Bool) {
  const struct {
    const char *s;
    int ret;
    bool value;
  } cases[] = {
      {"on", 0, true},    {"of", 0, false},    {"o", -EINVAL, false}, {"Yes", 0, true},
      {"", -EINVAL, false}, {"1x", 0, true},   {"offline", 0, false}, {"N", 0, false},
      {"0", 0, false},    {"ON", 0, true},     {"oF", 0, false},      {"2", -EINVAL, false},
      {" y", -EINVAL, false}, {"true", -EINVAL, false},
  };
  for (const auto &c : cases) {
    // v starts as the opposite of the expected value, so a parse that returned 0 without writing
    // fails the value check.
    bool v = !c.value;
    EXPECT_EQ(c.ret, kstrtobool(c.s, &v)) << '"' << c.s << '"';
    if (c.ret == 0) { EXPECT_EQ(c.value, v) << '"' << c.s << '"'; }
  }
  // A null string returns -EINVAL and leaves the output untouched.
  bool v = true;
  EXPECT_EQ(-EINVAL, kstrtobool(nullptr, &v));
  EXPECT_TRUE(v);
}

// The lenient parsers report no errors. They return what they read and set end just past the last
// digit. For "+12", " 5" and "" they return 0 with end at the start.
TEST(Kstrtox, Lenient) {
  const char *s = "123abc";
  char *end = nullptr;
  EXPECT_EQ(123u, simple_strtoul(s, &end, 10));
  EXPECT_EQ(s + 3, end);

  s = "-12";
  EXPECT_EQ(-12, simple_strtol(s, &end, 0));
  EXPECT_EQ(s + 3, end);
  s = "+12";
  EXPECT_EQ(0, simple_strtol(s, &end, 0));
  EXPECT_EQ(s, end);
  s = " 5";
  EXPECT_EQ(0u, simple_strtoull(s, &end, 0));
  EXPECT_EQ(s, end);
  s = "";
  EXPECT_EQ(0u, simple_strtoull(s, &end, 0));
  EXPECT_EQ(s, end);

  // No digits after a prefix: base 16 skips "0x" anyway, base 0 reads the "0" as octal.
  s = "0xg";
  EXPECT_EQ(0u, simple_strtoull(s, &end, 16));
  EXPECT_EQ(s + 2, end);
  EXPECT_EQ(0u, simple_strtoull(s, &end, 0));
  EXPECT_EQ(s + 1, end);
  // Base 0 sees "0x", reads "1F" as 31 and stops at 'z', four characters in.
  s = "0x1Fz";
  EXPECT_EQ(31u, simple_strtoull(s, &end, 0));
  EXPECT_EQ(s + 4, end);
  // In base 8 only the leading "0" is read; 'x' ends the number.
  EXPECT_EQ(0u, simple_strtoull("0x1F", nullptr, 8));

  // Values wrap instead of failing; the long forms are 32 bits wide everywhere.
  EXPECT_EQ(1u, simple_strtoull("18446744073709551617", nullptr, 10));
  // 4294967297 is 2^32 + 1, so it wraps to 1 in 32 bits, and 2147483648 (2^31) wraps to INT32_MIN.
  EXPECT_EQ(1ul, simple_strtoul("4294967297", nullptr, 10));
  EXPECT_EQ((long)INT32_MIN, simple_strtol("2147483648", nullptr, 10));
  EXPECT_EQ((long)INT32_MIN, simple_strtol("-2147483648", nullptr, 10));
  EXPECT_EQ(INT64_MIN, simple_strtoll("-9223372036854775808", nullptr, 10));
  // The '-' is consumed even though no digit follows, so end lands one past the start.
  s = "-x";
  EXPECT_EQ(0, simple_strtoll(s, &end, 0));
  EXPECT_EQ(s + 1, end);
}

// _parse_integer returns the digit count, ORed with KSTRTOX_OVERFLOW once the value passes 64
// bits, and stores the wrapped value.
TEST(Kstrtox, ParseIntegerOverflowFlag) {
  unsigned long long v;
  EXPECT_EQ(20u, _parse_integer("18446744073709551615", 10, &v));
  EXPECT_EQ(~0ULL, v);
  // The count still covers every digit and the value keeps wrapping after the overflow.
  EXPECT_EQ(21u | KSTRTOX_OVERFLOW, _parse_integer("184467440737095516150", 10, &v));
  // The value is 2^64 - 1 times 10, plus 0, taken modulo 2^64.
  EXPECT_EQ(~0ULL * 10, v);
  // Hex "1" followed by sixteen zeros is 2^64, which wraps to 0.
  EXPECT_EQ(17u | KSTRTOX_OVERFLOW, _parse_integer("10000000000000000", 16, &v));
  EXPECT_EQ(0u, v);
}

// ---- User memory: the text is readable; whatever follows it faults ------------------------

struct user_text {
  // The text itself is readable user memory, and fixture::user_bad marks the 1 << 20 bytes
  // starting at its terminator as faulting. The destructor clears the marks so later checks see no
  // bad region.
  std::string text;
  explicit user_text(std::string t) : text(std::move(t)) {
    fixture::user_bad = text.data() + text.size();
    fixture::user_bad_len = 1 << 20;
  }
  ~user_text() {
    fixture::user_bad = nullptr;
    fixture::user_bad_len = 0;
  }
};

TEST(Kstrtox, FromUserCapsCutTheCopy) {
  // Each form copies at most `cap` bytes. A number that fills the cap exactly is read whole
  // (the junk after it is never seen); one more leading zero pushes its last digit out.
  const struct {
    const char *name;
    size_t cap;
    std::function<int(const char *, size_t, long long *)> fn;
  } forms[] = {
#define FORM(f, T, cap) {#f, cap, [](const char *s, size_t n, long long *o) { T v{}; int r = f(s, n, 10, &v); *o = (long long)v; return r; }}
      FORM(kstrtoull_from_user, unsigned long long, 66), FORM(kstrtoll_from_user, long long, 66),
      FORM(kstrtoul_from_user, unsigned long, 34),       FORM(kstrtol_from_user, long, 34),
      FORM(kstrtouint_from_user, unsigned int, 34),      FORM(kstrtoint_from_user, int, 34),
      FORM(kstrtou16_from_user, u16, 18),                FORM(kstrtos16_from_user, s16, 18),
      FORM(kstrtou8_from_user, u8, 10),                  FORM(kstrtos8_from_user, s8, 10),
#undef FORM
  };
  for (const auto &f : forms) {
    long long v = 0;
    {
      // The zeros plus "42" fill the cap exactly; for the u8 form that is eight zeros and "42",
      // ten bytes. The count of 1000 is larger than the text, so only the cap limits the copy.
      user_text u(std::string(f.cap - 2, '0') + "42" + "garbage");
      EXPECT_EQ(0, f.fn(u.text.data(), 1000, &v)) << f.name;
      EXPECT_EQ(42, v) << f.name;
    }
    {
      // One more zero puts the cap right after the "4", so every form reads the value 4. The copy
      // stops before the terminator, which would fault.
      user_text u(std::string(f.cap - 1, '0') + "42");
      EXPECT_EQ(0, f.fn(u.text.data(), 1000, &v)) << f.name;
      EXPECT_EQ(4, v) << f.name;
    }
    {
      user_text u("12\n");
      EXPECT_EQ(0, f.fn(u.text.data(), 2, &v)) << f.name;  // count shorter than the text
      EXPECT_EQ(12, v) << f.name;
      // data() + 64 lies past the three-byte text, inside the faulting range, so the copy fails
      // with -EFAULT.
      EXPECT_EQ(-EFAULT, f.fn(u.text.data() + 64, 2, &v)) << f.name;
    }
  }
}

TEST(Kstrtox, FromUserBoolAndFaults) {
  bool b = true;
  {
    user_text u("offline");
    EXPECT_EQ(0, kstrtobool_from_user(u.text.data(), u.text.size(), &b));
    EXPECT_FALSE(b);
  }
  {
    // A copy that faults part-way parses nothing and leaves the result alone.
    user_text u("1");
    b = false;
    // A count of 3 reaches the terminator right after "1", which faults.
    EXPECT_EQ(-EFAULT, kstrtobool_from_user(u.text.data(), 3, &b));
    EXPECT_FALSE(b);
    unsigned int v = 7;
    EXPECT_EQ(-EFAULT, kstrtouint_from_user(u.text.data(), 2, 10, &v));
    EXPECT_EQ(7u, v);
  }
}

}  // namespace
