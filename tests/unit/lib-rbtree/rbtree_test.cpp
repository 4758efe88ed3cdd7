// Red-black trees: shape and colour invariants under random use, the walks, replacement, and the
// augmented callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <vorex/rbtree_augmented.h>

namespace {

// The tree links through the embedded node, and rb_entry recovers the enclosing item from it.
struct item {
  int key;
  int id;
  struct rb_node node;
  int subtree_max;  // augmented summary: the largest key below and at this node
};

// A null child maps to nullptr, so callers can pass empty links straight through.
item *to_item(struct rb_node *n) { return n ? rb_entry(n, item, node) : nullptr; }

// Equal keys go right, after the ones already there.
void insert(struct rb_root *root, item *it) {
  // The walk descends from the top to an empty link and remembers its parent. rb_link_node hangs
  // the new node there as a leaf, and only then does rb_insert_color recolour and rotate around
  // it.
  struct rb_node **link = &root->rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    link = it->key < to_item(parent)->key ? &parent->left : &parent->right;
  }
  rb_link_node(&it->node, parent, link);
  rb_insert_color(&it->node, root);
}

// Checks every invariant of the subtree at n and returns its black height; records in-order keys.
int check_subtree(struct rb_node *n, struct rb_node *parent, std::vector<int> *keys) {
  // An empty child counts as one black level. A lone black node, for example, returns 1 + 1 = 2.
  if (!n) return 1;
  EXPECT_EQ(rb_parent(n), parent) << "parent word of key " << to_item(n)->key;
  EXPECT_EQ(n->parent_color & 2, 0u);
  if (rb_is_red(n)) {
    EXPECT_FALSE(n->left && rb_is_red(n->left)) << "red-red at key " << to_item(n)->key;
    EXPECT_FALSE(n->right && rb_is_red(n->right)) << "red-red at key " << to_item(n)->key;
  }
  // The visit goes left, then the node, then right, so the recorded keys come out sorted exactly
  // when search order holds at every node.
  int lh = check_subtree(n->left, n, keys);
  keys->push_back(to_item(n)->key);
  int rh = check_subtree(n->right, n, keys);
  EXPECT_EQ(lh, rh) << "black heights differ below key " << to_item(n)->key;
  return lh + (rb_is_black(n) ? 1 : 0);
}

// Returns the in-order keys after checking the whole tree.
std::vector<int> check_tree(struct rb_root *root) {
  std::vector<int> keys;
  // Only a non-empty tree has a top node whose colour can be checked.
  if (root->rb_node) { EXPECT_TRUE(rb_is_black(root->rb_node)) << "top node must be black"; }
  check_subtree(root->rb_node, nullptr, &keys);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The walks agree with the structure, both ways.
  std::vector<int> fwd, back;
  // rb_next and rb_prev must reproduce the recursive in-order sequence from either end.
  for (struct rb_node *n = rb_first(root); n; n = rb_next(n)) fwd.push_back(to_item(n)->key);
  for (struct rb_node *n = rb_last(root); n; n = rb_prev(n)) back.push_back(to_item(n)->key);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(fwd, keys);
  EXPECT_EQ(back, keys);
  return keys;
}

