// Policies and priorities: the central change routine with its permission and parameter checks,
// the scheduling system calls built on it, nice values, and the SysRq reset of real-time tasks.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/pid.h>
#include <vorex/preempt.h>
#include <vorex/rcupdate.h>
#include <vorex/resource.h>
#include <vorex/rtmutex.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/time64.h>
#include <vorex/uaccess.h>

#include "sched.h"

// The size and offsets are pinned because sched_copy_attr copies the caller's bytes straight into
// this struct and sys_sched_getattr copies it straight back; with sched_period at offset 40 the
// record is 48 bytes, which is also SCHED_ATTR_SIZE_VER0.
static_assert(sizeof(struct sched_attr) == SCHED_ATTR_SIZE_VER0);
static_assert(offsetof(struct sched_attr, size) == 0 && offsetof(struct sched_attr, sched_policy) == 4 &&
              offsetof(struct sched_attr, sched_flags) == 8 && offsetof(struct sched_attr, sched_nice) == 16 &&
              offsetof(struct sched_attr, sched_priority) == 20 && offsetof(struct sched_attr, sched_runtime) == 24 &&
              offsetof(struct sched_attr, sched_deadline) == 32 && offsetof(struct sched_attr, sched_period) == 40);
static_assert(sizeof(struct sched_param) == 4);
// Policies arrive as raw integers from the system calls, so their values are fixed here; 4 is
// absent and valid_policy refuses it.
static_assert(SCHED_NORMAL == 0 && SCHED_FIFO == 1 && SCHED_RR == 2 && SCHED_BATCH == 3 && SCHED_IDLE == 5 &&
              SCHED_DEADLINE == 6);
// The reset flag sits in bit 30 of the older policy word, so such a policy stays positive and
// passes the policy >= 0 test in _sched_setscheduler.
static_assert(SCHED_RESET_ON_FORK == 0x40000000 && SCHED_FLAG_RESET_ON_FORK == 1);
static_assert(RLIMIT_NICE == 13 && RLIMIT_RTPRIO == 14 && CAP_SYS_NICE == 23 && E2BIG == 7);

#define MAX_USER_RT_PRIO 100
// Maps nice -20..19 onto static priorities 100..139; nice 0 gives 120.
#define NICE_TO_PRIO(n) (120 + (n))

static bool valid_policy(int policy) {
  return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
         policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}
static bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static bool normal_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }

// Nice n needs an RLIMIT_NICE of at least 20 - n unless the caller has CAP_SYS_NICE: nice -5 needs
// 25, nice 19 needs 1. The callers here pass nice within -20..19, so the subtraction stays in
// 1..40.
bool can_nice(const struct task_struct *p, int nice) {
  unsigned long nice_rlim = (unsigned long)(20 - nice);
  return nice_rlim <= task_rlimit(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

// Deadline tasks get -1, FIFO and RR tasks MAX_RT_PRIO - 1 - rt_priority so a larger rt_priority
// gives a smaller number, and the rest keep their static priority; class_of_prio later picks the
// class from this number.
static int normal_prio_of(const struct task_struct *p) {
  if (dl_policy(p->policy)) return -1;
  if (rt_policy((int)p->policy)) return MAX_RT_PRIO - 1 - (int)p->rt_priority;
  return p->static_prio;
}

// Deadline parameters a task may hold: a deadline, at least 1 µs of budget, and
// runtime <= deadline <= period (period 0 meaning the deadline); bit 63 is kept clear so the
// arithmetic on them never turns negative.
static bool dl_param_ok(const struct sched_attr *attr) {
  // Example: runtime 10 ms, deadline 30 ms, period 0 passes; the same with period 20 ms fails
  // because the period is shorter than the deadline; a runtime of 1000 ns fails the 1024 ns floor.
  if (attr->sched_deadline == 0) return false;
  if (attr->sched_runtime < (1ull << 10)) return false;
  if ((attr->sched_deadline | attr->sched_period) & (1ull << 63)) return false;
  if (attr->sched_period && attr->sched_period < attr->sched_deadline) return false;
  return attr->sched_deadline >= attr->sched_runtime;
}

// Compared field by field with the stored values; since apply_attr stores a zero period as the
// deadline, a request with period 0 always counts as changed.
static bool dl_param_changed(const struct task_struct *p, const struct sched_attr *attr) {
  const struct sched_dl_entity *dl = &p->dl;
  return dl->dl_runtime != attr->sched_runtime || dl->dl_deadline != attr->sched_deadline ||
         dl->dl_period != attr->sched_period || dl->flags != (unsigned int)attr->sched_flags;
}

// Stores the new policy and parameters; the caller has the task off its queue.
static void apply_attr(struct task_struct *p, const struct sched_attr *attr) {
  int policy = (int)attr->sched_policy;
  // A policy of -1 keeps the task's current policy.
  if (policy == -1) policy = (int)p->policy;
  p->policy = (unsigned int)policy;
  if (dl_policy((unsigned int)policy)) {
    struct sched_dl_entity *dl = &p->dl;
    dl->dl_runtime = attr->sched_runtime;
    dl->dl_deadline = attr->sched_deadline;
    dl->dl_period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    dl->flags = (unsigned int)attr->sched_flags;
    dl->dl_bw = to_ratio(dl->dl_period, dl->dl_runtime);
  } else if (fair_policy((unsigned int)policy) && policy != SCHED_IDLE) {
    p->static_prio = NICE_TO_PRIO(attr->sched_nice);
  }
  // rt_priority is stored for every policy; the checks in __sched_setscheduler force it to zero
  // for all but FIFO and RR.
  p->rt_priority = attr->sched_priority;
  // Must follow the policy and static priority stores above, since normal_prio_of reads both;
  // set_load_weight runs last so it sees the new values.
  p->normal_prio = normal_prio_of(p);
  set_load_weight(p);
}

static const struct sched_class *class_of_prio(int prio) {
  return dl_prio(prio) ? &dl_sched_class : rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
}

// The permission rules for a caller without CAP_SYS_NICE (checked without the task's locks;
// the change itself revalidates the policy).
static int check_unprivileged(struct task_struct *p, const struct sched_attr *attr, int policy, bool reset_on_fork) {
  // Only a lower nice is checked against RLIMIT_NICE; raising nice is always allowed.
  if (normal_policy(policy) && attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice)) return -EPERM;
  if (rt_policy(policy)) {
    unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
    // Switching into FIFO or RR from another policy needs a nonzero RLIMIT_RTPRIO.
    if (policy != (int)p->policy && !rlim_rtprio) return -EPERM;
    // With RLIMIT_RTPRIO 10 and a current rt_priority of 5, asking for 8 passes and 12 is refused;
    // a request at or below the current priority passes whatever the limit.
    if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio) return -EPERM;
  }
  // The deadline policy is refused outright without the capability.
  if (dl_policy((unsigned int)policy)) return -EPERM;
  // Leaving SCHED_IDLE counts as a raise and needs the nice limit at the task's current nice.
  if (p->policy == SCHED_IDLE && policy != SCHED_IDLE && !can_nice(p, task_nice(p))) return -EPERM;
  {
    const struct cred *cred = current_cred();
    const struct cred *pcred = get_task_cred(p);
    // The caller's effective uid must match the target's effective or real uid.
    bool same = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
    put_cred(pcred);
    if (!same) return -EPERM;
  }
  // Once set, reset-on-fork can only be cleared by a caller holding the capability.
  if (p->sched_reset_on_fork && !reset_on_fork) return -EPERM;
  return 0;
}

