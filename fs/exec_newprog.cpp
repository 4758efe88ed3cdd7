// Program execution past the handler's decision: the point of no return (one thread left, the new
// map installed), the new program's settings, its credentials and its final stack; the dumpable
// mode and the command name.
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <vorex/atomic.h>
#include <vorex/binfmts.h>
#include <vorex/capability.h>
#include <vorex/cgroup.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/namei.h>
#include <vorex/pfn.h>
#include <vorex/pid.h>
#include <vorex/posix-timers.h>
#include <vorex/printk.h>
#include <vorex/rculist.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/vma.h>

#include "exec_internal.h"

// The dumpable mode of set-ID programs ("fs.suid_dumpable"): 0 by default.
int suid_dumpable = 0;

// ---- The dumpable mode ----

void set_dumpable(struct mm_struct *mm, int value) {
  if (value < 0 || value > SUID_DUMP_ROOT) {
    printk(KERN_WARNING "set_dumpable: invalid mode %d\n", value);
    return;
  }
  // Readers see the old or the new mode, never a mix of the two bits.
  unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED), want;
  do {
    want = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
  } while (!__atomic_compare_exchange_n(&mm->flags, &old, want, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

int get_dumpable(struct mm_struct *mm) {
  return (int)(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK);
}

// ---- The command name ----

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk) {
  task_lock(tsk);
  strncpy(buf, tsk->comm, buf_size);
  task_unlock(tsk);
  return buf;
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool) {
  task_lock(tsk);
  strlcpy(tsk->comm, buf, sizeof(tsk->comm));
  task_unlock(tsk);
}

// ---- Credentials ----

int prepare_bprm_creds(struct vorex_binprm *bprm) {
  if (mutex_lock_interruptible(&current->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
  bprm->cred = prepare_exec_creds();
  if (bprm->cred) return 0;
  mutex_unlock(&current->signal->cred_guard_mutex);
  return -ENOMEM;
}

void install_exec_creds(struct vorex_binprm *bprm) {
  commit_creds(bprm->cred);
  bprm->cred = nullptr;
  // The ptrace attach waiting on the mutex now sees the new ids.
  mutex_unlock(&current->signal->cred_guard_mutex);
}

void would_dump(struct vorex_binprm *bprm, struct file *file) {
  if (inode_permission(file_inode(file), MAY_READ) < 0) bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

// ---- Leaving the thread group ----

// Kills every other thread and waits until they are gone; a non-leader then takes the leader's
// place (and pid). 0, or -EAGAIN when the group is already exiting or we were killed waiting.
static int de_thread(struct task_struct *tsk) {
  struct signal_struct *sig = tsk->signal;
  struct sighand_struct *oldsighand = tsk->sighand;
  spinlock_t *lock = &oldsighand->siglock;

  if (sig->nr_threads == 1) goto no_thread_group;

  spin_lock_irq(lock);
  if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
    // Another exec or an exit is already killing the group, us included.
    spin_unlock_irq(lock);
    return -EAGAIN;
  }
  sig->group_exit_task = tsk;
  sig->notify_count = zap_other_threads(tsk);
  if (!thread_group_leader(tsk)) sig->notify_count--;

  while (sig->notify_count) {
    __set_current_state(TASK_KILLABLE);
    spin_unlock_irq(lock);
    schedule();
    if (fatal_signal_pending(tsk)) goto killed;
    spin_lock_irq(lock);
  }
  spin_unlock_irq(lock);

  // A non-leader waits for the leader to become a zombie, then takes its place.
  if (!thread_group_leader(tsk)) {
    struct task_struct *leader = tsk->group_leader;
    for (;;) {
      cgroup_threadgroup_change_begin(tsk);
      write_lock_irq(&tasklist_lock);
      // Exit wakes us when the other threads have passed its notification.
      sig->notify_count = -1;
      if (leader->exit_state == EXIT_ZOMBIE) break;
      __set_current_state(TASK_KILLABLE);
      write_unlock_irq(&tasklist_lock);
      cgroup_threadgroup_change_end(tsk);
      schedule();
      if (fatal_signal_pending(tsk)) goto killed;
    }

    // The group's times start with the leader's.
    tsk->start_time = leader->start_time;
    tsk->real_start_time = leader->real_start_time;

    // Our pid becomes the group's: the leader's pid moves to us, and ours goes with the leader.
    tsk->pid = leader->pid;
    change_pid(tsk, PIDTYPE_PID, task_pid(leader));
    transfer_pid(leader, tsk, PIDTYPE_PGID);
    transfer_pid(leader, tsk, PIDTYPE_SID);

    list_replace(&leader->tasks, &tsk->tasks);
    list_replace(&leader->sibling, &tsk->sibling);
    INIT_LIST_HEAD(&leader->sibling);

    tsk->group_leader = tsk;
    leader->group_leader = tsk;

    tsk->exit_signal = SIGCHLD;
    leader->exit_signal = -1;

    // The old leader goes without its parent hearing of it.
    leader->exit_state = EXIT_DEAD;
    write_unlock_irq(&tasklist_lock);
    cgroup_threadgroup_change_end(tsk);

    release_task(leader);
  }

  sig->group_exit_task = nullptr;
  sig->notify_count = 0;

no_thread_group:
  tsk->exit_signal = SIGCHLD;
  return 0;

killed:
  // Our own death is under way; let the next exec try again.
  read_lock(&tasklist_lock);
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;
  read_unlock(&tasklist_lock);
  return -EAGAIN;
}

// A private copy of the signal-action table when another group shares it.
static int unshare_sighand(struct task_struct *me) {
  struct sighand_struct *oldsighand = me->sighand;
  if (atomic_read(&oldsighand->count) == 1) return 0;

  auto *newsighand = (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
  if (!newsighand) return -ENOMEM;
  atomic_set(&newsighand->count, 1);
  spin_lock_init(&newsighand->siglock);
  init_waitqueue_head(&newsighand->signalfd_wqh);

  write_lock_irq(&tasklist_lock);
  spin_lock(&oldsighand->siglock);
  memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
  rcu_assign_pointer(me->sighand, newsighand);
  spin_unlock(&oldsighand->siglock);
  write_unlock_irq(&tasklist_lock);
  __cleanup_sighand(oldsighand);
  return 0;
}

// Installs mm as the task's map and drops the old one.
static int exec_mmap(struct mm_struct *mm) {
  struct task_struct *tsk = current;
  struct mm_struct *old_mm = tsk->mm;

  mm_release(tsk, old_mm);
  if (old_mm) {
    down_read(&old_mm->mmap_sem);
    // A core dump of the old map waits for every thread: do not pull the map from under it.
    if (tsk->signal->flags & SIGNAL_GROUP_COREDUMP) {
      up_read(&old_mm->mmap_sem);
      return -EINTR;
    }
  }
  task_lock(tsk);
  struct mm_struct *active_mm = tsk->active_mm;
  preempt_disable();
  tsk->mm = mm;
  tsk->active_mm = mm;
  switch_mm(active_mm, mm);
  preempt_enable();
  tsk->vmacache_seqnum = 0;
  for (auto &slot : tsk->vmacache) slot = nullptr;
  task_unlock(tsk);
  if (old_mm) {
    up_read(&old_mm->mmap_sem);
    unsigned long rss = get_mm_rss(old_mm);
    if (tsk->signal->maxrss < rss) tsk->signal->maxrss = rss;
    mm_update_next_owner(old_mm);
    mmput(old_mm);
    return 0;
  }
  // A kernel thread only borrowed the loaded map.
  mmdrop(active_mm);
  return 0;
}

int flush_old_exec(struct vorex_binprm *bprm) {
  int retval = de_thread(current);
  if (retval) return retval;

  // Timers of the old program would signal the new one.
  exit_itimers(current->signal);
  flush_itimer_signals();

  retval = unshare_sighand(current);
  if (retval) return retval;

  set_mm_exe_file(bprm->mm, bprm->file);
  acct_arg_size(bprm, 0);
  retval = exec_mmap(bprm->mm);
  if (retval) return retval;

  // From here a failure kills the task: there is no old program any more.
  bprm->mm = nullptr;

  current_thread_info()->addr_limit = USER_DS;
  current->flags &= ~(TF_RANDOMIZE | TF_FORK_NO_EXEC | TF_KTHREAD | TF_NO_FREEZE | TF_NO_SETAFFINITY);
  current->personality &= ~bprm->per_clear;
  return 0;
}

// ---- The new program's settings ----

void setup_new_exec(struct vorex_binprm *bprm) {
  arch_pick_mmap_layout(current->mm);

  // The old program's alternate signal stack means nothing to the new one.
  current->sas_ss_sp = 0;
  current->sas_ss_size = 0;

  if (uid_eq(current_cred()->euid, current_cred()->uid) && gid_eq(current_cred()->egid, current_cred()->gid))
    set_dumpable(current->mm, SUID_DUMP_USER);
  else
    set_dumpable(current->mm, suid_dumpable);

  const char *name = bprm->filename, *slash = strrchr(name, '/');
  __set_task_comm(current, slash ? slash + 1 : name, true);

  // Changing ids clears the parent-death signal; otherwise an unreadable program still may not
  // be dumped.
  if (!uid_eq(bprm->cred->uid, current_cred()->euid) || !gid_eq(bprm->cred->gid, current_cred()->egid)) {
    current->pdeath_signal = 0;
  } else {
    would_dump(bprm, bprm->file);
    if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) set_dumpable(current->mm, suid_dumpable);
  }

  // Signals sent to the old program by a parent that knows only its exec count go nowhere.
  current->self_exec_id++;
  flush_signal_handlers(current, false);
  do_close_on_exec(current->files);
}

// ---- The final stack ----

// Moves the pages of the stack down by shift, keeping the area over them.
static int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift) {
  struct mm_struct *mm = vma->vm_mm;
  unsigned long old_start = vma->vm_start, old_end = vma->vm_end, length = old_end - old_start;
  unsigned long new_start = old_start - shift, new_end = old_end - shift;

  if (vma != find_vma(mm, new_start)) return -EFAULT;
  // Cover both ranges while the pages move.
  if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr)) return -ENOMEM;

  // Lowest first: each page lands below every page still to move.
  for (unsigned long off = 0; off < length; off += PAGE_SIZE) {
    pgd_t *old_pmd = pmd_offset(mm->pgd, old_start + off);
    if (pmd_none(*old_pmd)) continue;
    pte_t *old_pte = pte_offset_map(old_pmd, old_start + off);
    if (pte_none(*old_pte)) continue;
    pgd_t *new_pmd = pmd_offset(mm->pgd, new_start + off);
    if (pmd_none(*new_pmd) && __pte_alloc(mm, new_pmd, new_start + off)) return -ENOMEM;
    pte_t pte = ptep_get_and_clear(mm, old_start + off, old_pte);
    set_pte_at(mm, new_start + off, pte_offset_map(new_pmd, new_start + off), pte);
  }
  local_flush_tlb_mm(mm);

  // Shrink to the new range.
  if (vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr)) return -ENOMEM;
  return 0;
}

