// Process tracing: the ptrace call, attaching, the permission check, the shared requests,
// detaching and the tracer's exit. The stops themselves are in signal_deliver.cpp; registers
// and the user area are the architecture's (arch_ptrace).
#include <vorex/binfmts.h>
#include <vorex/bug.h>
#include <vorex/exit.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/pid.h>
#include <vorex/ptrace.h>
#include <vorex/regset.h>
#include <vorex/sched.h>
#include <vorex/sched_mm.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/uio.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>
#include <asm/thread_info.h>

#include "exit_internal.h"
#include "signal_internal.h"


// ---- Linking ------------------------------------------------------------------------------------

void __ptrace_link(struct task_struct *child, struct task_struct *tracer) {
  // Each task is on at most one tracer's ptraced list, so a non-empty entry stops the kernel here;
  // ptrace_attach and ptrace_traceme link only a task whose ptrace word was zero.
  BUG_ON(!list_empty(&child->ptrace_entry));
  list_add(&child->ptrace_entry, &tracer->ptraced);
  // From here on parent is the tracer, while real_parent keeps the task's own parent;
  // __ptrace_unlink puts parent back from it.
  child->parent = tracer;
}

// Undoes __ptrace_link and clears the trace word; ptrace_detach reaches it through __ptrace_detach
// with tasklist_lock held for writing.
void __ptrace_unlink(struct task_struct *child) {
  BUG_ON(!child->ptrace);
  child->parent = child->real_parent;
  list_del_init(&child->ptrace_entry);

  spin_lock(&child->sighand->siglock);
  // The trace word, the trap requests and the trapping bit are cleared together under siglock,
  // where the signal code reads them.
  child->ptrace = 0;
  task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
  task_clear_jobctl_trapping(child);
  // A task of a stopped group goes back to the group stop once the tracer lets go.
  if (!(child->flags & TF_EXITING) &&
      (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
    child->jobctl |= JOBCTL_STOP_PENDING;
    // With no stop signal recorded in the low jobctl bits, SIGSTOP becomes the one the group stop
    // reports.
    if (!(child->jobctl & JOBCTL_STOP_SIGMASK)) child->jobctl |= SIGSTOP;
  }
  // A task with a stop pending, or one still in a traced stop, is woken out of TASK_TRACED so that
  // it re-enters the group stop or runs on.
  if (child->jobctl & JOBCTL_STOP_PENDING || (child->state & TASK_TRACED)) signal_wake_up_state(child, TASK_TRACED);
  spin_unlock(&child->sighand->siglock);
}

// Whether the tracer's own group is the real parent and lets its children go unreaped.
static bool ignoring_children(struct sighand_struct *sigh) {
  spin_lock(&sigh->siglock);
  const struct k_sigaction *act = &sigh->action[SIGCHLD - 1];
  bool ret = act->handler == SIG_IGN || (act->sa_flags & SA_NOCLDWAIT);
  spin_unlock(&sigh->siglock);
  return ret;
}

// Unlinks p and says whether it may now be released; only a zombie can be, and on true the caller
// reaps it (ptrace_detach calls release_task, exit_ptrace puts it on the dead list).
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p) {
  bool dead;
  __ptrace_unlink(p);
  if (p->exit_state != EXIT_ZOMBIE) return false;
  // A zombie that is not its group's leader is dead at once; a leader must also be the last of its
  // group.
  dead = !thread_group_leader(p);
  if (!dead && thread_group_empty(p)) {
    // The real parent is another process and gets the exit notice now; the result of
    // do_notify_parent says whether the zombie can be released at once.
    if (!same_thread_group(p->real_parent, tracer)) {
      dead = do_notify_parent(p, p->exit_signal);
    } else if (ignoring_children(tracer->sighand)) {
      __wake_up_parent(p, tracer);
      dead = true;
    }
  }
  // Marks the task for the caller to release.
  if (dead) p->exit_state = EXIT_DEAD;
  return dead;
}

// Runs for an exiting tracer: each tracee is sent SIGKILL if its options ask for it, then
// detached; those __ptrace_detach finds releasable go onto dead for the caller.
void exit_ptrace(struct task_struct *tracer, struct list_head *dead) {
  struct task_struct *p, *n;
  // The _safe walk is needed because __ptrace_detach takes p off the ptraced list; its
  // ptrace_entry, reinitialised by list_del_init, is then reused for the dead list.
  list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
    if (p->ptrace & PT_EXITKILL) send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
    if (__ptrace_detach(tracer, p)) list_add(&p->ptrace_entry, dead);
  }
}