static int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi) {
  BUG_ON(in_interrupt());
  // The priority the request asks for before any inheritance boost; a non-real-time policy with
  // priority 0 yields MAX_RT_PRIO - 1.
  const int newprio = dl_policy(attr->sched_policy) ? -1 : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
  int policy = (int)attr->sched_policy;
  int oldpolicy = -1;
  bool reset_on_fork;
  int retval;
recheck:
  // A negative policy, the -1 from sched_setparam, keeps the task's policy and reset-on-fork flag;
  // oldpolicy remembers what was read so the locked section can see whether it changed.
  if (policy < 0) {
    reset_on_fork = p->sched_reset_on_fork;
    policy = oldpolicy = (int)p->policy;
  } else {
    reset_on_fork = attr->sched_flags & SCHED_FLAG_RESET_ON_FORK;
    if (!valid_policy(policy)) return -EINVAL;
  }
  // Reset-on-fork is the only flag accepted.
  if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK) return -EINVAL;
  if (attr->sched_priority > MAX_RT_PRIO - 1) return -EINVAL;
  if (dl_policy((unsigned int)policy) && !dl_param_ok(attr)) return -EINVAL;
  // FIFO and RR need a nonzero priority and every other policy needs zero: SCHED_FIFO at 0 and
  // SCHED_NORMAL at 5 both return -EINVAL.
  if (rt_policy(policy) != (attr->sched_priority != 0)) return -EINVAL;

  if (user && !capable(CAP_SYS_NICE)) {
    retval = check_unprivileged(p, attr, policy, reset_on_fork);
    if (retval) return retval;
  }
  // The security hook runs for every user request, privileged or not.
  if (user) {
    retval = cap_task_setscheduler(p);
    if (retval) return retval;
  }

  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
  // The CPU's stop task is never changed.
  if (p == rq->stop) {
    task_rq_unlock(rq, p, flags);
    return -EINVAL;
  }
  // When the policy stays and its own parameters match, only the reset-on-fork flag is stored and
  // the task is not requeued.
  if (policy == (int)p->policy) {
    bool changed = (normal_policy(policy) && attr->sched_nice != task_nice(p)) ||
                   (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
                   (dl_policy((unsigned int)policy) && dl_param_changed(p, attr));
    if (!changed) {
      p->sched_reset_on_fork = reset_on_fork;
      task_rq_unlock(rq, p, flags);
      return 0;
    }
  }
  // A user deadline request needs the root domain's whole CPU span inside the task's allowed CPUs
  // and a nonzero deadline bandwidth there, unless sysctl_sched_rt_runtime is negative.
  if (user && sysctl_sched_rt_runtime >= 0 && dl_policy((unsigned int)policy)) {
    if (!cpumask_subset(&rq->rd->span, &p->cpus_allowed) || rq->rd->dl_bw.bw == 0) {
      task_rq_unlock(rq, p, flags);
      return -EPERM;
    }
  }
  // Only reachable when the policy came in as -1, since oldpolicy stays -1 otherwise.
  if (oldpolicy != -1 && oldpolicy != (int)p->policy) {
    // The policy changed while the checks ran unlocked: redo them against the new one.
    policy = oldpolicy = -1;
    task_rq_unlock(rq, p, flags);
    goto recheck;
  }
  // Bandwidth admission runs when entering, staying in or leaving the deadline policy; a refusal
  // leaves the task untouched.
  if ((dl_policy((unsigned int)policy) || dl_task(p)) &&
      dl_overflow(p, policy, attr->sched_runtime, attr->sched_deadline, attr->sched_period)) {
    task_rq_unlock(rq, p, flags);
    return -EBUSY;
  }

  p->sched_reset_on_fork = reset_on_fork;
  const int oldprio = p->prio;
  int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE;
  int new_effective = newprio;
  if (pi) {
    // A priority-inheritance boost stays in force; when it hides the change the task keeps its
    // place in its list.
    new_effective = rt_mutex_get_effective_prio(p, newprio);
    if (new_effective == oldprio) queue_flags &= ~DEQUEUE_MOVE;
  }
  update_rq_clock(rq);
  const bool queued = task_on_rq_queued(p), running = task_current(rq, p);
  // The task leaves its queue and, if running, its class's current slot before any field changes,
  // so the old class removes it with the values it was queued with.
  if (queued) p->sched_class->dequeue_task(rq, p, queue_flags);
  if (running) p->sched_class->put_prev_task(rq, p);

  const struct sched_class *prev_class = p->sched_class;
  // The copy carries the resolved policy, so apply_attr never sees -1 from here.
  struct sched_attr eff = *attr;
  eff.sched_policy = (u32)policy;
  apply_attr(p, &eff);
  // The stored normal priority is what was asked for; the effective one may still carry an
  // inheritance boost, and the class follows the effective one.
  p->prio = pi ? rt_mutex_get_effective_prio(p, p->normal_prio) : p->normal_prio;
  p->sched_class = class_of_prio(p->prio);

  if (running) p->sched_class->set_curr_task(rq);
  if (queued) {
    // A demoted task goes to the head of its new list: it keeps the CPU ahead of its new peers.
    if (oldprio < p->prio) queue_flags |= ENQUEUE_HEAD;
    p->sched_class->enqueue_task(rq, p, queue_flags);
  }
  // A class change runs switched_from then switched_to; within a class, prio_changed runs on a
  // priority change and always for deadline tasks, whose prio stays -1 while their parameters
  // change.
  if (prev_class != p->sched_class) {
    if (prev_class->switched_from) prev_class->switched_from(rq, p);
    p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->prio || dl_task(p)) {
    p->sched_class->prio_changed(rq, p, oldprio);
  }
  task_rq_unlock(rq, p, flags);
  // The inheritance chain is adjusted only after the queue lock is dropped, then pending balance
  // callbacks for the queue run.
  if (pi) rt_mutex_adjust_pi(p);
  run_balance_callbacks(rq);
  return 0;
}

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check) {
  struct sched_attr attr = {};
  attr.size = sizeof(attr);
  attr.sched_policy = (u32)policy;
  attr.sched_priority = (u32)param->sched_priority;
  // Taken from the task so the older interface, which has no nice field, leaves the nice as it is.
  attr.sched_nice = task_nice(p);
  // The older interface carries reset-on-fork in the policy word.
  if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
    attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
  }
  return __sched_setscheduler(p, &attr, check, true);
}

