// The wait calls: a parent collects the status of its zombie, stopped or continued children.
//
// Waiters scan their children under tasklist_lock held for reading. The scan claims the first
// child with something to report, holding a reference on it where it may still go away; only the
// waiter that changes a zombie's state with a compare-and-exchange reaps it. The report is made
// after the lock is dropped, since it touches user memory.
#include <vorex/bug.h>
#include <vorex/cred.h>
#include <vorex/ptrace.h>
#include <vorex/errno.h>
#include <vorex/exit.h>
#include <vorex/list.h>
#include <vorex/pid.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

#include "exit_internal.h"

// The request of one wait call.
struct wait_opts {
  enum pid_type wo_type;  // PIDTYPE_MAX: any child
  int wo_flags;
  struct pid *wo_pid;
  struct waitid_info *wo_info;  // user addresses, or null
  int *wo_stat;
  struct rusage *wo_rusage;
  wait_queue_entry_t child_wait;
  int notask_error;
};

static int put_user_int(int value, s32 *uaddr) {
  return copy_to_user(uaddr, &value, sizeof(value)) ? -EFAULT : 0;
}

static struct pid *task_pid_type(struct task_struct *task, enum pid_type type) {
  if (type != PIDTYPE_PID) task = task->group_leader;
  return task->pids[type].pid;
}

