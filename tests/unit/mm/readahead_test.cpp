// Readahead natively, over the real page cache on the fake memory map: a test file whose
// readpage records the pages it is asked for, and a reader that behaves as the buffered read
// loop does (a miss reads synchronously, a marked page asynchronously). Each plug is one
// submitted window.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vorex/backing-dev.h>
#include <vorex/blkdev.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/list_lru.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/swap.h>
#include "kernel_fixture.h"
#include "mm_fixture.h"

static struct task_struct g_task;
struct task_struct *get_current() { return &g_task; }
void __lock_page(struct page *) { FAIL() << "would sleep on a page lock"; }
int __lock_page_killable(struct page *) { return -EINTR; }
void unlock_page(struct page *page) { ClearPageLocked(compound_head(page)); }

namespace {

// One entry per plug: the pages submitted under it, in order, and the one carrying the mark.
struct window {
  std::vector<unsigned long> pages;
  long marked = -1;
};
std::vector<window> g_windows;
std::vector<unsigned long> g_invalidated;  // pages whose private data was dropped
int g_filler_error_at = -1;                // read_cache_pages: the filler fails at this index

}  // namespace

void blk_start_plug(struct blk_plug *) { g_windows.emplace_back(); }
void blk_finish_plug(struct blk_plug *) {}
void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {
  EXPECT_TRUE(PageLocked(page));
  EXPECT_NE(nullptr, page->mapping);
  EXPECT_EQ(0u, offset);
  EXPECT_EQ((unsigned)PAGE_SIZE, length);
  ClearPagePrivate(page);
  g_invalidated.push_back(page->index);
}

namespace {

void record(struct page *page) {
  EXPECT_FALSE(g_windows.empty()) << "read outside a plug";
  if (g_windows.empty()) return;
  g_windows.back().pages.push_back(page->index);
  if (PageReclaim(page)) g_windows.back().marked = (long)page->index;
}
int test_readpage(struct file *, struct page *page) {
  EXPECT_TRUE(PageLocked(page));
  record(page);
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}
// Takes every page but the last one of the list, leaving that one to the caller's release.
struct page *g_left_by_readpages;
int test_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr) {
  for (unsigned i = 0; i + 1 < nr; i++) {
    struct page *page = list_entry(pages->prev, struct page, lru);
    list_del(&page->lru);
    if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL)) test_readpage(file, page);
    put_page(page);
  }
  g_left_by_readpages = list_entry(pages->prev, struct page, lru);
  return 0;
}
struct address_space_operations make_aops(bool batched) {
  struct address_space_operations ops = {};
  ops.readpage = test_readpage;
  if (batched) ops.readpages = test_readpages;
  return ops;
}
const struct address_space_operations readpage_aops = make_aops(false);
const struct address_space_operations readpages_aops = make_aops(true);
const struct address_space_operations no_read_aops = {};