// The checked variants pass user true and run the permission, security and deadline-span checks;
// the nocheck variants skip them. All four keep inheritance boosts.
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param) {
  return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param) {
  return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr) {
  return __sched_setscheduler(p, attr, true, true);
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr) {
  return __sched_setscheduler(p, attr, false, true);
}

int sched_setattr_kthread(struct task_struct *p, unsigned int policy, unsigned int rt_priority, u64 runtime,
                          u64 deadline, u64 period) {
  struct sched_attr attr = {};
  attr.size = sizeof(attr);
  attr.sched_policy = policy;
  attr.sched_priority = rt_priority;
  // The nice stays at its current value and no permission checks run.
  attr.sched_nice = task_nice(p);
  attr.sched_runtime = runtime;
  attr.sched_deadline = deadline;
  attr.sched_period = period;
  return sched_setattr_nocheck(p, &attr);
}

// Finds the task a call names (pid 0: the caller) and takes a reference, or null.
static struct task_struct *find_get_task(pid_t pid) {
  // The RCU read section covers only the lookup; the reference taken keeps the task afterwards,
  // and every caller here drops it with put_task_struct.
  rcu_read_lock();
  struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
  if (p) get_task_struct(p);
  rcu_read_unlock();
  return p;
}

static long do_sched_setscheduler(pid_t pid, int policy, const struct sched_param *uparam) {
  if (!uparam || pid < 0) return -EINVAL;
  struct sched_param lparam;
  // The parameters are copied before the lookup, so a bad pointer fails with -EFAULT without
  // taking a reference.
  if (copy_from_user(&lparam, uparam, sizeof(lparam))) return -EFAULT;
  struct task_struct *p = find_get_task(pid);
  if (!p) return -ESRCH;
  long ret = sched_setscheduler(p, policy, &lparam);
  put_task_struct(p);
  return ret;
}

extern "C" long sys_sched_setscheduler(pid_t pid, int policy, const struct sched_param *param) {
  // Negative policies are refused here, keeping -1 for sched_setparam, which changes the priority
  // under the task's present policy.
  if (policy < 0) return -EINVAL;
  return do_sched_setscheduler(pid, policy, param);
}

extern "C" long sys_sched_setparam(pid_t pid, const struct sched_param *param) {
  return do_sched_setscheduler(pid, -1, param);
}

