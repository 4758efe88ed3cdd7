// Radix tree: the shapes the tree takes, tags and their summaries, iteration and gang lookups,
// preloading, and a randomized run against a std::map model with a full structure check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <vorex/errno.h>
#include <vorex/radix-tree.h>

#include "kernel_fixture.h"

namespace {

class RadixEnv : public ::testing::Environment {
 public:
  void SetUp() override { radix_tree_init(); }
};
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(new RadixEnv);

void *item(u32 index) { return reinterpret_cast<void *>((static_cast<uintptr_t>(index) + 1) << 4); }
void *exceptional(u32 v) { return reinterpret_cast<void *>((static_cast<uintptr_t>(v) << 2) | 2); }

struct radix_tree_node *top_node(const struct radix_tree_root &root) {
  uintptr_t v = reinterpret_cast<uintptr_t>(root.top);
  return (v & 3) == 1 ? reinterpret_cast<struct radix_tree_node *>(v - 1) : nullptr;
}
bool node_tag(const struct radix_tree_node *n, unsigned tag, unsigned slot) {
  return (n->tags[tag][slot / 32] >> (slot % 32)) & 1;
}

// First index -> entry, its tag bits and its order (0, or 6 or 12 for an entry that fills a
// whole slot one or two levels up).
struct ModelEntry {
  void *entry;
  unsigned tags;
  unsigned order = 0;
};
using Model = std::map<u32, ModelEntry>;

u64 entry_end(Model::const_iterator it) { return u64(it->first) + (u64(1) << it->second.order); }
// The entry whose range holds `index`, or the first one above it.
Model::const_iterator from_index(const Model &model, u32 index) {
  auto it = model.upper_bound(index);
  if (it != model.begin() && entry_end(std::prev(it)) > index) --it;
  return it;
}
Model::iterator covering(Model &model, u32 index) {
  auto it = model.upper_bound(index);
  if (it != model.begin() && entry_end(std::prev(it)) > index) return std::prev(it);
  return model.end();
}

// Walks the whole tree and checks counts, parent links, shifts and tag summaries against the
// model. Returns the tags found below `slot_value` (bit t: some entry has tag t).
unsigned check_subtree(void *slot_value, struct radix_tree_node *parent, unsigned offset, u64 start,
                       const Model &model, size_t *entries) {
  auto *node = reinterpret_cast<struct radix_tree_node *>(reinterpret_cast<uintptr_t>(slot_value) - 1);
  EXPECT_EQ(parent, node->parent);
  EXPECT_EQ(offset, node->offset);
  if (parent) {
    EXPECT_EQ(parent->shift, node->shift + 6);
  }
  unsigned used = 0, all_tags = 0;
  for (unsigned i = 0; i < 64; i++) {
    void *v = node->slots[i];
    u64 index = start + (static_cast<u64>(i) << node->shift);
    unsigned tags = 0;
    if (v) {
      used++;
      if (radix_tree_is_internal_node(v)) {
        tags = check_subtree(v, node, i, index, model, entries);
      } else {
        auto it = model.find(static_cast<u32>(index));
        EXPECT_TRUE(it != model.end()) << "stray entry at " << index;
        if (it != model.end()) {
          EXPECT_EQ(it->second.order, node->shift) << "entry at the wrong level at " << index;
          EXPECT_EQ(it->second.entry, v);
          tags = it->second.tags;
        }
        ++*entries;
      }
    }
    for (unsigned t = 0; t < 3; t++) EXPECT_EQ(bool(tags & (1u << t)), node_tag(node, t, i)) << "tag " << t << " slot " << i;
    all_tags |= tags;
  }
  EXPECT_EQ(used, node->count);
  EXPECT_NE(0u, used) << "empty node left in the tree";
  return all_tags;
}

void check_tree(struct radix_tree_root *root, const Model &model) {
  size_t entries = 0;
  unsigned tags = 0;
  if (struct radix_tree_node *top = top_node(*root)) {
    ASSERT_EQ(nullptr, top->parent);
    tags = check_subtree(root->top, nullptr, 0, 0, model, &entries);
    // The top cannot be dropped: a tree that fits below would have been shrunk.
    EXPECT_FALSE(top->count == 1 && top->slots[0] && (radix_tree_is_internal_node(top->slots[0]) || top->shift == 0));
  } else if (root->top) {
    ASSERT_EQ(1u, model.size());
    EXPECT_EQ(0u, model.begin()->first);
    EXPECT_EQ(model.begin()->second.entry, root->top);
    tags = model.begin()->second.tags;
    entries = 1;
  }
  EXPECT_EQ(model.size(), entries);
  for (unsigned t = 0; t < 3; t++) EXPECT_EQ(bool(tags & (1u << t)), bool(radix_tree_tagged(root, t))) << t;
}

class RadixTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::reset();
    INIT_RADIX_TREE(&root, GFP_KERNEL);
    baseline = fixture::live_allocations();
  }
  void TearDown() override {
    fixture::rcu_grace_period();
    radix_tree_callback(nullptr, 7, nullptr);  // a preload chain left behind
    EXPECT_EQ(baseline, fixture::live_allocations()) << "nodes leaked";
  }
  void insert(u32 index, void *entry = nullptr) { ASSERT_EQ(0, radix_tree_insert(&root, index, entry ? entry : item(index))); }
  void clear() {
    std::vector<void *> found(64);
    while (unsigned n = radix_tree_gang_lookup(&root, found.data(), 0, 64))
      for (unsigned i = 0; i < n; i++) ASSERT_NE(nullptr, radix_tree_delete(&root, radix_tree_locate_item(&root, found[i])));
    EXPECT_EQ(nullptr, root.top);
  }
  struct radix_tree_root root;
  long baseline = 0;
};

