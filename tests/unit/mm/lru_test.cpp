// The LRU lists and the per-CPU vectors over the fake memory map: which list a page lands on,
// when a vector flushes, promotion and demotion, and the release paths that free pages.
#include <gtest/gtest.h>

#include <vector>

#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagevec.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/uio.h>
#include <vorex/vmstat.h>
#include "kernel_fixture.h"
#include "mm_fixture.h"

// Counts acquisitions of the node's lru_lock: the suite links with --wrap on the (mangled) lock
// function, so the library's calls come here first.
static int g_lru_lock_takes;
// The asm labels bind these two declarations to the linker's __real_ and __wrap_ symbols for the
// mangled lock function. Calls from the library land in counting_lock_irqsave, which forwards to
// the original through real_lock_irqsave.
unsigned long real_lock_irqsave(raw_spinlock_t *l) asm("__real__Z22_raw_spin_lock_irqsaveP12raw_spinlock");
unsigned long counting_lock_irqsave(raw_spinlock_t *l) asm("__wrap__Z22_raw_spin_lock_irqsaveP12raw_spinlock");
// Only the node's lru_lock is counted; every other lock passes straight through, and the saved
// flags from the real call are returned unchanged.
unsigned long counting_lock_irqsave(raw_spinlock_t *l) {
  if (l == &contig_page_data.lru_lock.rlock) g_lru_lock_takes++;
  return real_lock_irqsave(l);
}

namespace {

// Each test starts from a freshly built map with every frame freed to the buddy lists. Pages a
// test keeps through new_page() are handed back at tear-down.
class Lru : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    mmfix::build();
    mmfix::free_all();
    // Zeroed after the map is built so that any lock taken during setup is not counted against the
    // test.
    g_lru_lock_takes = 0;
  }
  void TearDown() override {
    // The drain runs first so that pages still waiting in this CPU's vector reach the lists and
    // drop the vector's reference. Only then does release_pages drop the test's last reference and
    // free them.
    lru_add_drain();
    // Every page a test took goes back; then the lists must be empty.
    release_pages(pages_.data(), (int)pages_.size(), false);
    for (auto &l : lruvec()->lists) EXPECT_TRUE(list_empty(&l));
  }
  static struct lruvec *lruvec() { return &contig_page_data.lruvec; }
  static long node_stat(enum node_stat_item item) { return node_page_state(&contig_page_data, item); }
  static long zone_stat(struct zone *z, enum zone_stat_item item) { return zone_page_state(z, item); }
  // all_vm_events fills a copy of every event counter, and the one asked for is read from that
  // copy.
  static unsigned long events(enum vm_event_item item) {
    unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
  }
  // The node counters for the LRU lists sit in lru_list order starting at NR_INACTIVE_ANON, so
  // adding the list index selects the matching counter; for example, LRU_ACTIVE_FILE maps to
  // NR_INACTIVE_ANON + LRU_ACTIVE_FILE.
  static long lru_count(enum lru_list lru) { return node_stat((enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru)); }
  // A new page the test keeps one reference on (dropped at tear-down).
  struct page *new_page(unsigned int flags = 0) {
    // The allocation's single reference is the one the test keeps. It is dropped at tear-down
    // through pages_.
    struct page *p = alloc_pages(GFP_KERNEL, 0);
    EXPECT_NE(nullptr, p);
    // The flags are set before the page is added, so they decide which list it lands on.
    p->flags |= flags;
    pages_.push_back(p);
    return p;
  }
  static bool on_list(struct page *p, enum lru_list lru) {
    for (struct list_head *e = lruvec()->lists[lru].next; e != &lruvec()->lists[lru]; e = e->next)
      if (e == &p->lru) return true;
    return false;
  }
  // Pages are collected from head to tail, so the most recently added page comes first.
  static std::vector<struct page *> list_pages(enum lru_list lru) {
    std::vector<struct page *> v;
    for (struct list_head *e = lruvec()->lists[lru].next; e != &lruvec()->lists[lru]; e = e->next)
      v.push_back(container_of(e, struct page, lru));
    return v;
  }
  std::vector<struct page *> pages_;
};

