// In-kernel checks of truncation and invalidation on a test mapping: which pages leave, which
// bytes are zeroed, what the file system is told, the waiting pass against a page locked on the
// other hardware thread, and the three strengths of invalidation.
#include <vorex/completion.h>
#include <vorex/delay.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/swap.h>

#include "cpu_thread.h"
#include "wait_until.h"

namespace {

struct test_file {
  struct inode inode;
  struct address_space mapping;
};

// The file system's view: invalidatepage calls (offset, length) per page index, launder calls.
struct invalidation {
  unsigned long index;
  unsigned int offset, length;
};
struct invalidation g_inval[16];
int g_ninval;
int g_launders;
int g_launder_result;

void test_invalidatepage(struct page *page, unsigned int offset, unsigned int length) {
  if (g_ninval < 16) g_inval[g_ninval++] = {page->index, offset, length};
  // The whole page goes: its private data with it.
  if (offset == 0 && length == PAGE_SIZE) ClearPagePrivate(page);
}
int test_launder_page(struct page *page) {
  g_launders++;
  if (g_launder_result) return g_launder_result;
  ClearPageDirty(page);  // written back
  return 0;
}
const struct address_space_operations plain_aops = {.invalidatepage = test_invalidatepage};
const struct address_space_operations laundering_aops = {.invalidatepage = test_invalidatepage,
                                                         .launder_page = test_launder_page};

void init_test_file(struct test_file *f, const struct address_space_operations *aops, unsigned long pages) {
  memset(f, 0, sizeof(*f));
  f->inode.i_mode = S_IFREG | 0644;
  f->inode.i_mapping = &f->mapping;
  f->inode.i_blkbits = PAGE_SHIFT;
  f->inode.i_size = (loff_t)pages << PAGE_SHIFT;
  f->mapping.host = &f->inode;
  INIT_RADIX_TREE(&f->mapping.page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
  spin_lock_init(&f->mapping.tree_lock);
  init_rwsem(&f->mapping.i_mmap_rwsem);  // truncation unmaps under it
  f->mapping.a_ops = aops;
  mapping_set_gfp_mask(&f->mapping, GFP_KERNEL);
  g_ninval = 0;
  g_launders = 0;
  g_launder_result = 0;
}

// Caches pages [0, n) filled with 0xA0 + index, up to date and unlocked; the cache holds the only
// reference once the LRU vectors are drained.
bool fill(struct test_file *f, unsigned long n) {
  for (unsigned long i = 0; i < n; i++) {
    struct page *p = alloc_page(GFP_KERNEL);
    if (!p) return false;
    memset(page_address(p), 0xA0 + (int)i, PAGE_SIZE);
    if (add_to_page_cache_lru(p, &f->mapping, i, GFP_KERNEL)) return false;
    SetPageUptodate(p);
    unlock_page(p);
    put_page(p);
  }
  lru_add_drain();
  return true;
}

// Whether bytes [from, to) of the cached page at `index` all equal `value`.
bool bytes_are(struct test_file *f, unsigned long index, unsigned int from, unsigned int to, int value) {
  struct page *p = find_get_page(&f->mapping, index);
  if (!p) return false;
  const unsigned char *b = (const unsigned char *)page_address(p);
  bool ok = true;
  for (unsigned int i = from; i < to; i++)
    if (b[i] != (unsigned char)value) ok = false;
  put_page(p);
  return ok;
}
bool cached(struct test_file *f, unsigned long index) {
  struct page *p = find_get_page(&f->mapping, index);
  if (p) put_page(p);
  return p != nullptr;
}
void set_private(struct test_file *f, unsigned long index) {
  struct page *p = find_get_page(&f->mapping, index);
  if (!p) return;
  SetPagePrivate(p);
  put_page(p);
}

}  // namespace

KTEST_LATE(truncate, shrink_zeroes_the_tail_and_drops_whole_pages) {
  static struct test_file f;
  init_test_file(&f, &plain_aops, 3);
  KASSERT_TRUE(fill(&f, 3));
  set_private(&f, 1);
  set_private(&f, 2);
  truncate_setsize(&f.inode, 5000);
  KEXPECT_EQ(5000LL, (long long)i_size_read(&f.inode));
  KEXPECT_EQ(2ul, f.mapping.nrpages);
  KEXPECT_TRUE(!cached(&f, 2));
  KEXPECT_TRUE(bytes_are(&f, 0, 0, PAGE_SIZE, 0xA0));
  KEXPECT_TRUE(bytes_are(&f, 1, 0, 904, 0xA1));
  KEXPECT_TRUE(bytes_are(&f, 1, 904, PAGE_SIZE, 0));
  // The file system heard of the whole of page 2 and of the tail of page 1.
  KASSERT_EQ(2, g_ninval);
  KEXPECT_EQ(2ul, g_inval[0].index);
  KEXPECT_EQ(0u, g_inval[0].offset);
  KEXPECT_EQ((unsigned)PAGE_SIZE, g_inval[0].length);
  KEXPECT_EQ(1ul, g_inval[1].index);
  KEXPECT_EQ(904u, g_inval[1].offset);
  KEXPECT_EQ(3192u, g_inval[1].length);
  truncate_inode_pages_final(&f.mapping);
  KEXPECT_EQ(0ul, f.mapping.nrpages);
}

KTEST_LATE(truncate, punched_ranges) {
  static struct test_file f;
  // first byte, last byte, pages left, the span zeroed in page 1 (to = 0: none)
  static const struct {
    loff_t lstart, lend;
    unsigned long nrpages;
    unsigned int zero_from, zero_to;
  } cases[] = {
      {4096 + 100, 4096 + 199, 4, 100, 200},   // inside one page: only those bytes
      {4096 + 100, 3 * 4096 - 1, 3, 100, 4096}, // tail of page 1, whole page 2
      {4096, 2 * 4096 - 1, 3, 0, 0},           // exactly page 1
      {4096 + 100, -1, 2, 100, 4096},          // to the end of the file
  };
  for (const auto &c : cases) {
    init_test_file(&f, &plain_aops, 4);
    KASSERT_TRUE(fill(&f, 4));
    truncate_pagecache_range(&f.inode, c.lstart, c.lend);
    KEXPECT_EQ(c.nrpages, f.mapping.nrpages);
    KEXPECT_TRUE(bytes_are(&f, 0, 0, PAGE_SIZE, 0xA0));
    if (c.zero_to) {
      KEXPECT_TRUE(bytes_are(&f, 1, 0, c.zero_from, 0xA1));
      KEXPECT_TRUE(bytes_are(&f, 1, c.zero_from, c.zero_to, 0));
      KEXPECT_TRUE(bytes_are(&f, 1, c.zero_to, PAGE_SIZE, 0xA1));
    } else {
      KEXPECT_TRUE(!cached(&f, 1));
    }
    KEXPECT_TRUE(c.lend == -1 || bytes_are(&f, 3, 0, PAGE_SIZE, 0xA3));
    truncate_inode_pages_final(&f.mapping);
  }
}

namespace {

struct lock_holder {
  struct page *page;
  struct address_space *mapping;
  struct completion locked;
  struct completion done;
  bool still_cached_at_unlock;
};

int hold_page_lock(void *arg) {
  auto *h = (struct lock_holder *)arg;
  lock_page(h->page);
  complete(&h->locked);
  // Hold on until the first pass is over (it takes every page but this one), then a tick more
  // for the truncation to sleep on the lock.
  while (READ_ONCE(h->mapping->nrpages) > 1) schedule_timeout_uninterruptible(1);
  schedule_timeout_uninterruptible(1);
  WRITE_ONCE(h->still_cached_at_unlock, h->page->mapping == h->mapping);
  unlock_page(h->page);
  complete(&h->done);
  return 0;
}

}  // namespace

KTEST_LATE(truncate, waiting_pass_takes_a_page_locked_meanwhile) {
  static struct test_file f;
  init_test_file(&f, &plain_aops, 4);
  KASSERT_TRUE(fill(&f, 4));
  static struct lock_holder h;
  h.page = find_get_page(&f.mapping, 2);
  h.mapping = &f.mapping;
  init_completion(&h.locked);
  init_completion(&h.done);
  KASSERT_TRUE(h.page);
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), hold_page_lock, &h, "trunc-holder")));
  wait_for_completion(&h.locked);
  truncate_inode_pages(&f.mapping, 0);
  // The first pass left the page to the second, which waited for the holder to let go.
  KEXPECT_TRUE(READ_ONCE(h.still_cached_at_unlock));
  wait_for_completion(&h.done);
  KEXPECT_EQ(0ul, f.mapping.nrpages);
  KEXPECT_TRUE(h.page->mapping == nullptr);
  put_page(h.page);
}

