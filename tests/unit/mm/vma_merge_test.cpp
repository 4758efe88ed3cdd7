// The merge decision and vma_adjust natively, over a fake address space: each layout of vma_merge
// gives its after-state (bounds, offsets, which record survives, the tree and counts consistent),
// the attributes that forbid a merge forbid it, and anonymous pages keep a reverse mapping when
// their area is swallowed. anon_vma links and file references are small recording fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/vma.h>

namespace {
int g_clones, g_unlinks, g_fputs;
bool g_clone_fails;
}  // namespace

struct kmem_cache *vm_area_cachep;
// A thread of no space: its lookup cache never answers, so every lookup walks the tree.
static struct task_struct g_thread;
struct task_struct *get_current() { return &g_thread; }
void vmacache_flush_all(struct mm_struct *) {}

// The anon_vma links: one chain link per (area, anon_vma), kept in the anon_vma's tree as the
// real code keeps them, so vma_adjust's tree updates run on real nodes.
static void link_anon(struct vm_area_struct *vma, struct anon_vma *av) {
  auto *avc = new anon_vma_chain{};
  avc->vma = vma;
  avc->anon_vma = av;
  list_add(&avc->same_vma, &vma->anon_vma_chain);
  anon_vma_interval_tree_insert(avc, &av->tree);
}
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src) {
  g_clones++;
  if (g_clone_fails) {
    dst->anon_vma = nullptr;
    return -ENOMEM;
  }
  struct anon_vma_chain *pavc;
  list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) link_anon(dst, pavc->anon_vma);
  return 0;
}
void unlink_anon_vmas(struct vm_area_struct *vma) {
  g_unlinks++;
  struct anon_vma_chain *avc, *n;
  list_for_each_entry_safe(avc, n, &vma->anon_vma_chain, same_vma) {
    anon_vma_interval_tree_remove(avc, &avc->anon_vma->tree);
    list_del(&avc->same_vma);
    delete avc;
  }
}
void fput(struct file *) { g_fputs++; }
void __vma_link_file(struct vm_area_struct *vma) {
  if (vma->vm_file) vma_interval_tree_insert(vma, &vma->vm_file->f_mapping->i_mmap);
}
void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *, struct address_space *mapping) {
  vma_interval_tree_remove(vma, &mapping->i_mmap);
}

