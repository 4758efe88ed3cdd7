// The buddy core over the fake memory map.
#include <random>
#include <vector>
#include <gtest/gtest.h>

#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/mmzone.h>
#include <vorex/vmstat.h>
#include "internal.h"
#include "kernel_fixture.h"
#include "mm_fixture.h"
#include <vorex/mm.h>

namespace {

struct page *take(struct zone *z, unsigned order, int mt) {
  spin_lock(&z->lock);
  struct page *p = __rmqueue(z, order, mt);
  if (p) __mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
  spin_unlock(&z->lock);
  if (p) prep_new_page(p, order, 0, 0);
  return p;
}

}  // namespace

TEST(Buddy, FreeingEverythingBuildsTopOrderBlocks) {
  mmfix::build();
  mmfix::free_all();
  EXPECT_EQ(1536u, mmfix::check_free_lists(mmfix::normal()));
  EXPECT_EQ(512u, mmfix::check_free_lists(mmfix::movable()));
  // The order-9 halves on either side of the zone boundary stay apart.
  EXPECT_EQ(1u, mmfix::normal()->free_area[10].nr_free);
  EXPECT_EQ(1u, mmfix::normal()->free_area[9].nr_free);
  EXPECT_EQ(1u, mmfix::movable()->free_area[9].nr_free);
  EXPECT_EQ(0u, mmfix::movable()->free_area[10].nr_free);
  // An order-10 block never merges further, and order 11 finds nothing.
  EXPECT_EQ(nullptr, take(mmfix::normal(), 11, MIGRATE_MOVABLE));
  EXPECT_EQ(2048ul, this_cpu_ptr(&vm_event_states)->event[PGFREE]);
}

TEST(Buddy, RandomScriptsKeepTheListsConsistent) {
  mmfix::build();
  mmfix::free_all();
  std::mt19937 rng(21);
  std::vector<std::pair<struct page *, unsigned>> held;
  for (int step = 0; step < 3000; step++) {
    if (held.empty() || rng() % 3) {
      unsigned order = rng() % 6;
      struct zone *z = rng() % 4 ? mmfix::normal() : mmfix::movable();
      if (struct page *p = take(z, order, (int)(rng() % 3))) held.push_back({p, order});
    } else {
      size_t i = rng() % held.size();
      __free_pages(held[i].first, held[i].second);
      held.erase(held.begin() + (long)i);
    }
    if (step % 250 == 0) {
      mmfix::check_free_lists(mmfix::normal());
      mmfix::check_free_lists(mmfix::movable());
    }
  }
  for (auto &h : held) __free_pages(h.first, h.second);
  EXPECT_EQ(1536u, mmfix::check_free_lists(mmfix::normal()));
  EXPECT_EQ(512u, mmfix::check_free_lists(mmfix::movable()));
  EXPECT_EQ(1u, mmfix::normal()->free_area[10].nr_free);
}

// A freed block goes to the tail when the buddy of the block it would form one order up is
// free (the larger block may soon form), else to the head.
TEST(Buddy, PlacementAtTailWhenTheParentsBuddyIsFree) {
  for (bool parent_buddy_free : {true, false}) {
    mmfix::build();
    // Frames 0-7: the order-3 block freed last; 8-15 its buddy, held; 16-31 the order-4 parent's
    // buddy, free or held; frames 32+ free.
    for (unsigned long pfn = 32; pfn < mmfix::kFrames; pfn++) __free_pages(pfn_to_page(pfn), 0);
    if (parent_buddy_free)
      for (unsigned long pfn = 16; pfn < 32; pfn++) __free_pages(pfn_to_page(pfn), 0);
    // An order-3 block elsewhere so the list is not empty.
    struct page *other = take(mmfix::normal(), 3, MIGRATE_MOVABLE);
    ASSERT_NE(nullptr, other);
    __free_pages(other, 3);
    for (unsigned long pfn = 0; pfn < 8; pfn++) atomic_set(&pfn_to_page(pfn)->_refcount, 0);
    atomic_set(&pfn_to_page(0)->_refcount, 1);
    __free_pages(pfn_to_page(0), 3);
    struct list_head *list = &mmfix::normal()->free_area[3].free_list[MIGRATE_MOVABLE];
    struct page *at = container_of(parent_buddy_free ? list->prev : list->next, struct page, lru);
    EXPECT_EQ(0u, page_to_pfn(at)) << "parent's buddy free: " << parent_buddy_free;
  }
}

