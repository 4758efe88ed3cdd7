// The OOM reaper: empties a victim's address space without waiting for the victim to run, so
// that a victim stuck in the kernel (on a lock, in uninterruptible sleep) still gives its memory
// back. It only ever try-locks mmap_sem; leaves locked areas and shared file mappings alone; and
// hands the final teardown to mmput_async's work, never doing it itself.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/fault_point.h>
#include <vorex/freezer.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/kthread.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/oom.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/spinlock.h>
#include <vorex/timer.h>
#include <vorex/wait.h>

#include "oom_internal.h"

#define MAX_OOM_REAP_RETRIES 10
#define OOM_REAP_RETRY_MS 100
static_assert(MAX_OOM_REAP_RETRIES == 10 && OOM_REAP_RETRY_MS == 100);

struct task_struct *oom_reaper_th;
static DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
static DEFINE_SPINLOCK(oom_reaper_lock);
static struct task_struct *oom_reaper_list VX_GUARDED_BY(oom_reaper_lock);

static unsigned long kb(long pages) { return (unsigned long)pages * (PAGE_SIZE / 1024); }

// One attempt; false when mmap_sem was busy.
static bool oom_reap_task_mm(struct task_struct *tsk) {
  bool ret = true;
  mutex_lock(&oom_lock);
  struct task_struct *p = find_lock_task_mm(tsk);
  if (!p) {
    mutex_unlock(&oom_lock);
    return true;
  }
  vx_lock_word_taken(&p->alloc_lock);
  struct mm_struct *mm = p->mm;
  mmgrab(mm);
  task_unlock(p);

  if (!down_read_trylock(&mm->mmap_sem)) {
    ret = false;
    goto out;
  }
  // The owner's teardown has begun: nothing left to take.
  if (!atomic_inc_not_zero(&mm->mm_users)) {
    up_read(&mm->mmap_sem);
    goto out;
  }
  {
    struct mmu_gather tlb;
    struct zap_details details = {};
    details.ignore_dirty = true;
    details.check_swap_entries = true;
    tlb_gather_mmu(&tlb, mm, 0, -1);
    for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
      if (vma->vm_flags & VM_LOCKED) continue;
      // Shared file pages stay with the file; private and anonymous ones go.
      if (!vma->vm_ops || !(vma->vm_flags & VM_SHARED))
        unmap_page_range(&tlb, vma, vma->vm_start, vma->vm_end, &details);
    }
    tlb_finish_mmu(&tlb, 0, -1);
  }
  pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
          task_pid_nr(tsk), tsk->comm, kb(get_mm_counter(mm, MM_ANONPAGES)), kb(get_mm_counter(mm, MM_FILEPAGES)),
          kb(get_mm_counter(mm, MM_SHMEMPAGES)));
  up_read(&mm->mmap_sem);
  oom_set_mm_flag(mm, MMFLAG_REAPED);
  // The last user may be us: its teardown goes to a work item, not to the reaper.
  mmput_async(mm);
out:
  mmdrop(mm);
  mutex_unlock(&oom_lock);
  return ret;
}

static void oom_reap_task(struct task_struct *tsk) {
  int attempts = 0;
  while (attempts++ < MAX_OOM_REAP_RETRIES && !oom_reap_task_mm(tsk))
    schedule_timeout_idle((long)__msecs_to_jiffies(OOM_REAP_RETRY_MS));

  if (attempts > MAX_OOM_REAP_RETRIES) {
    pr_info("oom_reaper: unable to reap pid:%d (%s)\n", task_pid_nr(tsk), tsk->comm);
    // A second failure on the same space: stop waiting for it, so later scans pass it over.
    struct task_struct *p = find_lock_task_mm(tsk);
    if (p) {
      vx_lock_word_taken(&p->alloc_lock);
      if (oom_set_mm_flag(p->mm, MMFLAG_UNREAPABLE)) {
        pr_info("oom_reaper: giving up pid:%d (%s)\n", task_pid_nr(tsk), tsk->comm);
        oom_set_mm_flag(p->mm, MMFLAG_REAPED);
      }
      task_unlock(p);
    }
  }
  // Whether or not it has exited, the victim loses its access to the reserves here.
  exit_oom_victim(tsk);
  put_task_struct(tsk);
}

static bool oom_reaper_has_work() {
  spin_lock(&oom_reaper_lock);
  bool work = oom_reaper_list != nullptr;
  spin_unlock(&oom_reaper_lock);
  return work;
}

static int oom_reaper(void *) {
  for (;;) {
    DEFINE_WAIT(wait);
    for (;;) {
      prepare_to_wait(&oom_reaper_wait, &wait, TASK_INTERRUPTIBLE);
      if (oom_reaper_has_work()) break;
      schedule();
      finish_wait(&oom_reaper_wait, &wait);
      try_to_freeze();
    }
    finish_wait(&oom_reaper_wait, &wait);

    spin_lock(&oom_reaper_lock);
    struct task_struct *tsk = oom_reaper_list;
    if (tsk) {
      oom_reaper_list = tsk->oom_reaper_list;
      // Off the list: a victim queued again while we reap it links in afresh.
      tsk->oom_reaper_list = nullptr;
    }
    spin_unlock(&oom_reaper_lock);
    if (tsk) oom_reap_task(tsk);
  }
  return 0;
}

// Whether tsk waits on the list. Its own link cannot tell: the last entry's link is null, as is
// that of a task on no list. The list holds the few victims not yet reaped.
static bool oom_reaper_queued(struct task_struct *tsk) VX_REQUIRES(oom_reaper_lock) {
  for (struct task_struct *t = oom_reaper_list; t; t = t->oom_reaper_list)
    if (t == tsk) return true;
  return false;
}

unsigned int oom_reaper_queue_length(unsigned int limit) {
  unsigned int n = 0;
  spin_lock(&oom_reaper_lock);
  for (struct task_struct *t = oom_reaper_list; t && n < limit; t = t->oom_reaper_list) n++;
  spin_unlock(&oom_reaper_lock);
  return n;
}

void wake_oom_reaper(struct task_struct *tsk) {
  if (!oom_reaper_th) return;
  spin_lock(&oom_reaper_lock);
  // Queued twice, it would link the list into a loop and hold a second reference.
  if (oom_reaper_queued(tsk)) {
    spin_unlock(&oom_reaper_lock);
    return;
  }
  get_task_struct(tsk);
  tsk->oom_reaper_list = oom_reaper_list;
  oom_reaper_list = tsk;
  spin_unlock(&oom_reaper_lock);
  wake_up(&oom_reaper_wait);
}

void oom_reaper_start() {
  long injected;
  struct task_struct *th;
  if (fault_point("oom.start_reaper", nullptr, &injected))
    th = (struct task_struct *)ERR_PTR(injected);
  else
    th = kthread_run(oom_reaper, nullptr, "oom_reaper");
  if (IS_ERR(th)) {
    // Victims are then killed but never reaped in the background.
    pr_err("Unable to start OOM reaper %ld. Continuing regardless\n", PTR_ERR(th));
    oom_reaper_th = nullptr;
    return;
  }
  oom_reaper_th = th;
}

static int __init oom_init() {
  oom_reaper_start();
  return 0;
}
subsys_initcall(oom_init);