TEST_F(RadixTree, ShapesGrowAndShrink) {
  insert(0);
  EXPECT_EQ(item(0), root.top);  // no node for index 0 alone
  EXPECT_EQ(baseline, fixture::live_allocations());
  insert(1);
  struct radix_tree_node *top = top_node(root);
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(0, top->shift);
  EXPECT_EQ(2u, top->count);
  EXPECT_EQ(item(1), radix_tree_lookup(&root, 1));
  radix_tree_delete(&root, 1);
  EXPECT_EQ(item(0), root.top);

  insert(64);
  top = top_node(root);
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(6, top->shift);
  EXPECT_EQ(item(64), radix_tree_lookup(&root, 64));
  EXPECT_EQ(item(0), radix_tree_lookup(&root, 0));
  EXPECT_EQ(item(64), radix_tree_delete(&root, 64));
  EXPECT_EQ(item(0), root.top);  // back to the bare entry
  // The node dropped from above index 0 tells lockless readers to look again.
  EXPECT_EQ(item(0), radix_tree_delete(&root, 0));
  EXPECT_EQ(nullptr, root.top);
  EXPECT_LT(baseline, fixture::live_allocations()) << "nodes must outlive a grace period for readers";
  fixture::rcu_grace_period();
  EXPECT_EQ(baseline, fixture::live_allocations());

  insert(0xFFFFFFFFu);  // the full 32 bits: six levels, top shift 30
  EXPECT_EQ(30, top_node(root)->shift);
  EXPECT_EQ(item(0xFFFFFFFFu), radix_tree_lookup(&root, 0xFFFFFFFFu));
  EXPECT_EQ(nullptr, radix_tree_lookup(&root, 0x7FFFFFFFu));
  radix_tree_delete(&root, 0xFFFFFFFFu);
  EXPECT_EQ(nullptr, root.top);
}

TEST_F(RadixTree, ShrinkLeavesRetryMarkerForReaders) {
  insert(0);
  insert(64);
  struct radix_tree_node *old_top = top_node(root);
  struct radix_tree_node *bottom = reinterpret_cast<struct radix_tree_node *>(reinterpret_cast<uintptr_t>(old_top->slots[0]) - 1);
  radix_tree_delete(&root, 64);
  // Before the grace period the dropped nodes are intact, except that a reader holding the
  // slot of index 0 sees the retry marker.
  EXPECT_EQ(radix_tree_retry_marker(), bottom->slots[0]);
  EXPECT_TRUE(radix_tree_deref_retry(bottom->slots[0]));
  radix_tree_delete(&root, 0);
}

TEST_F(RadixTree, LookupAndInsertEdgeCases) {
  EXPECT_EQ(nullptr, radix_tree_lookup(&root, 0));
  insert(3);
  insert(70);
  EXPECT_EQ(nullptr, radix_tree_lookup(&root, 5000));  // above the largest index
  EXPECT_EQ(nullptr, radix_tree_lookup(&root, 4));
  EXPECT_EQ(-EEXIST, radix_tree_insert(&root, 70, item(99)));
  EXPECT_EQ(item(70), radix_tree_lookup(&root, 70));
  void **slot = radix_tree_lookup_slot(&root, 70);
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(item(70), radix_tree_deref_slot(slot));
  EXPECT_EQ(nullptr, radix_tree_lookup_slot(&root, 71));

  insert(5, exceptional(77));  // stored and returned like any entry
  EXPECT_EQ(exceptional(77), radix_tree_lookup(&root, 5));
  EXPECT_TRUE(radix_tree_exceptional_entry(radix_tree_lookup(&root, 5)));
  EXPECT_TRUE(radix_tree_exception(radix_tree_lookup(&root, 5)));

  EXPECT_EQ(nullptr, radix_tree_delete_item(&root, 70, item(71)));  // not the stored entry
  EXPECT_EQ(item(70), radix_tree_lookup(&root, 70));
  EXPECT_EQ(item(70), radix_tree_delete_item(&root, 70, item(70)));
  EXPECT_EQ(nullptr, radix_tree_delete(&root, 70));
  clear();
}

