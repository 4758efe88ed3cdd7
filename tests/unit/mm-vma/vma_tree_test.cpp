// The address tree of an address space against a model: random scripts of inserts and removals,
// after each of which the list, the tree's gap summaries, find_vma and find_vma_prev must agree
// with a plain sorted map. Then the per-thread cache's rules.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/sched.h>
#include <vorex/vma.h>

namespace {
struct task_struct g_threads[2];
int g_running;  // the thread get_current answers
int g_flush_calls;
bool g_flush_clears = true;  // off: a flush that forgets the other threads
}  // namespace

struct task_struct *get_current() { return &g_threads[g_running]; }
// The kernel's version walks the task list; here the two threads are the list.
void vmacache_flush_all(struct mm_struct *mm) {
  g_flush_calls++;
  if (!g_flush_clears || atomic_read(&mm->mm_users) == 1) return;
  for (auto &t : g_threads)
    if (t.mm == mm)
      for (auto &slot : t.vmacache) slot = nullptr;
}

namespace {
constexpr unsigned long P = 4096;

class VmaTree : public ::testing::Test {
 protected:
  void SetUp() override {
    mm_ = {};
    atomic_set(&mm_.mm_users, 1);
    for (auto &t : g_threads) t = {};
    g_threads[0].mm = g_threads[1].mm = &mm_;
    g_running = 0;
    g_flush_calls = 0;
    g_flush_clears = true;
  }
  struct vm_area_struct *add(unsigned long start, unsigned long end) {
    auto v = std::make_unique<struct vm_area_struct>();
    v->vm_start = start;
    v->vm_end = end;
    v->vm_mm = &mm_;
    // vma_link's list and tree steps (an anonymous area has no file tree to join).
    struct vm_area_struct *prev;
    struct rb_node **link, *parent;
    if (find_vma_links(&mm_, start, end, &prev, &link, &parent)) return nullptr;
    __vma_link_list(&mm_, v.get(), prev, parent);
    __vma_link_rb(&mm_, v.get(), link, parent);
    mm_.map_count++;
    areas_[start] = std::move(v);
    return areas_[start].get();
  }
  void remove(unsigned long start) {
    vma_unlink(&mm_, areas_[start].get());
    areas_.erase(start);
  }
  // The subtree's largest gap, recomputed from scratch; checks every node's summary on the way.
  unsigned long check_gaps(struct rb_node *n) {
    if (!n) return 0;
    auto *v = rb_entry(n, struct vm_area_struct, vm_rb);
    unsigned long own = v->vm_start - (v->vm_prev ? v->vm_prev->vm_end : 0);
    unsigned long max = std::max({own, check_gaps(n->left), check_gaps(n->right)});
    EXPECT_EQ(max, v->rb_subtree_gap) << "node at " << std::hex << v->vm_start;
    return max;
  }
  void check_against_model(std::mt19937 &rng) {
    // List and tree hold the model's areas, in order.
    struct vm_area_struct *prev = nullptr, *v = mm_.vma_list;
    struct rb_node *n = rb_first(&mm_.mm_rb);
    for (auto &[start, area] : areas_) {
      ASSERT_EQ(area.get(), v);
      ASSERT_EQ(&v->vm_rb, n);
      EXPECT_EQ(prev, v->vm_prev);
      prev = v;
      v = v->vm_next;
      n = rb_next(n);
    }
    EXPECT_EQ(nullptr, v);
    EXPECT_EQ((int)areas_.size(), mm_.map_count);
    EXPECT_EQ(areas_.empty() ? 0 : areas_.rbegin()->second->vm_end, mm_.highest_vm_end);
    check_gaps(mm_.mm_rb.rb_node);
    // Lookups: the lowest area ending above the address; prev is its predecessor or the last.
    for (int i = 0; i < 20; i++) {
      unsigned long addr = rng() % (300 * P);
      struct vm_area_struct *want = nullptr, *want_prev = nullptr;
      for (auto &[start, area] : areas_) {
        if (area->vm_end > addr) {
          want = area.get();
          break;
        }
        want_prev = area.get();
      }
      g_running = rng() % 2;
      ASSERT_EQ(want, find_vma(&mm_, addr)) << "address " << std::hex << addr;
      struct vm_area_struct *got_prev = reinterpret_cast<struct vm_area_struct *>(1);
      EXPECT_EQ(want, find_vma_prev(&mm_, addr, &got_prev));
      EXPECT_EQ(want_prev, got_prev);
    }
  }
  struct mm_struct mm_;
  std::map<unsigned long, std::unique_ptr<struct vm_area_struct>> areas_;
};

TEST_F(VmaTree, RandomScriptsAgreeWithTheModel) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    SetUp();
    areas_.clear();
    std::mt19937 rng(seed);
    for (int step = 0; step < 200; step++) {
      if (areas_.empty() || rng() % 3) {
        unsigned long start = (rng() % 256) * P, end = start + (1 + rng() % 8) * P;
        bool overlaps = false;
        for (auto &[s, a] : areas_) overlaps |= s < end && start < a->vm_end;
        struct vm_area_struct *v = add(start, end);
        ASSERT_EQ(overlaps, v == nullptr) << "seed " << seed << " step " << step;
      } else {
        auto it = areas_.begin();
        std::advance(it, rng() % areas_.size());
        remove(it->first);
      }
      check_against_model(rng);
      if (HasFatalFailure() || HasFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << step;
        return;
      }
    }
  }
}