namespace {
constexpr unsigned long P = 4096;
constexpr unsigned long A = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;  // flags of most areas
constexpr unsigned long B = VM_READ | VM_MAYREAD | VM_MAYWRITE;             // a different protection

struct area {
  unsigned long start, end, pgoff;  // in pages
  bool operator==(const area &o) const { return start == o.start && end == o.end && pgoff == o.pgoff; }
};
std::ostream &operator<<(std::ostream &os, const area &a) {
  return os << "[" << a.start << "," << a.end << ")@" << a.pgoff;
}

class VmaMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    mm_ = {};
    file_ = {};
    mapping_ = {};
    file_.f_mapping = &mapping_;
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 4, 0, nullptr);
    g_clones = g_unlinks = g_fputs = 0;
    g_clone_fails = false;
    for (auto &av : anon_) {
      av = {};
      av.root = av.parent = &av;
    }
  }
  void TearDown() override {
    while (mm_.vma_list) {
      struct vm_area_struct *v = mm_.vma_list;
      vma_unlink(&mm_, v);
      unlink_anon_vmas(v);
      kmem_cache_free(vm_area_cachep, v);
    }
    kmem_cache_destroy(vm_area_cachep);
  }
  // An area of pages [start, end): anonymous (offset = start page) unless file is set.
  struct vm_area_struct *add(unsigned long start, unsigned long end, unsigned long flags, struct file *file = nullptr,
                             unsigned long pgoff = ~0ul) {
    auto *v = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
    v->vm_start = start * P;
    v->vm_end = end * P;
    v->vm_flags = flags;
    v->vm_mm = &mm_;
    v->vm_file = file;
    v->vm_pgoff = pgoff == ~0ul ? start : pgoff;
    INIT_LIST_HEAD(&v->anon_vma_chain);
    struct vm_area_struct *prev;
    struct rb_node **link, *parent;
    EXPECT_EQ(0, find_vma_links(&mm_, v->vm_start, v->vm_end, &prev, &link, &parent));
    __vma_link_list(&mm_, v, prev, parent);
    __vma_link_rb(&mm_, v, link, parent);
    __vma_link_file(v);
    mm_.map_count++;
    return v;
  }
  void give_anon(struct vm_area_struct *v, struct anon_vma *av) {
    v->anon_vma = av;
    link_anon(v, av);
  }
  std::vector<area> layout() {
    std::vector<area> out;
    for (struct vm_area_struct *v = mm_.vma_list; v; v = v->vm_next)
      out.push_back({v->vm_start / P, v->vm_end / P, v->vm_pgoff});
    return out;
  }
  unsigned long check_gaps(struct rb_node *n) {
    if (!n) return 0;
    auto *v = rb_entry(n, struct vm_area_struct, vm_rb);
    unsigned long own = v->vm_start - (v->vm_prev ? v->vm_prev->vm_end : 0);
    unsigned long max = std::max({own, check_gaps(n->left), check_gaps(n->right)});
    EXPECT_EQ(max, v->rb_subtree_gap) << "node at " << v->vm_start / P;
    return max;
  }
  // List, tree, counts and both interval trees agree with the list of areas.
  void check_space() {
    int n = 0;
    struct rb_node *node = rb_first(&mm_.mm_rb);
    struct vm_area_struct *prev = nullptr;
    for (struct vm_area_struct *v = mm_.vma_list; v; prev = v, v = v->vm_next, node = rb_next(node), n++) {
      ASSERT_EQ(&v->vm_rb, node);
      EXPECT_EQ(prev, v->vm_prev);
      EXPECT_EQ(v, find_vma(&mm_, v->vm_start));
      struct anon_vma_chain *avc;
      list_for_each_entry(avc, &v->anon_vma_chain, same_vma) {
        EXPECT_EQ(avc, anon_vma_interval_tree_iter_first(&avc->anon_vma->tree, v->vm_pgoff, v->vm_pgoff))
            << "link of the area at " << v->vm_start / P << " keyed by a stale range";
      }
      if (v->vm_file) {
        const unsigned long last = v->vm_pgoff + (v->vm_end - v->vm_start) / P - 1;
        bool found = false;
        struct vm_area_struct *it;
        vma_interval_tree_foreach(it, &mapping_.i_mmap, last, last) found |= it == v;
        EXPECT_TRUE(found) << "file area at " << v->vm_start / P << " not found by its last page";
      }
    }
    EXPECT_EQ(nullptr, node);
    EXPECT_EQ(n, mm_.map_count);
    EXPECT_EQ(prev ? prev->vm_end : 0, mm_.highest_vm_end);
    check_gaps(mm_.mm_rb.rb_node);
  }
  struct vm_area_struct *merge(struct vm_area_struct *prev, unsigned long start, unsigned long end,
                               unsigned long flags, struct anon_vma *av = nullptr, struct file *file = nullptr,
                               unsigned long pgoff = ~0ul) {
    return vma_merge(&mm_, prev, start * P, end * P, flags, av, file, pgoff == ~0ul ? start : pgoff);
  }

  struct mm_struct mm_;
  struct file file_;
  struct address_space mapping_;
  struct anon_vma anon_[3];
};