// Inserting 1 to 7 in ascending order forces repeated rebalancing into this exact shape. Every
// path from 2 down to an empty link then meets two black nodes: 2 and 1, 2 and 3, or 2 and 6.
TEST(RbTree, AscendingInsertShape) {
  struct rb_root root = RB_ROOT;
  item items[7];
  for (int i = 0; i < 7; i++) {
    items[i].key = i + 1;
    insert(&root, &items[i]);
  }
  auto key = [](struct rb_node *n) { return n ? to_item(n)->key : 0; };
  struct rb_node *top = root.rb_node;
  ASSERT_EQ(key(top), 2);
  EXPECT_TRUE(rb_is_black(top));
  EXPECT_EQ(key(top->left), 1);
  EXPECT_TRUE(rb_is_black(top->left));
  struct rb_node *four = top->right;
  ASSERT_EQ(key(four), 4);
  EXPECT_TRUE(rb_is_red(four));
  EXPECT_EQ(key(four->left), 3);
  EXPECT_TRUE(rb_is_black(four->left));
  struct rb_node *six = four->right;
  ASSERT_EQ(key(six), 6);
  EXPECT_TRUE(rb_is_black(six));
  EXPECT_EQ(key(six->left), 5);
  EXPECT_TRUE(rb_is_red(six->left));
  EXPECT_EQ(key(six->right), 7);
  EXPECT_TRUE(rb_is_red(six->right));
  check_tree(&root);
}

TEST(RbTree, RandomInsertEraseKeepsInvariants) {
  // The fixed seed makes the run repeatable. Growing 55 % of the time keeps the tree filling, and
  // keys below 500 make equal keys common.
  std::mt19937 rng(12345);
  struct rb_root root = RB_ROOT;
  std::vector<std::unique_ptr<item>> live;
  std::multiset<int> model;

  for (int step = 0; step < 6000; step++) {
    bool grow = live.empty() || rng() % 100 < 55;
    if (grow) {
      auto it = std::make_unique<item>();
      it->key = (int)(rng() % 500);  // plenty of duplicates
      insert(&root, it.get());
      model.insert(it->key);
      live.push_back(std::move(it));
    } else {
      size_t i = rng() % live.size();
      rb_erase(&live[i]->node, &root);
      // Only one copy of a duplicated key leaves the model, just as only one node leaves the tree.
      model.erase(model.find(live[i]->key));
      // The erased item is unlinked before its unique_ptr is overwritten by the last entry, which
      // frees it.
      live[i] = std::move(live.back());
      live.pop_back();
    }
    // Checks run every 97 steps, and on every step while fewer than 8 nodes remain, so the
    // small-tree cases near empty are all covered.
    if (step % 97 == 0 || live.size() < 8) {
      auto keys = check_tree(&root);
      ASSERT_EQ(keys, std::vector<int>(model.begin(), model.end())) << "step " << step;
    }
  }
  // Erasing every remaining node in turn must leave the top link null.
  while (!live.empty()) {
    rb_erase(&live.back()->node, &root);
    live.pop_back();
  }
  EXPECT_EQ(root.rb_node, nullptr);
}

TEST(RbTree, WalkEnds) {
  struct rb_root root = RB_ROOT;
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_last(&root), nullptr);
  EXPECT_EQ(rb_first_postorder(&root), nullptr);

  item items[5];
  for (int i = 0; i < 5; i++) {
    items[i].key = i;
    insert(&root, &items[i]);
  }
  EXPECT_EQ(rb_next(rb_last(&root)), nullptr);
  EXPECT_EQ(rb_prev(rb_first(&root)), nullptr);

  item loose{};
  // RB_CLEAR_NODE marks the node as outside any tree, so both neighbour walks return nullptr for
  // it.
  RB_CLEAR_NODE(&loose.node);
  EXPECT_TRUE(RB_EMPTY_NODE(&loose.node));
  EXPECT_EQ(rb_next(&loose.node), nullptr);
  EXPECT_EQ(rb_prev(&loose.node), nullptr);
  EXPECT_EQ(rb_next_postorder(nullptr), nullptr);
}