TEST_F(Lru, TheFourteenthAddFlushesTheVector) {
  std::vector<struct page *> added;
  for (int i = 0; i < 13; i++) {
    added.push_back(new_page());
    lru_cache_add(added.back());
  }
  // Thirteen pages still fit in the vector, so nothing has reached a list yet.
  EXPECT_EQ(0, lru_count(LRU_INACTIVE_FILE));
  EXPECT_EQ(2, page_count(added[0])) << "the vector holds a reference";
  EXPECT_FALSE(PageLRU(added[0]));

  added.push_back(new_page());
  lru_cache_add(added.back());
  // The fourteenth add flushes all fourteen pages in one batch.
  EXPECT_EQ(14, lru_count(LRU_INACTIVE_FILE));
  EXPECT_EQ(14, zone_stat(page_zone(added[0]), NR_ZONE_INACTIVE_FILE));
  // Index 1 of the reclaim statistics is the one these file-list pages feed. Adding pages counts
  // as scanned, not rotated.
  EXPECT_EQ(14u, lruvec()->reclaim_stat.recent_scanned[1]);
  EXPECT_EQ(0u, lruvec()->reclaim_stat.recent_rotated[1]);
  // Additions go to the head: the newest first.
  auto listed = list_pages(LRU_INACTIVE_FILE);
  ASSERT_EQ(14u, listed.size());
  // Each flushed page is put at the head, so added[13] is first and added[0] is last.
  for (size_t i = 0; i < 14; i++) EXPECT_EQ(added[13 - i], listed[i]);
  for (auto *p : added) {
    EXPECT_TRUE(PageLRU(p));
    EXPECT_EQ(1, page_count(p));
  }
  EXPECT_EQ(1, g_lru_lock_takes) << "one lock round-trip per batch";
}

// An unevictable page goes to LRU_UNEVICTABLE whether or not it is swap-backed. Otherwise
// PG_swapbacked picks anon over file, and PG_active picks active over inactive.
TEST_F(Lru, ListChosenByFlags) {
  const struct {
    unsigned int flags;
    enum lru_list lru;
  } rows[] = {
      {0, LRU_INACTIVE_FILE},
      {1u << PG_active, LRU_ACTIVE_FILE},
      {1u << PG_swapbacked, LRU_INACTIVE_ANON},
      {1u << PG_swapbacked | 1u << PG_active, LRU_ACTIVE_ANON},
      {1u << PG_unevictable | 1u << PG_swapbacked, LRU_UNEVICTABLE},
      {1u << PG_unevictable, LRU_UNEVICTABLE},
  };
  for (const auto &r : rows) {
    struct page *p = new_page(r.flags);
    long before = lru_count(r.lru);
    // The zone counters follow the same layout, offset from NR_ZONE_INACTIVE_ANON.
    long zone_before = zone_stat(page_zone(p), (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)r.lru));
    __lru_cache_add(p);
    lru_add_drain();
    EXPECT_TRUE(on_list(p, r.lru)) << "flags " << std::hex << r.flags;
    EXPECT_EQ(before + 1, lru_count(r.lru));
    EXPECT_EQ(zone_before + 1, zone_stat(page_zone(p), (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)r.lru)));
  }
}

// The compound page is not in pages_; its last reference is dropped here rather than at tear-down.
TEST_F(Lru, CompoundPageNeverWaitsAndFreesWhole) {
  struct page *plain = new_page();
  lru_cache_add(plain);
  struct page *huge = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
  ASSERT_NE(nullptr, huge);
  lru_cache_add(huge);
  // The compound page flushed the vector at once, taking the waiting page along.
  EXPECT_TRUE(PageLRU(huge));
  EXPECT_TRUE(PageLRU(plain));
  // One plain page plus the four frames of an order-2 compound page gives 5.
  EXPECT_EQ(5, lru_count(LRU_INACTIVE_FILE)) << "a compound page counts all its frames";

  unsigned long free_before = zone_page_state_snapshot(page_zone(huge), NR_FREE_PAGES);
  // Dropping the last reference removes the page from the list and frees all four frames. The list
  // count falls from 5 to 1, and the zone gains 4 free pages.
  put_page(huge + 3);  // a tail's reference is its head's
  EXPECT_EQ(1, lru_count(LRU_INACTIVE_FILE));
  EXPECT_EQ(free_before + 4, zone_page_state_snapshot(page_zone(huge), NR_FREE_PAGES));
}

TEST_F(Lru, SecondAccessActivates) {
  // On a list: the first access only marks it, the second queues the activation.
  struct page *listed = new_page();
  lru_cache_add(listed);
  lru_add_drain();
  unsigned long activations = events(PGACTIVATE);
  mark_page_accessed(listed);
  EXPECT_TRUE(PageReferenced(listed));
  // A drain after only the first access leaves the page inactive.
  lru_add_drain();
  EXPECT_TRUE(on_list(listed, LRU_INACTIVE_FILE));
  mark_page_accessed(listed);
  // The second access clears PG_referenced and queues the activation, which the next drain
  // applies.
  EXPECT_FALSE(PageReferenced(listed));
  lru_add_drain();
  EXPECT_TRUE(on_list(listed, LRU_ACTIVE_FILE));
  EXPECT_TRUE(PageActive(listed));
  EXPECT_EQ(activations + 1, events(PGACTIVATE));
  // The activation counts as a rotation in the same statistics slot that the add counted as
  // scanned.
  EXPECT_EQ(1u, lruvec()->reclaim_stat.recent_rotated[1]);

  // Still in this CPU's add vector: the flush puts it straight on the active list.
  struct page *waiting = new_page();
  // Neither access finds the page on a list, so both act on it while it waits. The flush then puts
  // it straight on the active file list.
  lru_cache_add(waiting);
  mark_page_accessed(waiting);
  mark_page_accessed(waiting);
  EXPECT_FALSE(PageLRU(waiting));
  lru_add_drain();
  EXPECT_TRUE(on_list(waiting, LRU_ACTIVE_FILE));
  EXPECT_FALSE(PageReferenced(waiting));
}

