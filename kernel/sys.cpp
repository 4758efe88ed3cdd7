// The small process-identity and system-information calls: user and group ids, process groups
// and sessions, nice values, resource limits and usage, process times, the file-creation mask,
// the system names, system statistics and the current CPU.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs_struct.h>
#include <vorex/jiffies.h>
#include <vorex/math64.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/percpu.h>
#include <vorex/personality.h>
#include <vorex/pid.h>
#include <vorex/posix-timers.h>
#include <vorex/resource.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/tty.h>
#include <vorex/sched/cputime.h>
#include <vorex/sched/loadavg.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sys.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>
#include <vorex/utsname.h>

#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct sysinfo) == 64 && __builtin_offsetof(struct sysinfo, procs) == 40 &&
              __builtin_offsetof(struct sysinfo, totalhigh) == 44 && __builtin_offsetof(struct sysinfo, mem_unit) == 52);
#endif

namespace {

// Every id is valid in the one user namespace except -1, which never names a user.
constexpr u32 INVALID_ID = 0xffffffffu;

inline bool id_valid(u32 id) { return id != INVALID_ID; }

inline struct task_struct *parent_of(struct task_struct *p) { return READ_ONCE(p->real_parent); }
inline struct pid *task_pgrp(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_PGID].pid; }
inline struct pid *task_session(struct task_struct *p) { return p->group_leader->pids[PIDTYPE_SID].pid; }
inline bool same_thread_group(struct task_struct *a, struct task_struct *b) { return a->signal == b->signal; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ids of the caller.

extern "C" long sys_getpid() { return task_tgid_vnr(current); }
extern "C" long sys_gettid() { return task_pid_vnr(current); }
extern "C" long sys_getppid() {
  rcu_read_lock();
  long pid = task_tgid_vnr(parent_of(current));
  rcu_read_unlock();
  return pid;
}
extern "C" long sys_getuid() { return current_cred()->uid.val; }
extern "C" long sys_geteuid() { return current_cred()->euid.val; }
extern "C" long sys_getgid() { return current_cred()->gid.val; }
extern "C" long sys_getegid() { return current_cred()->egid.val; }

// ---------------------------------------------------------------------------------------------
// Process groups and sessions.

extern "C" long sys_setpgid(pid_t pid, pid_t pgid) {
  struct task_struct *group_leader = current->group_leader;
  if (!pid) pid = task_pid_vnr(group_leader);
  if (!pgid) pgid = pid;
  if (pgid < 0) return -EINVAL;

  rcu_read_lock();
  write_lock_irq(&tasklist_lock);
  long err = -ESRCH;
  struct task_struct *p = find_task_by_vpid(pid);
  struct pid *pgrp;
  if (!p) goto out;
  err = -EINVAL;
  if (!thread_group_leader(p)) goto out;
  if (same_thread_group(parent_of(p), group_leader)) {
    // A child of ours: only within our session, and only until it has run a program.
    err = -EPERM;
    if (task_session(p) != task_session(group_leader)) goto out;
    err = -EACCES;
    if (!(p->flags & TF_FORK_NO_EXEC)) goto out;
  } else {
    err = -ESRCH;
    if (p != group_leader) goto out;
  }
  err = -EPERM;
  if (p->signal->leader) goto out;
  pgrp = task_pid(p);
  if (pgid != pid) {
    pgrp = find_vpid(pgid);
    struct task_struct *g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
    if (!g || task_session(g) != task_session(group_leader)) goto out;
  }
  if (task_pgrp(p) != pgrp) change_pid(p, PIDTYPE_PGID, pgrp);
  err = 0;
out:
  write_unlock_irq(&tasklist_lock);
  rcu_read_unlock();
  return err;
}

// The group or session id of process `pid` (0: the caller), or -ESRCH.
static long do_getpgid_or_sid(pid_t pid, enum pid_type type) {
  rcu_read_lock();
  struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
  long ret = -ESRCH;
  if (p) {
    struct pid *grp = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
    if (grp) ret = pid_vnr(grp);
  }
  rcu_read_unlock();
  return ret;
}

extern "C" long sys_getpgid(pid_t pid) { return do_getpgid_or_sid(pid, PIDTYPE_PGID); }
extern "C" long sys_getpgrp() { return do_getpgid_or_sid(0, PIDTYPE_PGID); }
extern "C" long sys_getsid(pid_t pid) { return do_getpgid_or_sid(pid, PIDTYPE_SID); }

extern "C" long sys_setsid() {
  struct task_struct *group_leader = current->group_leader;
  struct pid *sid = task_pid(group_leader);
  long err = -EPERM;
  write_lock_irq(&tasklist_lock);
  // A session leader stays one; and a process group with our id would be split across two
  // sessions.
  if (!group_leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
    group_leader->signal->leader = 1;
    if (task_session(group_leader) != sid) change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid) change_pid(group_leader, PIDTYPE_PGID, sid);
    proc_clear_tty(group_leader);
    err = pid_vnr(sid);
  }
  write_unlock_irq(&tasklist_lock);
  return err;
}

