// tmpfs mount options: what each option sets, the messages of the refusals, what a remount
// ignores, and the text the mount tables show.
#include <gtest/gtest.h>

#include <string>

#include <vorex/bootmem.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/seq_file.h>
#include <vorex/shmem_fs.h>

#include "kernel_fixture.h"

// The RAM size the defaults and "%" sizes are taken from; the page allocator is not linked.
unsigned long totalram_pages;

namespace {

constexpr unsigned long kRamPages = 65536;
constexpr unsigned long kDefault = kRamPages / 2;

class ShmemOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    fixture::clear_log();
    totalram_pages = kRamPages;
    sbinfo_ = {};
    sbinfo_.max_blocks = kDefault;
    sbinfo_.max_inodes = kDefault;
    sbinfo_.mode = SHMEM_DEFAULT_MODE;
  }
  int parse(const char *text, bool remount = false) {
    std::string copy = text;  // the parser cuts the text up
    return shmem_parse_options(copy.data(), &sbinfo_, remount);
  }
  std::string shown() {
    char buf[256];
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf);
    struct super_block sb = {};
    sb.s_fs_info = &sbinfo_;
    struct dentry root = {};
    root.d_sb = &sb;
    EXPECT_EQ(0, shmem_show_options(&m, &root));
    return std::string(buf, m.count);
  }
  struct shmem_sb sbinfo_;
};

TEST_F(ShmemOptions, LimitsFromSizesAndCounts) {
  struct Case {
    const char *text;
    unsigned long blocks, inodes;
  } cases[] = {
      {"size=50%", 32768, kDefault},
      {"size=1k", 1, kDefault},
      {"size=4097", 2, kDefault},
      {"size=0", 0, kDefault},
      {"size=2m,nr_inodes=1k", 512, 1024},
      {"nr_blocks=100", 100, kDefault},
      {"nr_inodes=0", kDefault, 0},
      {",,size=8k,,", 2, kDefault},  // empty options are skipped
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    EXPECT_EQ(0, parse(c.text));
    EXPECT_EQ(c.blocks, sbinfo_.max_blocks);
    EXPECT_EQ(c.inodes, sbinfo_.max_inodes);
    EXPECT_EQ("", fixture::log());
  }
}

TEST_F(ShmemOptions, OwnerAndModeSetOnMountIgnoredOnRemount) {
  ASSERT_EQ(0, parse("mode=1777,uid=1000,gid=0x10"));
  EXPECT_EQ(01777, sbinfo_.mode);
  EXPECT_EQ(1000u, sbinfo_.uid.val);
  EXPECT_EQ(16u, sbinfo_.gid.val);
  ASSERT_EQ(0, parse("mode=12345,uid=2000,gid=2000"));
  EXPECT_EQ(012345 & 07777, sbinfo_.mode);

  // A remount takes the limits but never the root's mode or owner, not even a malformed one.
  ASSERT_EQ(0, parse("mode=700,uid=5,gid=zz,size=4k", true));
  EXPECT_EQ(012345 & 07777, sbinfo_.mode);
  EXPECT_EQ(2000u, sbinfo_.uid.val);
  EXPECT_EQ(2000u, sbinfo_.gid.val);
  EXPECT_EQ(1u, sbinfo_.max_blocks);
}

TEST_F(ShmemOptions, RefusalsNameTheOptionAndValue) {
  struct Case {
    const char *text, *message;
  } cases[] = {
      {"size", "tmpfs: No value for mount option 'size'\n"},
      {"size=10x", "tmpfs: Bad value '10x' for mount option 'size'\n"},
      {"foo=1", "tmpfs: Bad mount option foo\n"},
      {"mode=8", "tmpfs: Bad value '8' for mount option 'mode'\n"},
      {"uid=-1", "tmpfs: Bad value '-1' for mount option 'uid'\n"},
      {"gid=4294967295", "tmpfs: Bad value '4294967295' for mount option 'gid'\n"},
      {"uid=12a", "tmpfs: Bad value '12a' for mount option 'uid'\n"},
      {"size=5%%", "tmpfs: Bad value '5%%' for mount option 'size'\n"},
      // A comma followed by a digit stays in the value instead of starting an option.
      {"nr_inodes=1,000", "tmpfs: Bad value '1,000' for mount option 'nr_inodes'\n"},
      // A share so large that bytes would overflow.
      {"size=99999999999999%", "tmpfs: Bad value '99999999999999%' for mount option 'size'\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    EXPECT_EQ(1, parse(c.text));
    EXPECT_EQ(c.message, fixture::log());
  }
  // The refusal comes where the bad option is; those before it have been applied.
  SetUp();
  EXPECT_EQ(1, parse("nr_inodes=7,bar"));
  EXPECT_EQ(7u, sbinfo_.max_inodes);
}

TEST_F(ShmemOptions, ShownWhenDifferentFromTheDefaults) {
  EXPECT_EQ("", shown());
  ASSERT_EQ(0, parse("size=2m,nr_inodes=1k"));
  EXPECT_EQ(",size=2048k,nr_inodes=1024", shown());
  SetUp();
  ASSERT_EQ(0, parse("size=0,mode=755,uid=1000,gid=100"));
  EXPECT_EQ(",size=0k,mode=755,uid=1000,gid=100", shown());
  SetUp();
  ASSERT_EQ(0, parse("mode=7"));
  EXPECT_EQ(",mode=007", shown());
}

}  // namespace
