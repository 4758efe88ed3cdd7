// Red-black tree rebalancing, walks and node replacement.
//
// Invariants kept: the top node is black, a red node has no red child, and every path from a
// node down to a missing child passes the same number of black nodes. Rebalancing touches
// O(log n) nodes, with at most two rotations per insertion and three per erase.
#include <vorex/rbtree_augmented.h>

namespace {

inline struct rb_node *rb_red_parent(struct rb_node *red) { return (struct rb_node *)red->parent_color; }

// Rotation helper: `newn` takes `old`'s place under old's parent, with old's parent word
// (parent and colour); old then hangs below newn with `color`.
inline void rotate_set_parents(struct rb_node *old, struct rb_node *newn, struct rb_root *root, int color) {
  struct rb_node *parent = rb_parent(old);
  newn->parent_color = old->parent_color;
  rb_set_parent_color(old, newn, color);
  __rb_change_child(old, newn, parent, root);
}

void dummy_propagate(struct rb_node *, struct rb_node *) {}
void dummy_copy(struct rb_node *, struct rb_node *) {}
void dummy_rotate(struct rb_node *, struct rb_node *) {}

constexpr struct rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

__always_inline void insert_fixup(struct rb_node *node, struct rb_root *root,
                                  void (*augment_rotate)(struct rb_node *old, struct rb_node *newn)) {
  struct rb_node *parent = rb_red_parent(node), *gparent, *tmp;

  for (;;) {
    if (!parent) {
      // The top node is always black.
      rb_set_parent_color(node, nullptr, RB_BLACK);
      break;
    }
    if (rb_is_black(parent)) break;

    // A red parent is never the top, so the grandparent exists.
    gparent = rb_red_parent(parent);
    tmp = gparent->right;
    if (parent != tmp) {  // parent is the grandparent's left child
      if (tmp && rb_is_red(tmp)) {
        // Red uncle: push the grandparent's blackness down and go on from the grandparent.
        rb_set_parent_color(tmp, gparent, RB_BLACK);
        rb_set_parent_color(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_color(node, parent, RB_RED);
        continue;
      }

      tmp = parent->right;
      if (node == tmp) {
        // Inner grandchild: rotate left at the parent so it becomes the outer one.
        tmp = node->left;
        WRITE_ONCE(parent->right, tmp);
        WRITE_ONCE(node->left, parent);
        if (tmp) rb_set_parent_color(tmp, parent, RB_BLACK);
        rb_set_parent_color(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->right;
      }

      // Rotate right at the grandparent: the parent takes its place and colour (black).
      WRITE_ONCE(gparent->left, tmp);
      WRITE_ONCE(parent->right, gparent);
      if (tmp) rb_set_parent_color(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      augment_rotate(gparent, parent);
      break;
    } else {  // the mirror: parent is the grandparent's right child
      tmp = gparent->left;
      if (tmp && rb_is_red(tmp)) {
        rb_set_parent_color(tmp, gparent, RB_BLACK);
        rb_set_parent_color(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_color(node, parent, RB_RED);
        continue;
      }

      tmp = parent->left;
      if (node == tmp) {
        tmp = node->right;
        WRITE_ONCE(parent->left, tmp);
        WRITE_ONCE(node->right, parent);
        if (tmp) rb_set_parent_color(tmp, parent, RB_BLACK);
        rb_set_parent_color(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->left;
      }

      WRITE_ONCE(gparent->right, tmp);
      WRITE_ONCE(parent->left, gparent);
      if (tmp) rb_set_parent_color(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      augment_rotate(gparent, parent);
      break;
    }
  }
}

// Restores the black counts after an erase removed one black from the paths below `parent` on
// the side of `node` (null at first).
__always_inline void erase_fixup(struct rb_node *parent, struct rb_root *root,
                                 void (*augment_rotate)(struct rb_node *old, struct rb_node *newn)) {
  struct rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

  for (;;) {
    sibling = parent->right;
    if (node != sibling) {  // node is the parent's left child (or the missing left child)
      if (rb_is_red(sibling)) {
        // Red sibling: rotate left at the parent so the sibling's inner child becomes the new,
        // black, sibling.
        tmp1 = sibling->left;
        WRITE_ONCE(parent->right, tmp1);
        WRITE_ONCE(sibling->left, parent);
        rb_set_parent_color(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->right;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->left;
        if (!tmp2 || rb_is_black(tmp2)) {
          // Black sibling without red children: take one black off its side too, then either
          // a red parent absorbs the loss or it moves one level up.
          rb_set_parent_color(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            rb_set_parent_color(parent, rb_parent(parent), RB_BLACK);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          break;
        }
        // Outer child black, inner child red: rotate right at the sibling so the inner child
        // becomes the sibling, with a red outer child.
        tmp1 = tmp2->right;
        WRITE_ONCE(sibling->left, tmp1);
        WRITE_ONCE(tmp2->right, sibling);
        WRITE_ONCE(parent->right, tmp2);
        if (tmp1) rb_set_parent_color(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      // Red outer child: rotate left at the parent; the sibling takes the parent's place and
      // colour, the parent and the outer child become black.
      tmp2 = sibling->left;
      WRITE_ONCE(parent->right, tmp2);
      WRITE_ONCE(sibling->left, parent);
      rb_set_parent_color(tmp1, sibling, RB_BLACK);
      if (tmp2) rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      augment_rotate(parent, sibling);
      break;
    } else {  // the mirror: node is the parent's right child
      sibling = parent->left;
      if (rb_is_red(sibling)) {
        tmp1 = sibling->right;
        WRITE_ONCE(parent->left, tmp1);
        WRITE_ONCE(sibling->right, parent);
        rb_set_parent_color(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->left;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->right;
        if (!tmp2 || rb_is_black(tmp2)) {
          rb_set_parent_color(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            rb_set_parent_color(parent, rb_parent(parent), RB_BLACK);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent) continue;
          }
          break;
        }
        tmp1 = tmp2->left;
        WRITE_ONCE(sibling->right, tmp1);
        WRITE_ONCE(tmp2->left, sibling);
        WRITE_ONCE(parent->left, tmp2);
        if (tmp1) rb_set_parent_color(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      tmp2 = sibling->right;
      WRITE_ONCE(parent->left, tmp2);
      WRITE_ONCE(sibling->right, parent);
      rb_set_parent_color(tmp1, sibling, RB_BLACK);
      if (tmp2) rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      augment_rotate(parent, sibling);
      break;
    }
  }
}

struct rb_node *leftmost_leaf(const struct rb_node *node) {
  for (;;) {
    if (node->left)
      node = node->left;
    else if (node->right)
      node = node->right;
    else
      return (struct rb_node *)node;
  }
}

}  // namespace

void rb_insert_color(struct rb_node *node, struct rb_root *root) { insert_fixup(node, root, dummy_rotate); }

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           void (*augment_rotate)(struct rb_node *old, struct rb_node *newn)) {
  insert_fixup(node, root, augment_rotate);
}

void rb_erase(struct rb_node *node, struct rb_root *root) {
  struct rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
  if (rebalance) erase_fixup(rebalance, root, dummy_rotate);
}

void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      void (*augment_rotate)(struct rb_node *old, struct rb_node *newn)) {
  erase_fixup(parent, root, augment_rotate);
}

struct rb_node *rb_first(const struct rb_root *root) {
  struct rb_node *n = root->rb_node;
  if (!n) return nullptr;
  while (n->left) n = n->left;
  return n;
}

struct rb_node *rb_last(const struct rb_root *root) {
  struct rb_node *n = root->rb_node;
  if (!n) return nullptr;
  while (n->right) n = n->right;
  return n;
}

struct rb_node *rb_next(const struct rb_node *node) {
  struct rb_node *parent;

  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->right) {
    node = node->right;
    while (node->left) node = node->left;
    return (struct rb_node *)node;
  }
  // No right subtree: climb while we come from a right child; the first parent reached from a
  // left child is next.
  while ((parent = rb_parent(node)) && node == parent->right) node = parent;
  return parent;
}

struct rb_node *rb_prev(const struct rb_node *node) {
  struct rb_node *parent;

  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->left) {
    node = node->left;
    while (node->right) node = node->right;
    return (struct rb_node *)node;
  }
  while ((parent = rb_parent(node)) && node == parent->left) node = parent;
  return parent;
}

struct rb_node *rb_first_postorder(const struct rb_root *root) {
  if (!root->rb_node) return nullptr;
  return leftmost_leaf(root->rb_node);
}

struct rb_node *rb_next_postorder(const struct rb_node *node) {
  if (!node) return nullptr;
  struct rb_node *parent = rb_parent(node);
  // From a left child, the parent's right subtree comes before the parent itself.
  if (parent && node == parent->left && parent->right) return leftmost_leaf(parent->right);
  return parent;
}

void rb_replace_node(struct rb_node *victim, struct rb_node *newn, struct rb_root *root) {
  struct rb_node *parent = rb_parent(victim);

  *newn = *victim;
  if (victim->left) rb_set_parent(victim->left, newn);
  if (victim->right) rb_set_parent(victim->right, newn);
  __rb_change_child(victim, newn, parent, root);
}

void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *newn, struct rb_root *root) {
  struct rb_node *parent = rb_parent(victim);

  // newn is complete before the release store that makes it reachable; a reader coming from
  // above sees either the victim or the finished replacement.
  *newn = *victim;
  if (victim->left) rb_set_parent(victim->left, newn);
  if (victim->right) rb_set_parent(victim->right, newn);
  __rb_change_child_rcu(victim, newn, parent, root);
}