TEST(RbTree, EraseShapes) {
  // The only node: the tree becomes empty.
  struct rb_root root = RB_ROOT;
  item a{};
  a.key = 1;
  insert(&root, &a);
  rb_erase(&a.node, &root);
  EXPECT_EQ(root.rb_node, nullptr);

  // 2 over 1 and 4, 4 over 3 and 6 ... (ascending 1..7). Erasing 6, whose right child 7 has no
  // left child: 7 takes its place and colour.
  item items[7];
  // The 7 items go into the tree that the erase above just emptied.
  for (int i = 0; i < 7; i++) {
    items[i].key = i + 1;
    insert(&root, &items[i]);
  }
  // items[5] holds key 6 and items[6] holds key 7.
  struct rb_node *six = &items[5].node, *seven = &items[6].node;
  struct rb_node *six_parent = rb_parent(six);
  int six_color = rb_color(six);
  rb_erase(six, &root);
  EXPECT_EQ(rb_parent(seven), six_parent);
  EXPECT_EQ(six_parent->right, seven);
  EXPECT_EQ(rb_color(seven), six_color);
  // 7 also adopts 6's left child, 5.
  EXPECT_EQ(to_item(seven->left)->key, 5);
  EXPECT_EQ(check_tree(&root), (std::vector<int>{1, 2, 3, 4, 5, 7}));
}

TEST(RbTree, Postorder) {
  struct rb_root root = RB_ROOT;
  item three[3];
  // Keys 1, 2, 3 settle as 2 on top over 1 and 3, so the post-order walk yields 1, 3, 2.
  for (int i = 0; i < 3; i++) {
    three[i].key = i + 1;
    insert(&root, &three[i]);
  }
  std::vector<int> order;
  for (struct rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) order.push_back(to_item(n)->key);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));

  // A bigger random tree: every node once, children before parents, and the walk survives
  // freeing each node as it goes.
  struct rb_root big = RB_ROOT;
  std::mt19937 rng(7);
  const int n = 300;
  for (int i = 0; i < n; i++) {
    item *it = new item{};
    it->key = (int)(rng() % 1000);
    insert(&big, it);
  }
  std::set<struct rb_node *> seen;
  // Each node must come after both of its children and appear only once, and the count must reach
  // all 300.
  for (struct rb_node *p = rb_first_postorder(&big); p; p = rb_next_postorder(p)) {
    if (p->left) { EXPECT_TRUE(seen.count(p->left)); }
    if (p->right) { EXPECT_TRUE(seen.count(p->right)); }
    EXPECT_TRUE(seen.insert(p).second);
  }
  EXPECT_EQ(seen.size(), (size_t)n);

  item *pos, *next;
  int freed = 0;
  // The safe form fetches next before the body runs, so deleting pos and scribbling on it cannot
  // derail the walk.
  rbtree_postorder_for_each_entry_safe(pos, next, &big, node) {
    pos->key = -1;  // scribble, as a free would
    delete pos;
    freed++;
  }
  EXPECT_EQ(freed, n);
}

TEST(RbTree, ReplaceNode) {
  for (bool rcu : {false, true}) {
    SCOPED_TRACE(rcu ? "rcu" : "plain");
    struct rb_root root = RB_ROOT;
    item items[31], repl[31];
    for (int i = 0; i < 31; i++) {
      items[i].key = i * 2;
      insert(&root, &items[i]);
    }
    // Replace every node (top, inner nodes, leaves) with a twin holding the same key.
    for (int i = 0; i < 31; i++) {
      // A replacement takes over the old node's links and colour without any reordering, so it
      // must carry the same key to keep search order.
      repl[i].key = items[i].key;
      if (rcu)
        rb_replace_node_rcu(&items[i].node, &repl[i].node, &root);
      else
        rb_replace_node(&items[i].node, &repl[i].node, &root);
    }
    check_tree(&root);
    int count = 0;
    for (struct rb_node *n = rb_first(&root); n; n = rb_next(n), count++) {
      // Every node still found lies inside repl, which proves that all 31 originals were swapped
      // out.
      EXPECT_GE(to_item(n), &repl[0]);
      EXPECT_LE(to_item(n), &repl[30]);
    }
    EXPECT_EQ(count, 31);
  }
}

