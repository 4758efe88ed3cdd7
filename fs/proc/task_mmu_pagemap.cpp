// pagemap (one 64-bit entry per virtual page) and clear_refs (forget which pages were used, or
// reset the peak resident size).
#include <vorex/capability.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagewalk.h>
#include <vorex/ptrace.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>

#include "internal.h"

namespace {

// ---- pagemap ----------------------------------------------------------------------------------

// The entry of one page.
constexpr u64 PM_PFRAME_MASK = (1ull << 55) - 1;
// Flag bits sit above the 55-bit frame field, so a frame or swap value masked with PM_PFRAME_MASK
// can never reach them.
constexpr u64 PM_SOFT_DIRTY = 1ull << 55;
constexpr u64 PM_MMAP_EXCLUSIVE = 1ull << 56;
constexpr u64 PM_FILE = 1ull << 61;
constexpr u64 PM_SWAP = 1ull << 62;
constexpr u64 PM_PRESENT = 1ull << 63;
// Each page has one u64 entry, so a file offset divided by 8 is a virtual page number: offset 16
// is page 2.
constexpr unsigned int PM_ENTRY_BYTES = 8;
static_assert(PM_PFRAME_MASK == 0x007fffffffffffffull && PM_SOFT_DIRTY == 0x0080000000000000ull);
// The swap type sits in the low bits of a swapped page's frame field, the offset above it.
constexpr unsigned int PM_SWAP_TYPE_BITS = 5;
// The buffer and the window one pass of the walk fills.
constexpr unsigned int PAGEMAP_WALK_ENTRIES = 1024;
// One pass covers at most this much address space, and its entries must fit the 1024-entry buffer;
// add_to_pagemap stops the walk once that buffer is full.
constexpr unsigned long PAGEMAP_WALK_SIZE = 4ul << 20;
static_assert(PAGEMAP_WALK_ENTRIES * PM_ENTRY_BYTES == 8192);
// Stops a walk when the buffer is full.
constexpr int PM_END_OF_BUFFER = 1;

// pos is the next free slot in buffer and len its capacity; show_pfn decides whether present pages
// report their frame number or zero.
struct pagemapread {
  unsigned int pos, len;
  u64 *buffer;
  bool show_pfn;
};

// The caller must leave pos below len. Once the slot just filled is the last one, this returns
// PM_END_OF_BUFFER; the walk callbacks pass that up to stop the walk.
int add_to_pagemap(u64 entry, struct pagemapread *pm) {
  pm->buffer[pm->pos++] = entry;
  return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

// Each page of a hole gets a zero entry, so the file offset of every later entry still matches its
// address.
int pagemap_pte_hole(unsigned long start, unsigned long end, struct mm_walk *walk) {
  auto *pm = static_cast<struct pagemapread *>(walk->private_data);
  for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
    int err = add_to_pagemap(0, pm);
    if (err) return err;
  }
  return 0;
}

// A present entry gives PM_PRESENT, its frame only when show_pfn is set, PM_FILE for a
// non-anonymous page and PM_MMAP_EXCLUSIVE when mapped once. A special mapping (no page) gives
// only presence and frame. A non-empty, non-present entry gives PM_SWAP with type 3 and offset 10
// packed as 3 | 10 << 5 = 323. An empty entry gives 0.
u64 pte_to_pagemap_entry(struct pagemapread *pm, struct vm_area_struct *vma, unsigned long addr, pte_t pte) {
  u64 frame = 0, flags = 0;
  if (pte_present(pte)) {
    if (pm->show_pfn) frame = pte_pfn(pte);
    flags |= PM_PRESENT;
    struct page *page = vm_normal_page(vma, addr, pte);
    if (page && !PageAnon(page)) flags |= PM_FILE;
    if (page && page_mapcount(page) == 1) flags |= PM_MMAP_EXCLUSIVE;
  } else if (!pte_none(pte)) {
    swp_entry_t entry = pte_to_swp_entry(pte);
    frame = swp_type(entry) | (u64)swp_offset(entry) << PM_SWAP_TYPE_BITS;
    flags |= PM_SWAP;
  }
  return (frame & PM_PFRAME_MASK) | flags;
}

// Fills entries for one page table under page_table_lock. A full buffer breaks the loop, and the
// nonzero return ends the walk. The reschedule comes after the lock is released.
int pagemap_pmd_range(pgd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk) {
  auto *pm = static_cast<struct pagemapread *>(walk->private_data);
  int err = 0;
  {
    spin_guard g(&walk->mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (; addr < end; addr += PAGE_SIZE, pte++) {
      err = add_to_pagemap(pte_to_pagemap_entry(pm, walk->vma, addr, *pte), pm);
      if (err) break;
    }
  }
  _cond_resched();
  return err;
}

// The reference from proc_mem_open lasts until release. Each read takes its own user reference and
// drops it again.
int pagemap_open(struct inode *inode, struct file *file) {
  struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
  if (IS_ERR(mm)) return (int)PTR_ERR(mm);
  file->private_data = mm;
  return 0;
}

int pagemap_release(struct inode *, struct file *file) {
  auto *mm = static_cast<struct mm_struct *>(file->private_data);
  if (mm) mmdrop(mm);
  return 0;
}

ssize_t pagemap_read(struct file *file, char *buf, size_t count, loff_t *ppos) {
  auto *mm = static_cast<struct mm_struct *>(file->private_data);
  // A process whose address space is gone, or has no users left, reads as end of file.
  if (!mm || !proc_mm_get_user(mm)) return 0;
  ssize_t ret = -EINVAL;
  struct pagemapread pm = {};
  unsigned long src = (unsigned long)*ppos;
  unsigned long svpfn, start_vaddr, end_vaddr;
  // Offset and count must be whole entries, or the read fails with EINVAL. A zero count passes
  // this check and returns 0.
  if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES)) goto out_mm;
  ret = 0;
  if (!count) goto out_mm;
  // The capability is checked against the file's opener in the initial user namespace. Openers
  // without it get zero frame fields.
  pm.show_pfn = file_ns_capable(file, &init_user_ns, CAP_SYS_ADMIN);
  pm.len = PAGEMAP_WALK_ENTRIES;
  pm.buffer = static_cast<u64 *>(kmalloc(pm.len * PM_ENTRY_BYTES, GFP_KERNEL));
  ret = -ENOMEM;
  if (!pm.buffer) goto out_mm;
  {
    struct mm_walk walk = {};
    walk.on_table = pagemap_pmd_range;
    walk.on_hole = pagemap_pte_hole;
    walk.mm = mm;
    walk.private_data = &pm;
    svpfn = src / PM_ENTRY_BYTES;
    end_vaddr = TASK_SIZE;
    // The comparison comes first so that a huge offset cannot overflow the shift. An offset past
    // TASK_SIZE makes start equal end, and the read returns 0.
    start_vaddr = svpfn > (TASK_SIZE >> PAGE_SHIFT) ? end_vaddr : svpfn << PAGE_SHIFT;
    ret = 0;
    while (count && start_vaddr < end_vaddr) {
      // Rounds up to the next window boundary: 0x00401000 goes to 0x00800000, and an aligned
      // 0x00400000 also goes to 0x00800000, a full window. A wrap or an overshoot is clamped to
      // TASK_SIZE.
      unsigned long end = (start_vaddr + PAGEMAP_WALK_SIZE) & ~(PAGEMAP_WALK_SIZE - 1);
      if (end < start_vaddr || end > end_vaddr) end = end_vaddr;
      pm.pos = 0;
      // The semaphore is held for one window only and dropped before the copy to user space.
      down_read(&mm->mmap_sem);
      int err = walk_page_range(start_vaddr, end, &walk);
      up_read(&mm->mmap_sem);
      start_vaddr = end;
      // Entries beyond what the reader asked for are dropped. With count 16, only two entries of
      // the window are copied, and the loop ends.
      size_t len = min(count, (size_t)pm.pos * PM_ENTRY_BYTES);
      if (copy_to_user(buf, pm.buffer, len)) {
        ret = -EFAULT;
        break;
      }
      ret += (ssize_t)len;
      buf += len;
      count -= len;
      // An error from the walk replaces the byte count, so *ppos does not move even after bytes
      // were copied.
      if (err < 0) {
        ret = err;
        break;
      }
    }
    // Advancing by the bytes returned makes the next read start at the following page.
    if (ret > 0) *ppos += ret;
  }
  kfree(pm.buffer);
// Every path past proc_mm_get_user drops that user reference here.
out_mm:
  mmput(mm);
  return ret;
}

