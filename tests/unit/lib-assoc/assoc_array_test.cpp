// Associative array: the tree shapes the edits produce (slots, node splits, shortcuts, collapse),
// object release after the grace period, allocation failures, garbage collection, and random
// edit scripts checked against std::map with a full structural check of the tree after each.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "kernel_fixture.h"

#include <vorex/assoc_array_priv.h>
#include <vorex/err.h>
#include <vorex/errno.h>

namespace {

// A test object with its own reference count. put_obj deletes it when the count reaches zero.
struct obj {
  u64 key;
  int refs;
};

// g_freed counts every put, not only deletions. g_live holds each object still allocated, so
// TearDown can detect leaks.
int g_freed;
std::set<const obj *> g_live;

obj *new_obj(u64 key) {
  obj *o = new obj{key, 1};
  g_live.insert(o);
  return o;
}
// Used as the array's release callback and also called directly by tests. The object is deleted
// only when its last reference goes.
void put_obj(void *p) {
  obj *o = static_cast<obj *>(p);
  g_freed++;
  if (--o->refs == 0) {
    g_live.erase(o);
    delete o;
  }
}

// The index key is handed out 32 bits at a time: levels 0..31 get the low half, 32..63 the high
// half, and level 64 or above gets 0. Level 40, for example, returns key >> 32.
unsigned long chunk_of(u64 key, int level) { return level >= 64 ? 0 : (u32)(key >> (32 * (level / 32))); }

// The table gives the lookup key's chunk, an object's chunk, key equality, the first difference
// and the release. The difference is the lowest differing bit: 0x5 and 0x7 give 1, and equal keys
// give -1.
const assoc_array_ops ops = {
    [](const void *k, int level) { return chunk_of(*static_cast<const u64 *>(k), level); },
    [](const void *o, int level) { return chunk_of(static_cast<const obj *>(o)->key, level); },
    [](const void *o, const void *k) { return static_cast<const obj *>(o)->key == *static_cast<const u64 *>(k); },
    [](const void *o, const void *k) {
      u64 x = static_cast<const obj *>(o)->key ^ *static_cast<const u64 *>(k);
      return x ? __builtin_ctzll(x) : -1;
    },
    put_obj,
};

// Walks the whole tree checking back pointers, slots, counts, shortcut keys and that every
// object sits where its key leads; returns the number of objects.
struct checker {
  // level is the bit position of this node's 4-bit slot digit, and prefix accumulates the digits
  // taken so far. For example, slot 3 at level 0 and then slot 2 at level 4 give prefix 0x23.
  unsigned long check_node(const assoc_array_node *n, const assoc_array_ptr *parent, int parent_slot, int level,
                           u64 prefix) {
    EXPECT_EQ(parent, n->parent);
    EXPECT_EQ(parent_slot, n->parent_slot);
    unsigned long leaves = 0;
    for (int s = 0; s < ASSOC_ARRAY_FAN_OUT; s++) {
      const assoc_array_ptr *p = n->slots[s];
      if (!p) continue;
      u64 sub = prefix | ((u64)s << level);
      if (assoc_array_ptr_is_leaf(p)) {
        const obj *o = static_cast<const obj *>(assoc_array_ptr_to_leaf(p));
        EXPECT_TRUE(g_live.count(o));
        // Every key bit below this node's level is fixed by the path.
        u64 mask = level ? (~0ull >> (64 - level)) : 0;
        EXPECT_EQ(prefix & mask, o->key & mask) << std::hex << o->key;
        leaves++;
      } else if (assoc_array_ptr_is_node(p)) {
        // A child node is one 4-bit group deeper. Its back pointer must name this node and the
        // slot it hangs from.
        leaves += check_node(assoc_array_ptr_to_node(p), assoc_array_node_to_ptr(n), s, level + 4, sub);
      } else {
        leaves += check_shortcut(assoc_array_ptr_to_shortcut(p), assoc_array_node_to_ptr(n), s, level + 4, sub);
      }
    }
    // leaf_count counts every object beneath the node, not only its direct leaves.
    EXPECT_EQ(leaves, n->leaf_count);
    return leaves;
  }
  unsigned long check_shortcut(const assoc_array_shortcut *sc, const assoc_array_ptr *parent, int parent_slot,
                               int level, u64 prefix) {
    EXPECT_EQ(parent, sc->parent);
    EXPECT_EQ(parent_slot, sc->parent_slot);
    // skip_to_level must lie beyond the parent node's group and be a multiple of 4. index_key must
    // hold no key bits at or above it.
    EXPECT_GT(sc->skip_to_level, level - 4);
    EXPECT_EQ(0, sc->skip_to_level % 4);
    EXPECT_TRUE(assoc_array_ptr_is_node(sc->next_node));
    // The high word of index_key is read only when the shortcut reaches past bit 32.
    u64 key = sc->index_key[0] | (sc->skip_to_level > 32 ? (u64)sc->index_key[1] << 32 : 0);
    u64 mask = sc->skip_to_level >= 64 ? ~0ull : ~0ull >> (64 - sc->skip_to_level);
    EXPECT_EQ(key & ~mask, 0u) << "bits beyond skip_to_level";
    u64 known = level ? ~0ull >> (64 - level) : 0;
    EXPECT_EQ(prefix & known, key & known);
    // The node behind a shortcut always hangs at slot 0 and takes the shortcut's key as its
    // prefix.
    return check_node(assoc_array_ptr_to_node(sc->next_node), assoc_array_shortcut_to_ptr(sc), 0,
                      sc->skip_to_level, key);
  }
  unsigned long check(const assoc_array &a) {
    // An empty array has a null root and counts as zero objects.
    if (!a.root) return 0;
    unsigned long n;
    if (assoc_array_ptr_is_shortcut(a.root))
      n = check_shortcut(assoc_array_ptr_to_shortcut(a.root), nullptr, 0, 0, 0);
    else
      n = check_node(assoc_array_ptr_to_node(a.root), nullptr, 0, 0, 0);
    EXPECT_EQ(n, a.leaf_count);
    return n;
  }
};

// TearDown destroys the array, runs a grace period and then expects no live objects and no fixture
// allocations. Each test must therefore apply or cancel every edit it makes.
struct AssocTest : testing::Test {
  assoc_array a;
  void SetUp() override {
    fixture::reset();
    assoc_array_init(&a);
    g_freed = 0;
    g_live.clear();
  }
  void TearDown() override {
    assoc_array_destroy(&a, &ops);
    fixture::rcu_grace_period();
    EXPECT_TRUE(g_live.empty());
    EXPECT_EQ(0, fixture::live_allocations());
  }
  // Insert prepares an edit and then applies it. The tree only changes at the apply.
  obj *insert(u64 key) {
    obj *o = new_obj(key);
    assoc_array_edit *e = assoc_array_insert(&a, &ops, &o->key, o);
    EXPECT_FALSE(IS_ERR(e));
    assoc_array_apply_edit(e);
    return o;
  }
  bool remove(u64 key) {
    assoc_array_edit *e = assoc_array_delete(&a, &ops, &key);
    EXPECT_FALSE(IS_ERR(e));
    // Deleting an absent key returns a null edit rather than an error.
    if (!e) return false;
    assoc_array_apply_edit(e);
    return true;
  }
  obj *find(u64 key) { return static_cast<obj *>(assoc_array_find(&a, &ops, &key)); }
  std::multiset<u64> contents() {
    std::multiset<u64> out;
    assoc_array_iterate(
        &a, [](const void *o, void *d) { static_cast<std::multiset<u64> *>(d)->insert(static_cast<const obj *>(o)->key); return 0; },
        &out);
    return out;
  }
  // Valid only while the root is a node pointer, not a shortcut.
  assoc_array_node *root_node() { return assoc_array_ptr_to_node(a.root); }
};

TEST_F(AssocTest, FirstObjectsFillSlot0ThenTheHighestFreeSlot) {
  obj *o1 = insert(0x5);
  ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
  EXPECT_EQ(assoc_array_leaf_to_ptr(o1), root_node()->slots[0]);
  obj *o2 = insert(0x7);
  // Leaves are not placed by key digit: 0x7 has digit 7 but lands in slot 15.
  EXPECT_EQ(assoc_array_leaf_to_ptr(o2), root_node()->slots[15]);
  EXPECT_EQ(2u, a.leaf_count);
  EXPECT_EQ(o1, find(5));
  EXPECT_EQ(nullptr, find(6));
}

TEST_F(AssocTest, ReplacementReleasesTheOldObjectAfterTheGracePeriod) {
  insert(42);
  insert(43);
  // The edit is prepared with a throwaway object of key 42, which is put back and replaced by
  // newer before the edit is applied.
  obj *newer = new_obj(42);
  assoc_array_edit *e = assoc_array_insert(&a, &ops, &newer->key, new_obj(42));
  ASSERT_FALSE(IS_ERR(e));
  put_obj(e->leaf);  // the prepared object is swapped before the edit is applied
  assoc_array_insert_set_object(e, newer);
  assoc_array_apply_edit(e);
  // g_freed is reset after the swap, so it counts only releases made by the array.
  g_freed = 0;
  EXPECT_EQ(2u, a.leaf_count);
  EXPECT_EQ(newer, find(42));
  // The replaced object stays allocated for readers until the grace period ends.
  EXPECT_EQ(0, g_freed);
  fixture::rcu_grace_period();
  EXPECT_EQ(1, g_freed);
  EXPECT_EQ(2u, g_live.size());
}

TEST_F(AssocTest, SeventeenthObjectWithAnotherSegmentSplitsOff) {
  // Keys 0x03, 0x13 and so on all have digit 3 at level 0 and fill the root. Key 9 makes 17, so
  // the 16 move to a child at slot 3 and 9 stays a leaf at slot 9.
  for (u64 k = 0; k < 16; k++) insert(3 | k << 4);  // all in level-0 segment 3
  insert(9);
  checker().check(a);
  assoc_array_node *root = root_node();
  EXPECT_TRUE(assoc_array_ptr_is_leaf(root->slots[9]));
  ASSERT_TRUE(assoc_array_ptr_is_node(root->slots[3]));
  assoc_array_node *child = assoc_array_ptr_to_node(root->slots[3]);
  EXPECT_EQ(16u, child->leaf_count);
  EXPECT_EQ(17u, root->leaf_count);
  for (int s = 0; s < 16; s++) EXPECT_TRUE(assoc_array_ptr_is_leaf(child->slots[s]));
  for (u64 k = 0; k < 16; k++) EXPECT_NE(nullptr, find(3 | k << 4));
}

TEST_F(AssocTest, SeventeenthObjectSharingALongPrefixMakesAShortcut) {
  // 16 keys agreeing in bits 0..39; the 17th agrees up to bit 42.
  const u64 prefix = 0xab12345678ull;
  // prefix spans bits 0..39. The first 16 keys differ only in bits 44..47, while the 17th sets bit
  // 43. All 17 therefore differ first in the group covering bits 40..43.
  for (u64 k = 0; k < 16; k++) insert(prefix | k << 44);
  insert(prefix | 1ull << 43);
  checker().check(a);
  // The full root node gives way to a shortcut to level 40 (where the first difference lies),
  // a node behind it and a child node with the 16.
  assoc_array_ptr *p = a.root;
  ASSERT_TRUE(assoc_array_ptr_is_shortcut(p));
  assoc_array_shortcut *sc = assoc_array_ptr_to_shortcut(p);
  EXPECT_EQ(40, sc->skip_to_level);
  EXPECT_EQ((u32)prefix, sc->index_key[0]);
  EXPECT_EQ((u32)(prefix >> 32), sc->index_key[1]);
  assoc_array_node *behind = assoc_array_ptr_to_node(sc->next_node);
  EXPECT_EQ(17u, behind->leaf_count);
  // The 16 share digit 0 at level 40, so they go to a child at slot 0 of the node behind the
  // shortcut.
  ASSERT_TRUE(assoc_array_ptr_is_node(behind->slots[0]));
  EXPECT_EQ(16u, assoc_array_ptr_to_node(behind->slots[0])->leaf_count);
  for (u64 k = 0; k < 16; k++) EXPECT_NE(nullptr, find(prefix | k << 44));
  EXPECT_NE(nullptr, find(prefix | 1ull << 43));
  // A key that leaves the shortcut's prefix early splits the shortcut.
  insert(prefix ^ 1ull << 20);
  checker().check(a);
  EXPECT_NE(nullptr, find(prefix ^ 1ull << 20));
  EXPECT_EQ(nullptr, find(prefix ^ 1ull << 21));
  // One differing in the shortcut's last 4-bit group leaves no shortcut after the new node.
  insert(prefix ^ 1ull << 37);
  checker().check(a);
  EXPECT_EQ(19u, contents().size());
  for (u64 k : {prefix ^ 1ull << 37, prefix ^ 1ull << 20, prefix | 1ull << 43}) EXPECT_NE(nullptr, find(k));
  // clear gives an edit for a non-empty array. Applying it and then running a grace period
  // releases every object.
  assoc_array_edit *e = assoc_array_clear(&a, &ops);
  ASSERT_FALSE(IS_ERR_OR_NULL(e));
  assoc_array_apply_edit(e);
  fixture::rcu_grace_period();
  EXPECT_TRUE(g_live.empty());
}

// Keys that split a full node at every level: nodes nest 10 deep, past a key-chunk boundary.
TEST_F(AssocTest, NestedNodesAcrossChunkBoundaries) {
  // 151 keys: 0, plus s << level for s = 1..15 at each level from 0 to 36. At each level, 15 keys
  // and the group beyond fill a node, so slot 0 always leads deeper, and the levels from 32 up
  // read the high chunk.
  std::vector<u64> keys = {0};
  for (int level = 0; level < 40; level += 4)
    for (u64 s = 1; s < 16; s++) keys.push_back(s << level);
  for (u64 k : keys) insert(k);
  checker().check(a);
  for (u64 k : keys) ASSERT_NE(nullptr, find(k)) << std::hex << k;
  EXPECT_EQ(nullptr, find(1ull << 36 | 1));
  int depth = 0;
  // Follows slot 0 downward while it holds a node, counting the depth.
  for (assoc_array_ptr *p = a.root; p && assoc_array_ptr_is_node(p); p = assoc_array_ptr_to_node(p)->slots[0]) depth++;
  EXPECT_GE(depth, 9);
  for (u64 k : keys) ASSERT_TRUE(remove(k));
  EXPECT_EQ(nullptr, a.root);
}

TEST_F(AssocTest, DeletionEmptiesCollapsesAndIgnoresAbsentKeys) {
  // Deleting from an empty array finds nothing and changes nothing.
  EXPECT_FALSE(remove(1));
  insert(1);
  EXPECT_TRUE(remove(1));
  EXPECT_EQ(nullptr, a.root);
  EXPECT_EQ(0u, a.leaf_count);
  // The removed object is released only after the grace period.
  fixture::rcu_grace_period();
  EXPECT_EQ(1, g_freed);

  // 17 objects: a root with a child of 16 (all in segment 3) and one other.
  for (u64 k = 0; k < 16; k++) insert(3 | k << 4);
  insert(9);
  ASSERT_TRUE(assoc_array_ptr_is_node(root_node()->slots[3]));
  // 0x103 has digit 3 at level 0 but is not stored.
  EXPECT_FALSE(remove(0x103));
  // The collapse needs a node: without it nothing changes.
  fixture::fail_allocs_after(1);
  u64 nine = 9;
  EXPECT_EQ(-ENOMEM, PTR_ERR(assoc_array_delete(&a, &ops, &nine)));
  fixture::fail_allocs_after(-1);
  EXPECT_EQ(17u, checker().check(a));
  EXPECT_TRUE(remove(9));  // 16 left: everything folds into one node
  checker().check(a);
  for (int s = 0; s < 16; s++) EXPECT_TRUE(assoc_array_ptr_is_leaf(root_node()->slots[s])) << s;
  EXPECT_EQ(16u, a.leaf_count);
  for (u64 k = 0; k < 16; k++) EXPECT_NE(nullptr, find(3 | k << 4));
  fixture::rcu_grace_period();
  // Two puts in total: object 1 from earlier and now object 9.
  EXPECT_EQ(2, g_freed);
}

TEST_F(AssocTest, ClearReleasesEverything) {
  EXPECT_EQ(nullptr, assoc_array_clear(&a, &ops));
  // Multiplying by an odd constant is one-to-one modulo 2^64, so the 100 keys are distinct and
  // spread over all bits.
  for (u64 k = 0; k < 100; k++) insert(k * 0x9e3779b97f4a7c15ull);
  assoc_array_edit *e = assoc_array_clear(&a, &ops);
  ASSERT_FALSE(IS_ERR_OR_NULL(e));
  assoc_array_apply_edit(e);
  EXPECT_EQ(nullptr, a.root);
  EXPECT_EQ(0u, a.leaf_count);
  EXPECT_EQ(100u, g_live.size());  // readers may still hold them
  fixture::rcu_grace_period();
  EXPECT_TRUE(g_live.empty());
}

TEST_F(AssocTest, AllocationFailureLeavesTheArrayUnchanged) {
  for (u64 k = 0; k < 16; k++) insert(5 | k << 4);
  const std::multiset<u64> before = contents();
  // A split needs an edit, two nodes and a shortcut: fail each in turn.
  for (long n = 0; n < 4; n++) {
    obj *o = new_obj(5 | 1ull << 60);
    fixture::fail_allocs_after(n);
    assoc_array_edit *e = assoc_array_insert(&a, &ops, &o->key, o);
    fixture::fail_allocs_after(-1);
    if (!IS_ERR(e)) {
      // Cancelling discards the prepared edit. o still belongs to the test, so put_obj drops it.
      assoc_array_cancel_edit(e);
    } else {
      EXPECT_EQ(-ENOMEM, PTR_ERR(e));
    }
    put_obj(o);
    EXPECT_EQ(before, contents());
    checker().check(a);
  }
  for (long n = 0; n < 3; n++) {
    fixture::fail_allocs_after(n);
    // The keep callback takes a reference for each object it keeps. The check at the end shows
    // that, whether the collection succeeds or fails, each object is back to one reference.
    int err = assoc_array_gc(&a, &ops, [](void *o, void *) { static_cast<obj *>(o)->refs++; return true; }, nullptr);
    fixture::fail_allocs_after(-1);
    if (err) { EXPECT_EQ(-ENOMEM, err); }
    fixture::rcu_grace_period();
    EXPECT_EQ(before, contents());
    checker().check(a);
  }
  for (const obj *o : g_live) EXPECT_EQ(1, o->refs);
}

TEST_F(AssocTest, GcKeepsExactlyWhatKeepAccepts) {
  std::mt19937_64 rng(99);
  std::set<u64> keys;
  while (keys.size() < 300) {
    u64 k = rng();
    // A third of the keys share their low 24 bits, so they cluster behind shortcuts.
    if (keys.size() % 3 == 0) k = (k << 24) | 0x5a5a5a;  // clusters behind shortcuts
    if (keys.insert(k).second) insert(k);
  }
  // Objects with bit 8 set are kept and referenced. The others get no extra reference, so the
  // array's release frees them.
  auto keep_odd = [](void *o, void *) {
    obj *x = static_cast<obj *>(o);
    if (!(x->key & 0x100)) return false;
    x->refs++;
    return true;
  };
  ASSERT_EQ(0, assoc_array_gc(&a, &ops, keep_odd, nullptr));
  fixture::rcu_grace_period();
  std::multiset<u64> want;
  for (u64 k : keys)
    if (k & 0x100) want.insert(k);
  EXPECT_EQ(want, contents());
  EXPECT_EQ(want.size(), checker().check(a));
  for (u64 k : keys) EXPECT_EQ((bool)(k & 0x100), find(k) != nullptr);
  EXPECT_EQ(want.size(), g_live.size());

  // Dropping every object leaves an empty root node, not a null root.
  ASSERT_EQ(0, assoc_array_gc(&a, &ops, [](void *, void *) { return false; }, nullptr));
  fixture::rcu_grace_period();
  ASSERT_NE(nullptr, a.root);
  ASSERT_TRUE(assoc_array_ptr_is_node(a.root));
  for (int s = 0; s < 16; s++) EXPECT_EQ(nullptr, root_node()->slots[s]);
  EXPECT_EQ(0u, a.leaf_count);
  EXPECT_TRUE(g_live.empty());
}

// Collection drops nodes left holding a single shortcut, and shortcuts in front of nodes left
// with 16 objects or fewer.
TEST_F(AssocTest, GcDropsNeedlessNodesAndShortcuts) {
  const u64 base = 0x123456;
  std::mt19937_64 rng(5);
  std::set<u64> cluster;
  while (cluster.size() < 20) cluster.insert(base | 0xabcdefull << 24 | (rng() & 0xffff) << 48);
  for (u64 k : cluster) insert(k);
  for (int k = 0; k < 20; k++) insert(base | (rng() & 0xffffff) << 24);
  checker().check(a);
  ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));

  struct keep_ctx {
    std::set<u64> *keep;
  } c = {&cluster};
  auto keep_listed = [](void *o, void *d) {
    obj *x = static_cast<obj *>(o);
    if (!static_cast<keep_ctx *>(d)->keep->count(x->key)) return false;
    x->refs++;
    return true;
  };
  // Once only the cluster is kept, the node that held the other keys is left with a single
  // shortcut and is dropped. The root then skips straight to level 48 or beyond.
  ASSERT_EQ(0, assoc_array_gc(&a, &ops, keep_listed, &c));
  fixture::rcu_grace_period();
  EXPECT_EQ(20u, checker().check(a));
  ASSERT_TRUE(assoc_array_ptr_is_shortcut(a.root));
  EXPECT_GE(assoc_array_ptr_to_shortcut(a.root)->skip_to_level, 48);
  for (u64 k : cluster) EXPECT_NE(nullptr, find(k));

  while (cluster.size() > 10) cluster.erase(cluster.begin());
  ASSERT_EQ(0, assoc_array_gc(&a, &ops, keep_listed, &c));
  fixture::rcu_grace_period();
  EXPECT_EQ(10u, checker().check(a));
  EXPECT_TRUE(assoc_array_ptr_is_node(a.root));
  for (u64 k : cluster) EXPECT_NE(nullptr, find(k));
  EXPECT_EQ(10u, g_live.size());
}

