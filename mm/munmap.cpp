// Removing mappings: do_munmap splits the areas at the ends of the range, detaches the run between
// them, zaps its pages and page tables, and gives back the counters and the committed charge.
#include <asm/processor.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/vma.h>

static inline unsigned long vma_pages(const struct vm_area_struct *vma) {
  return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

struct vm_area_struct *remove_vma(struct vm_area_struct *vma) {
  struct vm_area_struct *next = vma->vm_next;
  if (vma->vm_ops && vma->vm_ops->close) vma->vm_ops->close(vma);
  if (vma->vm_file) fput(vma->vm_file);
  kmem_cache_free(vm_area_cachep, vma);
  return next;
}

void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end) {
  struct vm_area_struct *next = prev ? prev->vm_next : mm->vma_list;
  struct mmu_gather tlb;

  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  unsigned long rss = get_mm_rss(mm);
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
  unmap_vmas(&tlb, vma, start, end);
  // Page tables go only where no neighbour can still use them.
  free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
  tlb_finish_mmu(&tlb, start, end);
}

// Takes the run [vma, first area at or above end) out of the list and the tree; the run stays
// linked through vm_next, ended by null.
static void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma,
                                       struct vm_area_struct *prev, unsigned long end) {
  struct vm_area_struct *tail = nullptr;
  vma->vm_prev = nullptr;
  do {
    vma_rb_erase(vma, &mm->mm_rb);
    mm->map_count--;
    tail = vma;
    vma = vma->vm_next;
  } while (vma && vma->vm_start < end);
  if (prev)
    prev->vm_next = vma;
  else
    mm->vma_list = vma;
  if (vma) {
    vma->vm_prev = prev;
    vma_gap_update(vma);
  } else {
    mm->highest_vm_end = prev ? prev->vm_end : 0;
  }
  tail->vm_next = nullptr;
  vmacache_invalidate(mm);
}

// Counters and charge of the detached run, then the areas themselves.
static void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma) {
  unsigned long nr_accounted = 0;
  if (mm->hiwater_vm < mm->total_vm) mm->hiwater_vm = mm->total_vm;
  do {
    long nrpages = (long)vma_pages(vma);
    if (vma->vm_flags & VM_ACCOUNT) nr_accounted += nrpages;
    vm_stat_account(mm, vma->vm_flags, -nrpages);
    vma = remove_vma(vma);
  } while (vma);
  vm_unacct_memory((long)nr_accounted);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len) {
  if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start) return -EINVAL;
  len = (len + PAGE_SIZE - 1) & PAGE_MASK;
  if (len == 0) return -EINVAL;
  unsigned long end = start + len;

  struct vm_area_struct *vma = find_vma(mm, start);
  if (!vma) return 0;
  struct vm_area_struct *prev = vma->vm_prev;
  if (vma->vm_start >= end) return 0;

  if (start > vma->vm_start) {
    // Cutting a hole in the middle leaves one area more: refused at the limit, before any change.
    if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count) return -ENOMEM;
    int error = __split_vma(mm, vma, start, 0);
    if (error) return error;
    prev = vma;
  }

  struct vm_area_struct *last = find_vma(mm, end);
  if (last && end > last->vm_start) {
    int error = __split_vma(mm, last, end, 1);
    if (error) return error;
  }
  vma = prev ? prev->vm_next : mm->vma_list;

  if (mm->locked_vm) {
    for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next) {
      if (tmp->vm_flags & VM_LOCKED) {
        mm->locked_vm -= vma_pages(tmp);
        munlock_vma_pages_range(tmp, tmp->vm_start, tmp->vm_end);
      }
    }
  }

  detach_vmas_to_be_unmapped(mm, vma, prev, end);
  unmap_region(mm, vma, prev, start, end);
  remove_vma_list(mm, vma);
  return 0;
}

int vm_munmap(unsigned long start, size_t len) {
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = do_munmap(mm, start, len);
  up_write(&mm->mmap_sem);
  return ret;
}

extern "C" long sys_munmap(unsigned long addr, size_t len) { return vm_munmap(addr, len); }
