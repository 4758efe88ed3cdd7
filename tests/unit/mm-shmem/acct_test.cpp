// tmpfs space accounting: what recalculation gives back, charge and uncharge against the mount's
// block limit and the committed-memory check, and the whole-size charge of reserving inodes.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "percpu_fixture.h"

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/percpu_counter.h>
#include <vorex/shmem_fs.h>

#include "shmem_internal.h"

// The committed-memory check against a limit of the test's choice.
namespace {
long g_committed;
long g_commit_limit;
}  // namespace

int __vm_enough_memory(struct mm_struct *, long pages, int) {
  if (g_committed + pages > g_commit_limit) return -ENOMEM;
  g_committed += pages;
  return 0;
}
void vm_unacct_memory(long pages) { g_committed -= pages; }
int cap_vm_enough_memory(struct mm_struct *, long) { return 0; }

namespace {

class ShmemAcct : public ::testing::Test {
 protected:
  struct shmem_inode info_ = {};
  struct super_block sb_ = {};
  struct shmem_sb sbinfo_ = {};
  struct inode *inode_ = &info_.vfs_inode;

  void SetUp() override {
    fixture::reset();
    percpu_fixture_reset();
    g_committed = 0;
    g_commit_limit = 1000;
    ASSERT_EQ(0, percpu_counter_init(&sbinfo_.used_blocks, 0, GFP_KERNEL));
    sb_.s_fs_info = &sbinfo_;
    spin_lock_init(&info_.lock);
    spin_lock_init(&inode_->i_lock);
    inode_->i_sb = &sb_;
    inode_->i_mapping = &inode_->i_data;
    info_.flags = SHMEM_NORESERVE;
  }
  void TearDown() override { percpu_counter_destroy(&sbinfo_.used_blocks); }

  // The inode holds `pages` pages, all counted.
  void hold(unsigned long pages) {
    info_.allocated = pages;
    inode_->i_mapping->nrpages = pages;
    inode_->i_blocks = 8 * pages;
    percpu_counter_set(&sbinfo_.used_blocks, (s64)pages);
    g_committed = (long)pages;
  }
  s64 used() { return percpu_counter_sum(&sbinfo_.used_blocks); }
  void recalc() {
    spin_lock(&info_.lock);
    shmem_recalc_inode(inode_);
    spin_unlock(&info_.lock);
  }
};

// Pages no longer cached nor on swap give back their blocks, block count and per-page commitment.
TEST_F(ShmemAcct, RecalcGivesBackWhatWentMissing) {
  static const struct {
    unsigned long allocated, swapped, nrpages;
    unsigned long flags;
    unsigned long allocated_after;
    long committed_after;
  } cases[] = {
      {5, 1, 2, SHMEM_NORESERVE, 3, 3},  // two pages went missing
      {5, 1, 2, 0, 3, 5},                // a reserving inode keeps its commitment
      {3, 1, 2, SHMEM_NORESERVE, 3, 3},  // nothing missing
      {3, 2, 2, SHMEM_NORESERVE, 3, 3},  // more found than counted: left alone
  };
  for (const auto &c : cases) {
    sbinfo_.max_blocks = 100;
    hold(c.allocated);
    info_.swapped = c.swapped;
    inode_->i_mapping->nrpages = c.nrpages;
    info_.flags = c.flags;
    recalc();
    SCOPED_TRACE(c.allocated * 100 + c.swapped * 10 + c.nrpages);
    EXPECT_EQ(c.allocated_after, info_.allocated);
    EXPECT_EQ(8 * c.allocated_after, inode_->i_blocks);
    EXPECT_EQ((s64)c.allocated_after, used());
    EXPECT_EQ(c.committed_after, g_committed);
  }
  // Without a block limit the mount's count is not kept.
  sbinfo_.max_blocks = 0;
  hold(4);
  info_.swapped = 0;
  percpu_counter_set(&sbinfo_.used_blocks, 0);
  inode_->i_mapping->nrpages = 1;
  recalc();
  EXPECT_EQ(1ul, info_.allocated);
  EXPECT_EQ(0, used());
}

// Charging fills the limit exactly and no further; a refusal leaves every count as it was.
TEST_F(ShmemAcct, ChargeAgainstTheBlockLimit) {
  sbinfo_.max_blocks = 4;
  hold(2);
  EXPECT_TRUE(shmem_charge(inode_, 2));
  EXPECT_EQ(4ul, info_.allocated);
  EXPECT_EQ(4ul, inode_->i_mapping->nrpages);
  EXPECT_EQ(32ull, inode_->i_blocks);
  EXPECT_EQ(4, used());
  EXPECT_EQ(4, g_committed);

  EXPECT_FALSE(shmem_charge(inode_, 1));
  EXPECT_EQ(4ul, info_.allocated);
  EXPECT_EQ(4ul, inode_->i_mapping->nrpages);
  EXPECT_EQ(32ull, inode_->i_blocks);
  EXPECT_EQ(4, used());
  EXPECT_EQ(4, g_committed);

  shmem_uncharge(inode_, 3);
  inode_->i_mapping->nrpages -= 3;  // the caller took them out of the mapping
  EXPECT_EQ(1ul, info_.allocated);
  EXPECT_EQ(8ull, inode_->i_blocks);
  EXPECT_EQ(1, used());
  EXPECT_EQ(1, g_committed);
}

// A no-reserve inode must pass the committed-memory check for the pages it charges.
TEST_F(ShmemAcct, ChargeNeedsCommittedMemory) {
  sbinfo_.max_blocks = 0;
  hold(1);
  g_commit_limit = 2;
  EXPECT_FALSE(shmem_charge(inode_, 2));
  EXPECT_EQ(1ul, info_.allocated);
  EXPECT_EQ(1ul, inode_->i_mapping->nrpages);
  EXPECT_EQ(1, g_committed);
  EXPECT_TRUE(shmem_charge(inode_, 1));
  EXPECT_EQ(2, g_committed);
  // A reserving inode was charged for its size already.
  info_.flags = 0;
  EXPECT_TRUE(shmem_charge(inode_, 5));
  EXPECT_EQ(2, g_committed);
}

// Reserving inodes are charged for their size in whole pages; no-reserve ones not at all.
TEST_F(ShmemAcct, WholeSizeCommitment) {
  EXPECT_EQ(0, shmem_acct_size(0, 1));
  EXPECT_EQ(1, g_committed);
  EXPECT_EQ(0, shmem_acct_size(0, 4097));
  EXPECT_EQ(3, g_committed);
  EXPECT_EQ(0, shmem_acct_size(SHMEM_NORESERVE, 1 << 30));
  EXPECT_EQ(3, g_committed);
  shmem_unacct_size(0, 4097);
  EXPECT_EQ(1, g_committed);
  // A resize charges or gives back the difference in pages.
  EXPECT_EQ(0, shmem_reacct_size(0, 4096, 8193));
  EXPECT_EQ(3, g_committed);
  EXPECT_EQ(0, shmem_reacct_size(0, 8193, 12288));  // the same three pages
  EXPECT_EQ(3, g_committed);
  EXPECT_EQ(0, shmem_reacct_size(0, 12288, 0));
  EXPECT_EQ(0, g_committed);
  g_commit_limit = 1;
  EXPECT_EQ(-ENOMEM, shmem_reacct_size(0, 0, 8192));
  EXPECT_EQ(0, g_committed);
  EXPECT_EQ(-ENOMEM, shmem_acct_size(0, 8192));
  EXPECT_EQ(0, shmem_reacct_size(SHMEM_NORESERVE, 0, 1 << 30));
}

}  // namespace
