// The character-device range registry natively: overlaps, pieces across majors, dynamic majors
// and the /proc/devices lines.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/root_dev.h>
#include <vorex/seq_file.h>

#include "kernel_fixture.h"

namespace {

// The character half of /proc/devices, as a reader sees it.
int show_all(struct seq_file *m, void *) {
  for (off_t i = 0; i < CHRDEV_MAJOR_HASH_SIZE; i++) chrdev_show(m, i);
  return 0;
}
std::string devices() {
  struct file file = {};
  EXPECT_EQ(0, single_open(&file, show_all, nullptr));
  std::string out;
  char buf[256];
  for (ssize_t n; (n = seq_read(&file, buf, sizeof(buf), &file.f_pos)) > 0;) out.append(buf, (size_t)n);
  single_release(nullptr, &file);
  return out;
}

class ChrdevRegions : public ::testing::Test {
 protected:
  void SetUp() override { fixture::reset(); }
  void TearDown() override {
    for (auto [from, count] : held_) unregister_chrdev_region(from, count);
    EXPECT_EQ("", devices()) << "ranges left registered";
  }
  int claim(dev_t from, unsigned count, const char *name) {
    int err = register_chrdev_region(from, count, name);
    if (!err) held_.push_back({from, count});
    return err;
  }
  std::vector<std::pair<dev_t, unsigned>> held_;
};

TEST_F(ChrdevRegions, OverlapsOfOneMajorAreRefused) {
  struct Step {
    unsigned first, count;
    int want;
  } steps[] = {
      {0, 10, 0},        // 0-9
      {5, 10, -EBUSY},   // 5-14 reaches into 0-9
      {10, 10, 0},       // 10-19 fits after it
      {9, 1, -EBUSY},    // the last minor of the first range
      {19, 5, -EBUSY},   // the last minor of the second
      {25, 5, 0},        // 25-29
      {20, 10, -EBUSY},  // 20-29 covers 25-29 from below
      {20, 5, 0},        // 20-24 fills the gap exactly
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(std::to_string(s.first) + "+" + std::to_string(s.count));
    EXPECT_EQ(s.want, claim(MKDEV(200, s.first), s.count, "stepper"));
  }
  // Another major is unaffected by all of them.
  EXPECT_EQ(0, claim(MKDEV(201, 0), 30, "other"));
}

TEST_F(ChrdevRegions, AWiderRangeOverAnExistingOneIsRefused) {
  ASSERT_EQ(0, claim(MKDEV(200, 5), 5, "inner"));
  EXPECT_EQ(-EBUSY, claim(MKDEV(200, 0), 20, "outer"));
  EXPECT_EQ("200 inner\n", devices());
}

TEST_F(ChrdevRegions, ARangeAcrossMajorsIsRegisteredInPiecesAndTakenBackWhole) {
  ASSERT_EQ(0, claim(MKDEV(1, 0xffffe), 4, "span"));
  // Chains are listed by major: the piece of major 1 (two minors), then of major 2.
  EXPECT_EQ("  1 span\n  2 span\n", devices());

  // A later piece that clashes gives back the pieces already claimed.
  ASSERT_EQ(0, claim(MKDEV(4, 0), 1, "block"));
  EXPECT_EQ(-EBUSY, claim(MKDEV(3, 0xfffff), 2, "clash"));
  EXPECT_EQ("  1 span\n  2 span\n  4 block\n", devices());
  // Nor is a range that wraps past the last number taken.
  EXPECT_EQ(-EINVAL, claim(0xfffffffe, 4, "wrap"));
}

TEST_F(ChrdevRegions, AMajorWithTwoRangesIsListedTwiceInMinorOrder) {
  ASSERT_EQ(0, claim(MKDEV(4, 64), 32, "ttyS"));
  ASSERT_EQ(0, claim(MKDEV(4, 1), 63, "tty"));
  ASSERT_EQ(0, claim(MKDEV(259, 0), 1, "wide"));  // on chain 4 too, after major 4
  EXPECT_EQ("  4 tty\n  4 ttyS\n259 wide\n", devices());
}

TEST_F(ChrdevRegions, DynamicMajorsComeFromTheTopAndWarnBelowTheRange) {
  dev_t dev;
  ASSERT_EQ(0, alloc_chrdev_region(&dev, 3, 2, "dyn"));
  held_.push_back({dev, 2});
  EXPECT_EQ(MKDEV(254, 3), dev);
  EXPECT_EQ("", fixture::log());
  for (unsigned major = 253; major >= 234; major--) ASSERT_EQ(0, claim(MKDEV(major, 0), 1, "fill"));
  ASSERT_EQ(0, alloc_chrdev_region(&dev, 0, 1, "low"));
  held_.push_back({dev, 1});
  EXPECT_EQ(MKDEV(233, 0), dev);
  EXPECT_NE(std::string::npos,
            fixture::log().find("CHRDEV \"low\" major number 233 goes below the dynamic allocation range"))
      << fixture::log();
}

TEST_F(ChrdevRegions, NoFreeMajorIsBusy) {
  for (unsigned major = 1; major <= 254; major++) ASSERT_EQ(0, claim(MKDEV(major, 0), 1, "all"));
  dev_t dev = 0;
  EXPECT_EQ(-EBUSY, alloc_chrdev_region(&dev, 0, 1, "none"));
  EXPECT_EQ(0u, dev);
}

TEST_F(ChrdevRegions, NamesAreCutTo63Characters) {
  std::string longname(80, 'n');
  ASSERT_EQ(0, claim(MKDEV(7, 0), 1, longname.c_str()));
  EXPECT_EQ("  7 " + std::string(63, 'n') + "\n", devices());
}

}  // namespace