// Copies a caller's attribute record of any size it knows: a shorter one than ours or a huge
// one is refused with our size written back, a longer one only when its tail is zero.
static int sched_copy_attr(struct sched_attr *uattr, struct sched_attr *attr) {
  // Example with our 48-byte record: size 0 is read as 48; size 40 or 5000 writes 48 back and
  // returns -E2BIG; size 56 passes only if bytes 48 to 55 are zero.
  if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0)) return -EFAULT;
  u32 size;
  if (copy_from_user(&size, &uattr->size, sizeof(size))) return -EFAULT;
  if (size > 4096) goto err_size;
  if (!size) size = SCHED_ATTR_SIZE_VER0;
  if (size < SCHED_ATTR_SIZE_VER0) goto err_size;
  if (size > sizeof(*attr)) {
    const unsigned char *addr = (const unsigned char *)uattr + sizeof(*attr);
    const unsigned char *end = (const unsigned char *)uattr + size;
    // The tail is read one byte at a time, so a fault part way returns -EFAULT.
    for (; addr < end; addr++) {
      unsigned char val;
      if (copy_from_user(&val, addr, 1)) return -EFAULT;
      if (val) goto err_size;
    }
  }
  if (copy_from_user(attr, uattr, sizeof(*attr))) return -EFAULT;
  attr->size = sizeof(*attr);
  // A nice out of range is clamped, not refused.
  if (attr->sched_nice < -20) attr->sched_nice = -20;
  if (attr->sched_nice > 19) attr->sched_nice = 19;
  return 0;
err_size: {
  u32 ours = sizeof(*attr);
  if (copy_to_user(&uattr->size, &ours, sizeof(ours))) return -EFAULT;
  return -E2BIG;
}
}

extern "C" long sys_sched_setattr(pid_t pid, struct sched_attr *uattr, unsigned int flags) {
  if (!uattr || pid < 0 || flags) return -EINVAL;
  struct sched_attr attr;
  int ret = sched_copy_attr(uattr, &attr);
  if (ret) return ret;
  // Unlike sched_setparam, setattr has no keep-policy value: any policy word with bit 31 set, -1
  // included, is refused.
  if ((int)attr.sched_policy < 0) return -EINVAL;
  struct task_struct *p = find_get_task(pid);
  if (!p) return -ESRCH;
  ret = sched_setattr(p, &attr);
  put_task_struct(p);
  return ret;
}

extern "C" long sys_sched_getscheduler(pid_t pid) {
  if (pid < 0) return -EINVAL;
  struct task_struct *p = find_get_task(pid);
  if (!p) return -ESRCH;
  long ret = p->policy;
  // The reset flag is reported in the policy word as the older interface expects: FIFO with the
  // flag returns 0x40000001.
  if (p->sched_reset_on_fork) ret |= SCHED_RESET_ON_FORK;
  put_task_struct(p);
  return ret;
}

