// Task exit: the task releases what it holds in a fixed order, hands its children to a new
// parent and becomes a zombie (or is released at once); the exit system calls and the group exit.
#include <vorex/bug.h>
#include <vorex/cgroup.h>
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/exit.h>
#include <vorex/fault_point.h>
#include <vorex/fdtable.h>
#include <vorex/fs_struct.h>
#include <vorex/iocontext.h>
#include <vorex/ipc_task.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/nsproxy.h>
#include <vorex/oom.h>
#include <vorex/pid.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/itimer.h>
#include <vorex/posix-timers.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/ptrace.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/task_work.h>
#include <vorex/tty.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

#include "exit_internal.h"

static_assert(EXIT_DEAD == 16 && EXIT_ZOMBIE == 32 && EXIT_TRACE == 48);
static_assert(CLD_EXITED == 1 && CLD_KILLED == 2 && CLD_DUMPED == 3 && CLD_TRAPPED == 4 && CLD_STOPPED == 5 &&
              CLD_CONTINUED == 6);

// ---- Release ------------------------------------------------------------------------------------

static void delayed_put_task_struct(struct rcu_head *rhp) {
  put_task_struct(container_of(rhp, struct task_struct, rcu));
}

// Takes the task off the pid hashes and the task lists. Readers walking the lists under RCU may
// still be on its entries, so their links stay as they were.
static void __unhash_process(struct task_struct *p, bool group_dead) VX_REQUIRES(tasklist_lock) {
  nr_threads--;
  detach_pid(p, PIDTYPE_PID);
  if (group_dead) {
    detach_pid(p, PIDTYPE_PGID);
    detach_pid(p, PIDTYPE_SID);
    __list_del_entry(&p->tasks);
    list_del_init(&p->sibling);
    process_counts_dec();
  }
  __list_del_entry(&p->thread_group);
  __list_del_entry(&p->thread_node);
}

// The signal side of the release: the task's usage moves into the group's record and it leaves
// the group's lists and its signal-action table.
static void __exit_signal(struct task_struct *tsk) VX_REQUIRES(tasklist_lock) {
  struct signal_struct *sig = tsk->signal;
  bool group_dead = thread_group_leader(tsk);
  struct sighand_struct *sighand = tsk->sighand;

  struct tty_struct *tty = nullptr;
  spin_lock(&sighand->siglock);
  posix_cpu_timers_exit(tsk);
  if (group_dead) {
    posix_cpu_timers_exit_group(tsk);
    tty = sig->tty;
    sig->tty = nullptr;
  } else {
    // An exec that replaced the leader leaves the old leader's pid on this thread.
    if (task_pid(tsk) == sig->leader_pid) posix_cpu_timers_exit_group(tsk);
    // An exec or a dump waits for this many threads to go.
    if (sig->notify_count > 0 && !--sig->notify_count) wake_up_process(sig->group_exit_task);
    if (tsk == sig->curr_target) sig->curr_target = container_of(tsk->thread_group.next, struct task_struct, thread_group);
  }

  // Under the statistics lock so that a lockless reader of the group's times sees the task's
  // share either in the task or in the record, never in both or neither.
  write_seqlock(&sig->stats_lock);
  sig->utime += tsk->utime;
  sig->stime += tsk->stime;
  sig->gtime += tsk->gtime;
  sig->min_flt += tsk->min_flt;
  sig->maj_flt += tsk->maj_flt;
  sig->nvcsw += tsk->nvcsw;
  sig->nivcsw += tsk->nivcsw;
  sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
  sig->nr_threads--;
  __unhash_process(tsk, group_dead);
  write_sequnlock(&sig->stats_lock);

  flush_sigqueue(&tsk->pending);
  tsk->sighand = nullptr;
  spin_unlock(&sighand->siglock);
  // The last reference frees the line from a work item: safe under the task-list lock.
  tty_kref_put(tty);
  __cleanup_sighand(sighand);
  ((u32 *)tsk->stack)[TI_FLAGS / 4] &= ~(1u << TIF_SIGPENDING);
  if (group_dead) flush_sigqueue(&sig->shared_pending);
}