// ---- clear_refs -----------------------------------------------------------------------------------

enum clear_refs_types {
  // The decimal number a writer sends is 1 all, 2 anonymous, 3 file-backed, 4 soft-dirty, 5 reset
  // peak RSS; CLEAR_REFS_LAST is only the bound checked on input.
  CLEAR_REFS_ALL = 1,
  CLEAR_REFS_ANON,
  CLEAR_REFS_MAPPED,
  CLEAR_REFS_SOFT_DIRTY,
  CLEAR_REFS_MM_HIWATER_RSS,
  CLEAR_REFS_LAST,
};
static_assert(CLEAR_REFS_ALL == 1 && CLEAR_REFS_MM_HIWATER_RSS == 5);

// Returning 1 skips the mapping. VM_PFNMAP mappings are skipped for every type, file-backed ones
// for ANON and anonymous ones for MAPPED. The type arrives as an integer stored in private_data.
int clear_refs_test_walk(unsigned long, unsigned long, struct mm_walk *walk) {
  auto type = (enum clear_refs_types)(unsigned long)walk->private_data;
  struct vm_area_struct *vma = walk->vma;
  if (vma->vm_flags & VM_PFNMAP) return 1;
  if (type == CLEAR_REFS_ANON && vma->vm_file) return 1;
  if (type == CLEAR_REFS_MAPPED && !vma->vm_file) return 1;
  return 0;
}