static unsigned long free_on(struct zone *z, int mt) {
  unsigned long n = 0;
  for (unsigned o = 0; o < MAX_ORDER; o++)
    for (struct list_head *e = z->free_area[o].free_list[mt].next; e != &z->free_area[o].free_list[mt]; e = e->next)
      n += 1ul << o;
  return n;
}

// A Movable request with only Unmovable pages free falls back to them. Whether the pageblock's
// free blocks move, and whether the pageblock is retyped, depends on the order of the block
// found and on how many pages moved.
TEST(Buddy, MovableRequestStealsUnmovable) {
  struct {
    unsigned long freed;  // frames [0, freed) of the first pageblock are free
    bool moved, retyped;
  } cases[] = {
      {16, false, false},   // an order-4 block: below half a pageblock, only split
      {256, true, false},   // order 8: the free blocks move, but 264 < 512 pages
      {1023, true, true},   // order 9 and smaller: 1023 pages move, the block is retyped
      {1024, true, true},   // a whole pageblock: retyped directly
  };
  for (auto &c : cases) {
    mmfix::build(MIGRATE_UNMOVABLE);
    // Frames 512-519 free as well: an order-3 block that only moves with the pageblock.
    unsigned long total = 0;
    for (unsigned long pfn = 0; pfn < 1024; pfn++)
      if (pfn < c.freed || (pfn >= 512 && pfn < 520)) __free_pages(pfn_to_page(pfn), 0), total++;
    struct zone *z = mmfix::normal();
    struct page *p = take(z, 0, MIGRATE_MOVABLE);
    ASSERT_NE(nullptr, p) << c.freed;
    EXPECT_EQ(c.retyped ? MIGRATE_MOVABLE : MIGRATE_UNMOVABLE, get_pageblock_migratetype(p)) << c.freed;
    EXPECT_EQ(c.moved ? 0ul : 8ul, free_on(z, MIGRATE_UNMOVABLE)) << c.freed;
    EXPECT_EQ(total - 1, free_on(z, MIGRATE_MOVABLE) + free_on(z, MIGRATE_UNMOVABLE)) << c.freed;
    mmfix::check_free_lists(z);
  }
}

// Unmovable and Reclaimable requests move the pageblock's free blocks whatever the order.
TEST(Buddy, UnmovableAndReclaimableTakeOverAtAnyOrder) {
  for (int mt : {MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE}) {
    mmfix::build(MIGRATE_MOVABLE);
    for (unsigned long pfn = 0; pfn < 16; pfn++) __free_pages(pfn_to_page(pfn), 0);
    struct zone *z = mmfix::normal();
    struct page *p = take(z, 0, mt);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, free_on(z, MIGRATE_MOVABLE));
    EXPECT_EQ(15u, free_on(z, mt));
    EXPECT_EQ(MIGRATE_MOVABLE, get_pageblock_migratetype(p));  // 16 pages moved: not retyped
    mmfix::check_free_lists(z);
  }
}