// ---- The permission check -----------------------------------------------------------------------

static bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode) {
  // PTRACE_MODE_NOAUDIT selects the _noaudit form of the capability check.
  return (mode & PTRACE_MODE_NOAUDIT) ? has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE)
                                      : has_ns_capability(current, ns, CAP_SYS_PTRACE);
}

// True when every capability bit in a is also set in b, checked over both words of the set.
static bool cap_subset(const kernel_cap_t *a, const kernel_cap_t *b) {
  for (int i = 0; i < 2; i++)
    if (a->cap[i] & ~b->cap[i]) return false;
  return true;
}

// Returns 0 when current may access task in this mode, else -EPERM; the caller holds task_lock, as
// ptrace_may_access and ptrace_attach do.
int __ptrace_may_access(struct task_struct *task, unsigned int mode) {
  // Exactly one of FSCREDS and REALCREDS must be set: the two negations compare equal both when
  // neither and when both are set.
  if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
    WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
    return -EPERM;
  }
  // Threads of the caller's own process are always allowed.
  if (same_thread_group(task, current)) return 0;

  const struct cred *cred = current_cred();
  rcu_read_lock();
  const struct cred *tcred = task->real_cred;
  // FSCREDS compares the filesystem ids, REALCREDS the real ones, each against all three of the
  // target's real, effective and saved ids; a caller with uid 1000 fails against a target with uid
  // 1000 but euid 0.
  u32 caller_uid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsuid.val : cred->uid.val;
  u32 caller_gid = (mode & PTRACE_MODE_FSCREDS) ? cred->fsgid.val : cred->gid.val;
  bool same_ids = caller_uid == tcred->euid.val && caller_uid == tcred->suid.val && caller_uid == tcred->uid.val &&
                  caller_gid == tcred->egid.val && caller_gid == tcred->sgid.val && caller_gid == tcred->gid.val;
  // Ids that differ anywhere need CAP_SYS_PTRACE in the target's user namespace.
  if (!same_ids && !ptrace_has_cap(tcred->user_ns, mode)) {
    rcu_read_unlock();
    return -EPERM;
  }
  struct user_namespace *target_ns = tcred->user_ns;
  rcu_read_unlock();

  // A program that ran with changed privileges (or a task without memory) keeps its secrets
  // from everyone but a holder of CAP_SYS_PTRACE.
  struct mm_struct *mm = task->mm;
  if ((!mm || get_dumpable(mm) != SUID_DUMP_USER) && !ptrace_has_cap(target_ns, mode)) return -EPERM;

  // The credentials are read again under a new RCU section for the capability comparison.
  rcu_read_lock();
  tcred = task->real_cred;
  // The target's permitted set must lie within the caller's effective set (FSCREDS) or permitted
  // set (REALCREDS), within one user namespace; otherwise CAP_SYS_PTRACE over the target's
  // namespace decides.
  const kernel_cap_t *caller_caps = (mode & PTRACE_MODE_FSCREDS) ? &cred->cap_effective : &cred->cap_permitted;
  bool allowed = (cred->user_ns == tcred->user_ns && cap_subset(&tcred->cap_permitted, caller_caps)) ||
                 ptrace_has_cap(tcred->user_ns, mode);
  rcu_read_unlock();
  return allowed ? 0 : -EPERM;
}

// Boolean form that takes task_lock around the check.
bool ptrace_may_access(struct task_struct *task, unsigned int mode) {
  task_lock(task);
  int err = __ptrace_may_access(task, mode);
  task_unlock(task);
  return !err;
}

// ---- Attaching ----------------------------------------------------------------------------------

static int ptrace_traceme() {
  // -EPERM stays the result when the caller is already traced.
  int ret = -EPERM;
  write_lock_irq(&tasklist_lock);
  if (!current->ptrace) {
    // For an untraced task parent is its real parent, the one linked below.
    ret = cap_ptrace_traceme(current->parent);
    // An exiting parent would never collect the reports: succeed without tracing.
    if (!ret && !(current->real_parent->flags & TF_EXITING)) {
      current->ptrace = PT_PTRACED;
      // Linked under tasklist_lock, which ptrace_attach also holds when it sets ptrace, so only
      // one of them can set the trace word.
      __ptrace_link(current, current->real_parent);
    }
  }
  write_unlock_irq(&tasklist_lock);
  return ret;
}