KTEST_LATE(truncate, final_truncation_marks_exiting_and_empties_the_tree) {
  static struct test_file f;
  init_test_file(&f, &plain_aops, 70);
  KASSERT_TRUE(fill(&f, 70));
  // Two pages turn into shadow entries, as reclaim leaves them; one of them far out.
  static const unsigned long shadowed[] = {5, 69};
  for (unsigned long index : shadowed) {
    struct page *p = find_lock_page(&f.mapping, index);
    KASSERT_TRUE(p);
    spin_lock_irq(&f.mapping.tree_lock);
    __delete_from_page_cache(p, (void *)((index << 8) | RADIX_TREE_EXCEPTIONAL_ENTRY));
    spin_unlock_irq(&f.mapping.tree_lock);
    unlock_page(p);
    put_page(p);  // the cache's
    put_page(p);  // the lookup's
  }
  KEXPECT_EQ(2ul, f.mapping.nrexceptional);
  KEXPECT_TRUE(!mapping_exiting(&f.mapping));
  truncate_inode_pages_final(&f.mapping);
  KEXPECT_TRUE(mapping_exiting(&f.mapping));
  KEXPECT_EQ(0ul, f.mapping.nrpages);
  KEXPECT_EQ(0ul, f.mapping.nrexceptional);
  KEXPECT_TRUE(f.mapping.page_tree.top == nullptr);
}