static bool eligible_pid(const struct wait_opts *wo, struct task_struct *p) {
  return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static bool eligible_child(const struct wait_opts *wo, bool ptrace, struct task_struct *p) {
  if (!eligible_pid(wo, p)) return false;
  if (ptrace || (wo->wo_flags & __WALL)) return true;
  // Clone children (any exit signal but SIGCHLD) with __WCLONE only, the others only without it.
  return (p->exit_signal != SIGCHLD) == !!(wo->wo_flags & __WCLONE);
}

// One user id space: the ids map to themselves.
static int task_uid_nr(struct task_struct *p) {
  rcu_read_lock();
  int uid = (int)p->real_cred->uid.val;
  rcu_read_unlock();
  return uid;
}

// The waitid record for a child of `pid`, in the record's order; stops at the first fault.
static int put_wait_info(struct waitid_info *infop, int why, int pid, int uid, int status) {
  int retval = put_user_int(SIGCHLD, &infop->si_signo);
  if (!retval) retval = put_user_int(0, &infop->si_errno);
  if (!retval) retval = put_user_int(why, &infop->si_code);
  if (!retval) retval = put_user_int(pid, &infop->si_pid);
  if (!retval) retval = put_user_int(uid, &infop->si_uid);
  if (!retval) retval = put_user_int(status, &infop->si_status);
  return retval;
}

// The usage of p and its reaped children, copied to the caller's record: 0 or -EFAULT.
static int wait_rusage(struct task_struct *p, struct rusage *ru) {
  struct rusage r;
  getrusage(p, RUSAGE_BOTH, &r);
  return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

// Reports without consuming anything; drops the reference the caller took on p.
static int wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, int pid, int uid, int why, int status) {
  int retval = wo->wo_rusage ? wait_rusage(p, wo->wo_rusage) : 0;
  put_task_struct(p);
  if (!retval && wo->wo_info) retval = put_wait_info(wo->wo_info, why, pid, uid, status);
  return retval ? retval : pid;
}

// The child-status code and status of an exit code.
static void decode_exit_code(int exit_code, int *why, int *status) {
  if ((exit_code & 0x7f) == 0) {
    *why = CLD_EXITED;
    *status = exit_code >> 8;
  } else {
    *why = (exit_code & 0x80) ? CLD_DUMPED : CLD_KILLED;
    *status = exit_code & 0x7f;
  }
}

// Adds a reaped group's usage (its own and its reaped children's) to the caller's children totals.
static void account_reaped_group(struct task_struct *p) {
  struct signal_struct *sig = p->signal, *psig = current->signal;
  u64 tgutime, tgstime;
  thread_group_cputime_adjusted(p, &tgutime, &tgstime);
  spin_lock_irq(&current->sighand->siglock);
  write_seqlock(&psig->stats_lock);
  psig->cutime += tgutime + sig->cutime;
  psig->cstime += tgstime + sig->cstime;
  psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
  psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
  psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
  psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
  psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
  psig->cinblock += sig->inblock + sig->cinblock;
  psig->coublock += sig->oublock + sig->coublock;
  unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
  if (psig->cmaxrss < maxrss) psig->cmaxrss = maxrss;
  write_sequnlock(&psig->stats_lock);
  spin_unlock_irq(&current->sighand->siglock);
}

// What a scan found: a child claimed under tasklist_lock, reported once the lock is dropped.
// The claim holds a reference on the child, except a reaped zombie, which only this waiter can
// reach once its state has been changed.
struct wait_claim {
  enum { NONE, ZOMBIE, ZOMBIE_NOREAP, STOPPED, CONTINUED } kind;
  struct task_struct *p;
  int pid, uid;
  int why, status;  // stopped, continued: the record's code and status; zombie: status is the exit code
  int state;        // a reaped zombie's new exit state
};

// p is a zombie the caller may reap: claims it for a report.
static bool claim_zombie(struct wait_opts *wo, struct task_struct *p, struct wait_claim *c)
    VX_REQUIRES_SHARED(tasklist_lock) {
  int pid = task_pid_vnr(p), uid = task_uid_nr(p);
  if (!(wo->wo_flags & WEXITED)) return false;

  if (unlikely(wo->wo_flags & WNOWAIT)) {
    *c = {wait_claim::ZOMBIE_NOREAP, p, pid, uid, 0, p->exit_code, 0};
    get_task_struct(p);
    return true;
  }

  // A leader whose tracer is outside its parent's group goes back to the parent after this.
  int state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
  if (cmpxchg(&p->exit_state, EXIT_ZOMBIE, state) != EXIT_ZOMBIE) return false;  // another waiter won
  *c = {wait_claim::ZOMBIE, p, pid, uid, 0, 0, state};
  return true;
}

static int report_zombie(struct wait_opts *wo, const struct wait_claim *c) VX_EXCLUDES(tasklist_lock) {
  struct task_struct *p = c->p;
  int pid = c->pid, uid = c->uid, why, status;
  if (c->kind == wait_claim::ZOMBIE_NOREAP) {
    decode_exit_code(c->status, &why, &status);
    return wait_noreap_copyout(wo, p, pid, uid, why, status);
  }

  // Only this waiter reaches here for p: it is off limits to everyone else until released.
  int state = c->state;
  if (state == EXIT_DEAD && thread_group_leader(p)) account_reaped_group(p);

  int retval = wo->wo_rusage ? wait_rusage(p, wo->wo_rusage) : 0;
  int code = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
  if (!retval && wo->wo_stat) retval = put_user_int(code, wo->wo_stat);
  if (!retval && wo->wo_info) {
    decode_exit_code(code, &why, &status);
    retval = put_wait_info(wo->wo_info, why, pid, uid, status);
  }
  // A fault after the state change loses the status: the child is consumed either way.
  if (!retval) retval = pid;

  if (state == EXIT_TRACE) {
    write_lock_irq(&tasklist_lock);
    if (p->ptrace) __ptrace_unlink(p);
    state = EXIT_ZOMBIE;
    if (do_notify_parent(p, p->exit_signal)) state = EXIT_DEAD;
    p->exit_state = state;
    write_unlock_irq(&tasklist_lock);
  }
  if (state == EXIT_DEAD) release_task(p);
  return retval;
}

static int *task_stopped_code(struct task_struct *p, bool ptrace) {
  if (ptrace) {
    if ((p->state & TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING)) return &p->exit_code;
  } else {
    if (p->signal->flags & SIGNAL_STOP_STOPPED) return &p->signal->group_exit_code;
  }
  return nullptr;
}

// A stopped (or, for a tracer, trapped) child, reported once per stop unless WNOWAIT.
static bool claim_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p, struct wait_claim *c)
    VX_REQUIRES_SHARED(tasklist_lock) {
  if (!ptrace && !(wo->wo_flags & WUNTRACED)) return false;
  int *p_code = task_stopped_code(p, ptrace);
  if (!p_code) return false;

  int exit_code = 0, uid = 0;
  spin_lock_irq(&p->sighand->siglock);
  p_code = task_stopped_code(p, ptrace);
  if (p_code && *p_code) {
    exit_code = *p_code;
    if (!(wo->wo_flags & WNOWAIT)) *p_code = 0;
    uid = task_uid_nr(p);
  }
  spin_unlock_irq(&p->sighand->siglock);
  if (!exit_code) return false;

  get_task_struct(p);
  int pid = task_pid_vnr(p);
  int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
  *c = {wait_claim::STOPPED, p, pid, uid, why, exit_code, 0};
  return true;
}