// Handles PTRACE_ATTACH and PTRACE_SEIZE: SEIZE takes its options from flags and sends no stop,
// ATTACH sends SIGSTOP; the check and the link happen under cred_guard_mutex, the link also under
// tasklist_lock.
static int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags) {
  bool seize = request == PTRACE_SEIZE;
  unsigned int word;
  if (seize) {
    // SEIZE takes no address and only known option bits; anything else is -EIO.
    if (addr != 0) return -EIO;
    if (flags & ~(unsigned long)(PTRACE_O_MASK | PTRACE_O_SUSPEND_SECCOMP)) return -EIO;
    // Options are stored shifted above PT_OPT_FLAG_SHIFT in the trace word, the same layout
    // ptrace_setoptions writes.
    word = PT_PTRACED | PT_SEIZED | (unsigned int)(flags << PT_OPT_FLAG_SHIFT);
  } else {
    word = PT_PTRACED;
  }

  // Kernel threads and the caller's own threads cannot be attached.
  if (task_is_kthread(task) || same_thread_group(task, current)) return -EPERM;

  // An exec in progress must not change the credentials between the check and the link.
  if (mutex_lock_interruptible(&task->signal->cred_guard_mutex)) return -ERESTARTNOINTR;
  int retval;
  task_lock(task);
  // Checked with the real ids in attach mode, under task_lock as __ptrace_may_access expects.
  retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
  task_unlock(task);
  if (retval) goto unlock_creds;

  write_lock_irq(&tasklist_lock);
  retval = -EPERM;
  // A task that is exiting or already traced is refused with the -EPERM just set.
  if (task->exit_state || task->ptrace) goto unlock_tasklist;
  rcu_read_lock();
  // PT_PTRACE_CAP records that the tracer held CAP_SYS_PTRACE over the tracee's namespace when it
  // attached.
  if (ns_capable(task->real_cred->user_ns, CAP_SYS_PTRACE)) word |= PT_PTRACE_CAP;
  rcu_read_unlock();
  task->ptrace = word;
  __ptrace_link(task, current);

  // A plain attach stops the tracee with a forced SIGSTOP, which it then reports to the new
  // tracer.
  if (!seize) send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);

  spin_lock(&task->sighand->siglock);
  // A stopped task re-enters its stop as a traced stop; the tracer waits for that below, so that
  // it never sees the task running in between.
  if ((task->state & TASK_STOPPED) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
    signal_wake_up_state(task, TASK_STOPPED);
  spin_unlock(&task->sighand->siglock);
  // The labels below drop the locks in reverse order of taking them.
  retval = 0;
unlock_tasklist:
  write_unlock_irq(&tasklist_lock);
unlock_creds:
  mutex_unlock(&task->signal->cred_guard_mutex);
  // The wait happens with no lock held, until the tracee clears JOBCTL_TRAPPING on entering its
  // traced stop.
  if (!retval) {
    // A fatal signal ends the wait early; the attach stands.
    (void)out_of_line_wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, bit_wait, TASK_KILLABLE);
  }
  return retval;
}

// ---- Freezing the tracee for a request ----------------------------------------------------------

// Takes the tracee out of the killable traced state so that only the tracer (or SIGKILL at the
// unfreeze) can end the stop while a request works on it.
static bool ptrace_freeze_traced(struct task_struct *task) {
  bool ret = false;
  // A tracee under PTRACE_LISTEN is not frozen, which makes ptrace_check_attach fail with -ESRCH.
  if (task->jobctl & JOBCTL_LISTENING) return false;
  spin_lock_irq(&task->sighand->siglock);
  // Only a traced task with no SIGKILL pending is frozen; the bare TASK_TRACED state drops
  // TASK_WAKEKILL, so a SIGKILL no longer wakes it until ptrace_unfreeze_traced.
  if ((task->state & TASK_TRACED) && !sigismember(&task->pending.signal, SIGKILL)) {
    task->state = TASK_TRACED;
    ret = true;
  }
  spin_unlock_irq(&task->sighand->siglock);
  return ret;
}

