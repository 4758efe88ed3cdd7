// Both interval trees against a brute-force model: random areas inserted (some right after
// another, as fork does), removed, and queried; every query must return exactly the overlapping
// ranges, in ascending start order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <vorex/list.h>
#include <vorex/mm_types.h>
#include <vorex/rmap.h>

namespace {
constexpr unsigned long kPage = 4096;

struct area {
  struct vm_area_struct vma;
  struct anon_vma_chain avc;
};

unsigned long first_of(const area *a) { return a->vma.vm_pgoff; }
unsigned long last_of(const area *a) { return a->vma.vm_pgoff + (a->vma.vm_end - a->vma.vm_start) / kPage - 1; }

// The subtree's largest last index, checked against every node's summary.
unsigned long check_vma_summaries(struct rb_node *n) {
  if (!n) return 0;
  auto *v = rb_entry(n, struct vm_area_struct, shared.rb);
  unsigned long own = v->vm_pgoff + (v->vm_end - v->vm_start) / kPage - 1;
  unsigned long max = std::max({own, check_vma_summaries(n->left), check_vma_summaries(n->right)});
  EXPECT_EQ(max, v->shared.rb_subtree_last);
  return max;
}

TEST(IntervalTree, RandomScriptsAgreeWithTheModel) {
  for (unsigned seed = 1; seed <= 20; seed++) {
    std::mt19937 rng(seed);
    struct rb_root file_root = RB_ROOT, anon_root = RB_ROOT;
    std::vector<std::unique_ptr<area>> live;
    for (int step = 0; step < 300; step++) {
      if (live.empty() || rng() % 3) {
        auto a = std::make_unique<area>();
        a->vma.vm_start = (rng() % 64) * kPage;
        a->vma.vm_end = a->vma.vm_start + (1 + rng() % 6) * kPage;
        // Few distinct offsets: equal starts are common.
        a->vma.vm_pgoff = rng() % 24;
        a->avc.vma = &a->vma;
        if (!live.empty() && rng() % 4 == 0) {
          // A fork copy: the same range, placed right after its source.
          area *src = live[rng() % live.size()].get();
          a->vma.vm_start = src->vma.vm_start;
          a->vma.vm_end = src->vma.vm_end;
          a->vma.vm_pgoff = src->vma.vm_pgoff;
          vma_interval_tree_insert_after(&a->vma, &src->vma, &file_root);
        } else {
          vma_interval_tree_insert(&a->vma, &file_root);
        }
        anon_vma_interval_tree_insert(&a->avc, &anon_root);
        live.push_back(std::move(a));
      } else {
        size_t i = rng() % live.size();
        vma_interval_tree_remove(&live[i]->vma, &file_root);
        anon_vma_interval_tree_remove(&live[i]->avc, &anon_root);
        live.erase(live.begin() + (long)i);
      }
      check_vma_summaries(file_root.rb_node);
      for (int q = 0; q < 10; q++) {
        unsigned long first = rng() % 32, last = first + rng() % 6;
        std::vector<const area *> want;
        for (auto &a : live)
          if (first_of(a.get()) <= last && last_of(a.get()) >= first) want.push_back(a.get());
        std::vector<const area *> got_file, got_anon;
        struct vm_area_struct *v;
        vma_interval_tree_foreach(v, &file_root, first, last) got_file.push_back(container_of(v, area, vma));
        struct anon_vma_chain *c;
        anon_vma_interval_tree_foreach(c, &anon_root, first, last) got_anon.push_back(container_of(c, area, avc));
        for (auto *got : {&got_file, &got_anon}) {
          ASSERT_TRUE(std::is_sorted(got->begin(), got->end(),
                                     [](const area *x, const area *y) { return first_of(x) < first_of(y); }))
              << "seed " << seed << " step " << step;
          auto sorted_got = *got, sorted_want = want;
          std::sort(sorted_got.begin(), sorted_got.end());
          std::sort(sorted_want.begin(), sorted_want.end());
          ASSERT_EQ(sorted_want, sorted_got) << "seed " << seed << " step " << step << " query " << first << "-" << last;
        }
      }
    }
  }
}

// A fork copy placed with insert_after follows its source in a walk, even among equal offsets.
TEST(IntervalTree, InsertAfterFollowsTheSource) {
  struct rb_root root = RB_ROOT;
  area a[4] = {};
  for (int i = 0; i < 3; i++) {
    a[i].vma.vm_start = 0;
    a[i].vma.vm_end = kPage;
    a[i].vma.vm_pgoff = 5;
    vma_interval_tree_insert(&a[i].vma, &root);
  }
  a[3].vma = a[0].vma;
  vma_interval_tree_insert_after(&a[3].vma, &a[0].vma, &root);
  std::vector<struct vm_area_struct *> order;
  struct vm_area_struct *v;
  vma_interval_tree_foreach(v, &root, 5, 5) order.push_back(v);
  std::vector<struct vm_area_struct *> want = {&a[0].vma, &a[3].vma, &a[1].vma, &a[2].vma};
  EXPECT_EQ(want, order);
}

// A stack growing down moves its start and offset: with the update pair around the change, its
// links are found at the new range (and no longer at the old one).
TEST(IntervalTree, AreaWhoseStartMovesDownStaysFindable) {
  struct anon_vma av = {};
  av.root = &av;
  av.tree = RB_ROOT;
  area others[3] = {}, stack = {};
  for (int i = 0; i < 3; i++) {
    others[i].vma.vm_start = 0;
    others[i].vma.vm_end = 2 * kPage;
    others[i].vma.vm_pgoff = 10 + 4 * (unsigned long)i;  // 10-11, 14-15, 18-19
    INIT_LIST_HEAD(&others[i].vma.anon_vma_chain);
    others[i].avc.vma = &others[i].vma;
    others[i].avc.anon_vma = &av;
    list_add(&others[i].avc.same_vma, &others[i].vma.anon_vma_chain);
    anon_vma_interval_tree_insert(&others[i].avc, &av.tree);
  }
  stack.vma.vm_start = 100 * kPage;
  stack.vma.vm_end = 101 * kPage;
  stack.vma.vm_pgoff = 100;
  INIT_LIST_HEAD(&stack.vma.anon_vma_chain);
  stack.avc.vma = &stack.vma;
  stack.avc.anon_vma = &av;
  list_add(&stack.avc.same_vma, &stack.vma.anon_vma_chain);
  anon_vma_interval_tree_insert(&stack.avc, &av.tree);

  anon_vma_interval_tree_pre_update_vma(&stack.vma);
  stack.vma.vm_start -= 90 * kPage;
  stack.vma.vm_pgoff -= 90;  // now pages 10-100
  anon_vma_interval_tree_post_update_vma(&stack.vma);

  std::vector<struct anon_vma_chain *> got;
  struct anon_vma_chain *c;
  anon_vma_interval_tree_foreach(c, &av.tree, 12, 12) got.push_back(c);
  EXPECT_EQ(std::vector<struct anon_vma_chain *>{&stack.avc}, got);
  got.clear();
  anon_vma_interval_tree_foreach(c, &av.tree, 19, 19) got.push_back(c);
  EXPECT_EQ((std::vector<struct anon_vma_chain *>{&stack.avc, &others[2].avc}), got);
}
}  // namespace