// Random scripts of insertions, replacements, deletions and collections over keys built to share
// long runs of low bits, so that shortcuts are made, split and dropped all the time.
TEST_F(AssocTest, RandomEditScriptsAgainstStdMap) {
  for (unsigned seed = 1; seed <= 6; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<u64> pool;
    for (int f = 0; f < 6; f++) {
      // Each family of 40 keys shares between 4 and 59 low bits of base and has random bits above
      // them.
      int shared = 4 + (int)(rng() % 56);
      u64 base = rng();
      for (int k = 0; k < 40; k++) pool.push_back((base & (~0ull >> (64 - shared))) | (rng() << shared));
    }
    for (int k = 0; k < 60; k++) pool.push_back(rng());
    std::map<u64, obj *> model;
    for (int step = 0; step < 1500; step++) {
      u64 key = pool[rng() % pool.size()];
      int op = (int)(rng() % 10);
      // Operations 0..4 insert, 5..8 delete, and 9 runs a collection one time in eight.
      if (op < 5) {
        // Inserting an existing key replaces its object, so the model then points to the new
        // object.
        model[key] = insert(key);
      } else if (op < 9) {
        EXPECT_EQ(model.count(key) != 0, remove(key));
        model.erase(key);
      } else if (rng() % 8 == 0) {
        // The collection drops every object with one random bit set and erases it from the model
        // inside the callback.
        u64 bit = 1ull << (rng() % 64);
        struct ctx {
          u64 bit;
          std::map<u64, obj *> *model;
        } c = {bit, &model};
        ASSERT_EQ(0, assoc_array_gc(
                         &a, &ops,
                         [](void *o, void *d) {
                           auto *cx = static_cast<ctx *>(d);
                           obj *x = static_cast<obj *>(o);
                           if (x->key & cx->bit) {
                             cx->model->erase(x->key);
                             return false;
                           }
                           x->refs++;
                           return true;
                         },
                         &c));
      }
      // Grace periods run only sometimes, so the tree is checked while released objects are still
      // pending.
      if (rng() % 4 == 0) fixture::rcu_grace_period();
      ASSERT_EQ(model.size(), checker().check(a)) << "step " << step;
      ASSERT_EQ(model.size(), a.leaf_count);
    }
    std::multiset<u64> want;
    for (auto &[k, o] : model) {
      want.insert(k);
      ASSERT_EQ(o, find(k));
    }
    EXPECT_EQ(want, contents());
    // Each seed ends with the array destroyed and every object released.
    assoc_array_destroy(&a, &ops);
    fixture::rcu_grace_period();
    EXPECT_TRUE(g_live.empty());
  }
}

}  // namespace