// Undoes ptrace_freeze_traced: a SIGKILL that arrived meanwhile wakes the tracee now, otherwise
// the killable traced state returns; any state other than the bare TASK_TRACED returns at once.
static void ptrace_unfreeze_traced(struct task_struct *task) {
  if (task->state != TASK_TRACED) return;
  WARN_ON(!task->ptrace || task->parent != current);
  spin_lock_irq(&task->sighand->siglock);
  if (task->state == TASK_TRACED) {
    if (sigismember(&task->pending.signal, SIGKILL))
      wake_up_state(task, TASK_TRACED);
    else
      task->state = TASK_TRACED | TASK_WAKEKILL;
  }
  spin_unlock_irq(&task->sighand->siglock);
}

// Checks that current traces child and, unless ignore_state, freezes it and waits until it is off
// its CPU; returns 0 or -ESRCH.
static int ptrace_check_attach(struct task_struct *child, bool ignore_state) {
  int ret = -ESRCH;
  read_lock(&tasklist_lock);
  if (child->ptrace && child->parent == current) {
    // The child must not already be in the frozen state before this request freezes it.
    WARN_ON(child->state == TASK_TRACED);
    if (ignore_state || ptrace_freeze_traced(child)) ret = 0;
  }
  read_unlock(&tasklist_lock);
  if (!ret && !ignore_state) {
    // 0 from wait_task_inactive means the child did not stay in TASK_TRACED, so the request is
    // refused.
    if (!wait_task_inactive(child, TASK_TRACED)) {
      WARN_ON(child->state == TASK_TRACED);
      ret = -ESRCH;
    }
  }
  return ret;
}

// ---- Memory ------------------------------------------------------------------------------------

int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len) {
  // Copies through a 128-byte kernel buffer, advancing by what each read returned; len 300 takes
  // reads of 128, 128 and 44 bytes, and a failed read returns the bytes copied so far, or -EIO if
  // none.
  int copied = 0;
  while (len > 0) {
    char buf[128];
    int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
    int retval = access_process_vm(tsk, src, buf, this_len, 0);
    if (retval <= 0) return copied ? copied : -EIO;
    // A fault on the caller's buffer fails the whole call with -EFAULT, even after earlier chunks
    // were copied.
    if (copy_to_user(dst, buf, retval)) return -EFAULT;
    copied += retval;
    src += retval;
    dst += retval;
    len -= retval;
  }
  return copied;
}

// Mirror of ptrace_readdata: each chunk is taken from the caller first, then written into tsk,
// with the same partial-count and -EIO rules.
int ptrace_writedata(struct task_struct *tsk, const char *src, unsigned long dst, int len) {
  int copied = 0;
  while (len > 0) {
    char buf[128];
    int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
    if (copy_from_user(buf, src, this_len)) return -EFAULT;
    int retval = access_process_vm(tsk, dst, buf, this_len, 1);
    if (retval <= 0) return copied ? copied : -EIO;
    copied += retval;
    src += retval;
    dst += retval;
    len -= retval;
  }
  return copied;
}

// Reads one 32-bit word of the tracee and stores it at the caller's address data, returning 0
// rather than the word.
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data) {
  u32 word;
  int copied = access_process_vm(tsk, addr, &word, sizeof(word), 0);
  if (copied != (int)sizeof(word)) return -EIO;
  return copy_to_user((void *)data, &word, sizeof(word)) ? -EFAULT : 0;
}

// Writes the low 32 bits of data; a partial write counts as failure.
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data) {
  u32 word = (u32)data;
  int copied = access_process_vm(tsk, addr, &word, sizeof(word), 1);
  return copied == (int)sizeof(word) ? 0 : -EIO;
}

// ---- Requests -----------------------------------------------------------------------------------

static int ptrace_setoptions(struct task_struct *child, unsigned long data) {
  // Only PTRACE_O_MASK bits are accepted, so PTRACE_O_SUSPEND_SECCOMP, which SEIZE may set, is
  // refused here.
  if (data & ~(unsigned long)PTRACE_O_MASK) return -EINVAL;
  // The known options and the seccomp bit are all cleared before the new ones go in, so any option
  // not passed is turned off, including a seccomp bit set at SEIZE.
  unsigned int mask = (PTRACE_O_MASK | PTRACE_O_SUSPEND_SECCOMP) << PT_OPT_FLAG_SHIFT;
  unsigned int flags = child->ptrace & ~mask;
  child->ptrace = flags | (unsigned int)(data << PT_OPT_FLAG_SHIFT);
  return 0;
}

