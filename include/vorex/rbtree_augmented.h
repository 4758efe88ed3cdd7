// Augmented red-black trees: the caller keeps a per-node summary of each subtree (an interval
// tree's largest end, the largest free gap below an area) and the tree calls back whenever the
// shape under a node changes.
//
// Also the tree's inner helpers (colour words, child replacement, the erase unlink step), shared
// by lib/rbtree and by users that build their own variants.
#pragma once

#include <vorex/rbtree.h>

struct rb_augment_callbacks {
  // Recompute the summary of node and of its ancestors up to, not including, stop (null: the top).
  void (*propagate)(struct rb_node *node, struct rb_node *stop);
  // newn takes old's place: give it old's summary.
  void (*copy)(struct rb_node *old, struct rb_node *newn);
  // After a rotation in which newn took old's place: newn gets old's summary, and old's is
  // recomputed from its new children.
  void (*rotate)(struct rb_node *old, struct rb_node *newn);
};

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           void (*augment_rotate)(struct rb_node *old, struct rb_node *newn));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      void (*augment_rotate)(struct rb_node *old, struct rb_node *newn));

// Rebalances after rb_link_node; the caller has already propagated the new leaf's summary to
// its ancestors (the leaf's own summary is its own value).
static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                                       const struct rb_augment_callbacks *augment) {
  __rb_insert_augmented(node, root, augment->rotate);
}

// Defines the three callbacks for a summary field `rbaugmented` of type `rbtype` in `rbstruct`,
// computed from a node alone by `rbcompute` (which must look at the children's summaries).
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute) \
  static inline void rbname##_propagate(struct rb_node *rb, struct rb_node *stop) {              \
    while (rb != stop) {                                                                        \
      rbstruct *node = rb_entry(rb, rbstruct, rbfield);                                         \
      rbtype augmented = rbcompute(node);                                                       \
      if (node->rbaugmented == augmented) break;                                                \
      node->rbaugmented = augmented;                                                            \
      rb = rb_parent(&node->rbfield);                                                           \
    }                                                                                           \
  }                                                                                             \
  static inline void rbname##_copy(struct rb_node *rb_old, struct rb_node *rb_new) {             \
    rb_entry(rb_new, rbstruct, rbfield)->rbaugmented = rb_entry(rb_old, rbstruct, rbfield)->rbaugmented; \
  }                                                                                             \
  static void rbname##_rotate(struct rb_node *rb_old, struct rb_node *rb_new) {                  \
    rbstruct *old = rb_entry(rb_old, rbstruct, rbfield);                                        \
    rbstruct *newn = rb_entry(rb_new, rbstruct, rbfield);                                       \
    newn->rbaugmented = old->rbaugmented;                                                       \
    old->rbaugmented = rbcompute(old);                                                          \
  }                                                                                             \
  rbstatic const struct rb_augment_callbacks rbname = {rbname##_propagate, rbname##_copy, rbname##_rotate}

static inline struct rb_node *__rb_parent(uintptr_t pc) { return (struct rb_node *)(pc & ~(uintptr_t)3); }
static inline int __rb_color(uintptr_t pc) { return (int)(pc & 1); }
static inline bool __rb_is_black(uintptr_t pc) { return __rb_color(pc) == RB_BLACK; }
static inline bool __rb_is_red(uintptr_t pc) { return __rb_color(pc) == RB_RED; }
static inline int rb_color(const struct rb_node *n) { return __rb_color(n->parent_color); }
static inline bool rb_is_red(const struct rb_node *n) { return __rb_is_red(n->parent_color); }
static inline bool rb_is_black(const struct rb_node *n) { return __rb_is_black(n->parent_color); }

static inline void rb_set_parent(struct rb_node *n, struct rb_node *p) {
  WRITE_ONCE(n->parent_color, (uintptr_t)p | (n->parent_color & 1));
}
static inline void rb_set_parent_color(struct rb_node *n, struct rb_node *p, int color) {
  WRITE_ONCE(n->parent_color, (uintptr_t)p | (uintptr_t)color);
}

// Makes `newn` the child of `parent` where `old` was (or the top when parent is null).
static inline void __rb_change_child(struct rb_node *old, struct rb_node *newn, struct rb_node *parent,
                                     struct rb_root *root) {
  if (parent) {
    if (parent->left == old)
      WRITE_ONCE(parent->left, newn);
    else
      WRITE_ONCE(parent->right, newn);
  } else {
    WRITE_ONCE(root->rb_node, newn);
  }
}
static inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *newn, struct rb_node *parent,
                                         struct rb_root *root) {
  if (parent) {
    if (parent->left == old)
      rcu_assign_pointer(parent->left, newn);
    else
      rcu_assign_pointer(parent->right, newn);
  } else {
    rcu_assign_pointer(root->rb_node, newn);
  }
}

// The unlink half of an erase. Takes node out of the tree, keeping the summaries right through
// the callbacks, and returns the node from which the colours must be rebalanced (null when the
// removal left every path's black count intact). Inline so that a constant callback record with
// empty callbacks (plain rb_erase) costs nothing.
static __always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                                                           const struct rb_augment_callbacks *augment) {
  struct rb_node *child = node->right;
  struct rb_node *tmp = node->left;
  struct rb_node *parent, *rebalance;
  uintptr_t pc;

  if (!tmp) {
    // No left child: the right child (maybe none) moves up. A red node or a node with a child
    // (which is then red under a black node) leaves the black counts unchanged.
    pc = node->parent_color;
    parent = __rb_parent(pc);
    __rb_change_child(node, child, parent, root);
    if (child) {
      child->parent_color = pc;
      rebalance = nullptr;
    } else {
      rebalance = __rb_is_black(pc) ? parent : nullptr;
    }
    tmp = parent;
  } else if (!child) {
    // Only a left child, necessarily red under a black node: it takes node's place and colour.
    pc = node->parent_color;
    tmp->parent_color = pc;
    parent = __rb_parent(pc);
    __rb_change_child(node, tmp, parent, root);
    rebalance = nullptr;
    tmp = parent;
  } else {
    struct rb_node *successor = child, *child2;

    tmp = child->left;
    if (!tmp) {
      // The right child has no left child: it is the successor and keeps its right subtree.
      parent = successor;
      child2 = successor->right;
      augment->copy(node, successor);
    } else {
      // The successor is the leftmost node of the right subtree; its right child (if any)
      // takes its place there.
      do {
        parent = successor;
        successor = tmp;
        tmp = tmp->left;
      } while (tmp);
      child2 = successor->right;
      WRITE_ONCE(parent->left, child2);
      WRITE_ONCE(successor->right, child);
      rb_set_parent(child, successor);
      augment->copy(node, successor);
      augment->propagate(parent, successor);
    }

    tmp = node->left;
    WRITE_ONCE(successor->left, tmp);
    rb_set_parent(tmp, successor);

    pc = node->parent_color;
    tmp = __rb_parent(pc);
    __rb_change_child(node, successor, tmp, root);

    if (child2) {
      rb_set_parent_color(child2, parent, RB_BLACK);
      rebalance = nullptr;
    } else {
      rebalance = rb_is_black(successor) ? parent : nullptr;
    }
    successor->parent_color = pc;
    tmp = successor;
  }

  augment->propagate(tmp, nullptr);
  return rebalance;
}

static inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                                      const struct rb_augment_callbacks *augment) {
  struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
  if (rebalance) __rb_erase_color(rebalance, root, augment->rotate);
}
