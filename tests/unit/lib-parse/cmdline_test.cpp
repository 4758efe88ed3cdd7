// Boot-option helpers and argument vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/cmdline.h>

namespace {

// From the table: 0 means no number was taken, 1 a number ending the token, 2 a number followed by
// a comma (consumed), 3 one followed by '-' (left in place); 0x means hex and a leading 0 octal.
TEST(Cmdline, GetOption) {
  const struct {
    const char *s;
    int ret;
    int value;  // 99: left alone
    const char *rest;
  } cases[] = {
      {"", 0, 99, ""},         {"12", 1, 12, ""},     {"12,3", 2, 12, "3"}, {"5-7", 3, 5, "-7"},
      {"x", 0, 0, "x"},        {"-3,4", 2, -3, "4"},  {"0x10 ", 1, 16, " "}, {"010", 1, 8, ""},
      {"-", 0, 0, ""},         {",1", 0, 0, ",1"},    {"-2-4", 3, -2, "-4"},
  };
  for (const auto &c : cases) {
    std::string buf = c.s;
    char *cur = buf.data();
    int v = 99;
    EXPECT_EQ(c.ret, get_option(&cur, &v)) << '"' << c.s << '"';
    EXPECT_EQ(c.value, v) << '"' << c.s << '"';
    EXPECT_STREQ(c.rest, cur) << '"' << c.s << '"';
  }
  // A null cursor returns 0 and leaves the value untouched.
  char *null_cursor = nullptr;
  int v = 99;
  EXPECT_EQ(0, get_option(&null_cursor, &v));
  EXPECT_EQ(99, v);
}

// get_options stores the count in ints[0] and the values after it, keeping at most n - 1 values; a
// descending range or a non-number stops parsing and is returned as the rest.
TEST(Cmdline, GetOptions) {
  const struct {
    const char *s;
    int n;
    std::vector<int> want;  // count first, then the values
    const char *rest;
  } cases[] = {
      {"1,2,5-7", 10, {5, 1, 2, 5, 6, 7}, ""},
      {"1-3,5", 10, {4, 1, 2, 3, 5}, ""},
      {"5-5,6", 10, {2, 5, 6}, ""},
      {"7-5", 10, {0}, "-5"},
      {"1,7-5,9", 10, {1, 1}, "-5,9"},
      {"1,x,3", 10, {1, 1}, "x,3"},
      {"", 10, {0}, ""},
      {"1,2,3,4,5", 4, {3, 1, 2, 3}, "4,5"},
      {"1-2", 3, {2, 1, 2}, ""},
      // Ranges are cut at the last slot: nothing is written past ints[n - 1].
      {"1-100", 4, {3, 1, 2, 3}, "100"},
      {"8,1-3", 4, {3, 8, 1, 2}, "3"},
      {"0-2147483647", 3, {2, 0, 1}, "2147483647"},
      {"-2147483648--2147483647", 3, {2, INT32_MIN, INT32_MIN + 1}, ""},
      {"4", 1, {0}, "4"},
  };
  for (const auto &c : cases) {
    // Four extra sentinel slots past n reveal any write beyond ints[n - 1].
    std::vector<int> ints(c.n + 4, 0x7777);
    char *rest = get_options(c.s, c.n, ints.data());
    // Takes the count slot plus as many values as the count says.
    std::vector<int> got(ints.begin(), ints.begin() + ints[0] + 1);
    EXPECT_EQ(c.want, got) << '"' << c.s << "\" n=" << c.n;
    EXPECT_STREQ(c.rest, rest) << '"' << c.s << "\" n=" << c.n;
    for (size_t i = c.n; i < ints.size(); i++) EXPECT_EQ(0x7777, ints[i]) << '"' << c.s << "\" wrote slot " << i;
  }
  int canary = 0x7777;
  // With n of 0 not even the count slot may be written.
  get_options("1,2", 0, &canary);
  EXPECT_EQ(0x7777, canary);
}

// Each suffix k, m, g, t, p, e (either case) multiplies by a further 2^10 and is consumed; 16E is
// 16 << 60, which wraps to 0 in 64 bits, while an unknown letter such as 'x' is left unread.
TEST(Cmdline, Memparse) {
  const struct {
    const char *s;
    unsigned long long value;
    int end;
  } cases[] = {
      {"64M", 64ULL << 20, 3}, {"1g", 1ULL << 30, 2}, {"12", 12, 2},        {"4Kx", 4096, 2},
      {"0x10k", 16 << 10, 5},  {"2t", 2ULL << 40, 2}, {"3P", 3ULL << 50, 2}, {"1e", 1ULL << 60, 2},
      {"16E", 0, 3},           {"010m", 8ULL << 20, 4}, {"", 0, 0},          {"7x", 7, 1},
  };
  for (const auto &c : cases) {
    char *end = nullptr;
    EXPECT_EQ(c.value, memparse(c.s, &end)) << '"' << c.s << '"';
    EXPECT_EQ(c.s + c.end, end) << '"' << c.s << '"';
  }
  // The end pointer may be null.
  EXPECT_EQ(1024u, memparse("1k", nullptr));
}

TEST(Cmdline, ParseOptionStr) {
  const struct {
    const char *list, *opt;
    bool found;
  } cases[] = {
      {"foo,bar", "bar", true},   {"foo,bar", "ba", false},   {"", "foo", false},
      {"foo,bar", "foo", true},   {"foobar,x", "foo", false}, {"barfoo", "foo", false},
      {"a,,foo,", "foo", true},   {"fo", "foo", false},
  };
  // Only a whole comma-separated entry matches: prefixes and suffixes of entries do not, and empty
  // entries are skipped.
  for (const auto &c : cases) EXPECT_EQ(c.found, parse_option_str(c.list, c.opt)) << c.list << " / " << c.opt;
}

// Collects the words up to the null entry that ends the vector.
std::vector<std::string> words(char **argv) {
  std::vector<std::string> w;
  for (; *argv; argv++) w.push_back(*argv);
  return w;
}

TEST(Cmdline, ArgvSplit) {
  fixture::reset();
  // Baseline allocation count; each argv_free must bring the count back to it.
  long base = fixture::live_allocations();
  const struct {
    const char *s;
    std::vector<std::string> want;
  } cases[] = {
      {"  init  -s\tfoo=bar \n", {"init", "-s", "foo=bar"}},
      {"one", {"one"}},
      {"", {}},
      {" \t ", {}},
      {"\"a b\" c", {"\"a", "b\"", "c"}},  // no quoting
      {"a\xa0" "b", {"a", "b"}},           // Latin-1 no-break space is white space too
  };
  for (const auto &c : cases) {
    int argc = -1;
    // argc starts at -1 so that a missing store would show.
    char **argv = argv_split(GFP_KERNEL, c.s, &argc);
    ASSERT_NE(nullptr, argv) << '"' << c.s << '"';
    EXPECT_EQ((int)c.want.size(), argc) << '"' << c.s << '"';
    EXPECT_EQ(c.want, words(argv)) << '"' << c.s << '"';
    argv_free(argv);
    EXPECT_EQ(base, fixture::live_allocations()) << '"' << c.s << '"';
  }
  // argc may be null.
  char **argv = argv_split(GFP_KERNEL, "a b", nullptr);
  ASSERT_NE(nullptr, argv);
  argv_free(argv);

  // Either allocation failing gives NULL and leaks nothing.
  for (long ok = 0; ok < 2; ok++) {
    // With ok at 0 and then 1, each of the two allocations fails in turn.
    fixture::fail_allocs_after(ok);
    int argc = -1;
    EXPECT_EQ(nullptr, argv_split(GFP_KERNEL, "a b c", &argc));
    // Normal allocation is restored before checking that nothing leaked.
    fixture::fail_allocs_after(-1);
    EXPECT_EQ(base, fixture::live_allocations());
  }
  // Leaves the fixture clean for later tests.
  fixture::reset();
}

}  // namespace