// Copies the siginfo of the tracee's current stop: -ESRCH when its sighand cannot be locked,
// -EINVAL when the stop recorded none.
static int ptrace_getsiginfo(struct task_struct *child, struct siginfo *info) {
  unsigned long flags;
  int error = -ESRCH;
  if (__lock_task_sighand(child, &flags)) {
    error = -EINVAL;
    if (child->last_siginfo) {
      *info = *child->last_siginfo;
      error = 0;
    }
    unlock_task_sighand(child, &flags);
  }
  return error;
}

// Overwrites the current stop's siginfo in place, with the same errors as ptrace_getsiginfo.
static int ptrace_setsiginfo(struct task_struct *child, const struct siginfo *info) {
  unsigned long flags;
  int error = -ESRCH;
  if (__lock_task_sighand(child, &flags)) {
    error = -EINVAL;
    if (child->last_siginfo) {
      *child->last_siginfo = *info;
      error = 0;
    }
    unlock_task_sighand(child, &flags);
  }
  return error;
}

// Copies up to arg.nr queued signals from position arg.off of the thread's queue, or of the
// process-wide one with PTRACE_PEEKSIGINFO_SHARED; returns the count copied, or an error only when
// none was.
static int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data) {
  struct ptrace_peeksiginfo_args arg;
  if (copy_from_user(&arg, (const void *)addr, sizeof(arg))) return -EFAULT;
  if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED) return -EINVAL;
  if (arg.nr < 0) return -EINVAL;
  struct sigpending *pending =
      (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;

  int i, ret = 0;
  for (i = 0; i < arg.nr;) {
    struct siginfo info;
    // Added as unsigned, so an offset past the s32 range wraps negative and finds nothing, ending
    // the loop.
    s32 off = (s32)((u32)arg.off + (u32)i);
    bool found = false;
    // The lock is taken anew for each record and the queue walked from its start, since copying to
    // user memory happens outside it; off 2 yields the third queued entry.
    spin_lock_irq(&child->sighand->siglock);
    if (off >= 0) {
      struct sigqueue *q;
      s32 pos = 0;
      list_for_each_entry(q, &pending->list, list) {
        if (pos++ == off) {
          info = q->info;
          found = true;
          break;
        }
      }
    }
    spin_unlock_irq(&child->sighand->siglock);
    if (!found) break;

    // The record as the signal calls copy it, then the kernel's own code with its class bits.
    struct siginfo *uinfo = (struct siginfo *)data;
    if (copy_siginfo_to_user(uinfo, &info) || copy_to_user(&uinfo->si_code, &info.si_code, sizeof(info.si_code))) {
      ret = -EFAULT;
      break;
    }
    data += sizeof(struct siginfo);
    i++;
    // A signal pending for the caller ends the loop early; the count so far is still returned.
    if (signal_pending(current)) break;
    _cond_resched();
  }
  // With nr 3 and two entries queued the result is 2; with none it is 0.
  return i > 0 ? i : ret;
}

// Makes a seized tracee trap again for a group-stop change or an interrupt.
static int ptrace_interrupt(struct task_struct *child) {
  unsigned long flags;
  // Only seized tracees can be interrupted.
  if (!(child->ptrace & PT_SEIZED)) return -EIO;
  if (!__lock_task_sighand(child, &flags)) return -EIO;
  // The tracee is woken only when the trap was not already pending; a listening tracee is woken
  // even out of its traced stop.
  if (task_set_jobctl_pending(child, JOBCTL_TRAP_STOP))
    signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? TASK_TRACED : 0);
  unlock_task_sighand(child, &flags);
  return 0;
}

// Lets a seized tracee stopped by a PTRACE_EVENT_STOP trap stay stopped while still able to report
// a change; any other stop gets -EIO.
static int ptrace_listen(struct task_struct *child) {
  unsigned long flags;
  int ret = -EIO;
  if (!(child->ptrace & PT_SEIZED)) return -EIO;
  if (!__lock_task_sighand(child, &flags)) return -EIO;
  struct siginfo *si = child->last_siginfo;
  // The event number sits above the low eight bits of si_code, as ptrace_event builds it from
  // (event << 8) | SIGTRAP.
  if (si && (si->si_code >> 8) == PTRACE_EVENT_STOP) {
    child->jobctl |= JOBCTL_LISTENING;
    // A notification already pending is delivered by waking the tracee at once.
    if (child->jobctl & JOBCTL_TRAP_NOTIFY) signal_wake_up_state(child, TASK_TRACED);
    ret = 0;
  }
  unlock_task_sighand(child, &flags);
  return ret;
}

