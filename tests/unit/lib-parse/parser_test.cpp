// Option-token tables, argument converters and the "*"/"?" wildcard matcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/errno.h>
#include <vorex/parser.h>
#include <vorex/slab.h>

namespace {

// Opt_err is paired with the table's nullptr pattern, the row that matches whatever the others do
// not.
enum { Opt_uid, Opt_mode, Opt_errors, Opt_ro, Opt_name, Opt_pair, Opt_pct, Opt_three, Opt_four, Opt_bad, Opt_err };

// In the expected rows, "%u" rejects signs, trailing junk and an empty argument, "%o" rejects 8,
// and "%s" needs at least one character. "%10s" accepts at most ten characters, and "%%" matches
// one literal percent sign.
const match_table_t tokens = {
    {Opt_uid, "uid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_errors, "errors=%s"},
    {Opt_ro, "ro"},
    {Opt_name, "name=%10s"},
    {Opt_pair, "%d:%x"},
    {Opt_pct, "100%%"},
    {Opt_three, "t%d,%d,%d"},
    {Opt_four, "f%d,%d,%d,%d"},  // one conversion too many: never matches
    {Opt_bad, "q=%q"},
    {Opt_err, nullptr},
};

// Builds a string from the span [from, to) that match_token set for one argument.
std::string arg_text(const option_arg &a) { return std::string(a.from, a.to); }

TEST(Parser, MatchToken) {
  const struct {
    const char *s;
    int token;
    std::vector<std::string> args;
  } cases[] = {
      {"uid=1000", Opt_uid, {"1000"}},
      {"uid=0x10", Opt_uid, {"0x10"}},
      {"uid=abc", Opt_err, {}},
      {"uid=12x", Opt_err, {}},
      {"uid=", Opt_err, {}},
      {"uid=-1", Opt_err, {}},
      {"mode=0755", Opt_mode, {"0755"}},
      {"mode=8", Opt_err, {}},
      {"errors=remount-ro", Opt_errors, {"remount-ro"}},
      {"errors=", Opt_err, {}},
      {"ro", Opt_ro, {}},
      {"rox", Opt_err, {}},
      {"r", Opt_err, {}},
      {"name=abcdefghij", Opt_name, {"abcdefghij"}},
      {"name=a", Opt_name, {"a"}},
      {"name=abcdefghijk", Opt_err, {}},
      {"-5:ff", Opt_pair, {"-5", "ff"}},
      {"0x10:0x1F", Opt_pair, {"0x10", "0x1F"}},
      {"5:", Opt_err, {}},
      {"100%", Opt_pct, {}},
      {"100", Opt_err, {}},
      {"t1,2,3", Opt_three, {"1", "2", "3"}},
      {"f1,2,3,4", Opt_err, {}},
      {"q=1", Opt_err, {}},
      {"", Opt_err, {}},
  };
  for (const auto &c : cases) {
    // match_token takes a writable char *, hence the copy. args starts zeroed so spans it never
    // fills stay empty.
    std::string buf = c.s;
    option_arg args[MAX_OPT_ARGS] = {};
    EXPECT_EQ(c.token, match_token(buf.data(), tokens, args)) << '"' << c.s << '"';
    for (size_t i = 0; i < c.args.size(); i++) EXPECT_EQ(c.args[i], arg_text(args[i])) << '"' << c.s << '"';
  }

  // The first matching row wins, and a NULL pattern matches anything.
  const match_table_t order = {{1, "a=%s"}, {2, "a=%d"}, {3, nullptr}};
  char a5[] = "a=5", b[] = "b";
  option_arg args[MAX_OPT_ARGS];
  EXPECT_EQ(1, match_token(a5, order, args));
  EXPECT_EQ(3, match_token(b, order, args));
}

// A span over a whole NUL-terminated string.
option_arg arg_of(char *s) { return {s, s + strlen(s)}; }

// The rows expect match_int to read the leading number of "12abc", honour the 0x and 0 prefixes,
// and wrap 4294967297 to 1. match_hex reads "-a" as -10.
TEST(Parser, NumberConverters) {
  using conv = int (*)(const option_arg *, int *);
  const struct {
    conv fn;
    const char *s;
    int ret;
    int value;
  } cases[] = {
      {match_int, "12abc", 0, 12},  {match_int, "abc", -EINVAL, 0}, {match_int, "-7", 0, -7},
      {match_int, "-", -EINVAL, 0}, {match_int, "", -EINVAL, 0},    {match_int, "0x1f", 0, 31},
      {match_int, "010", 0, 8},     {match_int, "4294967297", 0, 1}, {match_octal, "0755", 0, 493},
      {match_octal, "8", -EINVAL, 0}, {match_hex, "ff", 0, 255},    {match_hex, "0xFF", 0, 255},
      {match_hex, "0x", -EINVAL, 0},  {match_hex, "-a", 0, -10},
  };
  for (const auto &c : cases) {
    // The argument is a span inside a longer text: the converter must stop at its end.
    std::string buf = std::string(c.s) + "99";
    option_arg a = {buf.data(), buf.data() + strlen(c.s)};
    int v = 0x5a;
    EXPECT_EQ(c.ret, c.fn(&a, &v)) << '"' << c.s << '"';
    // On failure the sentinel 0x5a must survive.
    EXPECT_EQ(c.ret ? 0x5a : c.value, v) << '"' << c.s << '"';
  }

  fixture::reset();
  char s[] = "42";
  option_arg a = arg_of(s);
  int v = 0;
  // With allocations failing from the first, match_int returns -ENOMEM, and the live count shows
  // nothing left allocated.
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, match_int(&a, &v));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(0, fixture::live_allocations());
  fixture::reset();
}

TEST(Parser, StrlcpyAndStrdup) {
  char text[] = "0123456789tail";
  option_arg a = {text, text + 10};
  char dst[8];
  memset(dst, 'X', sizeof(dst));
  // The return is the argument's full length 10 whatever the size. Size 4 copies three characters
  // plus a terminator, and dst[4] keeps its 'X'.
  EXPECT_EQ(10u, match_strlcpy(dst, &a, 4));
  EXPECT_STREQ("012", dst);
  EXPECT_EQ('X', dst[4]);
  memset(dst, 'X', sizeof(dst));
  // Size 0 writes nothing at all.
  EXPECT_EQ(10u, match_strlcpy(dst, &a, 0));
  EXPECT_EQ('X', dst[0]);
  char big[16];
  EXPECT_EQ(10u, match_strlcpy(big, &a, sizeof(big)));
  EXPECT_STREQ("0123456789", big);

  fixture::reset();
  // The copy is NUL-terminated heap memory that the caller frees with kfree.
  char *copy = match_strdup(&a);
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("0123456789", copy);
  kfree(copy);
  fixture::fail_allocs_after(0);
  // A failed allocation gives nullptr, again leaving no live allocation.
  EXPECT_EQ(nullptr, match_strdup(&a));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(0, fixture::live_allocations());
  fixture::reset();
}

// In the rows, "?" needs exactly one character and "*" any run, including none. The whole subject
// must match, so "ab" fails on "abab". A literal '*' in the subject is matched by the pattern's
// star.
TEST(Parser, MatchWildcard) {
  const struct {
    const char *pat, *s;
    bool match;
  } cases[] = {
      {"a*c", "abbbc", true},  {"a*c", "abcd", false}, {"a?", "a", false},     {"*", "", true},
      {"a**", "a", false},     {"a*", "a", true},      {"", "", true},         {"", "a", false},
      {"a", "", false},        {"?", "x", true},       {"*c*", "abcabc", true}, {"a*b*c", "aXbYbZc", true},
      {"a*b?d", "abxbcd", true}, {"*.ko", "mod.ko.ko", true}, {"*.ko", "mod.kox", false},
      {"ab", "abab", false},   {"*?", "", false},      {"a*b", "a*b", true},
  };
  for (const auto &c : cases) EXPECT_EQ(c.match, match_wildcard(c.pat, c.s)) << c.pat << " / " << c.s;
}

}  // namespace
