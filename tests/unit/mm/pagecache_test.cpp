// The page cache's tree rules and lookups over the fake memory map: counts, the node count word
// and shadow-node list, the hand-over of shadow entries, and the lookups' treatment of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <vorex/fs.h>
#include <vorex/list_lru.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include "kernel_fixture.h"
#include "mm_fixture.h"

// The task the report names; natively nothing sleeps, so a lock that is taken cannot be waited for.
static struct task_struct g_task;
// A single static task stands for the current one; SetUp names it, so the bad page cache report in
// DeletingAMappedPageReportsAndRepairs prints "pc-tester".
struct task_struct *get_current() { return &g_task; }
// Any path that would wait for a page lock fails the running test instead of hanging it.
void __lock_page(struct page *) { FAIL() << "would sleep on a page lock"; }
// The killable wait returns -EINTR at once, as if the waiter had been interrupted.
int __lock_page_killable(struct page *) { return -EINTR; }
// The bit is cleared on the compound head, so unlocking a tail page releases the head's lock;
// there are no waiters to wake.
void unlock_page(struct page *page) { ClearPageLocked(compound_head(page)); }

namespace {

// Pages handed to the mapping's freepage callback, in call order; SetUp clears it so each test
// sees only its own removals.
std::vector<struct page *> g_freed;
void record_freepage(struct page *page) { g_freed.push_back(page); }
struct address_space_operations make_aops() {
  struct address_space_operations ops = {};
  ops.freepage = record_freepage;
  return ops;
}
const struct address_space_operations test_aops = make_aops();

// Each test starts from a rebuilt memory map with every page free and an empty mapping m_;
// TearDown empties m_ and checks that its counts and the shadow-node list are back to zero.
class PageCache : public ::testing::Test {
 protected:
  // The radix tree and the shadow-node list_lru are set up once per suite; the list_lru is shared,
  // so TearDown insists it is empty after every test.
  static void SetUpTestSuite() {
    radix_tree_init();
    ASSERT_EQ(0, list_lru_init(&workingset_shadow_nodes));
  }
  // The memory map is built and freed before anything else because new_page draws its pages from
  // it; m_ is zeroed and then given a tree, a lock and the ops that record freed pages.
  void SetUp() override {
    fixture::reset();
    mmfix::build();
    mmfix::free_all();
    strcpy(g_task.comm, "pc-tester");
    g_freed.clear();
    memset(&m_, 0, sizeof(m_));
    INIT_RADIX_TREE(&m_.page_tree, GFP_ATOMIC);
    spin_lock_init(&m_.tree_lock);
    m_.a_ops = &test_aops;
    mapping_set_gfp_mask(&m_, GFP_KERNEL);
  }
  void TearDown() override {
    // Pending LRU additions are flushed first, so cached pages are on the LRU before they are
    // deleted from the cache.
    lru_add_drain();
    // Empty the tree: pages through the cache's own deletion, shadows by hand.
    struct page *entries[16];
    unsigned long indices[16];
    unsigned int n;
    // Each pass removes everything it returned, so the loop ends when a lookup from index 0 finds
    // nothing.
    while ((n = find_get_entries(&m_, 0, 16, entries, indices))) {
      for (unsigned int i = 0; i < n; i++) {
        // A shadow holds no page and takes no reference, so it is removed by hand: off the
        // shrinker list, its count weight taken back, nrexceptional lowered, then the slot
        // deleted.
        if (radix_tree_exceptional_entry(entries[i])) {
          spin_lock_irq(&m_.tree_lock);
          struct radix_tree_node *node;
          void **slot;
          __radix_tree_lookup(&m_.page_tree, (u32)indices[i], &node, &slot);
          if (node && !list_empty(&node->private_list)) list_lru_del(&workingset_shadow_nodes, &node->private_list);
          // A shadow weighs 128 in node->count and a page 1 (1 + 128 after one eviction, 128 for a
          // lone shadow); taking 127 here lets the delete's own decrement bring a lone-shadow node
          // from 128 to 0.
          if (node) node->count -= 128 - 1;  // the library's delete takes one off
          m_.nrexceptional--;
          radix_tree_delete(&m_.page_tree, (u32)indices[i]);
          spin_unlock_irq(&m_.tree_lock);
          continue;
        }
        struct page *p = entries[i];
        lock_page(p);
        delete_from_page_cache(p);
        unlock_page(p);
        put_page(p);  // the lookup's
      }
    }
    EXPECT_EQ(0u, m_.nrpages);
    EXPECT_EQ(0u, m_.nrexceptional);
    EXPECT_EQ(0u, list_lru_count_node(&workingset_shadow_nodes, 0));
    // Drops the references new_page kept for the test, all in one batch.
    release_pages(pages_.data(), (int)pages_.size(), false);
    pages_.clear();
    // A grace period runs last, so anything the tree deferred through RCU completes before the
    // next SetUp rebuilds the map.
    fixture::rcu_grace_period();
  }
  struct page *new_page() {
    struct page *p = alloc_pages(GFP_KERNEL, 0);
    EXPECT_NE(nullptr, p);
    // Kept in pages_ so TearDown releases the page even when the test fails part way.
    pages_.push_back(p);
    return p;
  }
  // A page cached at `index`, unlocked, with the test's reference dropped into pages_.
  struct page *cached(unsigned long index) {
    struct page *p = new_page();
    EXPECT_EQ(0, add_to_page_cache_lru(p, &m_, index, GFP_KERNEL));
    unlock_page(p);
    return p;
  }
  // Deletion needs the page locked and tree_lock held; a non-null shadow takes the page's slot,
  // nullptr leaves a hole.
  void evict(struct page *p, void *shadow) {
    lock_page(p);
    spin_lock_irq(&m_.tree_lock);
    __delete_from_page_cache(p, shadow);
    spin_unlock_irq(&m_.tree_lock);
    unlock_page(p);
    put_page(p);  // the cache's reference
  }
  struct radix_tree_node *node_of(unsigned long index) {
    struct radix_tree_node *node = nullptr;
    void **slot = nullptr;
    __radix_tree_lookup(&m_.page_tree, (u32)index, &node, &slot);
    return node;
  }
  static long file_pages() { return node_page_state(&contig_page_data, NR_FILE_PAGES); }
  // Evicting one static page record yields the exceptional entry stored in place of evicted pages.
  static void *shadow() {
    static struct page evicted;
    return workingset_eviction(nullptr, &evicted);
  }