// An entry of order 6 fills a whole slot one level up and answers all 64 of its indices.
TEST_F(RadixTree, WideEntries) {
  ASSERT_EQ(0, __radix_tree_insert(&root, 64, 6, item(64)));
  EXPECT_EQ(6, top_node(root)->shift);
  for (u32 i : {64u, 100u, 127u}) EXPECT_EQ(item(64), radix_tree_lookup(&root, i)) << i;
  EXPECT_EQ(nullptr, radix_tree_lookup(&root, 128));
  EXPECT_EQ(-EEXIST, radix_tree_insert(&root, 70, item(70)));
  insert(0);
  EXPECT_EQ(-EEXIST, __radix_tree_insert(&root, 0, 6, item(1)));  // a node is in the way
  EXPECT_EQ(item(64), radix_tree_delete(&root, 64));
  EXPECT_EQ(item(0), root.top);
  clear();
}

// Walks over wide entries step a whole slot at a time, report each entry at its first index
// and go down into the subtrees that share a node with them.
TEST_F(RadixTree, WalksOverWideEntries) {
  // One node of shift 6 holds: 0-63 wide, a subtree with 200, 256-319 wide, a subtree with
  // 400 and 401; one level up, 8192-12287 fills a slot of the top node.
  ASSERT_EQ(0, __radix_tree_insert(&root, 0, 6, item(0)));
  insert(200);
  ASSERT_EQ(0, __radix_tree_insert(&root, 256, 6, item(256)));
  insert(400);
  insert(401);
  ASSERT_EQ(0, __radix_tree_insert(&root, 8192, 12, item(8192)));
  ASSERT_EQ(12, top_node(root)->shift);
  radix_tree_tag_set(&root, 0, 1);
  radix_tree_tag_set(&root, 300, 1);  // inside 256-319
  radix_tree_tag_set(&root, 401, 1);
  radix_tree_tag_set(&root, 9000, 1);  // inside 8192-12287

  struct radix_tree_iter iter;
  void **slot;
  auto walk = [&](u32 start, unsigned kind) {
    std::vector<std::pair<u32, void *>> seen;
    if (kind == 0) {
      radix_tree_for_each_slot(slot, &root, &iter, start) seen.emplace_back(iter.index, *slot);
    } else if (kind == 1) {
      radix_tree_for_each_tagged(slot, &root, &iter, start, 1) seen.emplace_back(iter.index, *slot);
    } else {
      radix_tree_for_each_contig(slot, &root, &iter, start) seen.emplace_back(iter.index, *slot);
    }
    return seen;
  };
  using Seen = std::vector<std::pair<u32, void *>>;
  auto at = [](u32 i) { return std::make_pair(i, item(i)); };
  const struct {
    u32 start;
    unsigned kind;  // 0 every entry, 1 tag 1, 2 contiguous
    Seen want;
  } cases[] = {
      {0, 0, {at(0), at(200), at(256), at(400), at(401), at(8192)}},
      {30, 0, {at(0), at(200), at(256), at(400), at(401), at(8192)}},  // starts inside 0-63
      {201, 0, {at(256), at(400), at(401), at(8192)}},
      {12287, 0, {at(8192)}},
      {12288, 0, {}},
      {0, 1, {at(0), at(256), at(401), at(8192)}},
      {260, 1, {at(256), at(401), at(8192)}},
      {402, 1, {at(8192)}},
      {10, 2, {at(0)}},  // 64 is a hole
      {256, 2, {at(256)}},  // 320 starts an empty subtree slot
      {400, 2, {at(400), at(401)}},
      {8192, 2, {at(8192)}},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, walk(c.start, c.kind)) << "from " << c.start << " kind " << c.kind;

  // Two wide entries side by side and ordinary ones after them make one contiguous run.
  ASSERT_EQ(0, __radix_tree_insert(&root, 64, 6, item(64)));
  insert(128);
  insert(129);
  EXPECT_EQ((Seen{at(0), at(64), at(128), at(129)}), walk(5, 2));

  void **slots[16];
  u32 indices[16];
  ASSERT_EQ(8u, radix_tree_gang_lookup_slot(&root, slots, indices, 100, 16));  // 100 is inside 64-127
  EXPECT_EQ((std::vector<u32>{64, 128, 129, 200, 256, 400, 401, 8192}), std::vector<u32>(indices, indices + 8));
  for (unsigned i = 0; i < 8; i++) EXPECT_EQ(item(indices[i]), *slots[i]) << i;
  clear();
}