class Readahead : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    radix_tree_init();
    ASSERT_EQ(0, list_lru_init(&workingset_shadow_nodes));
  }
  void SetUp() override {
    fixture::reset();
    mmfix::build();
    mmfix::free_all();
    g_windows.clear();
    g_invalidated.clear();
    g_filler_error_at = -1;
    memset(&bdi_, 0, sizeof(bdi_));
    memset(&sb_, 0, sizeof(sb_));
    memset(&inode_, 0, sizeof(inode_));
    memset(&m_, 0, sizeof(m_));
    memset(&file_, 0, sizeof(file_));
    bdi_.ra_pages = 32;
    sb_.s_bdi = &bdi_;
    inode_.i_mode = S_IFREG | 0644;
    inode_.i_sb = &sb_;
    inode_.i_mapping = &m_;
    inode_.i_size = 4096l * 1024;
    m_.host = &inode_;
    INIT_RADIX_TREE(&m_.page_tree, GFP_ATOMIC);
    spin_lock_init(&m_.tree_lock);
    m_.a_ops = &readpage_aops;
    mapping_set_gfp_mask(&m_, GFP_KERNEL);
    file_.f_mode = FM_READ;
    file_.f_mapping = &m_;
    file_ra_state_init(&file_.f_ra, &m_);
  }
  void TearDown() override {
    lru_add_drain();
    truncate_all();
    EXPECT_EQ(0u, m_.nrpages);
    fixture::rcu_grace_period();
  }
  void truncate_all() {
    struct page *entries[16];
    unsigned long indices[16];
    unsigned int n;
    while ((n = find_get_entries(&m_, 0, 16, entries, indices))) {
      for (unsigned int i = 0; i < n; i++) {
        ASSERT_FALSE(radix_tree_exceptional_entry(entries[i]));
        lock_page(entries[i]);
        delete_from_page_cache(entries[i]);
        unlock_page(entries[i]);
        put_page(entries[i]);
      }
    }
  }
  // Pages [first, last] cached and up to date, as if read earlier (not counted as windows).
  void cache(unsigned long first, unsigned long last) {
    for (unsigned long i = first; i <= last; i++) {
      struct page *p = alloc_pages(GFP_KERNEL, 0);
      ASSERT_NE(nullptr, p);
      ASSERT_EQ(0, add_to_page_cache_lru(p, &m_, i, GFP_KERNEL));
      SetPageUptodate(p);
      unlock_page(p);
      put_page(p);
    }
  }
  // The read loop's use of readahead for one page at `index`.
  void read_page(unsigned long index, unsigned long req = 1) {
    struct page *page = find_get_page(&m_, index);
    if (!page) {
      page_cache_sync_readahead(&m_, &file_.f_ra, &file_, index, req);
    } else {
      if (PageReclaim(page)) page_cache_async_readahead(&m_, &file_.f_ra, &file_, page, index, req);
      put_page(page);
    }
    file_.f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;
  }
  static std::vector<unsigned long> span(unsigned long first, unsigned long n) {
    std::vector<unsigned long> v;
    for (unsigned long i = 0; i < n; i++) v.push_back(first + i);
    return v;
  }

  struct backing_dev_info bdi_;
  struct super_block sb_;
  struct inode inode_;
  struct address_space m_;
  struct file file_;
};

TEST_F(Readahead, FirstReadThenMarkerHitOpenTheStream) {
  read_page(0);
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(0, 4), g_windows[0].pages);
  EXPECT_EQ(1, g_windows[0].marked);
  EXPECT_EQ(3u, file_.f_ra.async_size);

  read_page(1);
  ASSERT_EQ(2u, g_windows.size());
  EXPECT_EQ(span(4, 8), g_windows[1].pages);
  EXPECT_EQ(4, g_windows[1].marked);
  EXPECT_EQ(8u, file_.f_ra.async_size);
}

TEST_F(Readahead, SequentialWindowsGrowToTheLimit) {
  // ×4 while below a sixteenth of the limit, then ×2.
  const struct {
    unsigned int ra_pages;
    std::vector<size_t> sizes;
    unsigned long nrpages;
  } cases[] = {
      {32, {4, 8, 16, 32, 32, 32, 32}, 156},
      {128, {4, 16, 32, 64, 128}, 244},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ra_pages);
    truncate_all();
    g_windows.clear();
    bdi_.ra_pages = c.ra_pages;
    file_ra_state_init(&file_.f_ra, &m_);
    for (unsigned long i = 0; i < 100; i++) read_page(i);
    std::vector<size_t> sizes;
    for (const auto &w : g_windows) sizes.push_back(w.pages.size());
    EXPECT_EQ(c.sizes, sizes);
    // Every window after the first is read wholly ahead, marked on its first page.
    for (size_t i = 1; i < g_windows.size(); i++) EXPECT_EQ((long)g_windows[i].pages[0], g_windows[i].marked);
    // Nothing was read twice.
    EXPECT_EQ(c.nrpages, m_.nrpages);
  }
}

TEST_F(Readahead, SmallLimitCapsTheFirstWindow) {
  bdi_.ra_pages = 3;
  file_ra_state_init(&file_.f_ra, &m_);
  read_page(0);
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(0, 3), g_windows[0].pages);
}

TEST_F(Readahead, LargeRequestReadsTwoWindowsMarkedAtTheSecond) {
  read_page(100, 40);
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(100, 64), g_windows[0].pages);
  EXPECT_EQ(132, g_windows[0].marked);
}

TEST_F(Readahead, CachedHistoryStartsAContextWindow) {
  cache(40, 49);
  file_.f_ra.prev_pos = 10 * 4096;
  read_page(50);
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(50, 11), g_windows[0].pages);
  EXPECT_EQ(60, g_windows[0].marked);
  EXPECT_EQ(50u, file_.f_ra.start);
  EXPECT_EQ(1u, file_.f_ra.async_size);
}

