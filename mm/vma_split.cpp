// Splitting an area in two, and copying one to a new place (the destination of a move).
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/rmap.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/vma.h>

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below) {
  struct vm_area_struct *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
  if (!n) return -ENOMEM;
  *n = *vma;
  INIT_LIST_HEAD(&n->anon_vma_chain);
  if (new_below) {
    n->vm_end = addr;
  } else {
    n->vm_start = addr;
    n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
  }

  int err = anon_vma_clone(n, vma);
  if (err) {
    kmem_cache_free(vm_area_cachep, n);
    return err;
  }
  if (n->vm_file) get_file(n->vm_file);
  if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);

  if (new_below)
    err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT), n);
  else
    err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, n);
  if (!err) return 0;

  // Undo in reverse: the owner heard of the copy, so it hears of its end.
  if (n->vm_ops && n->vm_ops->close) n->vm_ops->close(n);
  if (n->vm_file) fput(n->vm_file);
  unlink_anon_vmas(n);
  kmem_cache_free(vm_area_cachep, n);
  return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below) {
  if (mm->map_count >= sysctl_max_map_count) return -ENOMEM;
  return __split_vma(mm, vma, addr, new_below);
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                unsigned long pgoff, bool *need_rmap_locks) {
  struct vm_area_struct *vma = *vmap;
  const unsigned long vma_start = vma->vm_start;
  struct mm_struct *mm = vma->vm_mm;

  // An anonymous area that never had a page has no offset worth keeping: it takes the new
  // address's, so it can merge with anonymous neighbours there.
  if (!vma->vm_ops && !vma->anon_vma) pgoff = addr >> PAGE_SHIFT;

  struct vm_area_struct *prev;
  struct rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) return nullptr;

  struct vm_area_struct *new_vma =
      vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff);
  if (new_vma) {
    // The source merged with its own destination (only an untouched anonymous area can): the
    // caller goes on with the merged area.
    if (new_vma->vm_start <= vma_start && vma_start < new_vma->vm_end) *vmap = vma = new_vma;
    *need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
    return new_vma;
  }

  new_vma = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
  if (!new_vma) return nullptr;
  *new_vma = *vma;
  new_vma->vm_start = addr;
  new_vma->vm_end = addr + len;
  new_vma->vm_pgoff = pgoff;
  INIT_LIST_HEAD(&new_vma->anon_vma_chain);
  if (anon_vma_clone(new_vma, vma)) {
    kmem_cache_free(vm_area_cachep, new_vma);
    return nullptr;
  }
  if (new_vma->vm_file) get_file(new_vma->vm_file);
  if (new_vma->vm_ops && new_vma->vm_ops->open) new_vma->vm_ops->open(new_vma);
  vma_link(mm, new_vma, prev, rb_link, rb_parent);
  *need_rmap_locks = false;
  return new_vma;
}

int vma_isolate_range(struct vm_area_struct **vmap, struct vm_area_struct **prev, unsigned long start,
                      unsigned long end, unsigned long newflags) {
  struct vm_area_struct *vma = *vmap;
  struct mm_struct *mm = vma->vm_mm;
  const unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  struct vm_area_struct *merged = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
  int err = 0;
  if (merged) {
    vma = merged;
  } else {
    if (start != vma->vm_start) err = split_vma(mm, vma, start, 1);
    if (!err && end != vma->vm_end) err = split_vma(mm, vma, end, 0);
  }
  *vmap = vma;
  *prev = vma;
  return err;
}
