// The search for a free range of the current address space. Each node of the address tree carries
// the largest gap below any area of its subtree (rb_subtree_gap), so whole subtrees whose gaps are
// too small are skipped: a search costs the height of the tree, not the number of areas.
//
// The gap of an area runs from the previous area's vm_end (0 for the lowest) to its own vm_start;
// the gap above the highest area runs from highest_vm_end to the end of the address space.
#include <asm/processor.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/sched.h>

static inline struct vm_area_struct *vma_of(struct rb_node *node) {
  return rb_entry(node, struct vm_area_struct, vm_rb);
}
static inline unsigned long vm_start_gap(const struct vm_area_struct *vma) { return vma->vm_start; }
static inline unsigned long vm_end_gap(const struct vm_area_struct *vma) { return vma->vm_end; }
static inline unsigned long subtree_gap(struct rb_node *node) {
  return node ? vma_of(node)->rb_subtree_gap : 0;
}

unsigned long unmapped_area(struct vm_unmapped_area_info *info) {
  struct mm_struct *mm = current->mm;
  unsigned long gap_start, gap_end;

  // The worst case loses align_mask bytes to alignment.
  unsigned long length = info->length + info->align_mask;
  if (length < info->length) return (unsigned long)-ENOMEM;
  if (info->high_limit < length) return (unsigned long)-ENOMEM;
  unsigned long high_limit = info->high_limit - length;  // highest usable start
  if (info->low_limit > high_limit) return (unsigned long)-ENOMEM;
  unsigned long low_limit = info->low_limit + length;  // lowest usable gap end

  struct rb_node *node = mm->mm_rb.rb_node;
  if (!node || vma_of(node)->rb_subtree_gap < length) goto check_highest;

  {
    struct vm_area_struct *vma = vma_of(node);
    for (;;) {
      // Go left as long as a fitting gap may lie there, below the lowest end that would do.
      gap_end = vm_start_gap(vma);
      if (gap_end >= low_limit && vma->vm_rb.left && subtree_gap(vma->vm_rb.left) >= length) {
        vma = vma_of(vma->vm_rb.left);
        continue;
      }
      gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
    check_current:
      if (gap_start > high_limit) return (unsigned long)-ENOMEM;
      if (gap_end >= low_limit && gap_end > gap_start && gap_end - gap_start >= length) goto found;
      // Then the right subtree, whose gaps all lie above this one.
      if (vma->vm_rb.right && subtree_gap(vma->vm_rb.right) >= length) {
        vma = vma_of(vma->vm_rb.right);
        continue;
      }
      // Climb until coming up from a left child: that ancestor's own gap is next in order.
      for (;;) {
        struct rb_node *prev = &vma->vm_rb;
        struct rb_node *parent = rb_parent(prev);
        if (!parent) goto check_highest;
        vma = vma_of(parent);
        if (prev == vma->vm_rb.left) {
          gap_start = vm_end_gap(vma->vm_prev);
          gap_end = vm_start_gap(vma);
          goto check_current;
        }
      }
    }
  }

check_highest:
  gap_start = mm->highest_vm_end;
  gap_end = TASK_SIZE;
  if (gap_start > high_limit) return (unsigned long)-ENOMEM;

found:
  if (gap_start < info->low_limit) gap_start = info->low_limit;
  gap_start += (info->align_offset - gap_start) & info->align_mask;
  return gap_start;
}

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info) {
  struct mm_struct *mm = current->mm;
  unsigned long gap_start, gap_end;

  unsigned long length = info->length + info->align_mask;
  if (length < info->length) return (unsigned long)-ENOMEM;
  if (info->high_limit < length) return (unsigned long)-ENOMEM;
  unsigned long high_limit = info->high_limit - length;
  if (info->low_limit > high_limit) return (unsigned long)-ENOMEM;
  unsigned long low_limit = info->low_limit + length;

  // Room above the highest area: the answer lies at the top.
  gap_start = mm->highest_vm_end;
  if (gap_start <= high_limit) {
    gap_end = info->high_limit;
    goto found_highest;
  }

  {
    struct rb_node *node = mm->mm_rb.rb_node;
    if (!node || vma_of(node)->rb_subtree_gap < length) return (unsigned long)-ENOMEM;
    struct vm_area_struct *vma = vma_of(node);
    for (;;) {
      // Go right as long as a fitting gap may lie there, at or below the highest usable start.
      gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
      if (gap_start <= high_limit && vma->vm_rb.right && subtree_gap(vma->vm_rb.right) >= length) {
        vma = vma_of(vma->vm_rb.right);
        continue;
      }
    check_current:
      gap_end = vm_start_gap(vma);
      if (gap_end < low_limit) return (unsigned long)-ENOMEM;
      if (gap_start <= high_limit && gap_end > gap_start && gap_end - gap_start >= length) goto found;
      if (vma->vm_rb.left && subtree_gap(vma->vm_rb.left) >= length) {
        vma = vma_of(vma->vm_rb.left);
        continue;
      }
      // Climb until coming up from a right child: that ancestor's own gap is next, downwards.
      for (;;) {
        struct rb_node *prev = &vma->vm_rb;
        struct rb_node *parent = rb_parent(prev);
        if (!parent) return (unsigned long)-ENOMEM;
        vma = vma_of(parent);
        if (prev == vma->vm_rb.right) {
          gap_start = vma->vm_prev ? vm_end_gap(vma->vm_prev) : 0;
          goto check_current;
        }
      }
    }
  }

found:
  if (gap_end > info->high_limit) gap_end = info->high_limit;
found_highest:
  gap_end -= info->length;
  gap_end -= (gap_end - info->align_offset) & info->align_mask;
  return gap_end;
}