TEST_F(Readahead, HistoryBackToTheStartCountsDouble) {
  cache(0, 9);
  file_.f_ra.prev_pos = 500 * 4096;
  read_page(10);
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(10, 21), g_windows[0].pages);  // 2 × 10 cached + the page asked for
}

TEST_F(Readahead, ShortHistoryIsARandomReadThatKeepsTheState) {
  cache(49, 49);
  file_.f_ra.prev_pos = 10 * 4096;
  file_.f_ra.start = 7, file_.f_ra.size = 5, file_.f_ra.async_size = 2;
  page_cache_sync_readahead(&m_, &file_.f_ra, &file_, 50, 1);
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(50, 1), g_windows[0].pages);
  EXPECT_EQ(-1, g_windows[0].marked);
  EXPECT_EQ(7u, file_.f_ra.start);
  EXPECT_EQ(5u, file_.f_ra.size);
  EXPECT_EQ(2u, file_.f_ra.async_size);
}

TEST_F(Readahead, MarkerHitAfterAStateChange) {
  // Another stream owns the state; this one reached its mark at 50.
  file_.f_ra.start = 500, file_.f_ra.size = 8, file_.f_ra.async_size = 8;
  cache(50, 60);
  struct page *page = find_get_page(&m_, 50);
  SetPageReclaim(page);
  page_cache_async_readahead(&m_, &file_.f_ra, &file_, page, 50, 1);
  EXPECT_FALSE(PageReclaim(page));
  put_page(page);
  // Next hole at 61: window of next size (61 - 50 + 1 = 12 → 24), from 61.
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(61, 24), g_windows[0].pages);

  // A hole further than the limit away: nothing.
  g_windows.clear();
  cache(61 + 24, 61 + 24 + 40);
  page = find_get_page(&m_, 70);
  SetPageReclaim(page);
  page_cache_async_readahead(&m_, &file_.f_ra, &file_, page, 70, 1);
  put_page(page);
  EXPECT_TRUE(g_windows.empty());
}

TEST_F(Readahead, RandomAdviceReadsExactlyWhatWasAsked) {
  file_.f_mode |= FM_RANDOM;
  // 1 is cached by then (unmarked), so it reads nothing.
  for (unsigned long index : {0ul, 1ul, 7ul, 300ul}) read_page(index, 3);
  ASSERT_EQ(3u, g_windows.size());
  EXPECT_EQ(span(0, 3), g_windows[0].pages);
  EXPECT_EQ(span(7, 3), g_windows[1].pages);
  EXPECT_EQ(span(300, 3), g_windows[2].pages);
  for (const auto &w : g_windows) EXPECT_EQ(-1, w.marked);
}

// The cases where the asynchronous step reads nothing: no readahead, a bit that is writeback's,
// a device congested for reads (the mark still goes).
TEST_F(Readahead, AsyncStepsThatReadNothing) {
  static int congested_answer;
  struct {
    const char *what;
    unsigned int ra_pages;
    bool writeback;
    int congested;
    bool mark_after;
  } cases[] = {
      {"readahead off", 0, false, 0, true},
      {"under writeback", 32, true, 0, true},
      {"read congestion", 32, false, 2, false},
  };
  cache(0, 3);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_windows.clear();
    file_.f_ra.ra_pages = c.ra_pages;
    file_.f_ra.start = 0, file_.f_ra.size = 4, file_.f_ra.async_size = 3;
    congested_answer = c.congested;
    bdi_.congested_fn = [](void *, int bits) { return congested_answer & bits; };
    struct page *page = find_get_page(&m_, 1);
    SetPageReclaim(page);
    if (c.writeback) SetPageWriteback(page);
    page_cache_async_readahead(&m_, &file_.f_ra, &file_, page, 1, 1);
    EXPECT_TRUE(g_windows.empty());
    EXPECT_EQ(c.mark_after, PageReclaim(page));
    ClearPageWriteback(page);
    ClearPageReclaim(page);
    put_page(page);
  }
  // The same step on an idle device reads the next window.
  congested_answer = 0;
  file_.f_ra.ra_pages = 32;
  struct page *page = find_get_page(&m_, 1);
  SetPageReclaim(page);
  page_cache_async_readahead(&m_, &file_.f_ra, &file_, page, 1, 1);
  put_page(page);
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(span(4, 8), g_windows[0].pages);
}