TEST_F(RadixTree, TagsSummariseToTheRoot) {
  insert(5);
  insert(6);
  insert(4100);
  EXPECT_FALSE(radix_tree_tagged(&root, 1));
  EXPECT_EQ(item(5), radix_tree_tag_set(&root, 5, 1));
  EXPECT_TRUE(radix_tree_tagged(&root, 1));
  EXPECT_EQ(1, radix_tree_tag_get(&root, 5, 1));
  EXPECT_EQ(0, radix_tree_tag_get(&root, 6, 1));
  EXPECT_EQ(0, radix_tree_tag_get(&root, 5, 0));
  EXPECT_EQ(0, radix_tree_tag_get(&root, 1u << 30, 1));
  EXPECT_EQ(GFP_KERNEL, root.alloc_flags & 0x3FFFFFFu);
  EXPECT_EQ(1u << 27, root.alloc_flags & (7u << 26));  // tag 1 is bit 27

  radix_tree_tag_set(&root, 4100, 1);
  EXPECT_EQ(item(5), radix_tree_tag_clear(&root, 5, 1));
  EXPECT_TRUE(radix_tree_tagged(&root, 1));  // 4100 still has it
  EXPECT_EQ(nullptr, radix_tree_tag_clear(&root, 7, 1));
  radix_tree_tag_clear(&root, 4100, 1);
  EXPECT_FALSE(radix_tree_tagged(&root, 1));
  EXPECT_EQ(0u, root.alloc_flags & (7u << 26));
  for (unsigned w : top_node(root)->tags[1]) EXPECT_EQ(0u, w);

  // Deleting a tagged entry clears its summaries too; a bare top entry's tags live in the root.
  radix_tree_tag_set(&root, 6, 2);
  radix_tree_delete(&root, 6);
  EXPECT_FALSE(radix_tree_tagged(&root, 2));
  clear();
  insert(0);
  radix_tree_tag_set(&root, 0, 0);
  EXPECT_EQ(1, radix_tree_tag_get(&root, 0, 0));
  insert(1);  // the new node inherits the tag for slot 0
  EXPECT_EQ(1, radix_tree_tag_get(&root, 0, 0));
  EXPECT_EQ(0, radix_tree_tag_get(&root, 1, 0));
  clear();
}

TEST_F(RadixTree, GangLookups) {
  void *results[8];
  EXPECT_EQ(0u, radix_tree_gang_lookup(&root, results, 0, 8));
  for (u32 i : {3u, 70u, 4100u}) insert(i);
  EXPECT_EQ(0u, radix_tree_gang_lookup(&root, results, 0, 0));
  ASSERT_EQ(2u, radix_tree_gang_lookup(&root, results, 4, 8));
  EXPECT_EQ(item(70), results[0]);
  EXPECT_EQ(item(4100), results[1]);
  ASSERT_EQ(1u, radix_tree_gang_lookup(&root, results, 0, 1));
  EXPECT_EQ(item(3), results[0]);

  void **slots[8];
  u32 indices[8];
  ASSERT_EQ(3u, radix_tree_gang_lookup_slot(&root, slots, indices, 0, 8));
  EXPECT_EQ(3u, indices[0]);
  EXPECT_EQ(70u, indices[1]);
  EXPECT_EQ(4100u, indices[2]);
  EXPECT_EQ(item(4100), *slots[2]);

  radix_tree_tag_set(&root, 70, 2);
  radix_tree_tag_set(&root, 4100, 2);
  ASSERT_EQ(1u, radix_tree_gang_lookup_tag(&root, results, 71, 8, 2));
  EXPECT_EQ(item(4100), results[0]);
  ASSERT_EQ(2u, radix_tree_gang_lookup_tag_slot(&root, slots, 0, 8, 2));
  EXPECT_EQ(item(70), *slots[0]);
  EXPECT_EQ(0u, radix_tree_gang_lookup_tag(&root, results, 0, 8, 0));
  clear();
}