// ---------------------------------------------------------------------------------------------
// User and group ids. Each change works on a private copy of the credentials, checked against
// the old ones and committed whole.

// Makes new_cred's user record that of its real uid, and notes on the caller when that user is
// at its process limit (exec refuses then).
static int set_user(struct cred *new_cred) {
  struct user_struct *new_user = alloc_uid(new_cred->uid);
  if (!new_user) return -EAGAIN;
  if ((unsigned long)atomic_read(&new_user->processes) >= task_rlimit(current, RLIMIT_NPROC) &&
      new_user != &root_user)
    current->flags |= TF_NPROC_EXCEEDED;
  else
    current->flags &= ~TF_NPROC_EXCEEDED;
  free_uid(new_cred->user);
  new_cred->user = new_user;
  return 0;
}

static bool may_setuid(const struct cred *old) { return ns_capable(old->user_ns, CAP_SETUID); }
static bool may_setgid(const struct cred *old) { return ns_capable(old->user_ns, CAP_SETGID); }

// Commits new_cred after the capability fix-up of a uid change of `kind`; on any error the
// copy is dropped.
static long commit_uid_change(struct cred *new_cred, const struct cred *old, int kind) {
  int err = cap_task_fix_setuid(new_cred, old, kind);
  if (err < 0) {
    abort_creds(new_cred);
    return err;
  }
  return commit_creds(new_cred);
}

extern "C" long sys_setuid(u32 uid) {
  if (!id_valid(uid)) return -EINVAL;
  kuid_t kuid = {uid};
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  const struct cred *old = current_cred();
  long err = -EPERM;
  if (may_setuid(old)) {
    new_cred->suid = new_cred->uid = kuid;
    if (!uid_eq(kuid, old->uid) && (err = set_user(new_cred)) < 0) goto error;
  } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
    goto error;
  }
  new_cred->fsuid = new_cred->euid = kuid;
  return commit_uid_change(new_cred, old, 1);
error:
  abort_creds(new_cred);
  return err;
}

extern "C" long sys_setgid(u32 gid) {
  if (!id_valid(gid)) return -EINVAL;
  kgid_t kgid = {gid};
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  const struct cred *old = current_cred();
  if (may_setgid(old)) {
    new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = kgid;
  } else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid)) {
    new_cred->egid = new_cred->fsgid = kgid;
  } else {
    abort_creds(new_cred);
    return -EPERM;
  }
  return commit_creds(new_cred);
}

extern "C" long sys_setreuid(u32 ruid, u32 euid) {
  kuid_t kruid = {ruid}, keuid = {euid};
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  const struct cred *old = current_cred();
  long err = -EPERM;
  if (id_valid(ruid)) {
    new_cred->uid = kruid;
    if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !may_setuid(old)) goto error;
  }
  if (id_valid(euid)) {
    new_cred->euid = keuid;
    if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) && !may_setuid(old))
      goto error;
  }
  if (!uid_eq(new_cred->uid, old->uid) && (err = set_user(new_cred)) < 0) goto error;
  // The saved uid follows a new effective uid unless the change only went back to the real one.
  if (id_valid(ruid) || (id_valid(euid) && !uid_eq(keuid, old->uid))) new_cred->suid = new_cred->euid;
  new_cred->fsuid = new_cred->euid;
  return commit_uid_change(new_cred, old, 2);
