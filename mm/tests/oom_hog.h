// In-kernel test bed of the OOM killer: "hogs", processes made with kernel_thread that take an
// address space of their own, as exec would, and touch a known number of anonymous pages in it.
// A hog then waits uninterruptibly until the case releases it, so a killed hog stays alive (and
// reapable) as long as the case wants; released, it ends at once when killed, or when the case
// says stop.
#pragma once

#include <asm/mmu_context.h>
#include <asm/thread_info.h>
#include <vorex/bug.h>
#include <vorex/completion.h>
#include <vorex/err.h>
#include <vorex/exit.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/preempt.h>
#include <vorex/rcupdate.h>
#include <vorex/mman.h>
#include <vorex/oom.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

#include "log_scan.h"

namespace oomtest {

struct hog {
  const char *name;
  unsigned long pages;   // anonymous pages touched
  unsigned long locked;  // pages of a locked area touched besides
  short adj;
  struct hog *child;  // started by the hog itself, with its own space
  bool vm_child;      // the child shares the hog's space (CLONE_VM) instead
  bool call_oom;      // the hog itself calls out_of_memory once ready
  bool fault_oom;     // ... or pagefault_out_of_memory, as a user fault answered "no memory"
  // Set by the hog and the case.
  struct completion release;
  volatile int ready;
  volatile int stop;
  pid_t pid;
  struct mm_struct *mm;
  bool oom_result;
};

inline void start_hog(struct hog *h, unsigned long clone_flags = SIGCHLD);

inline void set_kthread(struct task_struct *tsk, bool on) {
  task_lock(tsk);
  if (on)
    tsk->flags |= TF_KTHREAD;
  else
    tsk->flags &= ~TF_KTHREAD;
  task_unlock(tsk);
}

inline int hog_main(void *arg) {
  struct hog *h = (struct hog *)arg;
  struct task_struct *tsk = current;
  strscpy(tsk->comm, h->name, sizeof(tsk->comm));
  if (!h->vm_child) {
    struct mm_struct *mm = mm_alloc();
    if (!mm) return 1;
    mm->mmap_base = 0x78000000;
    mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    // As exec does: a hog started by a hog holds a user of its parent's space (kernel_thread
    // shares it), which it must put; one started by a kernel thread only borrowed the loaded
    // space.
    struct mm_struct *old = tsk->mm;
    task_lock(tsk);
    struct mm_struct *active = tsk->active_mm;
    preempt_disable();
    tsk->mm = mm;
    tsk->active_mm = mm;
    switch_mm(active, mm);
    preempt_enable();
    tsk->vmacache_seqnum = 0;
    for (auto &slot : tsk->vmacache) slot = nullptr;
    task_unlock(tsk);
    set_kthread(tsk, false);
    if (old)
      mmput(old);
    else
      mmdrop(active);
    struct { unsigned long pages; unsigned long flags; } areas[2] = {{h->pages, 0}, {h->locked, MAP_LOCKED}};
    for (auto &a : areas) {
      if (!a.pages) continue;
      unsigned long addr = vm_mmap(nullptr, 0, a.pages * PAGE_SIZE, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | a.flags, 0);
      if (IS_ERR_VALUE(addr)) return 2;
      for (unsigned long i = 0; i < a.pages; i++)
        if (clear_user((void *)(addr + i * PAGE_SIZE), 4)) return 3;
    }
  }
  // A child on this space came from kernel_thread as a kernel thread: it is a process like any.
  if (h->vm_child) set_kthread(tsk, false);
  tsk->signal->oom_score_adj = h->adj;
  h->mm = tsk->mm;
  if (h->child) {
    // kernel_thread gives the child a kernel thread's start frame only when its creator is one;
    // a user task's frame would send it to user mode with the creator's (empty) registers.
    set_kthread(tsk, true);
    start_hog(h->child, h->child->vm_child ? (CL_SHARE_VM | SIGCHLD) : SIGCHLD);
    set_kthread(tsk, false);
  }
  if (h->call_oom) {
    mutex_lock(&oom_lock);
    struct oom_control oc = {nullptr, nullptr, nullptr, GFP_KERNEL, 0};
    h->oom_result = out_of_memory(&oc);
    mutex_unlock(&oom_lock);
  }
  if (h->fault_oom) pagefault_out_of_memory();
  h->ready = 1;
  wait_for_completion(&h->release);
  if (h->child) {
    int status;
    sys_wait4(h->child->pid, &status, 0, nullptr);
  }
  while (!fatal_signal_pending(tsk) && !READ_ONCE(h->stop)) schedule_timeout_killable(1);
  return 0;
}

inline void start_hog(struct hog *h, unsigned long clone_flags) {
  init_completion(&h->release);
  h->ready = 0;
  h->stop = 0;
  h->pid = kernel_thread(hog_main, h, clone_flags);
  VX_ASSERT(h->pid > 0);
  while (!READ_ONCE(h->ready)) schedule_timeout_uninterruptible(1);
}

// A CPU keeps the space it last loaded for the kernel threads it runs next, which borrow it: an
// ended hog's space record would outlive the case. Run on every CPU, this loads the kernel's own.
inline void load_kernel_space(struct work_struct *) {
  struct task_struct *tsk = current;
  preempt_disable();
  struct mm_struct *lazy = tsk->active_mm;
  bool swapped = lazy != &init_mm;
  if (swapped) {
    mmgrab(&init_mm);
    tsk->active_mm = &init_mm;
    switch_mm(lazy, &init_mm);
  }
  preempt_enable();
  if (swapped) mmdrop(lazy);
}

inline struct task_struct *hold_task(pid_t pid) {
  rcu_read_lock();
  struct task_struct *t = find_task_by_vpid(pid);
  if (t) get_task_struct(t);
  rcu_read_unlock();
  return t;
}

// Lets the hog end (stopping it if it was not killed) and reaps it: its wait status. Returns once
// the hog and its child have left their CPUs for good and no CPU holds their spaces.
inline int end_hog(struct hog *h) {
  struct task_struct *held[2] = {hold_task(h->pid), h->child ? hold_task(h->child->pid) : nullptr};
  h->stop = 1;
  if (h->child) {
    h->child->stop = 1;
    complete_all(&h->child->release);
  }
  complete_all(&h->release);
  int status = -1;
  sys_wait4(h->pid, &status, 0, nullptr);
  for (struct task_struct *t : held) {
    if (!t) continue;
    while (READ_ONCE(t->state) != TASK_DEAD || READ_ONCE(t->on_cpu)) schedule_timeout_uninterruptible(1);
    put_task_struct(t);
  }
  int err = schedule_on_each_cpu(load_kernel_space);
  VX_ASSERT(err == 0);
  return status;
}

// A system-wide OOM as the allocator asks for it.
inline bool oom(gfp_t gfp = GFP_KERNEL, int order = 0) {
  mutex_lock(&oom_lock);
  struct oom_control oc = {nullptr, nullptr, nullptr, gfp, order};
  bool ret = out_of_memory(&oc);
  mutex_unlock(&oom_lock);
  return ret;
}

// Whether a "Killed process <pid> " line was logged since `from`.
inline bool killed_line(u64 from, pid_t pid) {
  char text[40];
  snprintf(text, sizeof(text), "Killed process %d (", pid);
  return log_has(from, text);
}

inline bool victim(struct hog *h) {
  struct task_struct *t = find_task_by_vpid(h->pid);
  return t && test_ti_thread_flag(task_thread_info(t), TIF_OOM_VICTIM);
}

}  // namespace oomtest