TEST_F(Lru, DeactivateFileByPageState) {
  struct page *mapped = new_page(1u << PG_active);
  struct page *dirty = new_page(1u << PG_active);
  struct page *clean = new_page(1u << PG_active);
  struct page *other = new_page();  // already inactive, at the head
  for (auto *p : {mapped, dirty, clean, other}) lru_cache_add(p);
  lru_add_drain();
  // build() leaves page_map_count at -1; setting it to 0 makes the page count as mapped, which
  // keeps it on the active list.
  atomic_set(&mapped->page_map_count, 0);
  SetPageDirty(dirty);
  unsigned long rotated = events(PGROTATED), deactivated = events(PGDEACTIVATE);

  for (auto *p : {mapped, dirty, clean}) deactivate_file_page(p);
  lru_add_drain();

  EXPECT_TRUE(on_list(mapped, LRU_ACTIVE_FILE)) << "a mapped page stays";
  auto inactive = list_pages(LRU_INACTIVE_FILE);
  // The three entries are dirty, other and clean, from head to tail.
  ASSERT_EQ(3u, inactive.size());
  EXPECT_EQ(dirty, inactive.front()) << "dirty: inactive head";
  EXPECT_TRUE(PageReclaim(dirty));
  EXPECT_EQ(clean, inactive.back()) << "clean: inactive tail";
  EXPECT_FALSE(PageReclaim(clean));
  // Only the clean page moved to the tail, which is counted as one rotation.
  EXPECT_EQ(rotated + 1, events(PGROTATED));
  // Two pages were deactivated, the dirty one and the clean one; the mapped page was not.
  EXPECT_EQ(deactivated + 2, events(PGDEACTIVATE));
  for (auto *p : {mapped, dirty, clean}) EXPECT_EQ(1, page_count(p));
  // The changed states are restored so that tear-down frees these pages normally.
  atomic_set(&mapped->page_map_count, -1);
  ClearPageDirty(dirty);
  ClearPageReclaim(dirty);

  // A page being freed and an unevictable page are left alone.
  struct page *dying = new_page();
  // A zero refcount marks the page as being freed. deactivate_file_page leaves it alone and takes
  // no reference, so the count stays 0. It is set back to 1 for tear-down.
  set_page_count(dying, 0);
  deactivate_file_page(dying);
  EXPECT_EQ(0, page_count(dying));
  set_page_count(dying, 1);
}

TEST_F(Lru, ReleasePagesDropsTheLockEvery32) {
  // Taken at the first page, then dropped and retaken after every 32 pages.
  const struct {
    int pages, takes;
  } rows[] = {{100, 4}, {97, 4}, {96, 3}, {33, 2}, {32, 1}};
  for (const auto &r : rows) {
    std::vector<struct page *> batch;
    for (int i = 0; i < r.pages; i++) {
      // These pages are not in pages_; release_pages frees them within the loop.
      struct page *p = alloc_pages(GFP_KERNEL, 0);
      ASSERT_NE(nullptr, p);
      lru_cache_add(p);
      batch.push_back(p);
    }
    lru_add_drain();
    ASSERT_EQ(r.pages, lru_count(LRU_INACTIVE_FILE));
    // The per-CPU free lists are emptied before the snapshot so that both counts are taken after a
    // drain.
    drain_all_pages(nullptr);
    unsigned long free_before = zone_page_state_snapshot(mmfix::movable(), NR_FREE_PAGES) +
                                zone_page_state_snapshot(mmfix::normal(), NR_FREE_PAGES);
    g_lru_lock_takes = 0;
    // The drain above already dropped the vector's references, so each page holds only its
    // allocation reference and release frees it.
    release_pages(batch.data(), r.pages, false);
    EXPECT_EQ(r.takes, g_lru_lock_takes) << r.pages << " pages";
    EXPECT_EQ(0, lru_count(LRU_INACTIVE_FILE));
    // Freed to the per-CPU lists or the buddy lists: drain them to count.
    drain_all_pages(nullptr);
    EXPECT_EQ(free_before + r.pages, zone_page_state_snapshot(mmfix::movable(), NR_FREE_PAGES) +
                                         zone_page_state_snapshot(mmfix::normal(), NR_FREE_PAGES));
  }
}

