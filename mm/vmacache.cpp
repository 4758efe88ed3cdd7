// The per-thread cache of the last areas find_vma returned: four slots chosen by page number.
// A cached area stays usable only while the thread's sequence number equals its address
// space's; every removal of an area bumps the space's number, which makes all caches stale at
// once without touching them.
#include <vorex/vma.h>

#include <vorex/bug.h>
#include <vorex/sched.h>

// Only a user thread looking into its own space uses its cache: a kernel thread borrowing a
// space (or any lookup into another task's space) would fill slots that belong to another mm.
static bool vmacache_valid_mm(struct mm_struct *mm) {
  struct task_struct *tsk = current;
  return tsk->mm == mm && !(tsk->flags & TF_KTHREAD);
}

void vmacache_update(unsigned long addr, struct vm_area_struct *newvma) {
  if (vmacache_valid_mm(newvma->vm_mm)) current->vmacache[VMACACHE_HASH(addr)] = newvma;
}

// Checks the sequence number; a stale cache is emptied and adopts the space's number.
static bool vmacache_valid(struct mm_struct *mm) {
  if (!vmacache_valid_mm(mm)) return false;
  struct task_struct *tsk = current;
  if (mm->vmacache_seqnum != tsk->vmacache_seqnum) {
    tsk->vmacache_seqnum = mm->vmacache_seqnum;
    for (int i = 0; i < VMACACHE_SIZE; i++) tsk->vmacache[i] = nullptr;
    return false;
  }
  return true;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr) {
  if (!vmacache_valid(mm)) return nullptr;
  for (int i = 0; i < VMACACHE_SIZE; i++) {
    struct vm_area_struct *vma = current->vmacache[i];
    if (!vma) continue;
    if (vma->vm_mm != mm) {
      // A slot of another space means the invalidation rules were broken somewhere.
      static bool warned;
      if (!warned) {
        warned = true;
        warn_slowpath_null("mm/vmacache", 100);
      }
      return nullptr;
    }
    if (vma->vm_start <= addr && vma->vm_end > addr) return vma;
  }
  return nullptr;
}
