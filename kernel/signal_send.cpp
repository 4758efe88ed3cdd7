// Sending on top of the queues: who may signal whom, sends to a thread, a process, a pid or a
// process group, the forced signals of faults, the killing of the other threads of a process,
// and the kill family of system calls.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/pid.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

#include "signal_internal.h"

#define CAP_KILL 5

static struct pid *task_session_of(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_SID].pid; }
static struct pid *task_pgrp_of(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_PGID].pid; }

static struct siginfo *si_special(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }

// The uid rule: either of the sender's real and effective uids matches the target's real or
// saved uid.
static bool uids_may_kill(const struct cred *cred, const struct cred *tcred) {
  return uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
         uid_eq(cred->uid, tcred->uid);
}

// Called under RCU (the target's credentials).
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t) {
  if (!valid_signal((unsigned long)sig)) return -EINVAL;
  if (!si_fromuser(info)) return 0;
  if (same_thread_group(current, t)) return 0;
  const struct cred *tcred = READ_ONCE(t->real_cred);
  if (uids_may_kill(current_cred(), tcred) || ns_capable(tcred->user_ns, CAP_KILL)) return 0;
  // Job control within a session works across users (su in a shell).
  if (sig == SIGCONT) {
    struct pid *sid = task_session_of(t);
    if (!sid || sid == task_session_of(current)) return 0;
  }
  return -EPERM;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p) {
  if (!valid_signal((unsigned long)sig)) return -EINVAL;
  return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, struct task_struct *p, int priv) { return send_sig_info(sig, si_special(priv), p); }

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p) {
  rcu_read_lock();
  int ret = check_kill_permission(sig, info, p);
  rcu_read_unlock();
  if (!ret && sig) ret = do_send_sig_info(sig, info, p, true);
  return ret;
}

int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp) {
  if (!pgrp) return -ESRCH;
  bool success = false;
  int retval = -ESRCH;
  struct task_struct *p;
  hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
    int err = group_send_sig_info(sig, info, p);
    success |= !err;
    retval = err;
  }
  return success ? 0 : retval;
}

int kill_pgrp(struct pid *pgrp, int sig, int priv) {
  read_lock(&tasklist_lock);
  int ret = __kill_pgrp_info(sig, si_special(priv), pgrp);
  read_unlock(&tasklist_lock);
  return ret;
}

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid) {
  int error;
  rcu_read_lock();
  for (;;) {
    struct task_struct *p = pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
    if (!p) {
      error = -ESRCH;
      break;
    }
    error = group_send_sig_info(sig, info, p);
    // -ESRCH here: the task lost its sighand to an exec that took its pid over; look again.
    if (error != -ESRCH) break;
  }
  rcu_read_unlock();
  return error;
}

int kill_pid(struct pid *pid, int sig, int priv) { return kill_pid_info(sig, si_special(priv), pid); }

int kill_proc_info(int sig, struct siginfo *info, pid_t nr) {
  rcu_read_lock();
  int error = kill_pid_info(sig, info, find_vpid(nr));
  rcu_read_unlock();
  return error;
}

int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred) {
  if (!valid_signal((unsigned long)sig)) return -EINVAL;
  int ret = -ESRCH;
  rcu_read_lock();
  struct task_struct *p = pid ? pid_task(pid, PIDTYPE_PID) : nullptr;
  if (p) {
    if (si_fromuser(info) && !uids_may_kill(cred, READ_ONCE(p->real_cred))) {
      ret = -EPERM;
    } else {
      ret = 0;
      if (sig) {
        unsigned long flags;
        if (__lock_task_sighand(p, &flags)) {
          ret = __send_signal(sig, info, p, true);
          unlock_task_sighand(p, &flags);
        } else {
          ret = -ESRCH;
        }
      }
    }
  }
  rcu_read_unlock();
  return ret;
}

// ---- Forced signals -----------------------------------------------------------------------------

int force_sig_info(int sig, struct siginfo *info, struct task_struct *t) {
  struct fault_point_force_sig args = {sig, info, t};
  long answer;
  if (fault_point("signal.force_sig_info", &args, &answer)) return (int)answer;

  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  struct k_sigaction *action = &t->sighand->action[sig - 1];
  bool ignored = action->handler == SIG_IGN;
  bool blocked = sigismember(&t->blocked, sig);
  // The fault would repeat forever if the signal could wait or be ignored.
  if (blocked || ignored) {
    action->handler = SIG_DFL;
    if (blocked) {
      sigdelset(&t->blocked, sig);
      recalc_sigpending_and_wake(t);
    }
  }
  if (action->handler == SIG_DFL) t->signal->flags &= ~SIGNAL_UNKILLABLE;
  int ret = __send_signal(sig, info, t, false);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  return ret;
}