error:
  abort_creds(new_cred);
  return err;
}

extern "C" long sys_setregid(u32 rgid, u32 egid) {
  kgid_t krgid = {rgid}, kegid = {egid};
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  const struct cred *old = current_cred();
  if (id_valid(rgid)) {
    if (!gid_eq(old->gid, krgid) && !gid_eq(old->egid, krgid) && !may_setgid(old)) goto error;
    new_cred->gid = krgid;
  }
  if (id_valid(egid)) {
    if (!gid_eq(old->gid, kegid) && !gid_eq(old->egid, kegid) && !gid_eq(old->sgid, kegid) && !may_setgid(old))
      goto error;
    new_cred->egid = kegid;
  }
  if (id_valid(rgid) || (id_valid(egid) && !gid_eq(kegid, old->gid))) new_cred->sgid = new_cred->egid;
  new_cred->fsgid = new_cred->egid;
  return commit_creds(new_cred);
error:
  abort_creds(new_cred);
  return -EPERM;
}

// Without the capability, each given id must be one of the three old ones.
static bool one_of(u32 id, u32 a, u32 b, u32 c) { return !id_valid(id) || id == a || id == b || id == c; }

extern "C" long sys_setresuid(u32 ruid, u32 euid, u32 suid) {
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  const struct cred *old = current_cred();
  long err = -EPERM;
  if (!may_setuid(old)) {
    u32 r = old->uid.val, e = old->euid.val, s = old->suid.val;
    if (!one_of(ruid, r, e, s) || !one_of(euid, r, e, s) || !one_of(suid, r, e, s)) goto error;
  }
  if (id_valid(ruid)) {
    new_cred->uid = {ruid};
    if (ruid != old->uid.val && (err = set_user(new_cred)) < 0) goto error;
  }
  if (id_valid(euid)) new_cred->euid = {euid};
  if (id_valid(suid)) new_cred->suid = {suid};
  new_cred->fsuid = new_cred->euid;
  return commit_uid_change(new_cred, old, 4);
error:
  abort_creds(new_cred);
  return err;
}

extern "C" long sys_setresgid(u32 rgid, u32 egid, u32 sgid) {
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  const struct cred *old = current_cred();
  if (!may_setgid(old)) {
    u32 r = old->gid.val, e = old->egid.val, s = old->sgid.val;
    if (!one_of(rgid, r, e, s) || !one_of(egid, r, e, s) || !one_of(sgid, r, e, s)) {
      abort_creds(new_cred);
      return -EPERM;
    }
  }
  if (id_valid(rgid)) new_cred->gid = {rgid};
  if (id_valid(egid)) new_cred->egid = {egid};
  if (id_valid(sgid)) new_cred->sgid = {sgid};
  new_cred->fsgid = new_cred->egid;
  return commit_creds(new_cred);
}

// Writes three ids; with a single user namespace every id maps as it is.
static long put_three_ids(u32 a, u32 b, u32 c, u32 *pa, u32 *pb, u32 *pc) {
  if (copy_to_user(pa, &a, 4) || copy_to_user(pb, &b, 4) || copy_to_user(pc, &c, 4)) return -EFAULT;
  return 0;
}

extern "C" long sys_getresuid(u32 *ruidp, u32 *euidp, u32 *suidp) {
  const struct cred *cred = current_cred();
  return put_three_ids(cred->uid.val, cred->euid.val, cred->suid.val, ruidp, euidp, suidp);
}

extern "C" long sys_getresgid(u32 *rgidp, u32 *egidp, u32 *sgidp) {
  const struct cred *cred = current_cred();
  return put_three_ids(cred->gid.val, cred->egid.val, cred->sgid.val, rgidp, egidp, sgidp);
}