int setup_arg_pages(struct vorex_binprm *bprm, unsigned long stack_top, int executable_stack) {
  struct mm_struct *mm = current->mm;
  struct vm_area_struct *vma = bprm->vma;

  stack_top = arch_align_stack(stack_top);
  stack_top = PFN_ALIGN(stack_top);
  if (stack_top < mmap_min_addr || vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr) return -ENOMEM;

  unsigned long stack_shift = vma->vm_end - stack_top;
  bprm->p -= stack_shift;
  mm->arg_start = bprm->p;
  if (bprm->loader) bprm->loader -= stack_shift;
  bprm->exec -= stack_shift;

  if (down_write_killable(&mm->mmap_sem)) return -EINTR;
  int ret = 0;

  unsigned long vm_flags = VM_STACK_FLAGS & ~VM_ACCOUNT;
  if (executable_stack == EXSTACK_ENABLE_X)
    vm_flags |= VM_EXEC;
  else if (executable_stack == EXSTACK_DISABLE_X)
    vm_flags &= ~VM_EXEC;
  else if (current->personality & READ_IMPLIES_EXEC)
    vm_flags |= VM_EXEC;
  vm_flags |= mm->def_flags;
  vm_flags |= VM_STACK_INCOMPLETE_SETUP;
  vma->vm_flags = (vma->vm_flags & VM_ACCOUNT) | vm_flags;
  vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);

  if (stack_shift) {
    ret = shift_arg_pages(vma, stack_shift);
    if (ret) goto out_unlock;
  }

  vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;

  {
    // Room to grow: 128 KB below the strings, unless that passes the stack limit.
    unsigned long stack_expand = MIN_ARG_STACK;
    unsigned long stack_size = vma->vm_end - vma->vm_start;
    unsigned long rlim_stack = task_rlimit(current, RLIMIT_STACK) & PAGE_MASK;
    unsigned long stack_base;
    if (stack_size + stack_expand > rlim_stack)
      stack_base = vma->vm_end - rlim_stack;
    else
      stack_base = vma->vm_start - stack_expand;
    mm->start_stack = bprm->p;
    if (expand_stack(vma, stack_base)) ret = -EFAULT;
  }

out_unlock:
  up_write(&mm->mmap_sem);
  return ret;
}
