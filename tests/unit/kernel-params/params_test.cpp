// The word parser of command lines and the standard parameter types.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kernel_fixture.h"
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/moduleparam.h>

// Read and cleared by the unsafe-parameter case, which expects one particular bit set after a
// single unsafe option is applied.
extern unsigned long tainted_mask;

namespace {

using word = std::pair<std::string, std::string>;  // value "<none>" when absent

// Filled by record_unknown in call order; each case clears it first so only the words of that
// parse are compared.
std::vector<word> seen;
// Handler for words that match no table entry. Returning 0 marks the word as handled, so
// parse_args neither logs it as unknown nor returns an error for it, as the MatchesNamesAndLevels
// case shows with other=1.
int record_unknown(char *param, char *val, const char *, void *) {
  seen.emplace_back(param, val ? val : "<none>");
  return 0;
}

// Resets the fixture state and then the recorded words, so log and word checks see only the
// current test.
struct Params : ::testing::Test {
  void SetUp() override {
    fixture::reset();
    seen.clear();
  }
};

// Turns what parse_args returns into comparable text. Null means the whole line was consumed, an
// error pointer becomes "err N", and anything else is the text left after "--": for example, "a=1
// -- b=2  c" yields "b=2  c".
std::string rest_of(char *r) {
  if (!r) return "<null>";
  if (IS_ERR(r)) return "err " + std::to_string(PTR_ERR(r));
  return r;
}

TEST_F(Params, SplitsWordsAndQuotes) {
  const struct {
    const char *line;
    std::vector<word> words;
    const char *result;  // what parse_args returns
  } cases[] = {
      {"", {}, "<null>"},
      {"   ", {}, "<null>"},
      {"  a=1   b  ", {{"a", "1"}, {"b", "<none>"}}, "<null>"},
      {"x=\"a b\" y", {{"x", "a b"}, {"y", "<none>"}}, "<null>"},
      {"\"foo bar=baz qux\" z", {{"foo bar", "baz qux"}, {"z", "<none>"}}, "<null>"},
      {"=x a==b", {{"=x", "<none>"}, {"a", "=b"}}, "<null>"},
      {"e= f=\"\"", {{"e", ""}, {"f", ""}}, "<null>"},
      {"a=1 -- b=2  c", {{"a", "1"}}, "b=2  c"},
      {"a -- ", {{"a", "<none>"}}, ""},
      {"--=x", {{"--", "x"}}, "<null>"},
      {"\"", {{"", "<none>"}}, "<null>"},
      {"x=\"", {{"x", ""}}, "<null>"},
  };
  // Each line is copied into a fresh buffer because parse_args writes terminators into it. No
  // parameters and levels 0..0 send every word to record_unknown.
  for (const auto &c : cases) {
    seen.clear();
    std::string buf = c.line;
    char *r = parse_args("test", buf.data(), nullptr, 0, 0, 0, nullptr, record_unknown);
    EXPECT_EQ(c.result, rest_of(r)) << c.line;
    EXPECT_EQ(c.words, seen) << c.line;
  }
}

// Storage written through the int_params table; each test zeroes what it checks.
int iv, iv2, lvl;
bool bv;
// Command-line words differ from these names by dash and underscore: "foo-bar=7" sets foo_bar
// because names compare with '-' and '_' as equal. "later" has level 1, so it applies only when
// the level range passed covers 1.
const kernel_param int_params[] = {
    {"foo_bar", nullptr, &param_ops_int, 0644, -1, 0, {&iv}},
    {"foo-baz", nullptr, &param_ops_int, 0644, -1, 0, {&iv2}},
    {"flag", nullptr, &param_ops_bool, 0644, -1, 0, {&bv}},
    {"later", nullptr, &param_ops_int, 0644, 1, 0, {&lvl}},
};

TEST_F(Params, MatchesNamesAndLevels) {
  iv = iv2 = lvl = 0;
  bv = false;
  std::string buf = "foo-bar=7 foo_baz=0x10 flag later=5 other=1";
  // Levels -1..-1: foo_baz=0x10 is read as hex, giving 16, and the bare word "flag" arrives with
  // no value, which sets the bool true.
  char *r = parse_args("test", buf.data(), int_params, 4, -1, -1, nullptr, record_unknown);
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(7, iv);
  EXPECT_EQ(16, iv2);
  EXPECT_TRUE(bv);
  EXPECT_EQ(0, lvl);  // level 1 lies outside -1..-1: skipped without complaint
  EXPECT_EQ((std::vector<word>{{"other", "1"}}), seen);
  EXPECT_EQ("", fixture::log());

  buf = "later=5";
  // Range 1..1 now covers "later". No unknown handler is needed because the line holds no other
  // word.
  EXPECT_EQ(nullptr, parse_args("test", buf.data(), int_params, 4, 1, 1, nullptr, nullptr));
  EXPECT_EQ(5, lvl);
}

TEST_F(Params, ReportsErrorsAndCarriesOn) {
  iv = iv2 = 0;
  std::string buf = "foo_bar nope=1 foo_baz=12x flag=maybe foo_bar=3";
  // With no unknown handler, each failing word is logged and parsing goes on. The return carries
  // the last error, -EINVAL from flag=maybe, not the earlier -ENOENT from nope.
  char *r = parse_args("test", buf.data(), int_params, 4, -1, -1, nullptr, nullptr);
  EXPECT_EQ(-EINVAL, PTR_ERR(r));  // the last error
  EXPECT_EQ(3, iv);                // later words still applied
  EXPECT_EQ(0, iv2);
  EXPECT_EQ("test: `' invalid for parameter `foo_bar'\n"
            "test: Unknown parameter `nope'\n"
            "test: `12x' invalid for parameter `foo_baz'\n"
            "test: `maybe' invalid for parameter `flag'\n",
            fixture::log());

  // An error before "--" wins over the text after it.
  buf = "nope -- a b";
  // "nope" fails with -ENOENT, and that error pointer is returned instead of the text after "--".
  EXPECT_EQ(-ENOENT, PTR_ERR(parse_args("test", buf.data(), int_params, 4, -1, -1, nullptr, nullptr)));
}

TEST_F(Params, UnsafeParameterTaints) {
  static bool danger;
  // KERNEL_PARAM_FL_UNSAFE makes parse_args taint the kernel and log a warning, and still set the
  // value.
  const kernel_param p = {"danger", nullptr, &param_ops_bool, 0400, -1, KERNEL_PARAM_FL_UNSAFE, {&danger}};
  tainted_mask = 0;
  std::string buf = "danger=1";
  EXPECT_EQ(nullptr, parse_args("test", buf.data(), &p, 1, -1, -1, nullptr, nullptr));
  EXPECT_TRUE(danger);
  EXPECT_EQ(1ul << 6, tainted_mask);
  EXPECT_EQ("Setting dangerous option danger - tainting kernel\n", fixture::log());
}

// set(text) on a scratch record of the given type; returns the result and get's text.
template <typename T>
std::pair<int, std::string> set_get(const kernel_param_ops *ops, T *storage, const char *text) {
  // Builds a scratch record over storage, then runs set and then get. Get runs even after a failed
  // set, so the text shows the value left from before: byte "256" gives -ERANGE and still reads
  // 255. A negative length from get counts as empty.
  kernel_param kp = {"p", nullptr, ops, 0644, -1, 0, {storage}};
  int ret = ops->set(text, &kp);
  char buf[4096];
  int n = ops->get(buf, &kp);
  return {ret, std::string(buf, n > 0 ? n : 0)};
}

TEST_F(Params, IntegerTypes) {
  unsigned char b = 1;
  short s = 1;
  unsigned short us = 1;
  int i = 1;
  unsigned int ui = 1;
  long l = 1;
  unsigned long ul = 1;
  unsigned long long ull = 1;
  using r = std::pair<int, std::string>;
  EXPECT_EQ(r(0, "255"), set_get(&param_ops_byte, &b, "0xff"));
  EXPECT_EQ(r(-ERANGE, "255"), set_get(&param_ops_byte, &b, "256"));
  EXPECT_EQ(r(0, "-32768"), set_get(&param_ops_short, &s, "-32768"));
  EXPECT_EQ(r(-ERANGE, "-32768"), set_get(&param_ops_short, &s, "32768"));
  // A leading 0 reads as octal: 010 is 8.
  EXPECT_EQ(r(0, "8"), set_get(&param_ops_ushort, &us, "010"));
  // A trailing newline is accepted; a trailing space below is refused with -EINVAL, and so is
  // empty text.
  EXPECT_EQ(r(0, "-5"), set_get(&param_ops_int, &i, "-5\n"));
  EXPECT_EQ(r(-EINVAL, "-5"), set_get(&param_ops_int, &i, "5 "));
  EXPECT_EQ(r(-EINVAL, "-5"), set_get(&param_ops_int, &i, ""));
  EXPECT_EQ(r(0, "4294967295"), set_get(&param_ops_uint, &ui, "4294967295"));
  // An unsigned type refuses a minus sign with -EINVAL rather than -ERANGE.
  EXPECT_EQ(r(-EINVAL, "4294967295"), set_get(&param_ops_uint, &ui, "-1"));
  EXPECT_EQ(r(0, "-2147483648"), set_get(&param_ops_long, &l, "-2147483648"));
  // This case expects long to hold 32 bits: 2147483648 is out of range.
  EXPECT_EQ(r(-ERANGE, "-2147483648"), set_get(&param_ops_long, &l, "2147483648"));
  EXPECT_EQ(r(0, "4294967295"), set_get(&param_ops_ulong, &ul, "0xffffffff"));
  EXPECT_EQ(r(0, "18446744073709551615"), set_get(&param_ops_ullong, &ull, "18446744073709551615"));
  EXPECT_EQ(r(-ERANGE, "18446744073709551615"), set_get(&param_ops_ullong, &ull, "18446744073709551616"));
}

TEST_F(Params, BooleanTypes) {
  bool b = false;
  int bi = 7;
  using r = std::pair<int, std::string>;
  // A null value, as for a bare word, sets true.
  EXPECT_EQ(r(0, "Y"), set_get(&param_ops_bool, &b, nullptr));
  EXPECT_EQ(r(0, "N"), set_get(&param_ops_bool, &b, "off"));
  // Text after a recognised start is ignored, so "yes please" counts as yes. A lone "o" is neither
  // on nor off and is refused.
  EXPECT_EQ(r(0, "Y"), set_get(&param_ops_bool, &b, "yes please"));
  EXPECT_EQ(r(-EINVAL, "Y"), set_get(&param_ops_bool, &b, "o"));
  // invbool stores the opposite of the text, yet get reports the sense of the text, so "1" reads
  // back Y while b is false.
  EXPECT_EQ(r(0, "Y"), set_get(&param_ops_invbool, &b, "1"));  // stored negated
  EXPECT_FALSE(b);
  EXPECT_EQ(r(0, "N"), set_get(&param_ops_invbool, &b, "n"));
  EXPECT_TRUE(b);
  // bint stores into an int and reads back as 1 or 0.
  EXPECT_EQ(r(0, "1"), set_get(&param_ops_bint, &bi, "Y"));
  EXPECT_EQ(r(0, "0"), set_get(&param_ops_bint, &bi, "n"));

  bool once = false;
  // While the value is false, setting false is allowed and bad text is still -EINVAL. Once it is
  // true, false is refused with -EROFS, while setting true again succeeds.
  EXPECT_EQ(r(0, "N"), set_get(&param_ops_bool_enable_only, &once, "N"));
  EXPECT_EQ(r(-EINVAL, "N"), set_get(&param_ops_bool_enable_only, &once, "x"));
  EXPECT_EQ(r(0, "Y"), set_get(&param_ops_bool_enable_only, &once, "Y"));
  EXPECT_EQ(r(-EROFS, "Y"), set_get(&param_ops_bool_enable_only, &once, "N"));
  EXPECT_EQ(r(0, "Y"), set_get(&param_ops_bool_enable_only, &once, "1"));
}

TEST_F(Params, AllocatedStrings) {
  static char *sp;
  const kernel_param p = {"s", nullptr, &param_ops_charp, 0644, -1, 0, {&sp}};
  long base = fixture::live_allocations();

  std::string buf = "s=first s=second";
  // charp copies each value into its own allocation and frees the previous copy, so two sets leave
  // one extra live allocation.
  EXPECT_EQ(nullptr, parse_args("test", buf.data(), &p, 1, -1, -1, nullptr, nullptr));
  EXPECT_STREQ("second", sp);
  EXPECT_FALSE(sp >= buf.data() && sp < buf.data() + buf.size());  // a copy, not the text
  EXPECT_EQ(base + 1, fixture::live_allocations());                // "first" was freed

  // 1025 characters exceed the charp limit, which gives -ENOSPC, a log line and the old string
  // kept; 1024 characters are accepted.
  std::string big(1025, 'x');
  EXPECT_EQ(-ENOSPC, param_set_charp(big.c_str(), &p));
  EXPECT_EQ("s: string parameter too long\n", fixture::log());
  EXPECT_STREQ("second", sp);
  big.pop_back();
  EXPECT_EQ(0, param_set_charp(big.c_str(), &p));

  // Frees the copy, bringing the count back to the baseline.
  destroy_params(&p, 1);
  EXPECT_EQ(base, fixture::live_allocations());

  // A pointer that is not ours (into a command line) is left alone on release.
  sp = buf.data();
  destroy_params(&p, 1);
  EXPECT_EQ(buf.data(), sp);

  // With allocation failing at once, set returns -ENOMEM and leaves sp null.
  fixture::fail_allocs_after(0);
  EXPECT_EQ(-ENOMEM, param_set_charp("x", &p));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(nullptr, sp);
}

TEST_F(Params, FixedBufferStrings) {
  // Six bytes hold five characters plus the terminator, so "fives" fits. "sixsix" is refused, the
  // message reports the 5-character limit, and the stored text stays unchanged.
  char store[6] = "old";
  const param_string ps = {sizeof(store), store};
  const kernel_param p = {"name", nullptr, &param_ops_string, 0644, -1, 0, {(void *)&ps}};
  char out[4096];

  EXPECT_EQ(0, param_ops_string.set("fives", &p));
  EXPECT_EQ(5, param_ops_string.get(out, &p));
  EXPECT_STREQ("fives", out);
  EXPECT_EQ(-ENOSPC, param_ops_string.set("sixsix", &p));
  EXPECT_EQ("name: string doesn't fit in 5 chars.\n", fixture::log());
  EXPECT_STREQ("fives", store);
}

TEST_F(Params, Arrays) {
  int elems[4] = {};
  unsigned int num = 99;
  // num receives the count of elements set; the starting value of 99 shows that it is overwritten.
  const param_array arr = {4, sizeof(int), &num, &param_ops_int, elems};
  const kernel_param p = {"arr", nullptr, &param_array_ops, 0644, -1, 0, {(void *)&arr}};
  char out[4096];

  std::string buf = "arr=1,0x2,3";
  EXPECT_EQ(nullptr, parse_args("test", buf.data(), &p, 1, -1, -1, nullptr, nullptr));
  EXPECT_EQ(3u, num);
  // get joins the elements with commas and returns the length, 5 for "1,2,3".
  EXPECT_EQ(5, param_array_ops.get(out, &p));
  EXPECT_STREQ("1,2,3", out);

  // A fifth value fails after four were set.
  buf = "arr=5,6,7,8,9";
  EXPECT_EQ(-EINVAL, PTR_ERR(parse_args("test", buf.data(), &p, 1, -1, -1, nullptr, nullptr)));
  // The array logs its own limit first, then parse_args reports the word. The four values set
  // before the refusal stay, so elems[3] is 8.
  EXPECT_EQ(4u, num);
  EXPECT_EQ(8, elems[3]);
  EXPECT_EQ("arr: can only take 4 arguments\n"
            "test: `5' invalid for parameter `arr'\n",
            fixture::log());

  // An empty value is one element made from "", which an int refuses; a bad element stops.
  EXPECT_EQ(-EINVAL, param_array_ops.set(std::string("").data(), &p));
  // num counts the elements parsed before the failure: none for "", one for "1,x,3".
  EXPECT_EQ(0u, num);
  EXPECT_EQ(-EINVAL, param_array_ops.set(std::string("1,x,3").data(), &p));
  EXPECT_EQ(1u, num);
}

TEST_F(Params, ArrayOfLongStringsStaysInsideThePage) {
  char *slots[8] = {};
  // No count pointer is given, and set still succeeds.
  const param_array arr = {8, sizeof(char *), nullptr, &param_ops_charp, slots};
  const kernel_param p = {"slots", nullptr, &param_array_ops, 0644, -1, 0, {(void *)&arr}};
  std::string value;
  for (char c = 'a'; c < 'a' + 8; c++) value += (value.empty() ? "" : ",") + std::string(1000, c);
  ASSERT_EQ(0, param_array_ops.set(value.data(), &p));

  std::vector<char> out(4096 + 64, '#');
  // Eight 1000-character strings joined exceed 4096 bytes. get stops at 4095 characters and
  // terminates at out[4095], and the '#' filler checks that nothing is written past 4096.
  int n = param_array_ops.get(out.data(), &p);
  EXPECT_EQ(4095, n);
  EXPECT_EQ('\0', out[4095]);
  for (size_t i = 4096; i < out.size(); i++) ASSERT_EQ('#', out[i]) << i;
  EXPECT_EQ(std::string(1000, 'a') + "," + std::string(1000, 'b'), std::string(out.data(), 2001));

  long before = fixture::live_allocations();
  destroy_params(&p, 1);
  // Each of the eight copied strings is freed.
  EXPECT_EQ(before - 8, fixture::live_allocations());
}

TEST(ParamNames, DashAndUnderscoreAreEqual) {
  EXPECT_TRUE(parameq("a-b_c", "a_b-c"));
  EXPECT_FALSE(parameq("ab", "abc"));
  // parameqn compares only the first n characters: "foo-barX" and "foo_barY" agree in 7, but '.'
  // does not match '_'.
  EXPECT_TRUE(parameqn("foo-barX", "foo_barY", 7));
  EXPECT_FALSE(parameqn("foo.bar", "foo_bar", 7));
}

}  // namespace