static int report_stopped(struct wait_opts *wo, const struct wait_claim *c) VX_EXCLUDES(tasklist_lock) {
  struct task_struct *p = c->p;
  int pid = c->pid, exit_code = c->status;
  if (unlikely(wo->wo_flags & WNOWAIT)) return wait_noreap_copyout(wo, p, pid, c->uid, c->why, exit_code);
  int retval = wo->wo_rusage ? wait_rusage(p, wo->wo_rusage) : 0;
  if (!retval && wo->wo_stat) retval = put_user_int((exit_code << 8) | 0x7f, wo->wo_stat);
  if (!retval && wo->wo_info) retval = put_wait_info(wo->wo_info, c->why, pid, c->uid, exit_code);
  put_task_struct(p);
  return retval ? retval : pid;
}

// A child continued by SIGCONT, reported once unless WNOWAIT.
static bool claim_continued(struct wait_opts *wo, struct task_struct *p, struct wait_claim *c)
    VX_REQUIRES_SHARED(tasklist_lock) {
  if (!(wo->wo_flags & WCONTINUED)) return false;
  if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) return false;

  spin_lock_irq(&p->sighand->siglock);
  if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
    spin_unlock_irq(&p->sighand->siglock);
    return false;
  }
  if (!(wo->wo_flags & WNOWAIT)) p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
  int uid = task_uid_nr(p);
  spin_unlock_irq(&p->sighand->siglock);

  int pid = task_pid_vnr(p);
  get_task_struct(p);
  *c = {wait_claim::CONTINUED, p, pid, uid, CLD_CONTINUED, SIGCONT, 0};
  return true;
}

static int report_continued(struct wait_opts *wo, const struct wait_claim *c) VX_EXCLUDES(tasklist_lock) {
  struct task_struct *p = c->p;
  if (!wo->wo_info) {
    int retval = wo->wo_rusage ? wait_rusage(p, wo->wo_rusage) : 0;
    put_task_struct(p);
    if (!retval && wo->wo_stat) retval = put_user_int(0xffff, wo->wo_stat);
    return retval ? retval : c->pid;
  }
  return wait_noreap_copyout(wo, p, c->pid, c->uid, c->why, c->status);
}

// The call's result for a claimed child.
static int wait_report(struct wait_opts *wo, const struct wait_claim *c) VX_EXCLUDES(tasklist_lock) {
  switch (c->kind) {
    case wait_claim::ZOMBIE:
    case wait_claim::ZOMBIE_NOREAP:
      return report_zombie(wo, c);
    case wait_claim::STOPPED:
      return report_stopped(wo, c);
    case wait_claim::CONTINUED:
      return report_continued(wo, c);
    case wait_claim::NONE:
      break;
  }
  BUG();
}

// Looks at one child (or traced task, `ptrace`): true when it is claimed for a report.
static bool wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p, struct wait_claim *c)
    VX_REQUIRES_SHARED(tasklist_lock) {
  int exit_state = READ_ONCE(p->exit_state);
  if (unlikely(exit_state == EXIT_DEAD)) return false;
  if (!eligible_child(wo, ptrace, p)) return false;

  if (unlikely(exit_state == EXIT_TRACE)) {
    // The tracer has it; the parent will be told when it is done.
    if (!ptrace) wo->notask_error = 0;
    return false;
  }
  // Traced by a thread of the parent's own group: the tracer's rules apply.
  if (!ptrace && unlikely(p->ptrace) && !ptrace_reparented(p)) ptrace = true;

  if (exit_state == EXIT_ZOMBIE) {
    // A leader with live threads is not collected until the last of them is released.
    bool delay_group_leader = thread_group_leader(p) && !thread_group_empty(p);
    if (!delay_group_leader && (ptrace || !p->ptrace)) return claim_zombie(wo, p, c);
    if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED))) wo->notask_error = 0;
  } else {
    wo->notask_error = 0;
  }

  if (claim_stopped(wo, ptrace, p, c)) return true;
  return claim_continued(wo, p, c);
}

static bool do_wait_thread(struct wait_opts *wo, struct task_struct *tsk, struct wait_claim *c)
    VX_REQUIRES_SHARED(tasklist_lock) {
  struct task_struct *p;
  list_for_each_entry(p, &tsk->children, sibling) {
    if (wait_consider_task(wo, false, p, c)) return true;
  }
  return false;
}