// The fs-id calls answer the old id whether or not the change was made; callers check by
// calling again.
extern "C" long sys_setfsuid(u32 uid) {
  const struct cred *old = current_cred();
  long old_fsuid = old->fsuid.val;
  if (!id_valid(uid)) return old_fsuid;
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return old_fsuid;
  if ((uid == old->uid.val || uid == old->euid.val || uid == old->suid.val || uid == old->fsuid.val ||
       may_setuid(old)) &&
      uid != old->fsuid.val) {
    new_cred->fsuid = {uid};
    if (cap_task_fix_setuid(new_cred, old, 8) == 0) {
      commit_creds(new_cred);
      return old_fsuid;
    }
  }
  abort_creds(new_cred);
  return old_fsuid;
}

extern "C" long sys_setfsgid(u32 gid) {
  const struct cred *old = current_cred();
  long old_fsgid = old->fsgid.val;
  if (!id_valid(gid)) return old_fsgid;
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return old_fsgid;
  if ((gid == old->gid.val || gid == old->egid.val || gid == old->sgid.val || gid == old->fsgid.val ||
       may_setgid(old)) &&
      gid != old->fsgid.val) {
    new_cred->fsgid = {gid};
    commit_creds(new_cred);
    return old_fsgid;
  }
  abort_creds(new_cred);
  return old_fsgid;
}

// ---------------------------------------------------------------------------------------------
// Nice values.

// Sets the nice value of `p` if the caller may; the running result goes from -ESRCH to 0 on the
// first success and takes the error of every refusal.
static long set_one_prio(struct task_struct *p, int niceval, long error) {
  const struct cred *cred = current_cred(), *pcred = p->real_cred;
  if (!uid_eq(pcred->uid, cred->euid) && !uid_eq(pcred->euid, cred->euid) &&
      !ns_capable(pcred->user_ns, CAP_SYS_NICE))
    return -EPERM;
  if (niceval < task_nice(p) && !can_nice(p, niceval)) return -EACCES;
  int no_nice = cap_task_setnice(p, niceval);
  if (no_nice) return no_nice;
  set_user_nice(p, niceval);
  return error == -ESRCH ? 0 : error;
}

// The set/get priority selection: calls fn(task) for every task `which`/`who` names. Runs
// under the tasklist lock (read side) and RCU.
template <typename Fn>
static void for_each_prio_task(int which, int who, Fn fn) {
  switch (which) {
    case PRIO_PROCESS: {
      struct task_struct *p = who ? find_task_by_vpid(who) : current;
      if (p) fn(p);
      break;
    }
    case PRIO_PGRP: {
      struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
      if (!pgrp) break;
      struct task_struct *g;
      hlist_for_each_entry(g, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
        struct task_struct *t;
        list_for_each_entry(t, &g->signal->thread_head, thread_node) fn(t);
      }
      break;
    }
    case PRIO_USER: {
      const struct cred *cred = current_cred();
      kuid_t uid = who ? kuid_t{(u32)who} : cred->uid;
      struct user_struct *user = nullptr;
      if (!uid_eq(uid, cred->uid)) {
        // A uid without a user record runs nothing.
        user = find_user(uid);
        if (!user) break;
      }
      struct task_struct *g;
      for_each_process(g) {
        struct task_struct *t;
        list_for_each_entry(t, &g->signal->thread_head, thread_node) {
          if (uid_eq(t->real_cred->uid, uid) && task_pid_vnr(t)) fn(t);
        }
      }
      if (user) free_uid(user);
      break;
    }
  }
}

extern "C" long sys_setpriority(int which, int who, int niceval) {
  if (which > PRIO_USER || which < PRIO_PROCESS) return -EINVAL;
  if (niceval < MIN_NICE) niceval = MIN_NICE;
  if (niceval > MAX_NICE) niceval = MAX_NICE;
  long error = -ESRCH;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  for_each_prio_task(which, who, [&](struct task_struct *p) { error = set_one_prio(p, niceval, error); });
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return error;
}

