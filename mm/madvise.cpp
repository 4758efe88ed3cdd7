// madvise: how a program will use a range of its memory. Hints change area flags (read-ahead
// pattern, fork and core-dump inclusion); page advice reads ahead, discards pages now or lazily,
// or punches holes into a shared file mapping. Advice that cannot act stays silent.
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <vorex/blkdev.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagewalk.h>
#include <vorex/pfn.h>
#include <vorex/radix-tree.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/shmem_fs.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/vma.h>
#include <vorex/vmstat.h>

#define MADV_NORMAL 0
#define MADV_RANDOM 1
#define MADV_SEQUENTIAL 2
#define MADV_WILLNEED 3
#define MADV_DONTNEED 4
#define MADV_FREE 8
#define MADV_REMOVE 9
#define MADV_DONTFORK 10
#define MADV_DOFORK 11
#define MADV_DONTDUMP 16
#define MADV_DODUMP 17
static_assert(MADV_NORMAL == 0 && MADV_RANDOM == 1 && MADV_SEQUENTIAL == 2 && MADV_WILLNEED == 3 &&
              MADV_DONTNEED == 4 && MADV_FREE == 8 && MADV_REMOVE == 9 && MADV_DONTFORK == 10 &&
              MADV_DOFORK == 11 && MADV_DONTDUMP == 16 && MADV_DODUMP == 17);
// The advice this system accepts, one bit per value below 18; anything else is -EINVAL.
static constexpr unsigned long kAcceptedAdvice = 0x30f1f;
static_assert(kAcceptedAdvice == (1u << MADV_NORMAL | 1u << MADV_RANDOM | 1u << MADV_SEQUENTIAL | 1u << MADV_WILLNEED |
                                  1u << MADV_DONTNEED | 1u << MADV_FREE | 1u << MADV_REMOVE | 1u << MADV_DONTFORK |
                                  1u << MADV_DOFORK | 1u << MADV_DONTDUMP | 1u << MADV_DODUMP));
// Areas whose pages may not be discarded: locked, huge pages, raw frames.
static constexpr unsigned long kVmHugetlb = 0x400000ul;
static constexpr unsigned long kNoDiscard = VM_LOCKED | kVmHugetlb | VM_PFNMAP;
static_assert(kNoDiscard == 0x402400ul);
static_assert(VM_DONTCOPY == 0x20000ul && VM_DONTDUMP == 0x04000000ul && VM_SEQ_READ == 0x8000ul &&
              VM_RAND_READ == 0x10000ul);

static bool advice_valid(int advice) {
  return advice >= 0 && advice < 18 && ((kAcceptedAdvice >> advice) & 1);
}

// Advice that only reads or drops pages and leaves the area list alone.
static bool need_mmap_sem_write(int advice) {
  return advice != MADV_WILLNEED && advice != MADV_DONTNEED && advice != MADV_FREE && advice != MADV_REMOVE;
}

// ---- Flag advice ----

static long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                             unsigned long end, int advice) {
  unsigned long newflags = vma->vm_flags;
  switch (advice) {
    case MADV_NORMAL: newflags &= ~(VM_RAND_READ | VM_SEQ_READ); break;
    case MADV_RANDOM: newflags = (newflags & ~VM_SEQ_READ) | VM_RAND_READ; break;
    case MADV_SEQUENTIAL: newflags = (newflags & ~VM_RAND_READ) | VM_SEQ_READ; break;
    case MADV_DONTFORK: newflags |= VM_DONTCOPY; break;
    case MADV_DOFORK:
      if (vma->vm_flags & VM_IO) return -EINVAL;  // a device's registers must not be shared with a child by surprise
      newflags &= ~VM_DONTCOPY;
      break;
    case MADV_DONTDUMP: newflags |= VM_DONTDUMP; break;
    case MADV_DODUMP:
      if (vma->vm_flags & VM_SPECIAL) return -EINVAL;  // dumping device memory could have side effects
      newflags &= ~VM_DONTDUMP;
      break;
  }
  if (newflags == vma->vm_flags) {
    *prev = vma;
    return 0;
  }
  // A failed split is transient: the caller may try again.
  const int error = vma_isolate_range(&vma, prev, start, end, newflags);
  if (error) return error == -ENOMEM ? -EAGAIN : error;
  vma->vm_flags = newflags;
  return 0;
}

// ---- MADV_WILLNEED ----

