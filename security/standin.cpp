// Stand-ins of the capability policy: until the security layer is built, a capability is held
// exactly when the effective set has its bit, and capset allows what the classic rules allow.
#include <vorex/binfmts.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/standin.h>

VX_STANDIN(security) int cap_capable(const struct cred *cred, struct user_namespace *, int cap, int) {
  return (cred->cap_effective.cap[cap / 32] & (1u << (cap % 32))) ? 0 : -EPERM;
}

VX_STANDIN(security) int cap_capget(struct task_struct *target, u32 *effective, u32 *inheritable, u32 *permitted) {
  rcu_read_lock();
  const struct cred *cred = target->cred;
  for (int i = 0; i < 2; i++) {
    effective[i] = cred->cap_effective.cap[i];
    inheritable[i] = cred->cap_inheritable.cap[i];
    permitted[i] = cred->cap_permitted.cap[i];
  }
  rcu_read_unlock();
  return 0;
}

// Permitted may only shrink; effective must lie in the new permitted set; inheritable may only
// grow within the old permitted set and the bounding set.
VX_STANDIN(security) int cap_capset(struct cred *new_cred, const struct cred *old, const u32 *effective,
                                    const u32 *inheritable, const u32 *permitted) {
  for (int i = 0; i < 2; i++) {
    if (permitted[i] & ~old->cap_permitted.cap[i]) return -EPERM;
    if (effective[i] & ~permitted[i]) return -EPERM;
    if (inheritable[i] & ~(old->cap_inheritable.cap[i] | old->cap_permitted.cap[i])) return -EPERM;
    if (inheritable[i] & ~(old->cap_inheritable.cap[i] | old->cap_bset.cap[i])) return -EPERM;
  }
  for (int i = 0; i < 2; i++) {
    new_cred->cap_effective.cap[i] = effective[i];
    new_cred->cap_inheritable.cap[i] = inheritable[i];
    new_cred->cap_permitted.cap[i] = permitted[i];
  }
  return 0;
}

// The capability sets after a uid change: a task that gives up uid 0 everywhere loses its
// capabilities (unless it asked to keep them), and the effective set follows the effective uid;
// a file-system uid change moves the file-system capabilities with it.
VX_STANDIN(security) int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags) {
  constexpr u32 fs_mask[2] = {0x0800021fu, 0x00000001u};
  if (new_cred->securebits & (1u << 2)) return 0;  // no set-uid fix-up
  switch (flags) {
    case 1:
    case 2:
    case 4: {
      bool old_root = old->uid.val == 0 || old->euid.val == 0 || old->suid.val == 0;
      bool new_root = new_cred->uid.val == 0 || new_cred->euid.val == 0 || new_cred->suid.val == 0;
      if (old_root && !new_root) {
        if (!(new_cred->securebits & (1u << 4)))
          for (int i = 0; i < 2; i++) new_cred->cap_permitted.cap[i] = new_cred->cap_effective.cap[i] = 0;
        for (int i = 0; i < 2; i++) new_cred->cap_ambient.cap[i] = 0;
      }
      if (old->euid.val == 0 && new_cred->euid.val != 0)
        for (int i = 0; i < 2; i++) new_cred->cap_effective.cap[i] = 0;
      if (old->euid.val != 0 && new_cred->euid.val == 0) new_cred->cap_effective = new_cred->cap_permitted;
      return 0;
    }
    case 8:
      if (old->fsuid.val == 0 && new_cred->fsuid.val != 0)
        for (int i = 0; i < 2; i++) new_cred->cap_effective.cap[i] &= ~fs_mask[i];
      if (old->fsuid.val != 0 && new_cred->fsuid.val == 0)
        for (int i = 0; i < 2; i++) new_cred->cap_effective.cap[i] |= new_cred->cap_permitted.cap[i] & fs_mask[i];
      return 0;
    default:
      return -EINVAL;
  }
}

// A nice change of another task needs CAP_SYS_NICE unless the caller holds every capability
// the task may use.
VX_STANDIN(security) int cap_task_setnice(struct task_struct *p, int) {
  const struct cred *mine = current_cred(), *its = p->real_cred;
  bool subset = true;
  for (int i = 0; i < 2; i++) subset &= !(its->cap_permitted.cap[i] & ~mine->cap_permitted.cap[i]);
  if (subset || ns_capable(its->user_ns, CAP_SYS_NICE)) return 0;
  return -EPERM;
}

// The capability module's word on a policy change of `p`: its veto comes with that module.
VX_STANDIN(security) int cap_task_setscheduler(struct task_struct *) { return 0; }

// File capabilities: a write must strip them when the inode reports a "security.capability"
// value through its getxattr slot.
#include <vorex/dcache.h>
#include <vorex/fs.h>
VX_STANDIN(security) int cap_inode_need_killpriv(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  if (!inode->i_op->getxattr) return 0;
  return inode->i_op->getxattr(dentry, "security.capability", nullptr, 0) > 0;
}
VX_STANDIN(security) int cap_inode_killpriv(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  if (!inode->i_op->removexattr) return 0;
  int error = inode->i_op->removexattr(dentry, "security.capability");
  return error == -ENODATA ? 0 : error;
}

