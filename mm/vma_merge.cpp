// The merge decision: whether a range with given attributes may join an area before or after it,
// and vma_merge, which makes a new or changed range part of its neighbours so the areas of a space
// stay maximal. The bounds themselves change in vma_adjust.
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/rmap.h>

// Same flags, same file, and no close operation: an area whose owner wants to hear of each
// close (System V segments, special mappings) must keep its own identity.
static bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags) {
  if (vma->vm_flags != vm_flags) return false;
  if (vma->vm_file != file) return false;
  if (vma->vm_ops && vma->vm_ops->close) return false;
  return true;
}

// Anonymous pages of the range (anon_vma) and of the area must end up in one family. When one side
// has none, the other's can serve both, unless the area's chain has several links (it came from
// fork): then its anon_vma is shared with relatives and the range's pages must not join it.
static bool is_mergeable_anon_vma(struct anon_vma *anon_vma1, struct anon_vma *anon_vma2,
                                  struct vm_area_struct *vma) {
  if ((!anon_vma1 || !anon_vma2) && (!vma || list_is_singular(&vma->anon_vma_chain))) return true;
  return anon_vma1 == anon_vma2;
}

bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
                          struct file *file, unsigned long vm_pgoff) {
  return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma) &&
         vma->vm_pgoff == vm_pgoff;
}

// vm_pgoff is the range's offset; it must follow the area's last page.
bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon_vma,
                         struct file *file, unsigned long vm_pgoff) {
  if (!is_mergeable_vma(vma, file, vm_flags) || !is_mergeable_anon_vma(anon_vma, vma->anon_vma, vma))
    return false;
  return vma->vm_pgoff + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) == vm_pgoff;
}

// The layouts, with R = [addr, end) and X an area R overlays exactly:
//   1 P R N -> P grows over R and N     5 P N whose head is R -> P grows, N shrinks
//   2 P R   -> P grows over R           6 P X N -> P grows over X and N
//   3 R N   -> N grows down over R      7 P X   -> P grows over X
//   4 P whose tail is R, N -> P shrinks, N grows down      8 X N -> X reused up to N's end
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff) {
  const unsigned long pglen = (end - addr) >> PAGE_SHIFT;
  if (vm_flags & VM_SPECIAL) return nullptr;

  struct vm_area_struct *area = prev ? prev->vm_next : mm->vma_list;
  struct vm_area_struct *next = area;
  // R covers area entirely (cases 6, 7, 8): the candidate after R is area's successor.
  if (area && area->vm_end == end) next = next->vm_next;

  if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
    int err;
    if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
        is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr)) {
      err = vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);  // cases 1, 6
    } else {
      err = vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);  // cases 2, 5, 7
    }
    return err ? nullptr : prev;
  }

  if (next && end == next->vm_start && can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
    int err;
    if (prev && addr < prev->vm_end)  // case 4: R was prev's tail; next grows down to addr
      err = vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
    else  // cases 3, 8
      err = vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
    return err ? nullptr : area;
  }
  return nullptr;
}