void force_sig(int sig, struct task_struct *t) { force_sig_info(sig, SEND_SIG_PRIV, t); }

int force_sigsegv(int sig, struct task_struct *p) {
  if (sig == SIGSEGV) {
    // The SIGSEGV handler itself could not be entered: it must not be tried again.
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    p->sighand->action[sig - 1].handler = SIG_DFL;
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
  }
  force_sig(SIGSEGV, p);
  return 0;
}

int zap_other_threads(struct task_struct *p) {
  int count = 0;
  p->signal->group_stop_count = 0;
  for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
    task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
    count++;
    if (t->exit_state) continue;
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_up(t, true);
  }
  return count;
}

// ---- System calls -------------------------------------------------------------------------------

// The record of kill() and the thread sends: sent by the caller.
static void fill_user_siginfo(struct siginfo *info, int sig, int code) {
  memset(info, 0, sizeof(*info));
  info->si_signo = sig;
  info->si_code = code;
  info->_sifields._kill._pid = task_tgid_vnr(current);
  info->_sifields._kill._uid = siginfo_uid(current_cred()->uid);
}

static int kill_something_info(int sig, struct siginfo *info, pid_t pid) {
  if (pid > 0) return kill_proc_info(sig, info, pid);
  // -pid of the smallest pid_t does not exist.
  if (pid == (pid_t)0x80000000) return -ESRCH;
  int ret;
  read_lock(&tasklist_lock);
  if (pid != -1) {
    ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp_of(current));
  } else {
    // Everyone but init, the idle tasks and the caller's own process. Refusals alone are
    // success: the caller only hears of real failures.
    int retval = 0, count = 0;
    struct task_struct *p;
    for_each_process(p) {
      if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
        int err = group_send_sig_info(sig, info, p);
        ++count;
        if (err != -EPERM) retval = err;
      }
    }
    ret = count ? retval : -ESRCH;
  }
  read_unlock(&tasklist_lock);
  return ret;
}

long sys_kill(pid_t pid, int sig) {
  struct siginfo info;
  fill_user_siginfo(&info, sig, SI_USER);
  return kill_something_info(sig, &info, pid);
}

// One thread, by id in the caller's namespace (tgid > 0: it must belong to that process).
static int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info) {
  int error = -ESRCH;
  rcu_read_lock();
  struct task_struct *p = find_task_by_vpid(pid);
  if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
    error = check_kill_permission(sig, info, p);
    if (!error && sig) {
      error = do_send_sig_info(sig, info, p, false);
      // The thread is on its way out and takes no more signals: as good as delivered.
      if (error == -ESRCH) error = 0;
    }
  }
  rcu_read_unlock();
  return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig) {
  struct siginfo info;
  fill_user_siginfo(&info, sig, SI_TKILL);
  return do_send_specific(tgid, pid, sig, &info);
}

long sys_tgkill(pid_t tgid, pid_t pid, int sig) {
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  return do_tkill(tgid, pid, sig);
}

long sys_tkill(pid_t pid, int sig) {
  if (pid <= 0) return -EINVAL;
  return do_tkill(0, pid, sig);
}

// A user record may not pose as the kernel or as kill()/tkill() towards anyone but the caller.
static bool poses_as_kernel(const struct siginfo *info, pid_t pid) {
  return (info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != pid;
}

long sys_rt_sigqueueinfo(pid_t pid, int sig, struct siginfo *uinfo) {
  struct siginfo info;
  if (copy_from_user(&info, uinfo, sizeof(info))) return -EFAULT;
  if (poses_as_kernel(&info, pid)) return -EPERM;
  info.si_signo = sig;
  return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, struct siginfo *uinfo) {
  struct siginfo info;
  if (copy_from_user(&info, uinfo, sizeof(info))) return -EFAULT;
  if (pid <= 0 || tgid <= 0) return -EINVAL;
  if (poses_as_kernel(&info, pid)) return -EPERM;
  info.si_signo = sig;
  return do_send_specific(tgid, pid, sig, &info);
}