TEST_F(RadixTree, ChunksAndTagWords) {
  for (u32 i : {10u, 40u, 63u}) insert(i);
  radix_tree_tag_set(&root, 40, 0);
  struct radix_tree_iter iter;
  radix_tree_iter_init(&iter, 0);
  void **slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(item(40), *slot);
  EXPECT_EQ(40u, iter.index);
  EXPECT_EQ(1u, iter.tags);
  EXPECT_EQ(64u, iter.next_index);  // the end of the node's range

  // In the first tag word a chunk covers 32 slots and takes the next word's bits along.
  radix_tree_tag_set(&root, 10, 0);
  radix_tree_iter_init(&iter, 0);
  slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0);
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(10u, iter.index);
  EXPECT_EQ(42u, iter.next_index);
  EXPECT_EQ(1u | (1u << 30), iter.tags);

  // Untagged: one chunk per node, holes skipped by the step.
  std::vector<u32> seen;
  radix_tree_for_each_slot(slot, &root, &iter, 11) seen.push_back(iter.index);
  EXPECT_EQ((std::vector<u32>{40, 63}), seen);
  seen.clear();
  radix_tree_for_each_tagged(slot, &root, &iter, 0, 0) seen.push_back(iter.index);
  EXPECT_EQ((std::vector<u32>{10, 40}), seen);

  // A contiguous walk stops at the first hole.
  insert(11);
  insert(12);
  seen.clear();
  radix_tree_for_each_contig(slot, &root, &iter, 10) seen.push_back(iter.index);
  EXPECT_EQ((std::vector<u32>{10, 11, 12}), seen);
  seen.clear();
  radix_tree_for_each_contig(slot, &root, &iter, 13) seen.push_back(iter.index);
  EXPECT_TRUE(seen.empty());
  clear();
}

TEST_F(RadixTree, IterationEndsAtTheTopOfTheIndexSpace) {
  for (u32 i : {0u, 0xFFFFFFC0u, 0xFFFFFFFFu}) insert(i);
  std::vector<u32> seen;
  struct radix_tree_iter iter;
  void **slot;
  radix_tree_for_each_slot(slot, &root, &iter, 0) seen.push_back(iter.index);
  EXPECT_EQ((std::vector<u32>{0, 0xFFFFFFC0u, 0xFFFFFFFFu}), seen);
  radix_tree_tag_set(&root, 0xFFFFFFFFu, 1);
  seen.clear();
  radix_tree_for_each_tagged(slot, &root, &iter, 1, 1) seen.push_back(iter.index);
  EXPECT_EQ((std::vector<u32>{0xFFFFFFFFu}), seen);

  u32 first = 0xFFFFFFF0u;
  EXPECT_EQ(1u, radix_tree_range_tag_if_tagged(&root, &first, 0xFFFFFFFFu, 10, 1, 2));
  EXPECT_EQ(0u, first);  // wrapped past the last index
  EXPECT_EQ(0xFFFFFFFFu, radix_tree_locate_item(&root, item(0xFFFFFFFFu)));
  clear();
}

TEST_F(RadixTree, RangeTagIfTagged) {
  for (u32 i : {1u, 2u, 200u, 300u}) insert(i);
  radix_tree_tag_set(&root, 2, 0);
  radix_tree_tag_set(&root, 300, 0);
  radix_tree_tag_set(&root, 1, 1);
  u32 first = 0;
  EXPECT_EQ(1u, radix_tree_range_tag_if_tagged(&root, &first, 1000, 1, 0, 2));
  EXPECT_TRUE(radix_tree_tagged(&root, 2));
  EXPECT_EQ(3u, first);
  EXPECT_EQ(1, radix_tree_tag_get(&root, 2, 2));
  EXPECT_EQ(0, radix_tree_tag_get(&root, 300, 2));
  EXPECT_EQ(1u, radix_tree_range_tag_if_tagged(&root, &first, 1000, 10, 0, 2));
  EXPECT_EQ(1, radix_tree_tag_get(&root, 300, 2));
  EXPECT_EQ(0, radix_tree_tag_get(&root, 200, 2));
  first = 0;
  EXPECT_EQ(0u, radix_tree_range_tag_if_tagged(&root, &first, 1000, 0, 0, 2));
  EXPECT_EQ(0u, first);
  // No entry has the if-tag: nothing to do, and the walk is over up to the cut last index.
  radix_tree_tag_clear(&root, 1, 1);
  EXPECT_EQ(0u, radix_tree_range_tag_if_tagged(&root, &first, 100000, 5, 1, 0));
  EXPECT_EQ(4096u, first);
  clear();

  // A bare top entry: the root bit decides.
  insert(0);
  radix_tree_tag_set(&root, 0, 0);
  first = 0;
  EXPECT_EQ(1u, radix_tree_range_tag_if_tagged(&root, &first, 50, 4, 0, 1));
  EXPECT_EQ(1, radix_tree_tag_get(&root, 0, 1));
  EXPECT_EQ(1u, first);
  clear();
}