// Starts the swap reads of the swap entries of an anonymous range.
static int swapin_walk_pmd_entry(pgd_t *pmd, unsigned long start, unsigned long end, struct mm_walk *walk) {
  auto *vma = (struct vm_area_struct *)walk->private_data;
  if (pmd_bad(*pmd)) {
    pmd_clear_bad(pmd);
    return 0;
  }
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
    pte_t entry;
    {
      spin_guard g(&walk->mm->page_table_lock);
      entry = *pte_offset_map(pmd, addr);
    }
    if (pte_present(entry) || pte_none(entry)) continue;
    struct page *page = read_swap_cache_async(pte_to_swp_entry(entry), GFP_HIGHUSER_MOVABLE, vma, addr);
    if (page) put_page(page);
  }
  return 0;
}

static void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end) {
  struct mm_walk walk = {};
  walk.on_table = swapin_walk_pmd_entry;
  walk.mm = vma->vm_mm;
  walk.private_data = vma;
  walk_page_range(start, end, &walk);
  lru_add_drain();
}

// tmpfs keeps swapped pages as exceptional entries in its tree: read those into the swap cache.
static void force_shm_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                       struct address_space *mapping) {
  for (; start < end; start += PAGE_SIZE) {
    const unsigned long index = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    struct page *page = find_get_entry(mapping, index);
    if (!radix_tree_exceptional_entry(page)) {
      if (page) put_page(page);
      continue;
    }
    const swp_entry_t swap{(unsigned long)page >> 2};
    page = read_swap_cache_async(swap, GFP_HIGHUSER_MOVABLE, nullptr, 0);
    if (page) put_page(page);
  }
  lru_add_drain();
}

static long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                             unsigned long end) {
  *prev = vma;
  struct file *file = vma->vm_file;
  if (!file) {
    force_swapin_readahead(vma, start, end);
    return 0;
  }
  if (shmem_mapping(file->f_mapping)) {
    force_shm_swapin_readahead(vma, start, end, file->f_mapping);
    return 0;
  }
  const unsigned long first = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
  if (end > vma->vm_end) end = vma->vm_end;
  const unsigned long last = vma->vm_pgoff + ((end - 1 - vma->vm_start) >> PAGE_SHIFT);
  force_page_cache_readahead(file->f_mapping, file, first, last - first + 1);
  return 0;
}

// ---- MADV_DONTNEED and MADV_FREE ----

static long madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                             unsigned long end) {
  *prev = vma;
  if (vma->vm_flags & kNoDiscard) return -EINVAL;
  zap_page_range(vma, start, end - start, nullptr);
  return 0;
}

// Widens the gather's flush range over one entry.
static void tlb_track_entry(struct mmu_gather *tlb, unsigned long addr) {
  if (addr < tlb->start) tlb->start = addr;
  if (addr + PAGE_SIZE > tlb->end) tlb->end = addr + PAGE_SIZE;
}

// Marks the pages of one table step clean and old, so reclaim may drop them without writing
// them anywhere; a later write dirties them again and keeps them.
static int madvise_free_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk) {
  auto *tlb = (struct mmu_gather *)walk->private_data;
  struct mm_struct *mm = tlb->mm;
  struct vm_area_struct *vma = walk->vma;
  long nr_swap = 0;
  {
    spin_guard g(&mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (; addr != end; pte++, addr += PAGE_SIZE) {
      pte_t ptent = *pte;
      if (pte_none(ptent)) continue;
      if (!pte_present(ptent)) {
        // A swapped page: its copy is no longer wanted.
        nr_swap--;
        free_swap_and_cache(pte_to_swp_entry(ptent));
        pte_clear(mm, addr, pte);
        continue;
      }
      struct page *page = vm_normal_page(vma, addr, ptent);
      if (!page) continue;
      if (PageSwapCache(page) || PageDirty(page)) {
        if (!trylock_page(page)) continue;
        // A page shared with another space (after fork) still holds that space's data.
        if (page_mapcount(page) != 1 || (PageSwapCache(page) && !try_to_free_swap(page))) {
          unlock_page(page);
          continue;
        }
        ClearPageDirty(page);
        unlock_page(page);
      }
      if (pte_young(ptent) || pte_dirty(ptent)) {
        ptent = ptep_get_and_clear(mm, addr, pte);
        set_pte_at(mm, addr, pte, pte_mkclean(pte_mkold(ptent)));
        if (PageActive(page)) deactivate_page(page);
        tlb_track_entry(tlb, addr);
      }
    }
    if (nr_swap) add_mm_counter(mm, MM_SWAPENTS, nr_swap);
  }
  _cond_resched();
  return 0;
}

static void madvise_free_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
                                    unsigned long end) {
  struct mm_walk walk = {};
  walk.on_table = madvise_free_pte_range;
  walk.mm = vma->vm_mm;
  walk.private_data = tlb;
  if (!tlb->fullmm) flush_cache_range(vma, addr, end);
  walk_page_range(addr, end, &walk);
}

