// fork's copy of an address space: every area but the "dontcopy" ones is duplicated into the
// child, shares the parent's anonymous pages through their anon_vmas, sits next to its source in
// the file's tree, and gets a copy of the page tables that makes private pages copy-on-write.
#include <vorex/capability.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/vma.h>
#include <asm/tlbflush.h>

// Flags a child's copy never inherits: locking is per process, as is a user-fault handler.
#define VM_NOT_INHERITED (VM_LOCKED | VM_LOCKONFAULT | VM_UFFD_MISSING | VM_UFFD_WP)
static_assert(VM_NOT_INHERITED == 0x83200ul);

static long vma_pages(const struct vm_area_struct *vma) { return (long)((vma->vm_end - vma->vm_start) >> PAGE_SHIFT); }

// What vm_stat_account does for an area taken away: the space's page counts by kind.
static void vm_stat_unaccount(struct mm_struct *mm, unsigned long flags, long npages) {
  mm->total_vm -= npages;
  if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC) mm->exec_vm -= npages;
  else if (flags & VM_GROWSDOWN) mm->stack_vm -= npages;
  else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE) mm->data_vm -= npages;
}

// Test image: "fork.dup_vma" may fail the allocation of a copy (args: the areas copied so far).
static bool dup_vma_fails(int copied) {
  long answer;
  return fault_point("fork.dup_vma", &copied, &answer);
}

// Copies the areas of oldmm into mm (a fresh copy of oldmm's record). 0 or -ENOMEM; on failure
// the areas copied so far stay in mm for the caller's mmput to tear down.
static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm) {
  if (down_write_killable(&oldmm->mmap_sem)) return -ENOMEM;
  // Nobody else can see the new space yet; the lock keeps the lock rules uniform.
  down_write(&mm->mmap_sem);

  mm->exe_file = oldmm->exe_file;
  if (mm->exe_file) get_file(mm->exe_file);
  mm->total_vm = oldmm->total_vm;
  mm->data_vm = oldmm->data_vm;
  mm->exec_vm = oldmm->exec_vm;
  mm->stack_vm = oldmm->stack_vm;

  struct rb_node **rb_link = &mm->mm_rb.rb_node, *rb_parent = nullptr;
  struct vm_area_struct *prev = nullptr;
  int retval = 0, copied = 0;
  for (struct vm_area_struct *mpnt = oldmm->vma_list; mpnt; mpnt = mpnt->vm_next) {
    long charge = 0;
    if (mpnt->vm_flags & VM_DONTCOPY) {
      vm_stat_unaccount(mm, mpnt->vm_flags, vma_pages(mpnt));
      continue;
    }
    if (mpnt->vm_flags & VM_ACCOUNT) {
      long len = vma_pages(mpnt);
      if (__vm_enough_memory(mm, len, has_capability_noaudit(current, CAP_SYS_ADMIN))) {
        retval = -ENOMEM;
        break;
      }
      charge = len;
    }
    struct vm_area_struct *tmp = dup_vma_fails(copied) ? nullptr
                                 : (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
    if (!tmp) {
      if (charge) vm_unacct_memory(charge);
      retval = -ENOMEM;
      break;
    }
    *tmp = *mpnt;
    INIT_LIST_HEAD(&tmp->anon_vma_chain);
    tmp->vm_mm = mm;
    if (anon_vma_fork(tmp, mpnt)) {
      kmem_cache_free(vm_area_cachep, tmp);
      if (charge) vm_unacct_memory(charge);
      retval = -ENOMEM;
      break;
    }
    tmp->vm_flags &= ~VM_NOT_INHERITED;
    tmp->vm_next = tmp->vm_prev = nullptr;
    struct file *file = tmp->vm_file;
    if (file) {
      struct inode *inode = file_inode(file);
      struct address_space *mapping = file->f_mapping;
      get_file(file);
      if (tmp->vm_flags & VM_DENYWRITE) atomic_dec(&inode->i_writecount);
      down_write(&mapping->i_mmap_rwsem);
      if (tmp->vm_flags & VM_SHARED) atomic_inc(&mapping->i_mmap_writable);
      // Right after its source: a walk of the file's areas that has passed the parent's area
      // also sees the child's.
      vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
      up_write(&mapping->i_mmap_rwsem);
    }

    // The areas come in ascending order: each goes to the right of the previous one.
    __vma_link_list(mm, tmp, prev, nullptr);
    prev = tmp;
    __vma_link_rb(mm, tmp, rb_link, rb_parent);
    rb_link = &tmp->vm_rb.right;
    rb_parent = &tmp->vm_rb;
    mm->map_count++;
    copied++;
    retval = copy_page_range(mm, oldmm, mpnt);
    if (tmp->vm_ops && tmp->vm_ops->open) tmp->vm_ops->open(tmp);
    if (retval) break;
  }
  up_write(&mm->mmap_sem);
  // The parent's private pages are write-protected now: its stale writable TLB entries go.
  flush_tlb_mm(oldmm);
  up_write(&oldmm->mmap_sem);
  return retval;
}

static struct mm_struct *dup_mm(struct task_struct *tsk) {
  struct mm_struct *oldmm = current->mm;
  struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
  if (!mm) return nullptr;
  memcpy(mm, oldmm, sizeof(*mm));
  // The copy names none of the parent's areas until dup_mmap links its own.
  mm->vma_list = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->vmacache_seqnum = 0;
  mm->map_count = 0;
  mm->highest_vm_end = 0;
  mm->exe_file = nullptr;
  mm->hiwater_rss = mm->hiwater_vm = 0;
  mm->locked_vm = mm->pinned_vm = 0;
  // The child has run on no CPU yet.
  cpumask_clear(mm_cpumask(mm));
  if (!mm_init(mm, tsk)) return nullptr;
  if (dup_mmap(mm, oldmm)) {
    mmput(mm);
    return nullptr;
  }
  unsigned long rss = 0;
  rss += (unsigned long)atomic_long_read(&mm->rss_stat[MM_FILEPAGES]);
  rss += (unsigned long)atomic_long_read(&mm->rss_stat[MM_ANONPAGES]);
  rss += (unsigned long)atomic_long_read(&mm->rss_stat[MM_SHMEMPAGES]);
  mm->hiwater_rss = rss;
  mm->hiwater_vm = mm->total_vm;
  return mm;
}

int copy_mm(unsigned long clone_flags, struct task_struct *tsk) {
  tsk->min_flt = tsk->maj_flt = 0;
  tsk->nvcsw = tsk->nivcsw = 0;
  tsk->mm = nullptr;
  tsk->active_mm = nullptr;
  struct mm_struct *oldmm = current->mm;
  if (!oldmm) return 0;  // a kernel thread
  // The child starts with an empty lookup cache.
  tsk->vmacache_seqnum = 0;
  for (int i = 0; i < VMACACHE_SIZE; i++) tsk->vmacache[i] = nullptr;
  struct mm_struct *mm = oldmm;
  if (clone_flags & CL_SHARE_VM) {
    atomic_inc(&oldmm->mm_users);
  } else {
    mm = dup_mm(tsk);
    if (!mm) return -ENOMEM;
  }
  tsk->mm = tsk->active_mm = mm;
  return 0;
}