// The augmented form: each node keeps the largest key of its subtree, and the callbacks must
// keep it right through every rotation and erase.
int compute_max(item *it) {
  // The result depends on the children's stored summaries, so it is correct only once both
  // children are up to date.
  int m = it->key;
  if (it->node.left) m = std::max(m, to_item(it->node.left)->subtree_max);
  if (it->node.right) m = std::max(m, to_item(it->node.right)->subtree_max);
  return m;
}
// The generated propagate, copy and rotate callbacks recompute subtree_max with compute_max.
RB_DECLARE_CALLBACKS(static, max_callbacks_inner, item, node, int, subtree_max, compute_max);

int g_rotations, g_copies;
// These wrappers count each call before passing it on, letting the test bound rotations and
// copies.
void counting_rotate(struct rb_node *o, struct rb_node *n) {
  g_rotations++;
  max_callbacks_inner.rotate(o, n);
}
void counting_copy(struct rb_node *o, struct rb_node *n) {
  g_copies++;
  max_callbacks_inner.copy(o, n);
}
// Initialisation is positional, so it follows the field order of rb_augment_callbacks: propagate,
// then copy, then rotate.
const struct rb_augment_callbacks max_callbacks = {max_callbacks_inner.propagate, counting_copy, counting_rotate};

void insert_augmented(struct rb_root *root, item *it) {
  struct rb_node **link = &root->rb_node, *parent = nullptr;
  it->subtree_max = it->key;
  while (*link) {
    parent = *link;
    item *p = to_item(parent);
    // The new key may raise the summary of every ancestor on the way down. Rotations during
    // rebalancing are left to the callbacks.
    if (p->subtree_max < it->key) p->subtree_max = it->key;
    link = it->key < p->key ? &parent->left : &parent->right;
  }
  rb_link_node(&it->node, parent, link);
  rb_insert_augmented(&it->node, root, &max_callbacks);
}

// The check visits children first, but each node is compared with compute_max over its children's
// stored values.
void check_augmented(struct rb_node *n) {
  if (!n) return;
  check_augmented(n->left);
  check_augmented(n->right);
  EXPECT_EQ(to_item(n)->subtree_max, compute_max(to_item(n))) << "summary of key " << to_item(n)->key;
}

TEST(RbTree, AugmentedSummariesAndRotationBounds) {
  std::mt19937 rng(99);
  struct rb_root root = RB_ROOT;
  std::vector<std::unique_ptr<item>> live;
  int max_insert_rot = 0, max_erase_rot = 0;
  bool copied = false;

  for (int step = 0; step < 4000; step++) {
    g_rotations = g_copies = 0;
    if (live.empty() || rng() % 100 < 55) {
      auto it = std::make_unique<item>();
      it->key = (int)(rng() % 10000);
      insert_augmented(&root, it.get());
      live.push_back(std::move(it));
      max_insert_rot = std::max(max_insert_rot, g_rotations);
    } else {
      size_t i = rng() % live.size();
      item *victim = live[i].get();
      bool two_children = victim->node.left && victim->node.right;
      rb_erase_augmented(&victim->node, &root, &max_callbacks);
      // copy runs exactly once when the victim has two children, because its successor then takes
      // its place. Otherwise copy does not run at all.
      EXPECT_EQ(g_copies, two_children ? 1 : 0);
      copied |= two_children;
      live[i] = std::move(live.back());
      live.pop_back();
      max_erase_rot = std::max(max_erase_rot, g_rotations);
    }
    if (step % 53 == 0) {
      check_tree(&root);
      check_augmented(root.rb_node);
    }
  }
  check_augmented(root.rb_node);
  EXPECT_TRUE(copied);
  // An insert never needs more than two rotations and an erase never more than three. A nonzero
  // erase maximum shows that the counting wrapper was actually reached.
  EXPECT_LE(max_insert_rot, 2);
  EXPECT_LE(max_erase_rot, 3);
  EXPECT_GT(max_erase_rot, 0);
}

}  // namespace