// The largest 20 - nice of the tasks named (1..40), or -ESRCH.
extern "C" long sys_getpriority(int which, int who) {
  if (which > PRIO_USER || which < PRIO_PROCESS) return -EINVAL;
  long retval = 0;
  rcu_read_lock();
  read_lock(&tasklist_lock);
  for_each_prio_task(which, who, [&](struct task_struct *p) {
    long niceval = 20 - task_nice(p);
    if (niceval > retval) retval = niceval;
  });
  read_unlock(&tasklist_lock);
  rcu_read_unlock();
  return retval ? retval : -ESRCH;
}

// ---------------------------------------------------------------------------------------------
// Resource limits.

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  if (new_rlim) {
    // A limit is a 32-bit count below RLIM_INFINITY; anything from it up is no limit at all.
    // Storing such a value as finite would leave limits that compare above infinity.
    if (new_rlim->rlim_cur > RLIM_INFINITY) new_rlim->rlim_cur = RLIM_INFINITY;
    if (new_rlim->rlim_max > RLIM_INFINITY) new_rlim->rlim_max = RLIM_INFINITY;
    if (new_rlim->rlim_cur > new_rlim->rlim_max) return -EINVAL;
    if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open) return -EPERM;
  }

  int retval = 0;
  read_lock(&tasklist_lock);
  if (!tsk->sighand) {
    read_unlock(&tasklist_lock);
    return -ESRCH;
  }
  struct rlimit *rlim = tsk->signal->rlim + resource;
  task_lock(tsk->group_leader);
  if (new_rlim) {
    if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE)) retval = -EPERM;
    // A CPU limit of 0 reads as "never set" to the timer code: the nearest real limit is 1.
    if (!retval && resource == RLIMIT_CPU && new_rlim->rlim_cur == 0) new_rlim->rlim_cur = 1;
  }
  if (!retval) {
    if (old_rlim) *old_rlim = *rlim;
    if (new_rlim) *rlim = *new_rlim;
  }
  task_unlock(tsk->group_leader);
  if (!retval && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
    update_rlimit_cpu(tsk, new_rlim->rlim_cur);
  read_unlock(&tasklist_lock);
  return retval;
}

extern "C" long sys_getrlimit(unsigned int resource, struct rlimit *rlim) {
  struct rlimit value;
  int ret = do_prlimit(current, resource, nullptr, &value);
  if (!ret && copy_to_user(rlim, &value, sizeof(value))) return -EFAULT;
  return ret;
}

extern "C" long sys_old_getrlimit(unsigned int resource, struct rlimit *rlim) {
  if (resource >= RLIM_NLIMITS) return -EINVAL;
  task_lock(current->group_leader);
  struct rlimit x = current->signal->rlim[resource];
  task_unlock(current->group_leader);
  if (x.rlim_cur > 0x7fffffff) x.rlim_cur = 0x7fffffff;
  if (x.rlim_max > 0x7fffffff) x.rlim_max = 0x7fffffff;
  return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

extern "C" long sys_setrlimit(unsigned int resource, struct rlimit *rlim) {
  struct rlimit new_rlim;
  if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim))) return -EFAULT;
  return do_prlimit(current, resource, &new_rlim, nullptr);
}

// May the caller read and change the limits of `task`? Only its own user (every id) may, or a
// holder of CAP_SYS_RESOURCE.
static int check_prlimit_permission(struct task_struct *task) {
  if (task == current) return 0;
  const struct cred *cred = current_cred(), *tcred = task->real_cred;
  if (uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) && uid_eq(cred->uid, tcred->uid) &&
      gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid))
    return 0;
  if (ns_capable(tcred->user_ns, CAP_SYS_RESOURCE)) return 0;
  return -EPERM;
}

