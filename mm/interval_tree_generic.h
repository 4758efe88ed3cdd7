// An interval tree over an augmented red-black tree: each node holds an inclusive range
// [start, last] and the largest `last` of its subtree, so a search for the ranges that overlap a
// query skips every subtree that ends before it. Nodes are ordered by start; equal starts go to
// the right, so results come in ascending start order and a later insertion follows an earlier
// one. Tr describes the node type: node(), entry(), start(), last() and subtree_last().
#pragma once

#include <vorex/rbtree_augmented.h>

template <typename Tr>
struct interval_tree {
  using T = typename Tr::type;

  static unsigned long compute_subtree_last(T *n) {
    unsigned long max = Tr::last(n), sub;
    struct rb_node *rb = Tr::node(n);
    if (rb->left && (sub = Tr::subtree_last(Tr::entry(rb->left))) > max) max = sub;
    if (rb->right && (sub = Tr::subtree_last(Tr::entry(rb->right))) > max) max = sub;
    return max;
  }
  static void propagate(struct rb_node *rb, struct rb_node *stop) {
    while (rb != stop) {
      T *n = Tr::entry(rb);
      unsigned long v = compute_subtree_last(n);
      if (Tr::subtree_last(n) == v) break;
      Tr::subtree_last(n) = v;
      rb = rb_parent(rb);
    }
  }
  static void copy(struct rb_node *old, struct rb_node *newn) {
    Tr::subtree_last(Tr::entry(newn)) = Tr::subtree_last(Tr::entry(old));
  }
  static void rotate(struct rb_node *rb_old, struct rb_node *rb_new) {
    T *old = Tr::entry(rb_old);
    Tr::subtree_last(Tr::entry(rb_new)) = Tr::subtree_last(old);
    Tr::subtree_last(old) = compute_subtree_last(old);
  }
  static constexpr struct rb_augment_callbacks callbacks = {propagate, copy, rotate};

  static void insert(T *node, struct rb_root *root) {
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    unsigned long start = Tr::start(node), last = Tr::last(node);
    while (*link) {
      parent = *link;
      T *p = Tr::entry(parent);
      if (Tr::subtree_last(p) < last) Tr::subtree_last(p) = last;
      link = start < Tr::start(p) ? &parent->left : &parent->right;
    }
    Tr::subtree_last(node) = last;
    rb_link_node(Tr::node(node), parent, link);
    rb_insert_augmented(Tr::node(node), root, &callbacks);
  }

  static void remove(T *node, struct rb_root *root) { rb_erase_augmented(Tr::node(node), root, &callbacks); }

  // The leftmost node of the subtree under node that overlaps [start, last]; node's subtree_last
  // is known to be >= start.
  static T *subtree_search(T *node, unsigned long start, unsigned long last) {
    for (;;) {
      struct rb_node *rb = Tr::node(node);
      if (rb->left) {
        T *left = Tr::entry(rb->left);
        if (start <= Tr::subtree_last(left)) {
          // Some node on the left overlaps or lies past the query start: it beats node.
          node = left;
          continue;
        }
      }
      if (Tr::start(node) <= last) {
        if (start <= Tr::last(node)) return node;
        if (rb->right) {
          node = Tr::entry(rb->right);
          if (start <= Tr::subtree_last(node)) continue;
        }
      }
      return nullptr;
    }
  }

  static T *iter_first(struct rb_root *root, unsigned long start, unsigned long last) {
    if (!root->rb_node) return nullptr;
    T *node = Tr::entry(root->rb_node);
    if (Tr::subtree_last(node) < start) return nullptr;
    return subtree_search(node, start, last);
  }

  static T *iter_next(T *node, unsigned long start, unsigned long last) {
    struct rb_node *rb = Tr::node(node)->right, *prev;
    for (;;) {
      // Loop invariant: node is the last one returned; rb its right child.
      if (rb) {
        T *right = Tr::entry(rb);
        if (start <= Tr::subtree_last(right)) return subtree_search(right, start, last);
      }
      // Climb to the first ancestor reached from a left child.
      do {
        rb = rb_parent(Tr::node(node));
        if (!rb) return nullptr;
        prev = Tr::node(node);
        node = Tr::entry(rb);
        rb = rb->right;
      } while (prev == rb);
      if (last < Tr::start(node)) return nullptr;
      if (start <= Tr::last(node)) return node;
    }
  }
};
