// vma_adjust: the one place where an area's bounds change while reverse-mapping walkers and file
// truncation may look. Both interval trees (the file's and each anon_vma's) are keyed by the area's
// range, so an area leaves them before the change and returns after it, all under the file's
// i_mmap_rwsem and the anon_vma root's rwsem: a walker sees the old layout or the new one.
#include <vorex/bug.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pagemap.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/vma.h>

// Takes next out of the list and the tree; vma is its predecessor.
static void vma_unlink_next(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *next) {
  vma_rb_erase(next, &mm->mm_rb);
  vma->vm_next = next->vm_next;
  if (next->vm_next) next->vm_next->vm_prev = vma;
  vmacache_invalidate(mm);
}

// Links a split-off area; it cannot overlap, since it was carved out of an area.
static void vma_insert_split(struct mm_struct *mm, struct vm_area_struct *vma) {
  struct vm_area_struct *prev;
  struct rb_node **rb_link, *rb_parent;
  VX_ASSERT(!find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent));
  __vma_link_list(mm, vma, prev, rb_parent);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
  mm->map_count++;
}

int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
               struct vm_area_struct *insert) {
  struct mm_struct *mm = vma->vm_mm;
  struct vm_area_struct *next = vma->vm_next;
  struct file *file = vma->vm_file;
  struct address_space *mapping = nullptr;
  int remove_next = 0;  // 1: next goes; 2: next and the area after it go
  long adjust_next = 0;  // pages next's start moves by (negative: down)

  if (next && !insert) {
    struct vm_area_struct *exporter = nullptr, *importer = nullptr;
    if (end >= next->vm_end) {
      // vma swallows next (and the area after it when end reaches further: merge case 6).
      remove_next = 1 + (end > next->vm_end);
      end = next->vm_end;
      exporter = next;
      importer = vma;
      // With two to remove, the anonymous pages may live only in the second: it must hand its
      // anon_vma over, or the survivor would map pages that no reverse mapping finds.
      if (remove_next == 2 && !next->anon_vma && next->vm_next) exporter = next->vm_next;
    } else if (end > next->vm_start) {
      adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);  // vma takes next's head
      exporter = next;
      importer = vma;
    } else if (end < vma->vm_end) {
      adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);  // next takes vma's tail
      exporter = vma;
      importer = next;
    }
    // Pages move from the exporter's range into the importer's: the importer must reach their
    // anon_vmas.
    if (exporter && exporter->anon_vma && !importer->anon_vma) {
      importer->anon_vma = exporter->anon_vma;
      int err = anon_vma_clone(importer, exporter);
      if (err) return err;  // anon_vma_clone cleared importer->anon_vma again
    }
  }

again:
  if (file) {
    mapping = file->f_mapping;
    down_write(&mapping->i_mmap_rwsem);
    if (insert) __vma_link_file(insert);
  }

  struct anon_vma *anon_vma = vma->anon_vma;
  if (!anon_vma && adjust_next) anon_vma = next->anon_vma;
  if (anon_vma) {
    anon_vma_lock_write(anon_vma);
    anon_vma_interval_tree_pre_update_vma(vma);
    if (adjust_next) anon_vma_interval_tree_pre_update_vma(next);
  }
  if (file) {
    vma_interval_tree_remove(vma, &mapping->i_mmap);
    if (adjust_next) vma_interval_tree_remove(next, &mapping->i_mmap);
  }

  bool start_changed = false, end_changed = false;
  if (start != vma->vm_start) {
    vma->vm_start = start;
    start_changed = true;
  }
  if (end != vma->vm_end) {
    vma->vm_end = end;
    end_changed = true;
  }
  vma->vm_pgoff = pgoff;
  if (adjust_next) {
    next->vm_start += (unsigned long)(adjust_next * (long)PAGE_SIZE);
    next->vm_pgoff += (unsigned long)adjust_next;
  }

  if (file) {
    if (adjust_next) vma_interval_tree_insert(next, &mapping->i_mmap);
    vma_interval_tree_insert(vma, &mapping->i_mmap);
  }

  if (remove_next) {
    vma_unlink_next(mm, vma, next);
    if (file) __remove_shared_vm_struct(next, file, mapping);
  } else if (insert) {
    vma_insert_split(mm, insert);
  } else {
    if (start_changed) vma_gap_update(vma);
    if (end_changed) {
      if (!next)
        mm->highest_vm_end = end;
      else if (!adjust_next)
        vma_gap_update(next);
    }
  }

  if (anon_vma) {
    anon_vma_interval_tree_post_update_vma(vma);
    if (adjust_next) anon_vma_interval_tree_post_update_vma(next);
    anon_vma_unlock_write(anon_vma);
  }
  if (mapping) up_write(&mapping->i_mmap_rwsem);

  if (remove_next) {
    if (file) fput(file);
    // The survivor holds every anon_vma next had (cloned above), so next's links can go.
    if (next->anon_vma) unlink_anon_vmas(next);
    mm->map_count--;
    kmem_cache_free(vm_area_cachep, next);
    next = vma->vm_next;
    if (remove_next == 2) {
      remove_next = 1;
      end = next->vm_end;
      goto again;
    }
    if (next)
      vma_gap_update(next);
    else
      mm->highest_vm_end = end;
  }
  return 0;
}