TEST_F(Readahead, SubmissionSkipsCachedPagesShadowsCountAsHolesAndStopsAtTheEnd) {
  inode_.i_size = 10 * 4096 + 1;  // pages 0-10
  cache(2, 2);
  // A shadow entry at 3: no page, so it is read.
  struct page *p = alloc_pages(GFP_KERNEL, 0);
  ASSERT_EQ(0, add_to_page_cache_lru(p, &m_, 3, GFP_KERNEL));
  static struct page evicted;
  spin_lock_irq(&m_.tree_lock);
  __delete_from_page_cache(p, workingset_eviction(nullptr, &evicted));
  spin_unlock_irq(&m_.tree_lock);
  unlock_page(p);
  put_page(p);
  put_page(p);
  ASSERT_EQ(1u, m_.nrexceptional);

  EXPECT_EQ(9, __do_page_cache_readahead(&m_, &file_, 1, 100, 0));
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ((std::vector<unsigned long>{1, 3, 4, 5, 6, 7, 8, 9, 10}), g_windows[0].pages);
  EXPECT_EQ(0u, m_.nrexceptional);

  // An empty file reads nothing at all.
  inode_.i_size = 0;
  g_windows.clear();
  EXPECT_EQ(0, __do_page_cache_readahead(&m_, &file_, 0, 4, 0));
  EXPECT_TRUE(g_windows.empty());
}

TEST_F(Readahead, ReadpagesGetsTheBatchAndWhatItLeavesIsFreed) {
  m_.a_ops = &readpages_aops;
  g_left_by_readpages = nullptr;
  EXPECT_EQ(4, __do_page_cache_readahead(&m_, &file_, 0, 4, 0));
  ASSERT_EQ(1u, g_windows.size());
  EXPECT_EQ(3u, g_windows[0].pages.size());
  EXPECT_EQ(3u, m_.nrpages);
  ASSERT_NE(nullptr, g_left_by_readpages);
  EXPECT_EQ(0, page_count(g_left_by_readpages));  // back with the allocator
}

TEST_F(Readahead, ForcedReadaheadChunksAndErrors) {
  bdi_.ra_pages = 1024;
  EXPECT_EQ(0, force_page_cache_readahead(&m_, &file_, 0, 1000));
  ASSERT_EQ(2u, g_windows.size());
  EXPECT_EQ(512u, g_windows[0].pages.size());
  EXPECT_EQ(488u, g_windows[1].pages.size());
  // Capped by the device's limit.
  truncate_all();
  g_windows.clear();
  bdi_.ra_pages = 16;
  EXPECT_EQ(0, force_page_cache_readahead(&m_, &file_, 0, 1000));
  EXPECT_EQ(16u, m_.nrpages);
  // A mapping that cannot read pages.
  m_.a_ops = &no_read_aops;
  EXPECT_EQ(-EINVAL, force_page_cache_readahead(&m_, &file_, 0, 1));
}

int test_filler(void *data, struct page *page) {
  auto *seen = (std::vector<unsigned long> *)data;
  ClearPagePrivate(page);
  if ((int)page->index == g_filler_error_at) {
    unlock_page(page);
    return -EIO;
  }
  seen->push_back(page->index);
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

TEST_F(Readahead, ReadCachePagesFillsAndReleasesTheRestOnError) {
  cache(1, 1);  // index 1 is taken: its new page is dropped
  LIST_HEAD(pages);
  for (unsigned long i = 0; i < 5; i++) {
    struct page *p = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(nullptr, p);
    p->index = i;
    SetPagePrivate(p);
    list_add(&p->lru, &pages);  // the tail is index 0
  }
  std::vector<unsigned long> seen;
  g_filler_error_at = 3;
  EXPECT_EQ(-EIO, read_cache_pages(&m_, &pages, test_filler, &seen));
  EXPECT_TRUE(list_empty(&pages));
  EXPECT_EQ((std::vector<unsigned long>{0, 2}), seen);
  // The page that lost the race for 1 and the one never reached (4) lost their private data.
  EXPECT_EQ((std::vector<unsigned long>{1, 4}), g_invalidated);
  EXPECT_EQ(4u, m_.nrpages);  // 0, 1 (the earlier one), 2, 3 (inserted before its filler failed)
}

}  // namespace