// The eight layouts. Areas are P (prev), X (overlaid by R), N (next); R = [3, 4) with flags A.
TEST_F(VmaMerge, EachLayoutGivesItsAfterState) {
  struct layout_case {
    const char *name;
    std::vector<std::pair<area, unsigned long>> before;  // area and its flags
    int prev;      // index of the area passed as prev, or -1
    unsigned long r_start, r_end;
    int result;    // index of the area that must come back, -1 for none
    std::vector<area> after;
  };
  const layout_case cases[] = {
      {"1: P, hole, N", {{{1, 3, 1}, A}, {{4, 6, 4}, A}}, 0, 3, 4, 0, {{1, 6, 1}}},
      {"2: P, hole, other N", {{{1, 3, 1}, A}, {{4, 6, 4}, B}}, 0, 3, 4, 0, {{1, 4, 1}, {4, 6, 4}}},
      {"3: other P, hole, N", {{{1, 3, 1}, B}, {{4, 6, 4}, A}}, 0, 3, 4, 1, {{1, 3, 1}, {3, 6, 3}}},
      {"3 without prev", {{{4, 6, 4}, A}}, -1, 3, 4, 0, {{3, 6, 3}}},
      {"4: P's tail, N", {{{1, 4, 1}, B}, {{4, 6, 4}, A}}, 0, 3, 4, 1, {{1, 3, 1}, {3, 6, 3}}},
      {"5: P, N's head", {{{1, 3, 1}, A}, {{3, 6, 3}, B}}, 0, 3, 4, 0, {{1, 4, 1}, {4, 6, 4}}},
      {"6: P, X, N", {{{1, 3, 1}, A}, {{3, 4, 3}, B}, {{4, 6, 4}, A}}, 0, 3, 4, 0, {{1, 6, 1}}},
      {"7: P, X, other N", {{{1, 3, 1}, A}, {{3, 4, 3}, B}, {{4, 6, 4}, B}}, 0, 3, 4, 0, {{1, 4, 1}, {4, 6, 4}}},
      {"8: other P, X, N", {{{1, 3, 1}, B}, {{3, 4, 3}, B}, {{4, 6, 4}, A}}, 0, 3, 4, 1, {{1, 3, 1}, {3, 6, 3}}},
      {"no neighbour fits", {{{1, 3, 1}, B}, {{4, 6, 4}, B}}, 0, 3, 4, -1, {{1, 3, 1}, {4, 6, 4}}},
      {"not adjacent", {{{1, 2, 1}, A}, {{5, 6, 5}, A}}, 0, 3, 4, -1, {{1, 2, 1}, {5, 6, 5}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<struct vm_area_struct *> v;
    for (const auto &[a, flags] : c.before) v.push_back(add(a.start, a.end, flags));
    struct vm_area_struct *got = merge(c.prev < 0 ? nullptr : v[c.prev], c.r_start, c.r_end, A);
    EXPECT_EQ(c.result < 0 ? nullptr : v[c.result], got);
    EXPECT_EQ(c.after, layout());
    check_space();
  }
}

TEST_F(VmaMerge, SpecialFlagsAndCloseOperationsNeverMerge) {
  static struct vm_operations_struct with_close = {}, without_close = {};
  with_close.close = [](struct vm_area_struct *) {};
  for (unsigned long special : {VM_IO, VM_DONTEXPAND, VM_PFNMAP, VM_MIXEDMAP}) {
    TearDown();
    SetUp();
    struct vm_area_struct *p = add(1, 3, A | special);
    add(4, 6, A | special);
    EXPECT_EQ(nullptr, merge(p, 3, 4, A | special)) << std::hex << special;
    EXPECT_EQ((std::vector<area>{{1, 3, 1}, {4, 6, 4}}), layout());
  }
  TearDown();
  SetUp();
  struct vm_area_struct *p = add(1, 3, A);
  struct vm_area_struct *n = add(4, 6, A);
  p->vm_ops = n->vm_ops = &with_close;
  EXPECT_EQ(nullptr, merge(p, 3, 4, A));
  EXPECT_EQ(2, mm_.map_count);
  // An operations table without close is no obstacle.
  p->vm_ops = n->vm_ops = &without_close;
  EXPECT_EQ(p, merge(p, 3, 4, A));
  check_space();
}

TEST_F(VmaMerge, FileOffsetsMustBeInStep) {
  struct vm_area_struct *p = add(1, 3, A, &file_, 10);  // file pages 10, 11
  add(4, 6, A, &file_, 13);                             // file pages 13, 14
  // R at file page 13 fits neither: prev needs it at 12, and next needs it to end at 13.
  EXPECT_EQ(nullptr, merge(p, 3, 4, A, nullptr, &file_, 13));
  // Another file, or none, never joins.
  struct file other = {};
  other.f_mapping = &mapping_;
  EXPECT_EQ(nullptr, merge(p, 3, 4, A, nullptr, &other, 12));
  EXPECT_EQ(nullptr, merge(p, 3, 4, A, nullptr, nullptr, 12));
  // In step: all three become one, and the swallowed area's file reference is dropped.
  EXPECT_EQ(p, merge(p, 3, 4, A, nullptr, &file_, 12));
  EXPECT_EQ((std::vector<area>{{1, 6, 10}}), layout());
  EXPECT_EQ(1, g_fputs);
  check_space();
}

// An anon_vma on each side: merging may only leave one family per area.
TEST_F(VmaMerge, AnonVmaCompatibility) {
  struct anon_case {
    const char *name;
    int p_anon, n_anon, r_anon;  // index into anon_, -1 for none
    bool p_forked;               // prev's chain has a second link (it came from fork)
    std::vector<area> after;
  };
  const anon_case cases[] = {
      {"both none", -1, -1, -1, false, {{1, 6, 1}}},
      {"prev's only, R none", 0, -1, -1, false, {{1, 6, 1}}},
      {"same on both sides", 0, 0, 0, false, {{1, 6, 1}}},
      // prev and next of different families cannot become one; R still joins prev.
      {"different on each side", 0, 1, -1, false, {{1, 4, 1}, {4, 6, 4}}},
      {"R's differs from prev's", 0, -1, 1, false, {{1, 3, 1}, {4, 6, 4}}},
      // A forked prev's anon_vma is shared with its relatives: R's pages must not join it, but
      // they may join next.
      {"forked prev", 0, -1, -1, true, {{1, 3, 1}, {3, 6, 3}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    struct vm_area_struct *p = add(1, 3, A), *n = add(4, 6, A);
    if (c.p_anon >= 0) give_anon(p, &anon_[c.p_anon]);
    if (c.p_forked) link_anon(p, &anon_[2]);
    if (c.n_anon >= 0) give_anon(n, &anon_[c.n_anon]);
    merge(p, 3, 4, A, c.r_anon < 0 ? nullptr : &anon_[c.r_anon]);
    EXPECT_EQ(c.after, layout());
    check_space();
  }
}

// The survivor must reach the anonymous pages of every area it swallows or shrinks.
TEST_F(VmaMerge, AnonymousPagesMoveWithTheirRange) {
  struct handover_case {
    const char *name;
    std::vector<std::pair<area, unsigned long>> before;
    int anon_owner;  // the area holding anon_[0]
    unsigned long r_start, r_end;
    std::vector<area> after;
  };
  const handover_case cases[] = {
      {"1: next's pages", {{{1, 3, 1}, A}, {{4, 6, 4}, A}}, 1, 3, 4, {{1, 6, 1}}},
      {"6: overlaid area's pages", {{{1, 3, 1}, A}, {{3, 4, 3}, B}, {{4, 6, 4}, A}}, 1, 3, 4, {{1, 6, 1}}},
      {"6: only next has pages", {{{1, 3, 1}, A}, {{3, 4, 3}, B}, {{4, 6, 4}, A}}, 2, 3, 4, {{1, 6, 1}}},
      {"5: next's head", {{{1, 3, 1}, A}, {{3, 6, 3}, B}}, 1, 3, 4, {{1, 4, 1}, {4, 6, 4}}},
      {"4: prev's tail", {{{1, 4, 1}, B}, {{4, 6, 4}, A}}, 0, 3, 4, {{1, 3, 1}, {3, 6, 3}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<struct vm_area_struct *> v;
    for (const auto &[a, flags] : c.before) v.push_back(add(a.start, a.end, flags));
    give_anon(v[c.anon_owner], &anon_[0]);
    EXPECT_NE(nullptr, merge(v[0], c.r_start, c.r_end, A));
    EXPECT_EQ(c.after, layout());
    for (struct vm_area_struct *a = mm_.vma_list; a; a = a->vm_next) {
      EXPECT_EQ(&anon_[0], a->anon_vma) << "area at " << a->vm_start / P;
      EXPECT_TRUE(list_is_singular(&a->anon_vma_chain)) << "area at " << a->vm_start / P;
    }
    check_space();
  }
}

TEST_F(VmaMerge, FailedHandOverChangesNothing) {
  struct vm_area_struct *p = add(1, 3, A), *n = add(4, 6, A);
  give_anon(n, &anon_[0]);
  g_clone_fails = true;
  EXPECT_EQ(nullptr, merge(p, 3, 4, A));
  EXPECT_EQ((std::vector<area>{{1, 3, 1}, {4, 6, 4}}), layout());
  EXPECT_EQ(nullptr, p->anon_vma);
  EXPECT_EQ(0, g_unlinks);
  check_space();
}

// vma_adjust inserting a split-off area: both halves in the list, tree, and the file's tree.
TEST_F(VmaMerge, AdjustInsertsASplitOffArea) {
  struct vm_area_struct *v = add(2, 8, A, &file_, 20);
  add(10, 12, A);
  for (bool below : {false, true}) {
    SCOPED_TRACE(below ? "new below" : "new above");
    auto *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    *n = *v;
    INIT_LIST_HEAD(&n->anon_vma_chain);
    const unsigned long at = below ? 3 : 7;
    if (below) {
      n->vm_end = at * P;
      ASSERT_EQ(0, vma_adjust(v, at * P, v->vm_end, v->vm_pgoff + (at * P - n->vm_start) / P, n));
    } else {
      n->vm_start = at * P;
      n->vm_pgoff += (at * P - v->vm_start) / P;
      ASSERT_EQ(0, vma_adjust(v, v->vm_start, at * P, v->vm_pgoff, n));
    }
    check_space();
  }
  EXPECT_EQ((std::vector<area>{{2, 3, 20}, {3, 7, 21}, {7, 8, 25}, {10, 12, 10}}), layout());
}
}  // namespace