KTEST_LATE(truncate, invalidation_keeps_busy_pages) {
  static struct test_file f;
  init_test_file(&f, &plain_aops, 7);
  KASSERT_TRUE(fill(&f, 7));
  struct page *p[7];
  for (unsigned long i = 0; i < 7; i++) KASSERT_TRUE((p[i] = find_get_page(&f.mapping, i)));
  // 0 and 6 clean and idle; 1 dirty; 2 mapped; 3 locked; 4 under writeback; 5 with an extra user.
  SetPageDirty(p[1]);
  atomic_set(&p[2]->page_map_count, 0);
  KASSERT_TRUE(trylock_page(p[3]));
  SetPageWriteback(p[4]);
  static const unsigned long idle_refs[] = {0, 1, 2, 3, 4, 6};  // the test keeps 5's
  for (unsigned long i : idle_refs) put_page(p[i]);

  KEXPECT_EQ(2ul, invalidate_mapping_pages(&f.mapping, 0, ~0ul));
  KEXPECT_EQ(5ul, f.mapping.nrpages);
  KEXPECT_TRUE(!cached(&f, 0) && !cached(&f, 6));
  for (unsigned long i = 1; i <= 5; i++) KEXPECT_TRUE(cached(&f, i));

  // Once idle they go too (after the batches of pages just deactivated are flushed).
  lru_add_drain();
  ClearPageDirty(p[1]);
  atomic_set(&p[2]->page_map_count, -1);
  unlock_page(p[3]);
  ClearPageWriteback(p[4]);
  put_page(p[5]);
  KEXPECT_EQ(5ul, invalidate_mapping_pages(&f.mapping, 0, ~0ul));
  KEXPECT_EQ(0ul, f.mapping.nrpages);
}

