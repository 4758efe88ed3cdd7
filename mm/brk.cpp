// The heap: brk moves the program break, do_brk and vm_brk add anonymous heap memory (the program
// loader uses them for the bss).
#include <asm/processor.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/resource.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/syscalls.h>
#include <vorex/vma.h>

// A heap area: readable, writable, may become executable through mprotect.
#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
// The build fails if the combined value of the default heap flags and VM_ACCOUNT ever differs from
// this constant, so a change to any of these flag bits cannot pass unnoticed.
static_assert((VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT) == 0x100073);

// Rounds up to the next page multiple: with 4096-byte pages, 5000 becomes 8192 and 8192 stays
// 8192. A value within one page of the top wraps to a small number, which callers detect by
// comparing against the input.
static inline unsigned long page_align(unsigned long a) { return (a + PAGE_SIZE - 1) & PAGE_MASK; }

// The caller must hold mmap_sem for writing, as vm_brk and sys_brk do. The area is anonymous and
// charged to the commit limit.
int do_brk(unsigned long addr, unsigned long request) {
  struct mm_struct *mm = current->mm;
  struct vm_area_struct *vma, *prev;
  struct rb_node **rb_link, *rb_parent;

  unsigned long len = page_align(request);
  // The rounding wrapped, so the request cannot be met.
  if (len < request) return -ENOMEM;
  if (!len) return 0;

  unsigned long flags = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
  if (current->personality & READ_IMPLIES_EXEC) flags |= VM_EXEC;

  unsigned long error = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
  // A page-aligned result is the address itself; any low bits set mean it holds a negative error
  // code.
  if (error & ~PAGE_MASK) return (int)error;

  if (mm->def_flags & VM_LOCKED) {
    unsigned long locked = mm->locked_vm + (len >> PAGE_SHIFT);
    if (locked > task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT && !capable(CAP_IPC_LOCK)) return -EAGAIN;
  }

  // Anything already mapped in the range is unmapped first, and the lookup repeats until no area
  // overlaps it.
  while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
    if (do_munmap(mm, addr, len)) return -ENOMEM;

  if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT)) return -ENOMEM;
  if (mm->map_count > sysctl_max_map_count) return -ENOMEM;
  long pages = (long)(len >> PAGE_SHIFT);
  // This charges the pages to the commit limit, so every later failure must give them back.
  if (__vm_enough_memory(mm, pages, cap_vm_enough_memory(mm, pages))) return -ENOMEM;

  // If a neighbouring area has matching flags it is extended, and no new area is allocated.
  vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT);
  if (!vma) {
    vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
    if (!vma) {
      vm_unacct_memory(pages);
      return -ENOMEM;
    }
    INIT_LIST_HEAD(&vma->anon_vma_chain);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_pgoff = addr >> PAGE_SHIFT;
    vma->vm_flags = flags;
    vma->vm_page_prot = vm_get_page_prot(flags);
    vma_link(mm, vma, prev, rb_link, rb_parent);
  }
  // The counters grow whether the range was merged or newly linked.
  mm->total_vm += len >> PAGE_SHIFT;
  mm->data_vm += len >> PAGE_SHIFT;
  if (flags & VM_LOCKED) mm->locked_vm += len >> PAGE_SHIFT;
  return 0;
}

int vm_brk(unsigned long addr, unsigned long len) {
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = do_brk(addr, len);
  // Read under the lock; the pages are faulted in only after the lock is dropped.
  bool populate = (mm->def_flags & VM_LOCKED) != 0;
  up_write(&mm->mmap_sem);
  if (populate && !ret) __mm_populate(addr, len, 0);
  return ret;
}

// Returns the new break on success, the unchanged break on any refusal, and -EINTR only if taking
// the lock was interrupted.
extern "C" long sys_brk(unsigned long brk) {
  struct mm_struct *mm = current->mm;
  if (down_write_killable(&mm->mmap_sem)) return -EINTR;

  unsigned long min_brk = current->brk_randomized ? mm->start_brk : mm->end_data;
  unsigned long newbrk, oldbrk;
  bool populate = false;

  if (brk < min_brk) goto out;

  {
    // The heap and the data segment together stay within the data limit.
    unsigned long rlim = task_rlimit(current, RLIMIT_DATA);
    // For example, with a start_brk of 0x1000000, a brk of 0x1800000 and a 0x100000 data segment,
    // the total is 0x900000, which must not exceed the limit.
    if (rlim < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim) goto out;
  }

  newbrk = page_align(brk);
  oldbrk = page_align(mm->brk);
  // Both breaks fall in the same page, so only the recorded value changes.
  if (oldbrk == newbrk) goto set_brk;

  if (brk <= mm->brk) {
    // Shrinking unmaps the whole pages between the new and the old rounded break.
    if (!do_munmap(mm, newbrk, oldbrk - newbrk)) goto set_brk;
    goto out;
  }

  {
    // Keep a guard page between the heap and whatever lies above it.
    struct vm_area_struct *next = find_vma(mm, oldbrk);
    // The growth is refused if the heap's new end plus one page would reach the next area's start.
    if (next && newbrk + PAGE_SIZE > next->vm_start) goto out;
  }
  if (do_brk(oldbrk, newbrk - oldbrk)) goto out;
  populate = (mm->def_flags & VM_LOCKED) != 0;

set_brk:
  mm->brk = brk;
  up_write(&mm->mmap_sem);
  // Only the growth path sets populate, so this faults in exactly the newly added range.
  if (populate) __mm_populate(oldbrk, newbrk - oldbrk, 0);
  return (long)brk;

out:
  unsigned long retval = mm->brk;
  up_write(&mm->mmap_sem);
  return (long)retval;
}