TEST_F(RadixTree, LocateItem) {
  EXPECT_EQ(0xFFFFFFFFu, radix_tree_locate_item(&root, item(1)));
  insert(0);
  EXPECT_EQ(0u, radix_tree_locate_item(&root, item(0)));
  EXPECT_EQ(0xFFFFFFFFu, radix_tree_locate_item(&root, item(1)));
  for (u32 i : {5u, 4096u, 300000u}) insert(i);
  for (u32 i : {0u, 5u, 4096u, 300000u}) EXPECT_EQ(i, radix_tree_locate_item(&root, item(i)));
  EXPECT_EQ(0xFFFFFFFFu, radix_tree_locate_item(&root, item(6)));
  clear();
}

TEST_F(RadixTree, ReplaceClearTags) {
  insert(0);
  radix_tree_tag_set(&root, 0, 1);
  EXPECT_EQ(nullptr, radix_tree_replace_clear_tags(&root, 0, item(9)));
  EXPECT_EQ(item(9), radix_tree_lookup(&root, 0));
  EXPECT_FALSE(radix_tree_tagged(&root, 1));
  insert(77);
  radix_tree_tag_set(&root, 77, 0);
  struct radix_tree_node *node = radix_tree_replace_clear_tags(&root, 77, exceptional(3));
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(exceptional(3), node->slots[77 & 63]);
  EXPECT_FALSE(radix_tree_tagged(&root, 0));
  clear();
}

// Insertions under a lock with non-sleeping flags: the slab first, the preloaded nodes after,
// and a clean -ENOMEM when both are gone.
TEST_F(RadixTree, PreloadCarriesInsertionsUntilExhausted) {
  INIT_RADIX_TREE(&root, GFP_ATOMIC);
  ASSERT_EQ(0, radix_tree_preload(GFP_KERNEL));
  radix_tree_preload_end();
  EXPECT_EQ(baseline + 11, fixture::live_allocations());
  fixture::fail_allocs_after(0);
  fixture::set_in_interrupt(true);  // the reserve is not for interrupts
  EXPECT_EQ(-ENOMEM, radix_tree_insert(&root, 0xFFFFFFFFu, item(1)));
  fixture::set_in_interrupt(false);
  ASSERT_EQ(0, radix_tree_insert(&root, 0xFFFFFFFFu, item(1)));  // six nodes
  ASSERT_EQ(0, radix_tree_insert(&root, 0x7FFFFFFFu, item(2)));  // five more below the top
  EXPECT_EQ(-ENOMEM, radix_tree_insert(&root, 0x3FFFFFFFu, item(3)));
  fixture::fail_allocs_after(-1);
  Model model{{0xFFFFFFFFu, {item(1), 0}}, {0x7FFFFFFFu, {item(2), 0}}};
  EXPECT_EQ(nullptr, radix_tree_lookup(&root, 0x3FFFFFFFu));
  ASSERT_EQ(0, radix_tree_insert(&root, 0x3FFFFFFFu, item(3)));  // once the slab serves again
  model[0x3FFFFFFFu] = {item(3), 0};
  check_tree(&root, model);
  clear();
}

TEST_F(RadixTree, PreloadSizesAndWarnings) {
  ASSERT_EQ(0, radix_tree_maybe_preload(GFP_ATOMIC));  // nothing without permission to sleep
  EXPECT_EQ(baseline, fixture::live_allocations());
  ASSERT_EQ(0, radix_tree_maybe_preload_order(GFP_KERNEL, 12));  // 4096 entries: 10 + 64 x 1
  EXPECT_EQ(baseline + 74, fixture::live_allocations());
  radix_tree_callback(nullptr, 23, nullptr);
  EXPECT_EQ(baseline, fixture::live_allocations());
  ASSERT_EQ(0, radix_tree_maybe_preload_order(GFP_KERNEL, 18));  // 9 + 64 x 65
  EXPECT_EQ(baseline + 4169, fixture::live_allocations());
  radix_tree_callback(nullptr, 5, nullptr);  // not a CPU-dead event: kept
  EXPECT_EQ(baseline + 4169, fixture::live_allocations());
  EXPECT_EQ(1, radix_tree_callback(nullptr, 7, nullptr));
  EXPECT_EQ(baseline, fixture::live_allocations());

  fixture::fail_allocs_after(4);
  EXPECT_EQ(-ENOMEM, radix_tree_preload(GFP_KERNEL));
  EXPECT_EQ(baseline + 4, fixture::live_allocations());  // kept what it got
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(0, fixture::warnings());
  ASSERT_EQ(0, radix_tree_preload(GFP_ATOMIC));  // warns once, preloads anyway
  ASSERT_EQ(0, radix_tree_preload(GFP_ATOMIC));
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("lib/radix-tree"));
  EXPECT_EQ(baseline + 11, fixture::live_allocations());
}