KTEST_LATE(truncate, strong_invalidation_launders_or_reports_busy) {
  static struct test_file f;
  // Without launder_page a dirty page stays, and the walk goes on past it.
  init_test_file(&f, &plain_aops, 3);
  KASSERT_TRUE(fill(&f, 3));
  struct page *p = find_get_page(&f.mapping, 0);
  SetPageDirty(p);
  put_page(p);
  KEXPECT_EQ(-EBUSY, invalidate_inode_pages2(&f.mapping));
  KEXPECT_TRUE(cached(&f, 0));
  KEXPECT_EQ(1ul, f.mapping.nrpages);
  p = find_get_page(&f.mapping, 0);
  ClearPageDirty(p);
  put_page(p);
  truncate_inode_pages_final(&f.mapping);

  // With it the page is written and removed, even though another reference is held.
  init_test_file(&f, &laundering_aops, 3);
  KASSERT_TRUE(fill(&f, 3));
  p = find_get_page(&f.mapping, 1);
  SetPageDirty(p);
  KEXPECT_EQ(0, invalidate_inode_pages2_range(&f.mapping, 1, 1));
  KEXPECT_EQ(1, g_launders);
  KEXPECT_TRUE(p->mapping == nullptr);
  KEXPECT_EQ(2ul, f.mapping.nrpages);
  put_page(p);

  // A laundering error is the result, and the rest of the range is still removed.
  p = find_get_page(&f.mapping, 0);
  SetPageDirty(p);
  put_page(p);
  g_launder_result = -EIO;
  KEXPECT_EQ(-EIO, invalidate_inode_pages2(&f.mapping));
  KEXPECT_TRUE(cached(&f, 0) && !cached(&f, 2));
  p = find_get_page(&f.mapping, 0);
  ClearPageDirty(p);
  put_page(p);
  truncate_inode_pages_final(&f.mapping);
}

KTEST_LATE(truncate, error_removal_needs_a_regular_file) {
  static struct test_file f;
  init_test_file(&f, &plain_aops, 1);
  KASSERT_TRUE(fill(&f, 1));
  struct page *p = find_lock_page(&f.mapping, 0);
  KASSERT_TRUE(p);
  KEXPECT_EQ(-EINVAL, generic_error_remove_page(nullptr, p));
  f.inode.i_mode = S_IFDIR | 0755;
  KEXPECT_EQ(-EIO, generic_error_remove_page(&f.mapping, p));
  KEXPECT_TRUE(cached(&f, 0));
  f.inode.i_mode = S_IFREG | 0644;
  KEXPECT_EQ(0, generic_error_remove_page(&f.mapping, p));
  KEXPECT_TRUE(!cached(&f, 0));
  // Gone from the mapping: truncating it again is an error.
  KEXPECT_EQ(-EIO, truncate_inode_page(&f.mapping, p));
  unlock_page(p);
  put_page(p);
}

namespace {

struct extender {
  struct inode *inode;
  loff_t from, to;
  bool done;
  struct completion finished;
};

int extend_size(void *arg) {
  auto *e = (struct extender *)arg;
  pagecache_isize_extended(e->inode, e->from, e->to);
  WRITE_ONCE(e->done, true);
  complete(&e->finished);
  return 0;
}

}  // namespace

// With 1 KB blocks, growing the size makes a hole block inside the straddling page valid only when
// the old size, rounded up to a block, falls inside that page below the new size: then the page
// is locked and write-protected. The test holds the page lock; a call that wants it waits.
KTEST_LATE(truncate, size_extension_write_protects_the_straddling_page) {
  static struct test_file f;
  static const struct {
    loff_t from, to;
    bool takes_page;
  } cases[] = {
      {1000, 3000, true},   // rounded 1024 < 3000, inside page 0
      {1000, 1020, false},  // no new block
      {3500, 5000, false},  // rounded 4096 is page aligned
      {3000, 3000, false},  // no growth
  };
  for (const auto &c : cases) {
    init_test_file(&f, &plain_aops, 2);
    f.inode.i_blkbits = 10;
    f.inode.i_size = c.to;
    KASSERT_TRUE(fill(&f, 2));
    struct page *p = find_get_page(&f.mapping, 0);
    KASSERT_TRUE(p && trylock_page(p));
    static struct extender e;
    e = {&f.inode, c.from, c.to, false, {}};
    init_completion(&e.finished);
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), extend_size, &e, "trunc-extend")));
    if (c.takes_page) {
      schedule_timeout_uninterruptible(3);
      KEXPECT_TRUE(!READ_ONCE(e.done));
    } else {
      KEXPECT_WITHIN(100, READ_ONCE(e.done));
    }
    unlock_page(p);
    wait_for_completion(&e.finished);
    put_page(p);
    truncate_inode_pages_final(&f.mapping);
  }
}