extern "C" long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 *new_rlim,
                              struct rlimit64 *old_rlim) {
  struct rlimit64 old64, new64;
  struct rlimit old, new_value;
  if (new_rlim) {
    if (copy_from_user(&new64, new_rlim, sizeof(new64))) return -EFAULT;
    new_value.rlim_cur = new64.rlim_cur >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)new64.rlim_cur;
    new_value.rlim_max = new64.rlim_max >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)new64.rlim_max;
  }

  rcu_read_lock();
  struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
  if (!tsk) {
    rcu_read_unlock();
    return -ESRCH;
  }
  int ret = check_prlimit_permission(tsk);
  if (ret) {
    rcu_read_unlock();
    return ret;
  }
  get_task_struct(tsk);
  rcu_read_unlock();

  ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old : nullptr);
  if (!ret && old_rlim) {
    old64.rlim_cur = old.rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : old.rlim_cur;
    old64.rlim_max = old.rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : old.rlim_max;
    if (copy_to_user(old_rlim, &old64, sizeof(old64))) ret = -EFAULT;
  }
  put_task_struct(tsk);
  return ret;
}

// ---------------------------------------------------------------------------------------------
// Resource usage and process times.

static void cputime_to_timeval(u64 j, struct timeval *tv) {
  u32 rem;
  tv->tv_sec = (s32)div_u64_rem(j, HZ, &rem);
  tv->tv_usec = (long)rem * (1000000 / HZ);
}

static void accumulate_thread_rusage(struct task_struct *t, struct rusage *r) {
  r->ru_nvcsw += t->nvcsw;
  r->ru_nivcsw += t->nivcsw;
  r->ru_minflt += t->min_flt;
  r->ru_majflt += t->maj_flt;
}

// Pages the task's address space holds now; 0 for a kernel thread.
static unsigned long task_rss_pages(struct task_struct *p) {
  unsigned long rss = 0;
  task_lock(p);
  struct mm_struct *mm = p->mm;
  if (mm && !(p->flags & TF_KTHREAD))
    rss = (unsigned long)(atomic_long_read(&mm->rss_stat[MM_FILEPAGES]) +
                          atomic_long_read(&mm->rss_stat[MM_ANONPAGES]) +
                          atomic_long_read(&mm->rss_stat[MM_SHMEMPAGES]));
  task_unlock(p);
  return rss;
}

void getrusage(struct task_struct *p, int who, struct rusage *r) {
  u64 utime = 0, stime = 0, tgutime, tgstime;
  unsigned long maxrss = 0;
  memset(r, 0, sizeof(*r));

  if (who == RUSAGE_THREAD) {
    task_cputime_adjusted(current, &utime, &stime);
    accumulate_thread_rusage(p, r);
    maxrss = p->signal->maxrss;
  } else {
    rcu_read_lock();
    struct sighand_struct *sighand = READ_ONCE(p->sighand);
    if (!sighand) {
      // A task that has released its signal record reports nothing.
      rcu_read_unlock();
      return;
    }
    unsigned long flags;
    spin_lock_irqsave(&sighand->siglock, flags);
    // The task may have released the table between the read and the lock (and the table been
    // reused by another task): then it reports nothing either.
    if (READ_ONCE(p->sighand) != sighand) {
      spin_unlock_irqrestore(&sighand->siglock, flags);
      rcu_read_unlock();
      return;
    }
    struct signal_struct *sig = p->signal;
    if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
      utime = sig->cutime;
      stime = sig->cstime;
      r->ru_nvcsw = sig->cnvcsw;
      r->ru_nivcsw = sig->cnivcsw;
      r->ru_minflt = sig->cmin_flt;
      r->ru_majflt = sig->cmaj_flt;
      maxrss = sig->cmaxrss;
    }
    if (who == RUSAGE_SELF || who == RUSAGE_BOTH) {
      thread_group_cputime_adjusted(p, &tgutime, &tgstime);
      utime += tgutime;
      stime += tgstime;
      r->ru_nvcsw += sig->nvcsw;
      r->ru_nivcsw += sig->nivcsw;
      r->ru_minflt += sig->min_flt;
      r->ru_majflt += sig->maj_flt;
      struct task_struct *t;
      list_for_each_entry(t, &sig->thread_head, thread_node) accumulate_thread_rusage(t, r);
      if (sig->maxrss > maxrss) maxrss = sig->maxrss;
    }
    spin_unlock_irqrestore(&sighand->siglock, flags);
    rcu_read_unlock();
  }

  cputime_to_timeval(utime, &r->ru_utime);
  cputime_to_timeval(stime, &r->ru_stime);
  if (who != RUSAGE_CHILDREN) {
    unsigned long rss = task_rss_pages(p);
    if (rss > maxrss) maxrss = rss;
  }
  r->ru_maxrss = (long)(maxrss * (PAGE_SIZE / 1024));
}