static int ptrace_resume(struct task_struct *child, long request, unsigned long data) {
  // data is the signal to deliver on resume, 0 for none; values up to _NSIG are accepted.
  if (data > _NSIG) return -EIO;
  // PTRACE_SYSCALL turns system-call stops on, every other resume turns them off.
  if (request == PTRACE_SYSCALL)
    set_ti_thread_flag(task_thread_info(child), TIF_SYSCALL_TRACE);
  else
    clear_ti_thread_flag(task_thread_info(child), TIF_SYSCALL_TRACE);
  // No hardware single-step here.
  if (request == PTRACE_SINGLESTEP) return -EIO;

  if (data && !thread_group_empty(current)) {
    spin_lock_irq(&child->sighand->siglock);
    child->exit_code = (int)data;
    wake_up_state(child, TASK_TRACED);
    spin_unlock_irq(&child->sighand->siglock);
  } else {
    // exit_code carries the chosen signal to the tracee it wakes.
    child->exit_code = (int)data;
    wake_up_state(child, TASK_TRACED);
  }
  return 0;
}

// Unlinks the tracee with data as the signal it resumes with, and releases it if it was a zombie
// the tracer still held.
static int ptrace_detach(struct task_struct *child, unsigned long data) {
  if (data > _NSIG) return -EIO;
  ptrace_disable(child);
  clear_ti_thread_flag(task_thread_info(child), TIF_SYSCALL_TRACE);

  write_lock_irq(&tasklist_lock);
  WARN_ON(!child->ptrace || child->exit_state);
  child->exit_code = (int)data;
  // current is the tracer here, as ptrace_check_attach verified before this request ran.
  bool dead = __ptrace_detach(current, child);
  write_unlock_irq(&tasklist_lock);
  if (dead) release_task(child);
  return 0;
}

// The largest register set any architecture has, in bytes.
#define REGSET_MAX_BYTES 512

// Finds the register set with this core note type and moves kiov->len bytes, which must be whole
// registers and are cut to the full set: 32 registers of 4 bytes give full 128, so len 256 becomes
// 128 and len 6 is -EINVAL.
static int ptrace_regset(struct task_struct *child, long request, unsigned int type, struct iovec *kiov) {
  const struct user_regset_view *view = task_user_regset_view(child);
  const struct user_regset *regset = nullptr;
  for (unsigned int i = 0; i < view->n; i++)
    if (view->regsets[i].core_note_type == type) regset = &view->regsets[i];
  if (!regset || kiov->len % regset->size) return -EINVAL;
  unsigned int full = regset->n * regset->size;
  BUG_ON(full > REGSET_MAX_BYTES);
  if (kiov->len > full) kiov->len = full;

  u8 buf[REGSET_MAX_BYTES];
  if (request == PTRACE_GETREGSET) {
    if (!regset->get) return -EOPNOTSUPP;
    int ret = regset->get(child, regset, 0, kiov->len, buf);
    if (ret) return ret;
    return copy_to_user(kiov->base, buf, kiov->len) ? -EFAULT : 0;
  }
  if (!regset->set) return -EOPNOTSUPP;
  if (copy_from_user(buf, kiov->base, kiov->len)) return -EFAULT;
  return regset->set(child, regset, 0, kiov->len, buf);
}

