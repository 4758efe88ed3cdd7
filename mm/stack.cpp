// Stack growth: a "growsdown" area extends to the page a fault or a kernel access touched just
// below it, within the stack limit and the space's other limits.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/resource.h>
#include <vorex/rmap.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/vma.h>

// The checks of a growth to size bytes by grow pages, the last one charging the pages: 0 or
// -ENOMEM.
static int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow) {
  struct mm_struct *mm = vma->vm_mm;
  if (!may_expand_vm(mm, vma->vm_flags, grow)) return -ENOMEM;
  // The page below a stack is its guard: it does not count against the limit.
  unsigned long stack_size = size;
  if (size && (vma->vm_flags & VM_GROWSDOWN)) stack_size -= PAGE_SIZE;
  if (stack_size > task_rlimit(current, RLIMIT_STACK)) return -ENOMEM;
  if (vma->vm_flags & VM_LOCKED) {
    const unsigned long limit = task_rlimit(current, RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    if (mm->locked_vm + grow > limit && !capable(CAP_IPC_LOCK)) return -ENOMEM;
  }
  if (__vm_enough_memory(mm, (long)grow, cap_vm_enough_memory(mm, (long)grow))) return -ENOMEM;
  return 0;
}

int expand_downwards(struct vm_area_struct *vma, unsigned long address) {
  struct mm_struct *mm = vma->vm_mm;
  address &= PAGE_MASK;
  int error = cap_mmap_addr(address);
  if (error) return error;
  if (anon_vma_prepare(vma)) return -ENOMEM;

  // Two faults may grow the same stack at once under a shared mmap_sem: the anon_vma lock
  // serialises them (and keeps reverse-mapping walkers out while the links move).
  anon_vma_lock_write(vma->anon_vma);
  if (address < vma->vm_start) {
    const unsigned long size = vma->vm_end - address;
    const unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
    error = -ENOMEM;
    if (grow <= vma->vm_pgoff) {
      error = acct_stack_growth(vma, size, grow);
      if (!error) {
        spin_lock(&mm->page_table_lock);
        if (vma->vm_flags & VM_LOCKED) mm->locked_vm += grow;
        vm_stat_account(mm, vma->vm_flags, (long)grow);
        anon_vma_interval_tree_pre_update_vma(vma);
        vma->vm_start = address;
        vma->vm_pgoff -= grow;
        anon_vma_interval_tree_post_update_vma(vma);
        vma_gap_update(vma);
        spin_unlock(&mm->page_table_lock);
      }
    }
  }
  anon_vma_unlock_write(vma->anon_vma);
  return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address) {
  address &= PAGE_MASK;
  // A stack never grows to touch another mapping, only another stack.
  struct vm_area_struct *prev = vma->vm_prev;
  if (prev && prev->vm_end == address && !(prev->vm_flags & VM_GROWSDOWN)) return -ENOMEM;
  return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr) {
  addr &= PAGE_MASK;
  struct vm_area_struct *vma = find_vma(mm, addr);
  if (!vma) return nullptr;
  if (vma->vm_start <= addr) return vma;
  if (!(vma->vm_flags & VM_GROWSDOWN)) return nullptr;
  const unsigned long start = vma->vm_start;
  if (expand_stack(vma, addr)) return nullptr;
  if (vma->vm_flags & VM_LOCKED) populate_vma_page_range(vma, addr, start, nullptr);
  return vma;
}