// Random operations against a map model, wide entries (order 6 and 12) among the ordinary
// ones. Every walk must report each entry once, at its first index, in index order.
TEST_F(RadixTree, RandomOpsMatchMapModel) {
  std::mt19937 rng(2024);
  Model model;
  auto random_index = [&]() -> u32 {
    switch (rng() % 4) {
      case 0: return rng() % 130;
      case 1: return rng() % 5000;
      case 2: return rng() % 400000;
      default: return static_cast<u32>(rng());
    }
  };
  // Often an existing entry's first index, sometimes an index inside a wide entry.
  auto near_existing = [&]() -> u32 {
    if (model.empty() || rng() % 3 == 0) return random_index();
    auto it = model.lower_bound(random_index());
    if (it == model.end()) it = model.begin();
    return it->first + (rng() % 2 ? 0 : static_cast<u32>(rng() % (u64(1) << it->second.order)));
  };
  // The entries a walk from `index` must see: (first index, entry), tagged or not.
  auto expected_walk = [&](u32 index, bool tagged, unsigned tag, size_t most) {
    std::vector<std::pair<u32, void *>> want;
    for (auto m = from_index(model, index); m != model.end() && want.size() < most; ++m)
      if (!tagged || (m->second.tags & (1u << tag))) want.emplace_back(m->first, m->second.entry);
    return want;
  };
  for (int step = 0; step < 20000; step++) {
    unsigned op = rng() % 16;
    u32 index = near_existing();
    auto it = covering(model, index);
    if (op < 4) {
      // Mostly fresh indices, so that the tree grows to a few thousand entries.
      if (rng() % 4) {
        index = random_index();
        it = covering(model, index);
      }
      void *e = rng() % 5 ? item(step) : exceptional(step);
      int r = radix_tree_insert(&root, index, e);
      ASSERT_EQ(it == model.end() ? 0 : -EEXIST, r) << step;
      if (!r) model[index] = {e, 0};
    } else if (op == 4) {
      // A wide entry, where its whole range is free (an insertion that collides may leave
      // the tree taller than it needs to be, which the structure check would reject).
      unsigned order = rng() % 3 ? 6 : 12;
      u32 first = random_index() & ~((1u << order) - 1);
      auto next = from_index(model, first);
      if (next != model.end() && next->first < u64(first) + (1u << order)) continue;
      ASSERT_EQ(0, __radix_tree_insert(&root, first, order, item(step))) << step;
      model[first] = {item(step), 0, order};
    } else if (op < 8) {
      ASSERT_EQ(it == model.end() ? nullptr : it->second.entry, radix_tree_delete(&root, index)) << step;
      if (it != model.end()) model.erase(it);
    } else if (op < 11) {
      if (it == model.end()) continue;
      unsigned tag = rng() % 3;
      if (op == 10) {
        radix_tree_tag_clear(&root, index, tag);
        it->second.tags &= ~(1u << tag);
      } else {
        radix_tree_tag_set(&root, index, tag);
        it->second.tags |= 1u << tag;
      }
    } else if (op < 13) {
      // Gang lookups, untagged and tagged, from anywhere.
      unsigned most = 1 + rng() % 20;
      bool tagged = op == 12;
      unsigned tag = rng() % 3;
      std::vector<void *> got(most);
      unsigned n = tagged ? radix_tree_gang_lookup_tag(&root, got.data(), index, most, tag)
                          : radix_tree_gang_lookup(&root, got.data(), index, most);
      std::vector<void *> want;
      for (auto &[i, e] : expected_walk(index, tagged, tag, most)) want.push_back(e);
      got.resize(n);
      ASSERT_EQ(want, got) << step;
    } else if (op == 13) {
      // Walks from anywhere report each entry's first index: slot, tagged, contiguous, and
      // the indices of the slot gang lookup.
      const size_t most = 40;
      unsigned kind = rng() % 4, tag = rng() % 3;
      std::vector<std::pair<u32, void *>> got, want = expected_walk(index, kind == 1, tag, most);
      struct radix_tree_iter iter;
      void **slot;
      if (kind == 0) {
        radix_tree_for_each_slot(slot, &root, &iter, index) {
          got.emplace_back(iter.index, *slot);
          if (got.size() == most) break;
        }
      } else if (kind == 1) {
        radix_tree_for_each_tagged(slot, &root, &iter, index, tag) {
          got.emplace_back(iter.index, *slot);
          if (got.size() == most) break;
        }
      } else if (kind == 2) {
        radix_tree_for_each_contig(slot, &root, &iter, index) {
          got.emplace_back(iter.index, *slot);
          if (got.size() == most) break;
        }
        // A contiguous walk ends at the first index no entry holds.
        u64 at = index;
        size_t run = 0;
        for (; run < want.size(); run++) {
          auto m = model.find(want[run].first);
          if (m->first > at) break;
          at = entry_end(m);
        }
        want.resize(run);
      } else {
        void **slots[most];
        u32 indices[most];
        unsigned n = radix_tree_gang_lookup_slot(&root, slots, indices, index, most);
        for (unsigned i = 0; i < n; i++) got.emplace_back(indices[i], *slots[i]);
      }
      ASSERT_EQ(want, got) << step << " walk " << kind << " from " << index;
    } else if (op == 15) {
      // Copy one tag to another over a range, a few entries at a time.
      u32 last = static_cast<u32>(std::min<u64>(U32_MAX, u64(index) + rng() % 100000));
      unsigned long most = 1 + rng() % 5;
      unsigned iftag = rng() % 3, settag = rng() % 3;
      std::vector<Model::iterator> want;
      auto m = covering(model, index);
      if (m == model.end()) m = model.lower_bound(index);
      for (; m != model.end() && m->first <= last && want.size() < most; ++m)
        if (m->second.tags & (1u << iftag)) want.push_back(m);
      u32 first = index;
      ASSERT_EQ(want.size(), radix_tree_range_tag_if_tagged(&root, &first, last, most, iftag, settag)) << step;
      for (auto m : want) m->second.tags |= 1u << settag;
      if (want.size() == most) {
        ASSERT_EQ(static_cast<u32>(entry_end(want.back())), first) << step;
      }
    } else {
      ASSERT_EQ(it == model.end() ? nullptr : it->second.entry, radix_tree_lookup(&root, index));
      for (unsigned t = 0; t < 3; t++)
        ASSERT_EQ(it != model.end() && (it->second.tags & (1u << t)), radix_tree_tag_get(&root, index, t) == 1);
    }
    if (step % 1000 == 0) {
      check_tree(&root, model);
      if (::testing::Test::HasFailure()) FAIL() << "at step " << step;
      fixture::rcu_grace_period();
    }
  }
  check_tree(&root, model);
  size_t wide = 0;
  for (auto &[i, e] : model) wide += e.order != 0;
  EXPECT_LT(10u, wide) << "the run must keep wide entries in the tree";

  // A full walk, and tagged walks, see exactly the model.
  struct radix_tree_iter iter;
  void **slot;
  std::vector<u32> seen, want;
  radix_tree_for_each_slot(slot, &root, &iter, 0) seen.push_back(iter.index);
  for (auto &[i, e] : model) want.push_back(i);
  EXPECT_EQ(want, seen);
  for (unsigned t = 0; t < 3; t++) {
    seen.clear();
    want.clear();
    radix_tree_for_each_tagged(slot, &root, &iter, 0, t) seen.push_back(iter.index);
    for (auto &[i, e] : model)
      if (e.tags & (1u << t)) want.push_back(i);
    EXPECT_EQ(want, seen) << t;
  }

  for (auto &[i, e] : model) ASSERT_EQ(e.entry, radix_tree_delete(&root, i));
  EXPECT_EQ(nullptr, root.top);
  EXPECT_EQ(0u, root.alloc_flags & (7u << 26));
  EXPECT_EQ(0, fixture::warnings());
}

TEST(RadixTreeDeath, ProgrammingErrorsStopTheKernel) {
  struct radix_tree_root root = RADIX_TREE_INIT(GFP_KERNEL);
  EXPECT_DEATH((void)radix_tree_insert(&root, 3, reinterpret_cast<void *>(0x1001)), "");
  EXPECT_DEATH(radix_tree_tag_set(&root, 3, 0), "");
  ASSERT_EQ(0, radix_tree_insert(&root, 64, item(1)));
  EXPECT_DEATH(radix_tree_tag_set(&root, 65, 0), "");
  radix_tree_delete(&root, 64);
  fixture::rcu_grace_period();  // the freed nodes wait for one
}

}  // namespace