TEST_F(VmaTree, EmptySpaceAndAddressesAboveEverything) {
  struct vm_area_struct *prev = reinterpret_cast<struct vm_area_struct *>(1);
  EXPECT_EQ(nullptr, find_vma(&mm_, 0x1000));
  EXPECT_EQ(nullptr, find_vma_prev(&mm_, 0x1000, &prev));
  EXPECT_EQ(nullptr, prev);
  struct vm_area_struct *low = add(0x10000, 0x12000), *high = add(0x20000, 0x21000);
  EXPECT_EQ(high, find_vma(&mm_, 0x12000)) << "an address in a gap finds the area above it";
  EXPECT_EQ(nullptr, find_vma_prev(&mm_, 0x21000, &prev));
  EXPECT_EQ(high, prev);
  EXPECT_EQ(high, find_vma_prev(&mm_, 0x20fff, &prev));
  EXPECT_EQ(low, prev);
  // The largest gap is the one below the lowest area, from address 0.
  EXPECT_EQ(0x10000ul, rb_entry(mm_.mm_rb.rb_node, struct vm_area_struct, vm_rb)->rb_subtree_gap);
  remove(0x10000);
  EXPECT_EQ(0x20000ul, high->rb_subtree_gap) << "the gap below the remaining area reaches down to 0";
}

// Only a user thread looking into its own space uses its cache.
TEST_F(VmaTree, KernelThreadsNeitherUseNorFillTheCache) {
  struct vm_area_struct *v = add(0x10000, 0x11000);
  g_threads[0].flags |= TF_KTHREAD;
  EXPECT_EQ(v, find_vma(&mm_, 0x10000));
  for (auto *slot : g_threads[0].vmacache) EXPECT_EQ(nullptr, slot);
  g_threads[0].flags = 0;
  EXPECT_EQ(v, find_vma(&mm_, 0x10000));
  EXPECT_EQ(v, g_threads[0].vmacache[VMACACHE_HASH(0x10000)]);
  // A slot holding another space's area is ignored (and warned about once).
  struct mm_struct other = {};
  struct vm_area_struct foreign = {};
  foreign.vm_start = 0x30000;
  foreign.vm_end = 0x31000;
  foreign.vm_mm = &other;
  g_threads[0].vmacache[0] = &foreign;
  EXPECT_EQ(nullptr, vmacache_find(&mm_, 0x30000));
}

// 2^32 invalidations bring the sequence number back to a value a sleeping thread's cache may
// still carry: the wrap must empty every thread's cache, or that thread finds an unlinked area.
TEST_F(VmaTree, SequenceWrapEmptiesEveryThreadsCache) {
  for (bool flush_clears : {true, false}) {
    SetUp();
    areas_.clear();
    g_flush_clears = flush_clears;
    atomic_set(&mm_.mm_users, 2);
    struct vm_area_struct *v = add(0x10000, 0x11000);
    g_running = 1;
    ASSERT_EQ(v, find_vma(&mm_, 0x10000));  // thread 1 caches v at sequence 0
    g_running = 0;
    mm_.vmacache_seqnum = 0xffffffffu;  // as after 2^32 - 1 invalidations
    auto kept = std::move(areas_[0x10000]);  // the record outlives its unlinking, as memory does
    areas_.erase(0x10000);
    vma_unlink(&mm_, v);  // the sequence number wraps to 0
    EXPECT_EQ(0u, mm_.vmacache_seqnum);
    EXPECT_EQ(1, g_flush_calls);
    g_running = 1;
    struct vm_area_struct *found = find_vma(&mm_, 0x10000);
    if (flush_clears)
      EXPECT_EQ(nullptr, found);
    else
      EXPECT_EQ(v, found) << "without the flush the stale slot would match: the check above can fail";
  }
}
}  // namespace