// Carries out the requests common to all architectures after ptrace_check_attach; any other
// request is -EIO.
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data) {
  struct siginfo siginfo;
  int ret = -EIO;
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
      return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
      return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG: {
      // Only the low 32 bits of the event message reach the caller.
      u32 msg = (u32)child->ptrace_message;
      return copy_to_user((void *)data, &msg, sizeof(msg)) ? -EFAULT : 0;
    }
    case PTRACE_PEEKSIGINFO:
      return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGINFO:
      ret = ptrace_getsiginfo(child, &siginfo);
      if (!ret) ret = copy_siginfo_to_user((struct siginfo *)data, &siginfo);
      return ret;
    case PTRACE_SETSIGINFO:
      if (copy_from_user(&siginfo, (const void *)data, sizeof(siginfo))) return -EFAULT;
      return ptrace_setsiginfo(child, &siginfo);
    case PTRACE_GETSIGMASK: {
      // addr must hold the mask's size, so a caller built for another size is refused.
      if (addr != sizeof(kernel_sigset_t)) return -EINVAL;
      kernel_sigset_t mask = child->blocked;
      return copy_to_user((void *)data, &mask, sizeof(mask)) ? -EFAULT : 0;
    }
    case PTRACE_SETSIGMASK: {
      kernel_sigset_t new_set;
      if (addr != sizeof(kernel_sigset_t)) return -EINVAL;
      if (copy_from_user(&new_set, (const void *)data, sizeof(new_set))) return -EFAULT;
      // SIGKILL and SIGSTOP can never be blocked, whatever the tracer passes.
      sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
      // The child recomputes its pending flag when it resumes.
      spin_lock_irq(&child->sighand->siglock);
      child->blocked = new_set;
      spin_unlock_irq(&child->sighand->siglock);
      return 0;
    }
    case PTRACE_INTERRUPT:
      return ptrace_interrupt(child);
    case PTRACE_LISTEN:
      return ptrace_listen(child);
    case PTRACE_DETACH:
      return ptrace_detach(child, data);
    case PTRACE_KILL:
      // Killing a task that already exited is not an error.
      if (child->exit_state) return 0;
      // PTRACE_KILL is a resume with SIGKILL as its signal, which also clears the syscall-trace
      // flag.
      return ptrace_resume(child, request, SIGKILL);
    case PTRACE_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
      return ptrace_resume(child, request, data);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET: {
      struct iovec kiov;
      struct iovec *uiov = (struct iovec *)data;
      if (copy_from_user(&kiov, uiov, sizeof(kiov))) return -EFAULT;
      // addr names the register set by its core note type.
      ret = ptrace_regset(child, request, (unsigned int)addr, &kiov);
      // The possibly shortened length goes back to the caller only on success.
      if (!ret && copy_to_user(&uiov->len, &kiov.len, sizeof(kiov.len))) ret = -EFAULT;
      return ret;
    }
    case PTRACE_SECCOMP_GET_FILTER:
      return -EINVAL;
    default:
      return -EIO;
  }
}

// ---- The system call ----------------------------------------------------------------------------

extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data) {
  // TRACEME acts on the caller itself and looks up no target.
  if (request == PTRACE_TRACEME) return ptrace_traceme();

  rcu_read_lock();
  struct task_struct *child = find_task_by_vpid((pid_t)pid);
  // The reference keeps the task struct alive after the RCU section, until put_task_struct below.
  if (child) get_task_struct(child);
  rcu_read_unlock();
  if (!child) return -ESRCH;

  long ret;
  if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
    ret = ptrace_attach(child, request, addr, data);
  } else {
    // KILL and INTERRUPT skip the freeze, since they apply to a running tracee too; every other
    // request needs it stopped and frozen.
    ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
    if (!ret) {
      ret = arch_ptrace(child, request, addr, data);
      // A successful detach has already unlinked the tracee, so only a failed detach or any other
      // request unfreezes it.
      if (ret || request != PTRACE_DETACH) ptrace_unfreeze_traced(child);
    }
  }
  put_task_struct(child);
  return ret;
}

// ---- Event stops --------------------------------------------------------------------------------

bool ptrace_event_enabled(const struct task_struct *t, int event) {
  // The event's option bit is in the trace word, set through SEIZE or PTRACE_SETOPTIONS.
  return t->ptrace & PT_EVENT_FLAG(event);
}

// With the event's option set the tracee stops, reporting (event << 8) | SIGTRAP and leaving
// message for PTRACE_GETEVENTMSG.
void ptrace_event(int event, unsigned long message) {
  if (ptrace_event_enabled(current, event)) {
    current->ptrace_message = message;
    ptrace_notify((event << 8) | SIGTRAP);
  } else if (event == PTRACE_EVENT_EXEC && (current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
    send_sig(SIGTRAP, current, 0);
  }
}

void ptrace_event_pid(int event, struct pid *pid) {
  if (!ptrace_event_enabled(current, event)) return;
  // The new task's number as the tracer's namespace sees it.
  rcu_read_lock();
  struct pid_namespace *ns = task_active_pid_ns(current->parent);
  // 0 when the tracer has no active pid namespace.
  unsigned long message = ns ? (unsigned long)pid_nr_ns(pid, ns) : 0;
  rcu_read_unlock();
  ptrace_event(event, message);
}