static bool ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk, struct wait_claim *c)
    VX_REQUIRES_SHARED(tasklist_lock) {
  struct task_struct *p;
  list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
    if (wait_consider_task(wo, true, p, c)) return true;
  }
  return false;
}

static int child_wait_callback(wait_queue_entry_t *wait, unsigned mode, int sync, void *key) {
  struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
  struct task_struct *p = (struct task_struct *)key;
  if (!eligible_pid(wo, p)) return 0;
  if ((wo->wo_flags & __WNOTHREAD) && wait->priv != p->parent) return 0;
  return default_wake_function(wait, mode, sync, key);
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent) {
  __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

static long do_wait(struct wait_opts *wo) VX_EXCLUDES(tasklist_lock) {
  long retval;
  init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
  wo->child_wait.priv = current;
  add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
  // Nothing the request names exists (any more): nothing can ever match.
  wo->notask_error = -ECHILD;
  if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type]))) goto notask;

  set_current_state(TASK_INTERRUPTIBLE);
  read_lock(&tasklist_lock);
  {
    struct task_struct *tsk = current;
    struct wait_claim claim = {};
    do {
      if (do_wait_thread(wo, tsk, &claim) || ptrace_do_wait(wo, tsk, &claim)) {
        // The report touches user memory and may take tasklist_lock for writing.
        read_unlock(&tasklist_lock);
        retval = wait_report(wo, &claim);
        goto end;
      }
      if (wo->wo_flags & __WNOTHREAD) break;
      tsk = container_of(tsk->thread_group.next, struct task_struct, thread_group);
    } while (tsk != current);
  }
  read_unlock(&tasklist_lock);

notask:
  retval = wo->notask_error;
  if (!retval && !(wo->wo_flags & WNOHANG)) {
    retval = -ERESTARTSYS;
    if (!signal_pending(current)) {
      schedule();
      goto repeat;
    }
  }
end:
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
  return retval;
}

long sys_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru) {
  if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
    return -EINVAL;
  if (!(options & (WEXITED | WSTOPPED | WCONTINUED))) return -EINVAL;

  enum pid_type type;
  struct pid *pid = nullptr;
  switch (which) {
    case P_ALL:
      type = PIDTYPE_MAX;
      break;
    case P_PID:
    case P_PGID:
      if (upid <= 0) return -EINVAL;
      type = which == P_PID ? PIDTYPE_PID : PIDTYPE_PGID;
      pid = find_get_pid(upid);
      break;
    default:
      return -EINVAL;
  }

  struct wait_opts wo = {};
  wo.wo_type = type;
  wo.wo_pid = pid;
  wo.wo_flags = options;
  wo.wo_info = infop;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  if (ret > 0) {
    ret = 0;
  } else if (ret == 0 && infop) {
    // WNOHANG with nothing to report: the record says so, in the order the fields are cleared.
    ret = put_user_int(0, &infop->si_signo);
    if (!ret) ret = put_user_int(0, &infop->si_errno);
    if (!ret) ret = put_user_int(0, &infop->si_code);
    if (!ret) ret = put_user_int(0, &infop->si_pid);
    if (!ret) ret = put_user_int(0, &infop->si_uid);
    if (!ret) ret = put_user_int(0, &infop->si_status);
  }
  put_pid(pid);
  return ret;
}

long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru) {
  if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL)) return -EINVAL;

  enum pid_type type;
  struct pid *pid = nullptr;
  if (upid == -1) {
    type = PIDTYPE_MAX;
  } else if (upid < 0) {
    type = PIDTYPE_PGID;
    // The most negative number names no group (its negation does not exist).
    if (upid != (pid_t)0x80000000) pid = find_get_pid(-upid);
  } else if (upid == 0) {
    type = PIDTYPE_PGID;
    pid = get_task_pid(current, PIDTYPE_PGID);
  } else {
    type = PIDTYPE_PID;
    pid = find_get_pid(upid);
  }

  struct wait_opts wo = {};
  wo.wo_type = type;
  wo.wo_pid = pid;
  wo.wo_flags = options | WEXITED;
  wo.wo_stat = stat_addr;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  put_pid(pid);
  return ret;
}

long sys_waitpid(pid_t upid, int *stat_addr, int options) { return sys_wait4(upid, stat_addr, options, nullptr); }