// Attributes of the "security." namespace are the administrator's, file capabilities the holder
// of CAP_SETFCAP's; the namespace-aware policy comes with the capability code.
#include <vorex/string.h>
#include <vorex/xattr.h>
static int cap_xattr_rule(const char *name) {
  if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) return 0;
  int cap = strcmp(name, XATTR_NAME_CAPS) ? CAP_SYS_ADMIN : CAP_SETFCAP;
  return capable(cap) ? 0 : -EPERM;
}
VX_STANDIN(security) int cap_inode_setxattr(struct dentry *, const char *name, const void *, size_t, int) {
  return cap_xattr_rule(name);
}
VX_STANDIN(security) int cap_inode_removexattr(struct dentry *, const char *name) { return cap_xattr_rule(name); }

// Setting the clock or the zone takes CAP_SYS_TIME.
VX_STANDIN(security) int cap_settime(const struct timespec64 *, const struct timezone *) {
  return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

// The minimum mapping address and the commit check's administrator flag (the capability policy's):
// the default of 4096, and CAP_SYS_ADMIN for the reserve.
VX_STANDIN(security) unsigned long mmap_min_addr = 4096;
VX_STANDIN(security) int cap_mmap_addr(unsigned long addr) {
  return addr < mmap_min_addr && !capable(CAP_SYS_RAWIO) ? -EPERM : 0;
}
VX_STANDIN(security) int cap_vm_enough_memory(struct mm_struct *, long) { return capable(CAP_SYS_ADMIN) ? 1 : 0; }

// Exec until the capability policy is built: the set-ID ids stand (unless the exec is unsafe,
// where the gain is dropped), the saved and file-system ids follow the effective ones, and the
// capability sets are left as they are.
VX_STANDIN(security) int cap_bprm_set_creds(struct vorex_binprm *bprm) {
  struct cred *c = bprm->cred;
  bool gain = !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid);
  if (gain && (bprm->unsafe & (LSM_UNSAFE_SHARE | LSM_UNSAFE_PTRACE | LSM_UNSAFE_NO_NEW_PRIVS))) {
    c->euid = c->uid;
    c->egid = c->gid;
  }
  c->suid = c->fsuid = c->euid;
  c->sgid = c->fsgid = c->egid;
  return 0;
}
// Secure mode follows the id rule only: effective ids that differ from the real ones.
VX_STANDIN(security) int cap_bprm_secureexec(struct vorex_binprm *) {
  const struct cred *c = current_cred();
  return !uid_eq(c->euid, c->uid) || !gid_eq(c->egid, c->gid);
}
// The key service's quotas under /proc/sys/kernel/keys, until keys arrive.
#include <vorex/sysctl.h>
static int standin_key_maxkeys = 200, standin_key_maxbytes = 20000, standin_key_root_maxkeys = 1000000,
           standin_key_root_maxbytes = 25000000, standin_key_gc_delay = 300, standin_key_zero, standin_key_one = 1,
           standin_key_int_max = 2147483647;
VX_STANDIN(security) struct ctl_table key_sysctls[] = {
    {.procname = "maxkeys", .data = &standin_key_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "maxbytes", .data = &standin_key_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "root_maxkeys", .data = &standin_key_root_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "root_maxbytes", .data = &standin_key_root_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_one, .extra2 = &standin_key_int_max},
    {.procname = "gc_delay", .data = &standin_key_gc_delay, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &standin_key_zero, .extra2 = &standin_key_int_max},
    {},
};


// A task may ask to be traced by a parent that holds every capability it may use, or by one with
// CAP_SYS_PTRACE.
VX_STANDIN(security) int cap_ptrace_traceme(struct task_struct *parent) {
  rcu_read_lock();
  const struct cred *cred = parent->real_cred, *child = current_cred();
  bool subset = cred->user_ns == child->user_ns;
  for (int i = 0; i < 2; i++) subset &= !(child->cap_permitted.cap[i] & ~cred->cap_permitted.cap[i]);
  int ret = subset || has_ns_capability(parent, child->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
  rcu_read_unlock();
  return ret;
}

// The read-only capability options of prctl: keep-capabilities (7), the bounding set (23) and
// the securebits (27); changing them arrives with the capability code.
VX_STANDIN(security) int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long) {
  const struct cred *cred = current_cred();
  switch (option) {
    case 7:
      return (cred->securebits >> 4) & 1;
    case 23:
      if (!cap_valid((int)arg2)) return -EINVAL;
      return (cred->cap_bset.cap[arg2 / 32] >> (arg2 % 32)) & 1;
    case 27:
      return (int)cred->securebits;
    case 8:
    case 24:
    case 28:
    case 47:
      return -EPERM;
    default:
      return -ENOSYS;
  }
}