// For each present normal page, clears the young bit of its entry and the page's referenced flag.
int clear_refs_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk) {
  auto type = (enum clear_refs_types)(unsigned long)walk->private_data;
  // Nothing tracks soft-dirty state here: the request is accepted and changes nothing.
  if (type == CLEAR_REFS_SOFT_DIRTY) return 0;
  {
    spin_guard g(&walk->mm->page_table_lock);
    pte_t *pte = pte_offset_map(pmd, addr);
    for (; addr != end; addr += PAGE_SIZE, pte++) {
      const pte_t entry = *pte;
      if (!pte_present(entry)) continue;
      struct page *page = vm_normal_page(walk->vma, addr, entry);
      if (!page) continue;
      // Old entries lose their valid bit too: the next access faults and marks them young.
      set_pte_at(walk->mm, addr, pte, pte_mkold(entry));
      ClearPageReferenced(page);
    }
  }
  _cond_resched();
  return 0;
}

ssize_t clear_refs_write(struct file *file, const char *buf, size_t count, loff_t *) {
  char buffer[PROC_NUMBUF] = {};
  // Longer input is cut to fit, which keeps the final zero byte. The reply is then the shortened
  // count, a short write.
  if (count > sizeof(buffer) - 1) count = sizeof(buffer) - 1;
  if (copy_from_user(buffer, buf, count)) return -EFAULT;
  int itype;
  int err = kstrtoint(strstrip(buffer), 10, &itype);
  if (err) return err;
  // " 2\n" strips to 2 and is accepted; "6" and "0" give EINVAL.
  if (itype < CLEAR_REFS_ALL || itype >= CLEAR_REFS_LAST) return -EINVAL;
  auto type = (enum clear_refs_types)itype;
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ESRCH;
  struct mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  // A task with no address space takes the write and changes nothing.
  if (!mm) return (ssize_t)count;
  // The peak is reset to the current sum of anonymous, file and shmem pages under the write
  // semaphore. If a fatal signal interrupts the wait, the result is EINTR.
  if (type == CLEAR_REFS_MM_HIWATER_RSS) {
    if (down_write_killable(&mm->mmap_sem)) {
      mmput(mm);
      return -EINTR;
    }
    mm->hiwater_rss = (unsigned long)(get_mm_counter(mm, MM_ANONPAGES) + get_mm_counter(mm, MM_FILEPAGES) +
                                      get_mm_counter(mm, MM_SHMEMPAGES));
    up_write(&mm->mmap_sem);
  } else {
    struct mm_walk walk = {};
    walk.on_table = clear_refs_pte_range;
    walk.filter = clear_refs_test_walk;
    walk.mm = mm;
    walk.private_data = (void *)(unsigned long)type;
    down_read(&mm->mmap_sem);
    // Every mapping is walked, with clear_refs_test_walk filtering. One TLB flush follows, so
    // translations cached before the walk are not used afterwards.
    for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) walk_page_vma(vma, &walk);
    flush_tlb_mm(mm);
    up_read(&mm->mmap_sem);
  }
  mmput(mm);
  return (ssize_t)count;
}

}  // namespace

// Pagemap offsets are entry offsets, handled by mem_lseek.
constinit const struct file_operations proc_pagemap_operations = {
    .llseek = mem_lseek,
    .read = pagemap_read,
    .open = pagemap_open,
    .release = pagemap_release,
};

// The write ignores the position, so seeking does nothing.
constinit const struct file_operations proc_clear_refs_operations = {
    .llseek = noop_llseek,
    .write = clear_refs_write,
};