extern "C" long sys_getrusage(int who, struct rusage *ru) {
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD) return -EINVAL;
  struct rusage r;
  getrusage(current, who, &r);
  return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

void do_sys_times(struct tms *tms) {
  u64 tgutime, tgstime, cutime, cstime;
  thread_group_cputime_adjusted(current, &tgutime, &tgstime);
  spin_lock_irq(&current->sighand->siglock);
  cutime = current->signal->cutime;
  cstime = current->signal->cstime;
  spin_unlock_irq(&current->sighand->siglock);
  tms->tms_utime = (long)jiffies_to_clock_t(tgutime);
  tms->tms_stime = (long)jiffies_to_clock_t(tgstime);
  tms->tms_cutime = (long)jiffies_to_clock_t(cutime);
  tms->tms_cstime = (long)jiffies_to_clock_t(cstime);
}

// The result is the tick count in clock ticks, cut to 32 bits as the call has always done.
extern "C" long sys_times(struct tms *tbuf) {
  if (tbuf) {
    struct tms tmp;
    do_sys_times(&tmp);
    if (copy_to_user(tbuf, &tmp, sizeof(tmp))) return -EFAULT;
  }
  return (long)(u32)jiffies_64_to_clock_t(get_jiffies_64());
}

// ---------------------------------------------------------------------------------------------
// The file-creation mask.

extern "C" long sys_umask(int mask) { return (long)xchg(&current->fs->umask, mask & 0777); }

// ---------------------------------------------------------------------------------------------
// System names.

// Under UNAME26, a program that parses the release as 2.6.x gets one: 2.6.(60 + minor) and
// whatever follows the release's leading numbers. Writes into `release` (len bytes) the string
// and its zero, leaving the rest of the field.
static void override_release(char *release, size_t len) {
  if (!(current->personality & UNAME26)) return;
  char buf[__NEW_UTS_LEN + 1];
  const char *kernel_release = init_uts_ns.name.release;
  const char *rest = kernel_release;
  int ndots = 0;
  for (size_t i = 0; i < sizeof(buf) && *rest; i++, rest++) {
    if (*rest == '.' && ++ndots >= 3) break;
    if ((*rest < '0' || *rest > '9') && *rest != '.') break;
  }
  // The second number of the release.
  unsigned int minor = 0;
  const char *p = kernel_release;
  while (*p >= '0' && *p <= '9') p++;
  if (*p == '.')
    for (p++; *p >= '0' && *p <= '9'; p++) minor = minor * 10 + (unsigned int)(*p - '0');
  size_t copy = len < 1 ? 1 : (len > sizeof(buf) ? sizeof(buf) : len);
  int n = scnprintf(buf, copy, "2.6.%u%s", minor + 60, rest);
  memcpy(release, buf, (size_t)n + 1);
}