void release_task(struct task_struct *p) {
  struct task_struct *leader;
  bool zap_leader;
repeat:
  atomic_dec(&p->real_cred->user->processes);
  proc_flush_task(p);

  write_lock_irq(&tasklist_lock);
  BUG_ON(!list_empty(&p->ptraced));
  if (p->ptrace) __ptrace_unlink(p);
  BUG_ON(!list_empty(&p->ptrace_entry));
  __exit_signal(p);

  // The last thread of a group whose leader is already a zombie: the leader's parent may now
  // collect the group, or the leader goes too when nobody will.
  zap_leader = false;
  leader = p->group_leader;
  if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
    zap_leader = do_notify_parent(leader, leader->exit_signal);
    if (zap_leader) leader->exit_state = EXIT_DEAD;
  }
  write_unlock_irq(&tasklist_lock);

  call_rcu_sched(&p->rcu, delayed_put_task_struct);
  p = leader;
  if (unlikely(zap_leader)) goto repeat;
}

// ---- Orphaned process groups --------------------------------------------------------------------

static struct pid *task_pgrp(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_PGID].pid; }
static struct pid *task_session(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_SID].pid; }

#define for_each_pgrp_member(p, pgrp) hlist_for_each_entry(p, &(pgrp)->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node)

// A group will be orphaned unless some member (other than `ignored`, not a lone zombie, not a
// child of init) has its parent in another group of the same session.
static bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored) {  // tasklist_lock held
  if (!pgrp) return true;
  struct task_struct *p;
  for_each_pgrp_member(p, pgrp) {
    if (p == ignored || (p->exit_state && thread_group_empty(p)) || p->real_parent->tgid == 1) continue;
    if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p)) return false;
  }
  return true;
}

bool is_current_pgrp_orphaned() {
  read_lock(&tasklist_lock);
  bool retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
  read_unlock(&tasklist_lock);
  return retval;
}

static bool has_stopped_jobs(struct pid *pgrp) {  // tasklist_lock held
  struct task_struct *p;
  for_each_pgrp_member(p, pgrp) if (p->signal->flags & SIGNAL_STOP_STOPPED) return true;
  return false;
}

// A process group that becomes orphaned with a stopped member would stay stopped for good: it is
// sent SIGHUP, then SIGCONT. `parent` null: tsk itself is leaving (its own parent link counts no
// more); else tsk is a child of the exiting `parent`.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent) VX_REQUIRES(tasklist_lock) {
  struct pid *pgrp = task_pgrp(tsk);
  struct task_struct *ignored = tsk;
  if (!parent)
    parent = tsk->real_parent;
  else
    ignored = nullptr;
  if (pgrp && task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
      will_become_orphaned_pgrp(pgrp, ignored) && has_stopped_jobs(pgrp)) {
    __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
    __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
  }
}

// ---- Reparenting and notification ---------------------------------------------------------------

static struct task_struct *find_alive_thread(struct task_struct *p) {  // tasklist_lock held
  struct task_struct *t;
  list_for_each_entry(t, &p->signal->thread_head, thread_node) if (!(t->flags & TF_EXITING)) return t;
  return nullptr;
}

// The last thread of init is gone: there is only the initial pid namespace, so the system stops.
[[noreturn]] static void init_lost(struct task_struct *father) VX_RELEASE(tasklist_lock) {
  write_unlock_irq(&tasklist_lock);
  int code = father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code;
  panic("Attempted to kill init! exitcode=0x%08x", code);
}

// The namespace's reaper; when the exiting task is that reaper, a live thread of its group takes
// over. Without one the system has lost init.
static struct task_struct *find_child_reaper(struct task_struct *father) VX_REQUIRES(tasklist_lock) {
  struct pid_namespace *pid_ns = task_active_pid_ns(father);
  struct task_struct *reaper = pid_ns->child_reaper;
  if (likely(reaper != father)) return reaper;
  reaper = find_alive_thread(father);
  if (reaper) {
    pid_ns->child_reaper = reaper;
    return reaper;
  }
  init_lost(father);
}

// The children's new parent: a live thread of the exiting group, else the nearest sub-reaper
// above it, else the namespace's reaper.
static struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
    VX_REQUIRES(tasklist_lock) {
  struct task_struct *thread = find_alive_thread(father);
  if (thread) return thread;
  if (father->signal->has_child_subreaper) {
    for (struct task_struct *reaper = father; reaper->signal != child_reaper->signal; reaper = reaper->real_parent) {
      if (reaper == &init_task) break;
      if (!reaper->signal->is_child_subreaper) continue;
      thread = find_alive_thread(reaper);
      if (thread) return thread;
    }
  }
  return child_reaper;
}

