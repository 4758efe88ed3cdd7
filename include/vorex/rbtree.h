// Red-black trees: an intrusive ordered map whose nodes live inside the owner's records.
//
// The tree never compares keys. A caller walks down with its own comparison, links the new node
// at the spot it found (rb_link_node) and asks the tree to rebalance (rb_insert_color):
//
//   struct rb_node **link = &root->rb_node, *parent = nullptr;
//   while (*link) {
//     parent = *link;
//     link = key < rb_entry(parent, struct thing, node)->key ? &parent->left : &parent->right;
//   }
//   rb_link_node(&t->node, parent, link);
//   rb_insert_color(&t->node, root);
//
// The owner serialises every change. Links are written with single stores so that a lockless
// reader never follows a torn pointer, but it may see a rotation half done and must validate
// what it finds; only rb_replace_node_rcu is meant for RCU readers.
#pragma once

#include <vorex/compiler.h>
#include <vorex/rcupdate.h>
#include <vorex/types.h>

#define RB_RED 0
#define RB_BLACK 1

// parent_color holds the parent's address with the colour in bit 0; a parent part of 0 marks the
// top node, and a word equal to the node's own address marks a node that is in no tree.
struct rb_node {
  uintptr_t parent_color;
  struct rb_node *right;
  struct rb_node *left;
} __aligned(sizeof(long));

struct rb_root {
  struct rb_node *rb_node;
};

static_assert(sizeof(struct rb_node) == 3 * sizeof(void *), "a node is three words");
static_assert(alignof(struct rb_node) >= 4, "the low two bits of a node's address carry the colour");

#define RB_ROOT {nullptr}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) \
  ({ __typeof__(ptr) ____p = (ptr); ____p ? rb_entry(____p, type, member) : nullptr; })

static inline struct rb_node *rb_parent(const struct rb_node *n) {
  return (struct rb_node *)(n->parent_color & ~(uintptr_t)3);
}
static inline bool RB_EMPTY_ROOT(const struct rb_root *root) { return READ_ONCE(root->rb_node) == nullptr; }
static inline bool RB_EMPTY_NODE(const struct rb_node *n) { return n->parent_color == (uintptr_t)n; }
static inline void RB_CLEAR_NODE(struct rb_node *n) { n->parent_color = (uintptr_t)n; }

// Puts a new red leaf at the spot a caller's walk found: `link` is the parent's left or right
// slot, or the root's pointer when parent is null.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link) {
  node->parent_color = (uintptr_t)parent;
  node->left = node->right = nullptr;
  *link = node;
}
// The same for trees with RCU readers: the node's words are complete before it is published.
static inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent, struct rb_node **link) {
  node->parent_color = (uintptr_t)parent;
  node->left = node->right = nullptr;
  rcu_assign_pointer(*link, node);
}

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

// Postorder visits children before their parent, so the walk may free each node it has visited.
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

// `victim` must be in the tree and `newn` must sort at its position.
void rb_replace_node(struct rb_node *victim, struct rb_node *newn, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *newn, struct rb_root *root);

// Walks every entry of a tree in postorder; the body may free `pos`.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                              \
  for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);               \
       pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); \
                 1; });                                                                       \
       pos = n)