extern "C" long sys_newuname(struct new_utsname *name) {
  struct new_utsname tmp;
  down_read(&uts_sem);
  memcpy(&tmp, utsname(), sizeof(tmp));
  up_read(&uts_sem);
  override_release(tmp.release, sizeof(tmp.release));
  return copy_to_user(name, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" long sys_uname(struct old_utsname *name) {
  if (!name) return -EFAULT;
  struct old_utsname tmp;
  down_read(&uts_sem);
  memcpy(&tmp, utsname(), sizeof(tmp));
  up_read(&uts_sem);
  override_release(tmp.release, sizeof(tmp.release));
  return copy_to_user(name, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

extern "C" long sys_olduname(struct oldold_utsname *name) {
  if (!name) return -EFAULT;
  struct oldold_utsname tmp;
  memset(&tmp, 0, sizeof(tmp));
  down_read(&uts_sem);
  const struct new_utsname *u = utsname();
  const char *from[5] = {u->sysname, u->nodename, u->release, u->version, u->machine};
  char *to[5] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
  for (int i = 0; i < 5; i++) strncpy(to[i], from[i], 8);  // the ninth byte stays 0
  up_read(&uts_sem);
  override_release(tmp.release, sizeof(tmp.release));
  return copy_to_user(name, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Stores len bytes from user space as one of the names (the rest of its field zeroed).
static long set_uts_name(char *(*field)(struct new_utsname *), const char *name, int len, enum uts_proc proc) {
  // One user namespace: the UTS namespace's owner is the initial one.
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if ((unsigned int)len > __NEW_UTS_LEN) return -EINVAL;
  char tmp[__NEW_UTS_LEN];
  if (copy_from_user(tmp, name, (unsigned long)len)) return -EFAULT;
  down_write(&uts_sem);
  char *dst = field(utsname());
  memcpy(dst, tmp, (size_t)len);
  memset(dst + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
  up_write(&uts_sem);
  uts_proc_notify(proc);
  return 0;
}

extern "C" long sys_sethostname(const char *name, int len) {
  return set_uts_name([](struct new_utsname *u) { return u->nodename; }, name, len, UTS_PROC_HOSTNAME);
}

extern "C" long sys_setdomainname(const char *name, int len) {
  return set_uts_name([](struct new_utsname *u) { return u->domainname; }, name, len, UTS_PROC_DOMAINNAME);
}

// Copies at most len bytes of the node name and its zero: a short buffer gets no zero.
extern "C" long sys_gethostname(char *name, int len) {
  if (len < 0) return -EINVAL;
  char tmp[__NEW_UTS_LEN + 1];
  down_read(&uts_sem);
  const struct new_utsname *u = utsname();
  size_t i = 1 + strlen(u->nodename);
  if (i > (size_t)len) i = (size_t)len;
  memcpy(tmp, u->nodename, i);
  up_read(&uts_sem);
  return copy_to_user(name, tmp, i) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------------------------
// System statistics and the current CPU.

#define SI_LOAD_SHIFT 16

extern "C" long sys_sysinfo(struct sysinfo *info) {
  struct sysinfo val;
  memset(&val, 0, sizeof(val));
  u32 rem;
  u64 secs = div_u64_rem((u64)ktime_get_boottime(), 1000000000u, &rem);
  val.uptime = (long)(secs + (rem ? 1 : 0));
  get_avenrun(val.loads, 0, SI_LOAD_SHIFT - FSHIFT);
  val.procs = (unsigned short)nr_threads;
  si_meminfo(&val);
  // No swap in this system: the swap figures stay 0.

  // Figures in bytes when they fit the record's words: the unit becomes 1.
  unsigned long mem_total = val.totalram + val.totalswap;
  if (mem_total >= val.totalram && mem_total >= val.totalswap) {
    int bitcount = 0;
    bool fits = true;
    for (unsigned int unit = val.mem_unit; unit > 1; unit >>= 1) {
      bitcount++;
      unsigned long before = mem_total;
      mem_total <<= 1;
      if (mem_total < before) {
        fits = false;
        break;
      }
    }
    if (fits) {
      val.mem_unit = 1;
      val.totalram <<= bitcount;
      val.freeram <<= bitcount;
      val.sharedram <<= bitcount;
      val.bufferram <<= bitcount;
      val.totalswap <<= bitcount;
      val.freeswap <<= bitcount;
      val.totalhigh <<= bitcount;
      val.freehigh <<= bitcount;
    }
  }
  return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

extern "C" long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *) {
  unsigned int cpu = (unsigned int)smp_processor_id(), node = 0;
  if (cpup && copy_to_user(cpup, &cpu, sizeof(cpu))) return -EFAULT;
  if (nodep && copy_to_user(nodep, &node, sizeof(node))) return -EFAULT;
  return 0;
}