static long madvise_free(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                         unsigned long end) {
  *prev = vma;
  // The checks come first, so the answer does not depend on free swap: without them a file
  // mapping's private copies, or a locked area's pages, would be thrown away.
  if ((vma->vm_flags & kNoDiscard) || vma->vm_ops) return -EINVAL;
  if (start < vma->vm_start) start = vma->vm_start;
  if (end > vma->vm_end) end = vma->vm_end;
  if (start >= end) return -EINVAL;
  // With no swap to spare, lazy freeing buys nothing: the pages go now.
  if (get_nr_swap_pages() <= 0) return madvise_dontneed(vma, prev, start, end);

  struct mm_struct *mm = vma->vm_mm;
  struct mmu_gather tlb;
  lru_add_drain();
  tlb_gather_mmu(&tlb, mm, start, end);
  const unsigned long rss = get_mm_rss(mm);
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
  madvise_free_page_range(&tlb, vma, start, end);
  tlb_finish_mmu(&tlb, start, end);
  return 0;
}

// ---- MADV_REMOVE ----

// Punches a hole into the file behind a shared writable mapping. mmap_sem is dropped around the
// file operation, so *prev becomes null and the caller looks the next area up again.
static long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                           unsigned long end) {
  *prev = nullptr;
  if (vma->vm_flags & VM_LOCKED) return -EINVAL;
  struct file *f = vma->vm_file;
  if (!f || !f->f_mapping || !f->f_mapping->host) return -EINVAL;
  if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE)) return -EACCES;
  const loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
  struct mm_struct *mm = current->mm;
  get_file(f);
  up_read(&mm->mmap_sem);
  const int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
  fput(f);
  down_read(&mm->mmap_sem);
  return error;
}

static long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                        unsigned long end, int advice) {
  switch (advice) {
    case MADV_REMOVE: return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED: return madvise_willneed(vma, prev, start, end);
    case MADV_FREE: return madvise_free(vma, prev, start, end);
    case MADV_DONTNEED: return madvise_dontneed(vma, prev, start, end);
    default: return madvise_behavior(vma, prev, start, end, advice);
  }
}

extern "C" long sys_madvise(unsigned long start, size_t len_in, int advice) {
  if (!advice_valid(advice)) return -EINVAL;
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!len_in) return 0;
  const size_t len = PFN_ALIGN(len_in);
  if (!len) return -EINVAL;  // rounding wrapped
  const unsigned long end = start + len;
  if (end < start) return -EINVAL;

  struct mm_struct *mm = current->mm;
  const bool write = need_mmap_sem_write(advice);
  if (write) {
    if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  } else {
    down_read(&mm->mmap_sem);
  }

  struct vm_area_struct *prev;
  struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
  if (vma && start > vma->vm_start) prev = vma;
  struct blk_plug plug;
  blk_start_plug(&plug);
  long error = 0;
  long unmapped_error = 0;
  for (;;) {
    if (!vma) {
      error = -ENOMEM;
      break;
    }
    // A gap: the mapped parts are still advised, and the call reports -ENOMEM at the end.
    if (start < vma->vm_start) {
      unmapped_error = -ENOMEM;
      start = vma->vm_start;
      if (start >= end) {
        error = unmapped_error;
        break;
      }
    }
    unsigned long tmp = vma->vm_end;
    if (end < tmp) tmp = end;
    error = madvise_vma(vma, &prev, start, tmp, advice);
    if (error) break;
    start = tmp;
    if (prev && start < prev->vm_end) start = prev->vm_end;
    error = unmapped_error;
    if (start >= end) break;
    vma = prev ? prev->vm_next : find_vma(mm, start);
  }
  blk_finish_plug(&plug);
  if (write) up_write(&mm->mmap_sem);
  else up_read(&mm->mmap_sem);
  return error;
}