// A child of `father` whose new parent is outside father's group: it now reports with SIGCHLD, and
// a lone zombie is announced to its new parent (and collected in `dead` if nobody wants it).
static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
    VX_REQUIRES(tasklist_lock) {
  if (unlikely(p->exit_state == EXIT_DEAD)) return;
  p->exit_signal = SIGCHLD;
  if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
    if (do_notify_parent(p, p->exit_signal)) {
      p->exit_state = EXIT_DEAD;
      list_add(&p->ptrace_entry, dead);
    }
  }
  kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father, struct list_head *dead) VX_REQUIRES(tasklist_lock) {
  if (unlikely(!list_empty(&father->ptraced))) exit_ptrace(father, dead);
  struct task_struct *reaper = find_child_reaper(father);
  if (list_empty(&father->children)) return;
  reaper = find_new_reaper(father, reaper);

  struct task_struct *p;
  list_for_each_entry(p, &father->children, sibling) {
    struct task_struct *t;
    list_for_each_entry(t, &p->signal->thread_head, thread_node) {
      t->real_parent = reaper;
      BUG_ON((!t->ptrace) != (t->parent == father));
      if (likely(!t->ptrace)) t->parent = t->real_parent;
      if (t->pdeath_signal) group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t);
    }
    if (reaper->signal != father->signal) reparent_leader(father, p, dead);
  }
  list_splice_tail_init(&father->children, &reaper->children);
}

// Gives the children away and decides whether the task waits as a zombie for its parent or is
// released now; releases what the reparenting marked dead as well.
static void exit_notify(struct task_struct *tsk, bool group_dead) {
  LIST_HEAD(dead);
  bool autoreap;

  write_lock_irq(&tasklist_lock);
  forget_original_parent(tsk, &dead);
  if (group_dead) kill_orphaned_pgrp(tsk->group_leader, nullptr);

  if (unlikely(tsk->ptrace)) {
    int sig = thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk) ? tsk->exit_signal
                                                                                             : SIGCHLD;
    autoreap = do_notify_parent(tsk, sig);
  } else if (thread_group_leader(tsk)) {
    // A leader with threads left stays a silent zombie: the last thread's release announces it.
    autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
  } else {
    autoreap = true;
  }
  tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
  if (tsk->exit_state == EXIT_DEAD) list_add(&tsk->ptrace_entry, &dead);

  // An exec waits until every other thread has passed this point.
  if (unlikely(tsk->signal->notify_count < 0)) wake_up_process(tsk->signal->group_exit_task);
  write_unlock_irq(&tasklist_lock);

  struct task_struct *p, *n;
  list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
    list_del_init(&p->ptrace_entry);
    release_task(p);
  }
}

// ---- The exit itself ----------------------------------------------------------------------------

// Gives up the task's address space.
static void exit_mm(struct task_struct *tsk) {
  struct mm_struct *mm = tsk->mm;
  mm_release(tsk, mm);
  if (!mm) return;
  down_read(&mm->mmap_sem);
  // VX_STANDIN(fs): a core dump's rendezvous with the dumping thread comes with core dumps; no
  // dump is ever in progress.
  // The switch away still uses the space as the active one: keep the record until then.
  mmgrab(mm);
  task_lock(tsk);
  tsk->mm = nullptr;
  up_read(&mm->mmap_sem);
  task_unlock(tsk);
  mm_update_next_owner(mm);
  mmput(mm);
  if (current_oom_victim()) exit_oom_victim(tsk);
}

// Waits until nobody holds the task's pi_lock (a concurrent wake-up) before its state changes
// under it.
static void wait_pi_lock_free(struct task_struct *tsk) {
  smp_mb();
  _raw_spin_lock_irq(&tsk->pi_lock);
  _raw_spin_unlock_irq(&tsk->pi_lock);
}

static unsigned long mm_rss_pages(struct mm_struct *mm) {
  long rss = atomic_long_read(&mm->rss_stat[MM_FILEPAGES]) + atomic_long_read(&mm->rss_stat[MM_ANONPAGES]) +
             atomic_long_read(&mm->rss_stat[MM_SHMEMPAGES]);
  return rss > 0 ? (unsigned long)rss : 0;
}