TEST_F(Lru, FaultAddInLockedArea) {
  const struct {
    unsigned long vm_flags;
    enum lru_list lru;
    bool mlocked;
  } rows[] = {
      {VM_READ | VM_LOCKED, LRU_UNEVICTABLE, true},
      {VM_READ, LRU_ACTIVE_ANON, false},
      {VM_LOCKED | VM_IO, LRU_ACTIVE_ANON, false},
      {VM_LOCKED | VM_PFNMAP, LRU_ACTIVE_ANON, false},
      {VM_LOCKED | VM_DONTEXPAND, LRU_ACTIVE_ANON, false},
      {VM_LOCKED | VM_MIXEDMAP, LRU_ACTIVE_ANON, false},
  };
  for (const auto &r : rows) {
    struct page *p = new_page(1u << PG_swapbacked);
    // Only vm_flags is set; every other field stays zero.
    struct vm_area_struct vma = {};
    vma.vm_flags = r.vm_flags;
    long mlock = zone_stat(page_zone(p), NR_MLOCK);
    unsigned long mlocked_events = events(UNEVICTABLE_PGMLOCKED);
    lru_cache_add_active_or_unevictable(p, &vma);
    lru_add_drain();
    EXPECT_TRUE(on_list(p, r.lru)) << std::hex << r.vm_flags;
    EXPECT_EQ(mlock + (r.mlocked ? 1 : 0), zone_stat(page_zone(p), NR_MLOCK));
    EXPECT_EQ(mlocked_events + (r.mlocked ? 1 : 0), events(UNEVICTABLE_PGMLOCKED));
    // The test's own tear-down frees it: an mlocked page is munlocked first by its owner.
    ClearPageMlocked(p);
  }
}

TEST_F(Lru, RemoveExceptionalsKeepsPagesInOrder) {
  struct page *a = new_page(), *b = new_page();
  struct pagevec pvec;
  pagevec_init(&pvec, 0);
  pagevec_add(&pvec, a);
  pagevec_add(&pvec, (struct page *)0x140002ul);  // a shadow entry
  pagevec_add(&pvec, b);
  // The non-page entry is dropped, and the remaining pages close up in their original order.
  pagevec_remove_exceptionals(&pvec);
  ASSERT_EQ(2u, pagevec_count(&pvec));
  EXPECT_EQ(a, pvec.pages[0]);
  EXPECT_EQ(b, pvec.pages[1]);
}

TEST_F(Lru, KernelPagesStopAtAPartialSegment) {
  struct page *a = new_page(), *b = new_page();
  const struct kvec segs[] = {{page_address(a), 4096}, {page_address(b), 2048}};
  struct page *out[2] = {};
  int warned = fixture::warnings();
  // The second segment covers only half a page, so the walk stops there with a warning. Only the
  // first page is returned and gains a reference.
  EXPECT_EQ(1, get_kernel_pages(segs, 2, 0, out));
  EXPECT_EQ(warned + 1, fixture::warnings());
  EXPECT_EQ(a, out[0]);
  EXPECT_EQ(2, page_count(a));
  EXPECT_EQ(1, page_count(b));
  // This drops the reference get_kernel_pages took, so the tear-down counts balance.
  put_page(a);
}

TEST_F(Lru, PutPagesListDropsEachReference) {
  LIST_HEAD(list);
  struct page *a = new_page(), *b = new_page();
  get_page(a);
  get_page(b);
  list_add(&a->lru, &list);
  list_add(&b->lru, &list);
  // Each page held an extra reference from get_page. Both are dropped, the list is emptied, and
  // only the test's own references remain.
  put_pages_list(&list);
  EXPECT_TRUE(list_empty(&list));
  EXPECT_EQ(1, page_count(a));
  EXPECT_EQ(1, page_count(b));
}

TEST(SwapSetup, ReadaroundWindowByMemorySize) {
  const struct {
    unsigned long pages;
    int cluster;
  } rows[] = {{4096, 3}, {4095, 2}, {65536, 3}, {1, 2}};
  unsigned long saved = totalram_pages;
  for (const auto &r : rows) {
    totalram_pages = r.pages;
    swap_setup();
    EXPECT_EQ(r.cluster, page_cluster) << r.pages << " pages";
  }
  // totalram_pages is a global, so it is restored for later tests.
  totalram_pages = saved;
}

}  // namespace