TEST(Buddy, AllocPagesExactKeepsOnlyWhatIsAsked) {
  struct {
    size_t size;
    unsigned order;
    unsigned kept;
  } cases[] = {{5000, 1, 2}, {4097, 1, 2}, {12289, 2, 4}, {8193, 2, 3}, {4096, 0, 1}};
  for (auto &c : cases) {
    mmfix::build();
    mmfix::free_all();
    unsigned long free_before = zone_page_state_snapshot(mmfix::movable(), NR_FREE_PAGES) +
                                zone_page_state_snapshot(mmfix::normal(), NR_FREE_PAGES);
    void *addr = alloc_pages_exact(c.size, GFP_HIGHUSER_MOVABLE);
    ASSERT_NE(nullptr, addr);
    struct page *p = virt_to_page(addr);
    EXPECT_EQ(0u, page_to_pfn(p) & ((1u << c.order) - 1)) << c.size;
    for (unsigned i = 0; i < c.kept; i++) EXPECT_EQ(1, atomic_read(&p[i]._refcount)) << c.size << " page " << i;
    unsigned long free_after = zone_page_state_snapshot(mmfix::movable(), NR_FREE_PAGES) +
                               zone_page_state_snapshot(mmfix::normal(), NR_FREE_PAGES);
    EXPECT_EQ(free_before - c.kept, free_after) << c.size;
    free_pages_exact(addr, c.size);
    mmfix::check_free_lists(mmfix::movable());
    EXPECT_EQ(512u, mmfix::check_free_lists(mmfix::movable()));
  }
}

TEST(Buddy, CompoundPagesAndSplit) {
  mmfix::build();
  mmfix::free_all();
  struct page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(PageHead(p));
  EXPECT_EQ(2u, compound_order(p));
  EXPECT_EQ(-1, atomic_read(&p[1].compound_mapcount));
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ(p, compound_head(&p[i]));
    EXPECT_EQ(0, atomic_read(&p[i]._refcount));
  }
  atomic_set(&p->_refcount, 0);  // the last reference went
  compound_page_dtors[p[1].compound_dtor](p);
  EXPECT_EQ(1536u, mmfix::check_free_lists(mmfix::normal()));
  EXPECT_TRUE(is_free_buddy_page(pfn_to_page(5)));
}

TEST(Buddy, BadPagesAreReportedAndAbandoned) {
  mmfix::build();
  fixture::reset();
  fixture::clear_log();
  struct page *p = pfn_to_page(7);
  atomic_set(&p->_refcount, 2);
  __free_pages(p, 0);  // drops to 1: not freed at all
  EXPECT_EQ("", fixture::log());
  __free_pages_ok(p, 0);  // refcount 1 at the free-time check
  EXPECT_NE(std::string::npos, fixture::log().find("BUG: Bad page state in process   pfn:00007\n")) << fixture::log();
  EXPECT_NE(std::string::npos, fixture::log().find("page dumped because: nonzero _refcount\n"));
  EXPECT_EQ(0u, mmfix::check_free_lists(mmfix::normal()));

  fixture::clear_log();
  struct page *q = pfn_to_page(9);
  q->mem_cgroup = reinterpret_cast<struct mem_cgroup *>(0x1000);
  __free_pages(q, 0);
  EXPECT_NE(std::string::npos, fixture::log().find("page dumped because: page still charged to cgroup\n"));
  EXPECT_EQ(0u, mmfix::check_free_lists(mmfix::normal()));
}

// After 60 reports the rest are only counted until 60 s after the first; the next report then
// starts with the count. The statics carry over from earlier reports, so the test first fills a
// window at one fixed time.
TEST(Buddy, BadPageReportsAreRateLimited) {
  mmfix::build();
  jiffies = jiffies + 1000000;
  for (int i = 0; i < 120; i++) bad_page(pfn_to_page(100), "test", 0);
  unsigned long start = jiffies;
  fixture::clear_log();
  jiffies = start + 59999;
  bad_page(pfn_to_page(100), "test", 0);
  EXPECT_EQ("", fixture::log());
  jiffies = start + 60000;
  bad_page(pfn_to_page(100), "test", 0);
  EXPECT_EQ(0u, fixture::log().find("BUG: Bad page state: ")) << fixture::log();
  EXPECT_NE(std::string::npos, fixture::log().find(" messages suppressed\nBUG: Bad page state in process"));
  EXPECT_EQ(-1, atomic_read(&pfn_to_page(100)->page_map_count));
}