[[noreturn]] void do_exit(long code) {
  struct task_struct *tsk = current;
  long answer;
  // The test image's user-mode fixture ends its programs here, on its own stack.
  (void)fault_point("kernel.do_exit", &code, &answer);

  // VX_STANDIN(block): the block layer's plug lists come with request queues; a plug never holds
  // anything yet.
  if (unlikely(in_interrupt())) panic("Aiee, killing interrupt handler!");
  if (unlikely(!tsk->pid)) panic("Attempted to kill the idle task!");
  current_thread_info()->addr_limit = USER_DS;

  if (unlikely(tsk->ptrace & PT_TRACE_EXIT)) {
    tsk->ptrace_message = (unsigned long)code;
    ptrace_notify((PTRACE_EVENT_EXIT << 8) | SIGTRAP);
  }

  // A fault while exiting: going on would release things twice. The task stays asleep for good.
  if (unlikely(tsk->flags & TF_EXITING)) {
    printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
    tsk->flags |= TF_EXIT_DONE;
    for (;;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule();
    }
  }

  exit_signals(tsk);
  wait_pi_lock_free(tsk);

  if (unlikely(preempt_count())) {
    printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk), (int)preempt_count());
    preempt_count_sub(preempt_count());
  }

  bool group_dead = atomic_dec_and_test(&tsk->signal->live);
  if (group_dead) {
    hrtimer_cancel(&tsk->signal->real_timer);
    exit_itimers(tsk->signal);
    if (tsk->mm) {
      unsigned long rss = mm_rss_pages(tsk->mm);
      if (tsk->signal->maxrss < rss) tsk->signal->maxrss = rss;
    }
  }
  tsk->exit_code = (int)code;

  exit_mm(tsk);
  exit_sem(tsk);
  exit_shm(tsk);
  exit_files(tsk);
  exit_fs(tsk);
  if (group_dead) disassociate_ctty(1);
  exit_task_namespaces(tsk);
  exit_task_work(tsk);
  exit_thread(tsk);
  cgroup_exit(tsk);

  exit_notify(tsk, group_dead);

  // Page fragments come with their owner; a task holds none yet. The PI futexes were handed
  // on when the address space was released: a locker that found this task exiting may now
  // give up on it.
  tsk->flags |= TF_EXIT_DONE;
  if (tsk->pi_state_cache) {
    kfree(tsk->pi_state_cache);
    tsk->pi_state_cache = nullptr;
  }
  // The internal pipe of sendfile and copy_file_range lives as long as its task.
  if (tsk->splice_pipe) free_pipe_info(tsk->splice_pipe);
  if (tsk->io_context) exit_io_context(tsk);
  exit_rcu();

  wait_pi_lock_free(tsk);
  // The scheduler drops the switch's reference on the way out and never comes back.
  __set_current_state(TASK_DEAD);
  tsk->flags |= TF_NO_FREEZE;
  schedule();
  BUG();
  for (;;) {
  }
}

void complete_and_exit(struct completion *comp, long code) {
  if (comp) complete(comp);
  do_exit(code);
}

static bool signal_group_exit(const struct signal_struct *sig) {
  return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task;
}

void do_group_exit(int exit_code) {
  struct signal_struct *sig = current->signal;
  BUG_ON(exit_code & 0x80);  // core dumps do not come here
  if (signal_group_exit(sig)) {
    exit_code = sig->group_exit_code;
  } else if (!thread_group_empty(current)) {
    struct sighand_struct *const sighand = current->sighand;
    spin_lock_irq(&sighand->siglock);
    if (signal_group_exit(sig)) {
      exit_code = sig->group_exit_code;  // another thread won the race
    } else {
      sig->group_exit_code = exit_code;
      sig->flags = SIGNAL_GROUP_EXIT;
      zap_other_threads(current);
    }
    spin_unlock_irq(&sighand->siglock);
  }
  do_exit(exit_code);
}

long sys_exit(int error_code) { do_exit((error_code & 0xff) << 8); }

long sys_exit_group(int error_code) { do_group_exit((error_code & 0xff) << 8); }