extern "C" long sys_sched_getparam(pid_t pid, struct sched_param *param) {
  if (!param || pid < 0) return -EINVAL;
  struct task_struct *p = find_get_task(pid);
  if (!p) return -ESRCH;
  struct sched_param lp = {};
  // Tasks outside FIFO and RR report priority 0.
  if (rt_policy((int)p->policy)) lp.sched_priority = (int)p->rt_priority;
  put_task_struct(p);
  return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

extern "C" long sys_sched_getattr(pid_t pid, struct sched_attr *uattr, unsigned int size, unsigned int flags) {
  // size only bounds the request; the reply is always our record, which fits because size is at
  // least SCHED_ATTR_SIZE_VER0.
  if (!uattr || pid < 0 || size > 4096 || size < SCHED_ATTR_SIZE_VER0 || flags) return -EINVAL;
  struct task_struct *p = find_get_task(pid);
  if (!p) return -ESRCH;
  struct sched_attr attr = {};
  attr.size = sizeof(attr);
  attr.sched_policy = p->policy;
  if (p->sched_reset_on_fork) attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
  // Each kind fills only its own fields and leaves the others zero.
  if (dl_task(p)) {
    attr.sched_priority = p->rt_priority;
    attr.sched_runtime = p->dl.dl_runtime;
    attr.sched_deadline = p->dl.dl_deadline;
    attr.sched_period = p->dl.dl_period;
    attr.sched_flags = p->dl.flags;
  } else if (rt_task(p)) {
    attr.sched_priority = p->rt_priority;
  } else {
    attr.sched_nice = task_nice(p);
  }
  put_task_struct(p);
  return copy_to_user(uattr, &attr, sizeof(attr)) ? -EFAULT : 0;
}

void set_user_nice(struct task_struct *p, long nice) {
  // Unchanged or out-of-range values return without taking the lock.
  if (task_nice(p) == nice || nice < -20 || nice > 19) return;
  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
  update_rq_clock(rq);
  // A real-time or deadline task keeps its priority; the nice value waits for a fair policy.
  if (dl_policy(p->policy) || rt_policy((int)p->policy)) {
    // Only the static priority is stored here; prio, normal_prio, load weight and the queue
    // position stay.
    p->static_prio = NICE_TO_PRIO((int)nice);
    task_rq_unlock(rq, p, flags);
    return;
  }
  const bool queued = task_on_rq_queued(p);
  if (queued) p->sched_class->dequeue_task(rq, p, DEQUEUE_SAVE);
  p->static_prio = NICE_TO_PRIO((int)nice);
  set_load_weight(p);
  const int old_prio = p->prio;
  p->normal_prio = normal_prio_of(p);
  // A task that priority inheritance holds in the real-time range keeps that boost.
  if (!rt_prio(p->prio)) p->prio = p->normal_prio;
  if (queued) {
    p->sched_class->enqueue_task(rq, p, ENQUEUE_RESTORE);
    const int delta = p->prio - old_prio;
    // Reschedule when the priority number dropped (nice 0 to -5 moves prio 120 to 115, delta -5)
    // or when it rose for the running task, so another task can take the CPU.
    if (delta < 0 || (delta > 0 && task_running(rq, p))) resched_curr(rq);
  }
  task_rq_unlock(rq, p, flags);
}

extern "C" long sys_nice(int increment) {
  // Clamped first so the sum below cannot overflow.
  if (increment < -40) increment = -40;
  if (increment > 40) increment = 40;
  // Example: nice 10 with increment -40 gives -30, clamped to -20; can_nice then asks for an
  // RLIMIT_NICE of 40.
  int nice = task_nice(current) + increment;
  if (nice < -20) nice = -20;
  if (nice > 19) nice = 19;
  // Raising nice needs no limit check.
  if (increment < 0 && !can_nice(current, nice)) return -EPERM;
  int ret = cap_task_setnice(current, nice);
  if (ret) return ret;
  set_user_nice(current, nice);
  return 0;
}

extern "C" long sys_sched_yield() {
  yield();
  return 0;
}

extern "C" long sys_sched_get_priority_max(int policy) {
  // FIFO and RR accept 1 to 99; every other valid policy only 0.
  if (rt_policy(policy)) return MAX_USER_RT_PRIO - 1;
  if (valid_policy(policy)) return 0;
  return -EINVAL;
}

extern "C" long sys_sched_get_priority_min(int policy) {
  if (rt_policy(policy)) return 1;
  if (valid_policy(policy)) return 0;
  return -EINVAL;
}

extern "C" long sys_sched_rr_get_interval(pid_t pid, struct timespec *interval) {
  if (pid < 0) return -EINVAL;
  struct task_struct *p = find_get_task(pid);
  if (!p) return -ESRCH;
  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
  // The class reports the slice in jiffies, 0 when it has no hook; the queue lock is dropped
  // before the copy to the caller.
  unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
  task_rq_unlock(rq, p, flags);
  put_task_struct(p);
  struct timespec64 t64;
  jiffies_to_timespec64(time_slice, &t64);
  struct timespec t = {};
  t.tv_sec = (s32)t64.tv_sec;
  t.tv_nsec = t64.tv_nsec;
  return copy_to_user(interval, &t, sizeof(t)) ? -EFAULT : 0;
}

void normalize_rt_tasks() {
  struct task_struct *g;
  // The task list is read-locked across the whole walk, so no thread is added or removed
  // meanwhile.
  read_lock(&tasklist_lock);
  for_each_process(g) {
    struct task_struct *p;
    list_for_each_entry(p, &g->signal->thread_head, thread_node) {
      // Kernel threads keep their policy.
      if (task_is_kthread(p)) continue;
      p->se.exec_start = 0;
      if (!dl_task(p) && !rt_task(p)) {
        // Normal tasks with a raised priority drop back to nice 0.
        if (task_nice(p) < 0) set_user_nice(p, 0);
        continue;
      }
      struct sched_attr attr = {};
      attr.size = sizeof(attr);
      attr.sched_policy = SCHED_NORMAL;
      attr.sched_nice = task_nice(p);
      // Real-time and deadline tasks go to SCHED_NORMAL at their current nice, with user false so
      // no permission checks run and pi false so no inheritance boost is kept.
      __sched_setscheduler(p, &attr, false, false);
    }
  }
  read_unlock(&tasklist_lock);
}
