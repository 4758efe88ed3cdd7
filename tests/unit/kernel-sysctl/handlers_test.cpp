// The sysctl handlers over buffers that stand for user memory: text to stored values and back,
// the position rules of the three write modes, bounds, vectors, strings and bitmaps.
#include <gtest/gtest.h>

#include <string>

#include "kernel_fixture.h"
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/sysctl.h>

namespace {

struct Result {
  int ret;
  size_t len;
  loff_t pos;
  std::string out;
};

// Calls the entry's handler as a read (input null) or as a write of `input` at position pos.
Result call(struct ctl_table *t, const char *input, loff_t pos = 0, size_t room = 64) {
  char buf[64] = {};
  std::string in = input ? input : "";
  if (input) memcpy(buf, in.data(), in.size());
  size_t len = input ? in.size() : room;
  int ret = t->proc_handler(t, input != nullptr, buf, &len, &pos);
  return {ret, len, pos, input ? std::string() : std::string(buf, ret ? 0 : len)};
}

struct Handlers : ::testing::Test {
  void SetUp() override {
    fixture::reset();
    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
  }
  void TearDown() override { sysctl_writes_strict = SYSCTL_WRITES_STRICT; }
};

int one_val = 1, minus_one = -1;

TEST_F(Handlers, IntegerTextInAndOut) {
  int v = 0;
  struct ctl_table t = {.procname = "panic", .data = &v, .maxlen = sizeof(int), .mode = 0644,
                        .proc_handler = proc_dointvec};
  const struct {
    const char *input;
    int ret;
    int stored;
  } cases[] = {
      {"5\n", 0, 5},       {"0x10", 0, 16},         {"010", 0, 8},
      {"1a", -EINVAL, 8},  {"-", -EINVAL, 8},       {"  -7\t", 0, -7},
      {"2147483648", -EINVAL, -7},                  {"-2147483648", 0, -2147483647 - 1},
      {"123456789012345678901", -EINVAL, -2147483647 - 1},  // 21 digits: its end cannot be seen
      {"", 0, -2147483647 - 1},  // nothing to do
      {"\n", -EINVAL, -2147483647 - 1},  // white space only sets nothing
  };
  for (const auto &c : cases) {
    Result r = call(&t, c.input);
    EXPECT_EQ(c.ret, r.ret) << c.input;
    EXPECT_EQ(c.stored, v) << c.input;
    if (!c.ret) {
      EXPECT_EQ((loff_t)strlen(c.input), r.pos) << c.input;
    }
  }
  v = 5;
  EXPECT_EQ("5\n", call(&t, nullptr).out);
  // Values are read in one go: a read at a later position is the end.
  Result again = call(&t, nullptr, 2);
  EXPECT_EQ(0, again.ret);
  EXPECT_EQ(0u, again.len);
}

TEST_F(Handlers, VectorsKeepTheElementsNotWritten) {
  int printk_vals[4] = {7, 4, 1, 7};
  struct ctl_table t = {.procname = "printk", .data = printk_vals, .maxlen = sizeof(printk_vals), .mode = 0644,
                        .proc_handler = proc_dointvec};
  EXPECT_EQ("7\t4\t1\t7\n", call(&t, nullptr).out);
  EXPECT_EQ(0, call(&t, "3 4").ret);
  EXPECT_EQ("3\t4\t1\t7\n", call(&t, nullptr).out);
  // A buffer too short for everything gets what fits, without the newline.
  EXPECT_EQ("3\t4", call(&t, nullptr, 0, 3).out);
}

TEST_F(Handlers, WritesAtAPositionFollowTheMode) {
  int v = 9;
  struct ctl_table t = {.procname = "panic", .data = &v, .maxlen = sizeof(int), .mode = 0644,
                        .proc_handler = proc_dointvec};
  Result r = call(&t, "1", 1);
  EXPECT_EQ(0, r.ret);
  EXPECT_EQ(1u, r.len);  // counted as written, nothing parsed
  EXPECT_EQ(2, r.pos);
  EXPECT_EQ(9, v);
  EXPECT_TRUE(fixture::log().empty());

  sysctl_writes_strict = SYSCTL_WRITES_WARN;
  EXPECT_EQ(0, call(&t, "1", 1).ret);
  EXPECT_EQ(1, v);
  EXPECT_EQ(0, call(&t, "2", 1).ret);
  EXPECT_EQ(2, v);
  const std::string &log = fixture::log();
  EXPECT_NE(std::string::npos, log.find(" wrote to panic when file position was not 0!\n"
                                        "This will not be supported in the future. To silence this\n"
                                        "warning, set kernel.sysctl_writes_strict = -1\n"));
  EXPECT_EQ(log.find("wrote to"), log.rfind("wrote to"));  // once per boot

  sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
  EXPECT_EQ(0, call(&t, "3", 5).ret);
  EXPECT_EQ(3, v);
}

TEST_F(Handlers, BoundsAndJiffies) {
  int strict = 1, modules = 0, ratelimit = 5 * HZ;
  struct ctl_table writes = {.procname = "sysctl_writes_strict", .data = &strict, .maxlen = sizeof(int),
                             .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &minus_one,
                             .extra2 = &one_val};
  struct ctl_table disabled = {.procname = "modules_disabled", .data = &modules, .maxlen = sizeof(int),
                               .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &one_val,
                               .extra2 = &one_val};
  struct ctl_table jiffies_entry = {.procname = "printk_ratelimit", .data = &ratelimit, .maxlen = sizeof(int),
                                    .mode = 0644, .proc_handler = proc_dointvec_jiffies};
  EXPECT_EQ(-EINVAL, call(&writes, "3").ret);
  EXPECT_EQ(0, call(&writes, "-1").ret);
  EXPECT_EQ(-1, strict);
  EXPECT_EQ(0, call(&disabled, "1").ret);
  EXPECT_EQ(-EINVAL, call(&disabled, "0").ret);
  EXPECT_EQ(1, modules);
  EXPECT_EQ("5\n", call(&jiffies_entry, nullptr).out);
  EXPECT_EQ(-EINVAL, call(&jiffies_entry, "2147484").ret);
  EXPECT_EQ(0, call(&jiffies_entry, "2147483").ret);
  EXPECT_EQ(2147483000, ratelimit);

  unsigned int u = 0;
  struct ctl_table uint_entry = {.procname = "u", .data = &u, .maxlen = sizeof(u), .mode = 0644,
                                 .proc_handler = proc_douintvec};
  EXPECT_EQ(-EINVAL, call(&uint_entry, "-1").ret);
  EXPECT_EQ(0, call(&uint_entry, "4294967295").ret);
  EXPECT_EQ("4294967295\n", call(&uint_entry, nullptr).out);
}

TEST_F(Handlers, UnsignedLongsSkipRefusedNumbers) {
  unsigned long one_ul = 1, single = 8;
  struct ctl_table t = {.procname = "dirty_background_bytes", .data = &single, .maxlen = sizeof(long),
                        .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &one_ul};
  // Out of range is passed over silently: the write succeeds and the old value stays.
  EXPECT_EQ(0, call(&t, "0").ret);
  EXPECT_EQ(8ul, single);

  unsigned long pair[2] = {1, 2};
  struct ctl_table v = {.procname = "pair", .data = pair, .maxlen = sizeof(pair), .mode = 0644,
                        .proc_handler = proc_doulongvec_minmax};
  EXPECT_EQ(-EINVAL, call(&v, "7").ret);  // the second element has no number
  EXPECT_EQ(7ul, pair[0]);
  EXPECT_EQ(2ul, pair[1]);
  EXPECT_EQ(0, call(&v, "-3 9 11").ret);  // the negative one is skipped, 9 goes to the second
  EXPECT_EQ(7ul, pair[0]);
  EXPECT_EQ(9ul, pair[1]);
  EXPECT_EQ("7\t9\n", call(&v, nullptr).out);
}

TEST_F(Handlers, StringsAreCutAndContinued) {
  char s[8] = "abc";
  struct ctl_table t = {.procname = "s", .data = s, .maxlen = sizeof(s), .mode = 0644,
                        .proc_handler = proc_dostring};
  Result r = call(&t, "abcdefghij");
  EXPECT_EQ(0, r.ret);
  EXPECT_EQ(10u, r.len);
  EXPECT_STREQ("abcdefg", s);
  EXPECT_EQ("abcdefg\n", call(&t, nullptr).out);
  EXPECT_EQ(0, call(&t, "xy\nz").ret);  // up to the newline
  EXPECT_STREQ("xy", s);
  // Strict: a write continues the string at its position; past the end it is ignored, though
  // the caller's whole length is reported.
  EXPECT_EQ(0, call(&t, "Z", 2).ret);
  EXPECT_STREQ("xyZ", s);
  r = call(&t, "Q", 5);
  EXPECT_EQ(0, r.ret);
  EXPECT_EQ(1u, r.len);
  EXPECT_EQ(5, r.pos);
  EXPECT_STREQ("xyZ", s);
  EXPECT_EQ("Z\n", call(&t, nullptr, 2).out);
  EXPECT_EQ("", call(&t, nullptr, 9).out);
}

TEST_F(Handlers, LargeBitmapsAsRanges) {
  static u32 words[1024 / 32];
  u32 *bitmap = words;
  struct ctl_table t = {.procname = "ports", .data = &bitmap, .maxlen = 1024, .mode = 0644,
                        .proc_handler = proc_do_large_bitmap};
  EXPECT_EQ("\n", call(&t, nullptr).out);
  EXPECT_EQ(0, call(&t, "1-3,7\n").ret);
  EXPECT_EQ("1-3,7\n", call(&t, nullptr).out);
  for (const char *bad : {"1024", "5-3", "-1"}) {
    EXPECT_EQ(-EINVAL, call(&t, bad).ret) << bad;
    EXPECT_EQ("1-3,7\n", call(&t, nullptr).out) << bad;
  }
  EXPECT_EQ(0, call(&t, "1023", 1).ret);  // at a position: added to the bits already set
  EXPECT_EQ("1-3,7,1023\n", call(&t, nullptr).out);
}

TEST_F(Handlers, FaultingUserBuffers) {
  int vals[2] = {1, 2};
  struct ctl_table t = {.procname = "v", .data = vals, .maxlen = sizeof(vals), .mode = 0644,
                        .proc_handler = proc_dointvec};
  char buf[16] = "5 6";
  fixture::user_bad = buf;
  fixture::user_bad_len = sizeof(buf);
  size_t len = 3;
  loff_t pos = 0;
  EXPECT_EQ(-EFAULT, proc_dointvec(&t, 1, buf, &len, &pos));
  len = sizeof(buf);
  EXPECT_EQ(-EFAULT, proc_dointvec(&t, 0, buf, &len, &pos));
  EXPECT_EQ(1, vals[0]);
  fixture::reset();
}

}  // namespace
