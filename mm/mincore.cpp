// mincore: which pages of a range are resident. Mapped entries answer for themselves; holes in
// file and tmpfs areas answer from the page cache (or the swap cache), without faulting anything.
#include <asm/barrier.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagewalk.h>
#include <vorex/radix-tree.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/shmem_fs.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/syscalls.h>
#include <vorex/uaccess.h>

// One pass fills at most one page of result bytes.
static constexpr unsigned long kMincorePassPages = PAGE_SIZE;
static_assert(kMincorePassPages == 4096);

// Is page `index` of mapping in memory and up to date? tmpfs keeps swapped pages as exceptional
// entries (bit 1): those answer from the swap cache of their area.
static unsigned char mincore_page(struct address_space *mapping, unsigned long index) {
  struct page *page;
  if (shmem_mapping(mapping)) {
    page = find_get_entry(mapping, index);
    if (radix_tree_exceptional_entry(page)) {
      const unsigned long word = (unsigned long)page;
      const swp_entry_t entry{word >> 2};
      page = pagecache_get_page(&swapper_spaces[word >> 27], entry.val, 0, 0);
    }
  } else {
    page = pagecache_get_page(mapping, index, 0, 0);
  }
  if (!page) return 0;
  unsigned char present = PageUptodate(page);
  if (present) smp_rmb();
  put_page(page);
  return present;
}

// Result bytes of [addr, end) where no entry maps a page.
static unsigned long __mincore_unmapped_range(unsigned long addr, unsigned long end, struct vm_area_struct *vma,
                                              unsigned char *vec) {
  const unsigned long nr = (end - addr) >> PAGE_SHIFT;
  if (vma && vma->vm_file) {
    const unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
    for (unsigned long i = 0; i < nr; i++) vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
  } else {
    for (unsigned long i = 0; i < nr; i++) vec[i] = 0;
  }
  return nr;
}

static int mincore_unmapped_range(unsigned long addr, unsigned long end, struct mm_walk *walk) {
  auto *cursor = (unsigned char **)&walk->private_data;
  *cursor += __mincore_unmapped_range(addr, end, walk->vma, *cursor);
  return 0;
}

static int mincore_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk) {
  auto *cursor = (unsigned char **)&walk->private_data;
  unsigned char *vec = *cursor;
  const unsigned long nr = (end - addr) >> PAGE_SHIFT;
  {
    spin_guard g(&walk->mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (; addr != end; addr += PAGE_SIZE, pte++, vec++) {
      const pte_t entry = *pte;
      if (pte_none(entry)) {
        __mincore_unmapped_range(addr, addr + PAGE_SIZE, walk->vma, vec);
      } else if (pte_present(entry)) {
        *vec = 1;
      } else {
        const swp_entry_t swp = pte_to_swp_entry(entry);
        *vec = mincore_page(swap_address_space(swp), swp.val);
      }
    }
  }
  *cursor += nr;
  _cond_resched();
  return 0;
}

// Huge pages do not exist here; the callback is given for completeness and never runs.
static int mincore_hugetlb(pte_t *, unsigned long, unsigned long, unsigned long, struct mm_walk *) { return 0; }

// One pass: at most `pages` pages from addr, never past the area's end. The pages done, or a
// negative errno.
static long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec) {
  struct mm_struct *mm = current->mm;
  struct vm_area_struct *vma = find_vma(mm, addr);
  if (!vma || addr < vma->vm_start) return -ENOMEM;
  unsigned long end = addr + pages * PAGE_SIZE;
  if (end > vma->vm_end) end = vma->vm_end;
  struct mm_walk walk = {};
  walk.on_table = mincore_pte_range;
  walk.on_hole = mincore_unmapped_range;
  walk.on_huge = mincore_hugetlb;
  walk.mm = mm;
  walk.private_data = vec;
  const int err = walk_page_range(addr, end, &walk);
  if (err < 0) return err;
  return (long)((end - addr) >> PAGE_SHIFT);
}

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned char *vec) {
  if (start & ~PAGE_MASK) return -EINVAL;
  if (!access_ok((const void *)start, len)) return -ENOMEM;
  unsigned long pages = len >> PAGE_SHIFT;
  pages += (len & ~PAGE_MASK) != 0;
  if (!access_ok(vec, pages)) return -EFAULT;

  auto *tmp = (unsigned char *)__get_free_page(GFP_USER);
  if (!tmp) return -EAGAIN;
  long ret = 0;
  struct mm_struct *mm = current->mm;
  while (pages) {
    down_read(&mm->mmap_sem);
    ret = do_mincore(start, pages < kMincorePassPages ? pages : kMincorePassPages, tmp);
    up_read(&mm->mmap_sem);
    if (ret <= 0) break;
    // Copied with the lock released: the copy may fault.
    if (copy_to_user(vec, tmp, (unsigned long)ret)) {
      ret = -EFAULT;
      break;
    }
    pages -= (unsigned long)ret;
    vec += ret;
    start += (unsigned long)ret << PAGE_SHIFT;
    ret = 0;
  }
  free_page((unsigned long)tmp);
  return ret;
}