  struct address_space m_;
  std::vector<struct page *> pages_;
};

TEST_F(PageCache, InsertAtEmptyIndex) {
  long before = file_pages();
  struct page *p = new_page();
  ASSERT_EQ(0, add_to_page_cache_lru(p, &m_, 5, GFP_KERNEL));
  EXPECT_TRUE(PageLocked(p));
  EXPECT_EQ(&m_, p->mapping);
  EXPECT_EQ(5u, p->index);
  EXPECT_EQ(1u, m_.nrpages);
  ASSERT_NE(nullptr, node_of(5));
  EXPECT_EQ(1u, node_of(5)->count);
  EXPECT_EQ(before + 1, file_pages());
  lru_add_drain();
  EXPECT_TRUE(PageLRU(p));
  EXPECT_EQ(2, page_count(p)) << "the test's and the cache's";
  unlock_page(p);
}

TEST_F(PageCache, InsertOverAShadowTakesItsPlace) {
  const struct {
    gfp_t gfp;
    bool active;
  } rows[] = {{GFP_KERNEL, true}, {GFP_KERNEL | __GFP_WRITE, false}};
  for (const auto &r : rows) {
    cached(6);  // keeps the node alive
    struct page *old = cached(5);
    evict(old, shadow());
    ASSERT_EQ(1u, m_.nrexceptional);
    // One page at 6 plus the shadow at 5: 1 + 128.
    EXPECT_EQ(1u + 128, node_of(5)->count);

    unsigned long refaults = node_page_state(&contig_page_data, WORKINGSET_REFAULT);
    struct page *p = new_page();
    ASSERT_EQ(0, add_to_page_cache_lru(p, &m_, 5, r.gfp));
    EXPECT_EQ(0u, m_.nrexceptional);
    EXPECT_EQ(2u, m_.nrpages);
    EXPECT_EQ(2u, node_of(5)->count);
    // The shadow reached the refault check, which found the distance short; a page created for
    // writing is still not activated.
    EXPECT_EQ(refaults + (r.gfp & __GFP_WRITE ? 0 : 1), node_page_state(&contig_page_data, WORKINGSET_REFAULT));
    EXPECT_EQ(r.active, PageActive(p));
    unlock_page(p);
    // Running TearDown and SetUp between rows gives the second row an empty mapping and a fresh
    // memory map.
    TearDown();
    SetUp();
  }
}

TEST_F(PageCache, InsertOverAPageFails) {
  cached(5);
  struct page *p = new_page();
  long before = file_pages();
  // Set to 99 so the check below shows the failed insert still left index 5.
  p->index = 99;
  EXPECT_EQ(-EEXIST, add_to_page_cache_lru(p, &m_, 5, GFP_KERNEL));
  EXPECT_EQ(nullptr, p->mapping);
  EXPECT_EQ(5u, p->index) << "the index stays for truncation";
  EXPECT_EQ(1, page_count(p)) << "the cache's reference went back";
  EXPECT_FALSE(PageLocked(p));
  EXPECT_EQ(1u, m_.nrpages);
  EXPECT_EQ(before, file_pages());
}

TEST_F(PageCache, ShadowOnlyNodeGoesOnTheShrinkerList) {
  cached(5);
  struct page *far = cached(70);  // its own bottom node
  struct radix_tree_node *node = node_of(70);
  ASSERT_NE(node, node_of(5));
  evict(far, shadow());
  EXPECT_EQ(node, node_of(70));
  // The page's 1 is gone and the shadow's 128 remains; a node holding only shadows goes on the
  // shrinker list and points back at its mapping.
  EXPECT_EQ(128u, node->count);
  EXPECT_EQ(1u, list_lru_count_node(&workingset_shadow_nodes, 0));
  EXPECT_FALSE(list_empty(&node->private_list));
  EXPECT_EQ(&m_, node->private_data);

  // A page inserted back takes the node off the list.
  struct page *back = new_page();
  ASSERT_EQ(0, add_to_page_cache_lru(back, &m_, 71, GFP_KERNEL));
  EXPECT_EQ(0u, list_lru_count_node(&workingset_shadow_nodes, 0));
  // The new page adds 1 to the shadow's 128, and the node leaves the list because it no longer
  // holds only shadows.
  EXPECT_EQ(128u + 1, node->count);
  unlock_page(back);
}

TEST_F(PageCache, DeletingTheLastEntryFreesTheNode) {
  struct page *p = cached(70);
  ASSERT_NE(nullptr, node_of(70));
  lock_page(p);
  // Deleted with no shadow, the last entry empties the tree and frees its node; freepage runs
  // once, and the page keeps its index but loses its mapping.
  delete_from_page_cache(p);
  unlock_page(p);
  EXPECT_TRUE(radix_tree_empty(&m_.page_tree));
  EXPECT_EQ(0u, list_lru_count_node(&workingset_shadow_nodes, 0));
  ASSERT_EQ(1u, g_freed.size()) << "freepage after the removal";
  EXPECT_EQ(p, g_freed[0]);
  EXPECT_EQ(nullptr, p->mapping);
  EXPECT_EQ(70u, p->index);
}

TEST_F(PageCache, StoringAnOddPointerIsFatal) {
#if defined(__SANITIZE_ADDRESS__)
  // The odd pointer is itself a misaligned access, where the sanitizers stop before the check.
  GTEST_SKIP() << "checked in the plain build";
#endif
  alignas(8) static unsigned char buf[sizeof(struct page) + 8];
  // buf is 8-aligned, so buf + 1 gives a page pointer with its lowest bit set, which the tree's
  // check on stored entries rejects inside the death test's child process.
  struct page *odd = (struct page *)(buf + 1);
  EXPECT_DEATH(
      {
        odd->flags = 1u << PG_locked;
        set_page_count(odd, 1);
        (void)add_to_page_cache_locked(odd, &m_, 3, GFP_KERNEL);
      },
      "RADIX_TREE_INTERNAL_NODE");
}

TEST_F(PageCache, ReplaceKeepsTheCounts) {
  struct page *old = cached(5);
  struct page *repl = new_page();
  long before = file_pages();
  lock_page(old);
  // The non-atomic flag setter is enough here because no other code can reach repl yet.
  __SetPageLocked(repl);
  ASSERT_EQ(0, replace_page_cache_page(old, repl, GFP_KERNEL));
  EXPECT_EQ(1u, m_.nrpages);
  EXPECT_EQ(before, file_pages());
  // The lookup's reference is dropped on the next line.
  EXPECT_EQ(repl, find_get_entry(&m_, 5));
  put_page(repl);
  EXPECT_EQ(&m_, repl->mapping);
  EXPECT_EQ(nullptr, old->mapping);
  ASSERT_EQ(1u, g_freed.size());
  EXPECT_EQ(old, g_freed[0]);
  unlock_page(old);
  unlock_page(repl);
}

TEST_F(PageCache, DeletingAMappedPageReportsAndRepairs) {
  struct page *p = cached(5);
  atomic_set(&p->page_map_count, 1);  // two mappings
  // Two extra references stand for the two mappings; the repair drops them along with the cache's
  // own.
  get_page(p);
  get_page(p);
  mapping_set_exiting(&m_);
  fixture::clear_log();
  int count = page_count(p);
  evict(p, nullptr);
  char line[80];
  snprintf(line, sizeof(line), "BUG: Bad page cache in process pc-tester  pfn:%05lx\n", page_to_pfn(p));
  EXPECT_NE(std::string::npos, fixture::log().find(line)) << fixture::log();
  EXPECT_NE(std::string::npos, fixture::log().find("still mapped when deleted"));
  EXPECT_FALSE(page_mapped(p));
  EXPECT_EQ(count - 2 - 1, page_count(p)) << "the map count's references and the cache's";
}

TEST_F(PageCache, ShadowIsAnEntryButNoPage) {
  cached(6);
  evict(cached(5), shadow());
  void *entry = find_get_entry(&m_, 5);
  EXPECT_TRUE(radix_tree_exceptional_entry(entry));
  // Neither a plain lookup nor one with FGP_LOCK hands out a shadow as a page, and the shadow
  // stays in place.
  EXPECT_EQ(nullptr, pagecache_get_page(&m_, 5, 0, 0));
  EXPECT_EQ(nullptr, pagecache_get_page(&m_, 5, FGP_LOCK, 0));
  EXPECT_EQ(1u, m_.nrexceptional);

  // With FGP_CREAT a fresh page, returned locked, takes the shadow's slot.
  struct page *p = pagecache_get_page(&m_, 5, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(PageLocked(p));
  EXPECT_EQ(0u, m_.nrexceptional);
  EXPECT_EQ(p, find_get_entry(&m_, 5));
  put_page(p);
  unlock_page(p);
  // The first put drops find_get_entry's reference.
  put_page(p);  // the creator's reference; the cache keeps its own
}

TEST_F(PageCache, ContigStopsAtHolesAndShadows) {
  // Pages at 10 to 14, after which 13 is evicted to a shadow.
  for (unsigned long i = 10; i <= 14; i++) cached(i);
  struct page *gone = find_get_entry(&m_, 13);
  evict(gone, shadow());
  // evict dropped the cache's reference and this drops the lookup's; the test's own reference
  // stays in pages_.
  put_page(gone);  // the lookup's
  struct page *got[8];
  EXPECT_EQ(0u, find_get_pages_contig(&m_, 9, 8, got)) << "missing first index";
  // From 10 the run stops at the shadow at 13, so only pages 10, 11 and 12 are returned.
  ASSERT_EQ(3u, find_get_pages_contig(&m_, 10, 8, got));
  for (unsigned i = 0; i < 3; i++) {
    EXPECT_EQ(10u + i, got[i]->index);
    put_page(got[i]);
  }
  // The plain gang lookup skips the shadow; the entry lookup returns it.
  EXPECT_EQ(4u, find_get_pages(&m_, 0, 8, got));
  for (unsigned i = 0; i < 4; i++) put_page(got[i]);
  unsigned long idx[8];
  ASSERT_EQ(5u, find_get_entries(&m_, 0, 8, got, idx));
  EXPECT_EQ(13u, idx[3]);
  EXPECT_TRUE(radix_tree_exceptional_entry(got[3]));
  // The shadow at position 3 took no reference, so it gets no put.
  for (unsigned i = 0; i < 5; i++)
    if (i != 3) put_page(got[i]);
}

TEST_F(PageCache, TaggedLookupMovesTheIndex) {
  cached(3);
  cached(9);
  cached(20);
  struct page *got[4];
  unsigned long index = 0;
  EXPECT_EQ(0u, find_get_pages_tag(&m_, &index, PAGECACHE_TAG_DIRTY, 4, got));
  EXPECT_EQ(0u, index);
  EXPECT_FALSE(mapping_tagged(&m_, PAGECACHE_TAG_DIRTY));
  spin_lock_irq(&m_.tree_lock);
  radix_tree_tag_set(&m_.page_tree, 3, PAGECACHE_TAG_DIRTY);
  radix_tree_tag_set(&m_.page_tree, 9, PAGECACHE_TAG_DIRTY);
  spin_unlock_irq(&m_.tree_lock);
  EXPECT_TRUE(mapping_tagged(&m_, PAGECACHE_TAG_DIRTY));
  ASSERT_EQ(2u, find_get_pages_tag(&m_, &index, PAGECACHE_TAG_DIRTY, 4, got));
  // Pages 3 and 9 carry the tag, and index moves to one past the last returned: 9 + 1 = 10.
  EXPECT_EQ(10u, index);
  put_page(got[0]);
  put_page(got[1]);
}

TEST_F(PageCache, HolesWrapAtTheEnds) {
  cached(0xfffffffful);
  cached(0);
  cached(1);
  // Stepping past the last u32 index wraps to 0, and the scan stops there and returns 0 although
  // page 0 is cached.
  EXPECT_EQ(0u, page_cache_next_hole(&m_, 0xfffffffful, 10));
  EXPECT_EQ(2u, page_cache_next_hole(&m_, 0, 10));
  EXPECT_EQ(1u, page_cache_next_hole(&m_, 0, 1)) << "index + scan when none";
  // From 1 the scan passes the cached page 0 and wraps to ~0ul, which is returned even though
  // index 0xffffffff is cached.
  EXPECT_EQ(~0ul, page_cache_prev_hole(&m_, 1, 10));
  // Index 2 is itself a hole, so it is returned at once.
  EXPECT_EQ(2u, page_cache_prev_hole(&m_, 2, 10));
}

TEST_F(PageCache, NowaitOnALockedPageLeavesNoReference) {
  struct page *p = cached(5);
  lock_page(p);
  int count = page_count(p);
  // With FGP_NOWAIT a locked page is not waited for: nullptr comes back and the lookup's reference
  // is dropped, so the count is unchanged.
  EXPECT_EQ(nullptr, pagecache_get_page(&m_, 5, FGP_LOCK | FGP_NOWAIT, 0));
  EXPECT_EQ(count, page_count(p));
  unlock_page(p);
}

TEST_F(PageCache, CreateWithoutLockWarnsOnceAndLocks) {
  int warned = fixture::warnings();
  // FGP_CREAT without FGP_LOCK still returns the page locked, with a single warning across both
  // calls; FGP_ACCESSED additionally marks the second page referenced.
  struct page *a = pagecache_get_page(&m_, 7, FGP_CREAT, GFP_KERNEL);
  ASSERT_NE(nullptr, a);
  EXPECT_TRUE(PageLocked(a));
  EXPECT_EQ(warned + 1, fixture::warnings());
  struct page *b = pagecache_get_page(&m_, 8, FGP_CREAT | FGP_ACCESSED, GFP_KERNEL);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(warned + 1, fixture::warnings()) << "once per boot";
  EXPECT_TRUE(PageReferenced(b));
  for (auto *p : {a, b}) {
    unlock_page(p);
    // Drops the creator's reference; the cache keeps its own until TearDown deletes the page.
    put_page(p);
  }
}

}  // namespace
