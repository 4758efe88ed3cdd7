// The two interval trees keyed by file page range: the areas mapping a file (the mapping's
// i_mmap) and the anon_vma_chain links of an anon_vma. A range is [vm_pgoff, vm_pgoff + pages - 1]
// of the area.
#include <vorex/rmap.h>

#include <vorex/mm.h>

#include "interval_tree_generic.h"

// A file-page range is inclusive at both ends, and it starts at the area's file offset in pages.
static inline unsigned long vma_start_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff; }
// For example, vm_pgoff 10 and an area three pages long give the range [10, 12]; the minus one
// makes last inclusive.
static inline unsigned long vma_last_pgoff(const struct vm_area_struct *v) {
  return v->vm_pgoff + ((v->vm_end - v->vm_start) >> PAGE_SHIFT) - 1;
}

namespace {
// These accessors let the generic tree reach an area's embedded node and summary through its
// shared field. Start and last are recomputed from the area on every call, so changing its bounds
// while it is linked leaves the tree's order and summaries stale.
struct vma_itree {
  using type = struct vm_area_struct;
  static struct rb_node *node(type *v) { return &v->shared.rb; }
  static type *entry(struct rb_node *rb) { return container_of(rb, type, shared.rb); }
  static unsigned long start(type *v) { return vma_start_pgoff(v); }
  static unsigned long last(type *v) { return vma_last_pgoff(v); }
  static unsigned long &subtree_last(type *v) { return v->shared.rb_subtree_last; }
};
struct avc_itree {
  using type = struct anon_vma_chain;
  static struct rb_node *node(type *c) { return &c->rb; }
  static type *entry(struct rb_node *rb) { return container_of(rb, type, rb); }
  // A chain is keyed by the range of the area it links, not by anything of its own, so every chain
  // of an area is affected when that area's bounds change.
  static unsigned long start(type *c) { return vma_start_pgoff(c->vma); }
  static unsigned long last(type *c) { return vma_last_pgoff(c->vma); }
  static unsigned long &subtree_last(type *c) { return c->rb_subtree_last; }
};
using vma_tree = interval_tree<vma_itree>;
using avc_tree = interval_tree<avc_itree>;
}  // namespace

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root) { vma_tree::insert(node, root); }
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root) { vma_tree::remove(node, root); }
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first, unsigned long last) {
  return vma_tree::iter_first(root, first, last);
}
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long first,
                                                   unsigned long last) {
  return vma_tree::iter_next(node, first, last);
}

// Puts node right after prev in tree order (fork places a child's area beside its parent's, so a
// walk that has passed the parent also sees the child).
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev, struct rb_root *root) {
  // Node becomes prev's in-order successor. It goes in as prev's right child when that slot is
  // free; otherwise it becomes the left child of the leftmost node in prev's right subtree.
  unsigned long last = vma_last_pgoff(node);
  struct rb_node **link;
  struct vm_area_struct *parent;
  if (!prev->shared.rb.right) {
    parent = prev;
    link = &prev->shared.rb.right;
  } else {
    // Node will sit beneath every node on this path down, so each one's summary is raised to
    // node's last before linking.
    parent = vma_itree::entry(prev->shared.rb.right);
    if (parent->shared.rb_subtree_last < last) parent->shared.rb_subtree_last = last;
    while (parent->shared.rb.left) {
      parent = vma_itree::entry(parent->shared.rb.left);
      if (parent->shared.rb_subtree_last < last) parent->shared.rb_subtree_last = last;
    }
    link = &parent->shared.rb.left;
  }
  // Raise the summaries from prev up as well: node's range may end past all of them.
  for (struct rb_node *rb = &prev->shared.rb; rb; rb = rb_parent(rb)) {
    struct vm_area_struct *v = vma_itree::entry(rb);
    if (v->shared.rb_subtree_last < last) v->shared.rb_subtree_last = last;
  }
  // Node is linked as a leaf, so its summary is just its own last. rb_insert_augmented then
  // recolours and rotates, and the callbacks keep the summaries right.
  node->shared.rb_subtree_last = last;
  rb_link_node(&node->shared.rb, &parent->shared.rb, link);
  rb_insert_augmented(&node->shared.rb, root, &vma_tree::callbacks);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root) { avc_tree::insert(node, root); }
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root) { avc_tree::remove(node, root); }
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
                                                         unsigned long last) {
  return avc_tree::iter_first(root, first, last);
}
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long first,
                                                        unsigned long last) {
  return avc_tree::iter_next(node, first, last);
}

// Unlinks every chain of the area from its anon_vma's tree. Call this before changing the area's
// start, end or vm_pgoff, and the post-update call afterwards, so each chain is reinserted under
// its new key.
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma) {
  struct anon_vma_chain *avc;
  list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) anon_vma_interval_tree_remove(avc, &avc->anon_vma->tree);
}

void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma) {
  struct anon_vma_chain *avc;
  list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) anon_vma_interval_tree_insert(avc, &avc->anon_vma->tree);
}
