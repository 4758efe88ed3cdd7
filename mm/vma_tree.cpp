// The areas of an address space: an ascending list and a red-black tree keyed by address. Each
// tree node also carries the largest free gap found below any area of its subtree, so the search
// for free space can skip whole subtrees whose gaps are too small.
#include <vorex/vma.h>

#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/rbtree_augmented.h>

// The gap below an area: from the end of the previous area (or address 0) to its start.
static unsigned long vma_own_gap(const struct vm_area_struct *vma) {
  return vma->vm_start - (vma->vm_prev ? vma->vm_prev->vm_end : 0);
}

static unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma) {
  unsigned long max = vma_own_gap(vma);
  if (vma->vm_rb.left) {
    unsigned long g = rb_entry(vma->vm_rb.left, struct vm_area_struct, vm_rb)->rb_subtree_gap;
    if (g > max) max = g;
  }
  if (vma->vm_rb.right) {
    unsigned long g = rb_entry(vma->vm_rb.right, struct vm_area_struct, vm_rb)->rb_subtree_gap;
    if (g > max) max = g;
  }
  return max;
}

RB_DECLARE_CALLBACKS(static, vma_gap_callbacks, struct vm_area_struct, vm_rb, unsigned long, rb_subtree_gap,
                     vma_compute_subtree_gap);

void vma_gap_update(struct vm_area_struct *vma) { vma_gap_callbacks_propagate(&vma->vm_rb, nullptr); }

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *rb_parent) {
  // The list already holds vma, so the following area's gap shrank: update it first, while the
  // tree is still consistent.
  if (vma->vm_next)
    vma_gap_update(vma->vm_next);
  else
    mm->highest_vm_end = vma->vm_end;
  rb_link_node(&vma->vm_rb, rb_parent, rb_link);
  vma->rb_subtree_gap = 0;
  vma_gap_update(vma);
  rb_insert_augmented(&vma->vm_rb, &mm->mm_rb, &vma_gap_callbacks);
}

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                     struct rb_node *rb_parent) {
  struct vm_area_struct *next;
  vma->vm_prev = prev;
  if (prev) {
    next = prev->vm_next;
    prev->vm_next = vma;
  } else {
    mm->vma_list = vma;
    // With no previous area the search went left all the way: the parent is the old lowest.
    next = rb_parent ? rb_entry(rb_parent, struct vm_area_struct, vm_rb) : nullptr;
  }
  vma->vm_next = next;
  if (next) next->vm_prev = vma;
}

void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root) {
  rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

void vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma) {
  struct vm_area_struct *prev = vma->vm_prev, *next = vma->vm_next;
  vma_rb_erase(vma, &mm->mm_rb);
  if (prev)
    prev->vm_next = next;
  else
    mm->vma_list = next;
  if (next) {
    next->vm_prev = prev;
    // The following area's gap now reaches down to prev.
    vma_gap_update(next);
  } else {
    mm->highest_vm_end = prev ? prev->vm_end : 0;
  }
  mm->map_count--;
  vmacache_invalidate(mm);
}

int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
                   struct rb_node ***rb_link, struct rb_node **rb_parent) {
  struct rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr, *prev = nullptr;
  while (*link) {
    parent = *link;
    struct vm_area_struct *vma = rb_entry(parent, struct vm_area_struct, vm_rb);
    if (vma->vm_end > addr) {
      if (vma->vm_start < end) return -ENOMEM;  // overlaps
      link = &parent->left;
    } else {
      prev = parent;
      link = &parent->right;
    }
  }
  *pprev = prev ? rb_entry(prev, struct vm_area_struct, vm_rb) : nullptr;
  *rb_link = link;
  *rb_parent = parent;
  return 0;
}

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) {
  struct vm_area_struct *vma = vmacache_find(mm, addr);
  if (vma) return vma;
  struct rb_node *node = mm->mm_rb.rb_node;
  while (node) {
    struct vm_area_struct *tmp = rb_entry(node, struct vm_area_struct, vm_rb);
    if (tmp->vm_end > addr) {
      vma = tmp;
      if (tmp->vm_start <= addr) break;
      node = node->left;
    } else {
      node = node->right;
    }
  }
  if (vma) vmacache_update(addr, vma);
  return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev) {
  struct vm_area_struct *vma = find_vma(mm, addr);
  if (vma) {
    *pprev = vma->vm_prev;
  } else {
    struct rb_node *last = rb_last(&mm->mm_rb);
    *pprev = last ? rb_entry(last, struct vm_area_struct, vm_rb) : nullptr;
  }
  return vma;
}
