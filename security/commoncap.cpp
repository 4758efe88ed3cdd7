// The capability policy: the kernel's only security policy, called directly by the subsystems.
// It decides capability checks, capget/capset, the credentials a program gets at exec, the
// capability changes that follow uid changes, the capability options of prctl, and the guard of
// the "security.capability" attribute.
#include <vorex/binfmts.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/xattr.h>

namespace {

// Set arithmetic over the two words of a capability set.
bool cap_subset(const kernel_cap_t &a, const kernel_cap_t &b) {
  // a is a subset of b when, in both words, no bit of a lies outside b.
  return !(a.cap[0] & ~b.cap[0]) && !(a.cap[1] & ~b.cap[1]);
}
kernel_cap_t cap_and(const kernel_cap_t &a, const kernel_cap_t &b) {
  return {{a.cap[0] & b.cap[0], a.cap[1] & b.cap[1]}};
}
kernel_cap_t cap_or(const kernel_cap_t &a, const kernel_cap_t &b) {
  return {{a.cap[0] | b.cap[0], a.cap[1] | b.cap[1]}};
}
// cap/32 picks the word and cap%32 picks the bit: capability 33 is bit 1 of word 1.
bool cap_has(const kernel_cap_t &a, int cap) { return a.cap[cap / 32] & (1u << (cap % 32)); }
void cap_set(kernel_cap_t &a, int cap) { a.cap[cap / 32] |= 1u << (cap % 32); }
void cap_drop(kernel_cap_t &a, int cap) { a.cap[cap / 32] &= ~(1u << (cap % 32)); }
// The low 32 bits go to word 0 and the high 32 bits to word 1.
kernel_cap_t cap_from64(u64 v) { return {{(u32)v, (u32)(v >> 32)}}; }
constexpr kernel_cap_t cap_empty = {{0, 0}};
constexpr kernel_cap_t cap_fs_set = {{CAP_FS_MASK_B0, CAP_FS_MASK_B1}};

bool securebit(const struct cred *c, int bit) { return c->securebits & (1u << bit); }

// The ambient set must stay within permitted ∩ inheritable; a breach is a kernel bug.
bool ambient_invariant_ok(const struct cred *c) {
  return !WARN(!cap_subset(c->cap_ambient, cap_and(c->cap_permitted, c->cap_inheritable)),
               "capability: ambient set outside permitted and inheritable\n");
}

}  // namespace

// The unnamed last argument is ignored, so every caller gets an answer that depends only on the
// namespace match and the effective set.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int) {
  // Only the initial user namespace exists (records that name none mean it): a capability is held
  // in it through the effective set, and a namespace that is not the credentials' own grants nothing.
  struct user_namespace *own = cred->user_ns ? cred->user_ns : &init_user_ns;
  if (!targ_ns) targ_ns = &init_user_ns;
  if (targ_ns == own) return cap_has(cred->cap_effective, cap) ? 0 : -EPERM;
  return -EPERM;
}

// Both arguments are ignored; the decision rests only on CAP_SYS_TIME.
int cap_settime(const struct timespec64 *, const struct timezone *) {
  return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode) {
  const struct cred *cred = current_cred(), *child_cred;
  int ret = 0;
  rcu_read_lock();
  child_cred = child->real_cred;
  // Bit 0x8 asks for the file-system credentials: the caller's effective set speaks for it.
  const kernel_cap_t &caller_caps = (mode & 0x8) ? cred->cap_effective : cred->cap_permitted;
  // The trace is allowed when both tasks share a namespace and the child's permitted set lies
  // within the caller's chosen set. Otherwise the caller needs CAP_SYS_PTRACE in the child's
  // namespace.
  if (!(cred->user_ns == child_cred->user_ns && cap_subset(child_cred->cap_permitted, caller_caps)) &&
      !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

int cap_ptrace_traceme(struct task_struct *parent) {
  const struct cred *cred = current_cred();
  int ret = 0;
  rcu_read_lock();
  const struct cred *parent_cred = parent->real_cred;
  // The check mirrors ptrace_access_check with the roles reversed. The parent must already hold
  // every capability the caller has permitted, or hold CAP_SYS_PTRACE over the caller's namespace.
  if (!(cred->user_ns == parent_cred->user_ns && cap_subset(cred->cap_permitted, parent_cred->cap_permitted)) &&
      !has_ns_capability(parent, cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

// Each output array must have room for two words. This function always returns 0.
int cap_capget(struct task_struct *target, u32 *effective, u32 *inheritable, u32 *permitted) {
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

int cap_capset(struct cred *new_cred, const struct cred *old, const u32 *effective, const u32 *inheritable,
               const u32 *permitted) {
  const kernel_cap_t e = {{effective[0], effective[1]}}, i = {{inheritable[0], inheritable[1]}},
                     p = {{permitted[0], permitted[1]}};
  // Without CAP_SETPCAP in the caller's effective set, a new inheritable capability must already
  // be inheritable or permitted.
  if (!cap_has(current_cred()->cap_effective, CAP_SETPCAP) &&
      !cap_subset(i, cap_or(old->cap_inheritable, old->cap_permitted)))
    return -EPERM;
  // Even with CAP_SETPCAP, inheritable can grow only within the bounding set.
  if (!cap_subset(i, cap_or(old->cap_inheritable, old->cap_bset))) return -EPERM;
  // Permitted can only shrink, and effective must stay inside the new permitted set. For example,
  // requesting P={A} with E={A,B} fails here.
  if (!cap_subset(p, old->cap_permitted)) return -EPERM;
  if (!cap_subset(e, p)) return -EPERM;
  new_cred->cap_effective = e;
  new_cred->cap_inheritable = i;
  new_cred->cap_permitted = p;
  // Ambient is trimmed to the new permitted ∩ inheritable. Dropping C from permitted therefore
  // also drops it from ambient.
  new_cred->cap_ambient = cap_and(new_cred->cap_ambient, cap_and(p, i));
  if (!ambient_invariant_ok(new_cred)) return -EINVAL;
  return 0;
}

int cap_inode_need_killpriv(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  if (!inode || !inode->i_op->getxattr) return 0;
  // A sizing call with no buffer asks only for the length. An error or an empty attribute counts
  // as nothing to kill.
  return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  // With no inode or no removexattr, there is nothing to remove and the result is success.
  if (!inode || !inode->i_op->removexattr) return 0;
  return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

// File capabilities are set by the holder of CAP_SETFCAP; the rest of "security." is the
// administrator's; other names are not the policy's business.
static int cap_xattr_rule(const char *name) {
  // Names outside "security." return 0 and are left to other checks.
  if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) return 0;
  // Exactly XATTR_NAME_CAPS needs CAP_SETFCAP; any other "security." name needs CAP_SYS_ADMIN.
  int cap = strcmp(name, XATTR_NAME_CAPS) ? CAP_SYS_ADMIN : CAP_SETFCAP;
  return capable(cap) ? 0 : -EPERM;
}
int cap_inode_setxattr(struct dentry *, const char *name, const void *, size_t, int) { return cap_xattr_rule(name); }
int cap_inode_removexattr(struct dentry *, const char *name) { return cap_xattr_rule(name); }

// The value is assembled byte by byte, so it is little-endian on any host and p needs no
// alignment.
static u32 le32_at(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *caps) {
  *caps = {};
  struct inode *inode = dentry->d_inode;
  if (!inode || !inode->i_op->getxattr) return -ENODATA;
  u8 raw[XATTR_CAPS_SZ_2];
  // The buffer holds the largest known revision.
  ssize_t size = inode->i_op->getxattr(const_cast<struct dentry *>(dentry), XATTR_NAME_CAPS, raw, sizeof(raw));
  // A missing attribute and a file system without xattr support both mean "no file capabilities".
  if (size == -ENODATA || size == -EOPNOTSUPP) return -ENODATA;
  if (size < 0) return (int)size;
  // Fewer than four bytes cannot hold the magic word.
  if (size < 4) return -EINVAL;
  caps->magic_etc = le32_at(raw);
  u32 perm[2] = {}, inh[2] = {};
  // Revision 1 carries one permitted and one inheritable word, at bytes 4 and 8. Revision 2 adds
  // the high words at bytes 12 and 16, masked to the valid capability bits. The size must match
  // the revision exactly.
  switch (caps->magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      if (size != XATTR_CAPS_SZ_1) return -EINVAL;
      perm[0] = le32_at(raw + 4);
      inh[0] = le32_at(raw + 8);
      break;
    case VFS_CAP_REVISION_2:
      if (size != XATTR_CAPS_SZ_2) return -EINVAL;
      perm[0] = le32_at(raw + 4);
      inh[0] = le32_at(raw + 8);
      perm[1] = le32_at(raw + 12) & CAP_LAST_U32_VALID_MASK;
      inh[1] = le32_at(raw + 16) & CAP_LAST_U32_VALID_MASK;
      break;
    default:
      return -EINVAL;
  }
  caps->permitted = perm[0] | (u64)perm[1] << 32;
  caps->inheritable = inh[0] | (u64)inh[1] << 32;
  return 0;
}

// The file's capabilities folded into the new permitted set; has_cap tells whether the file had
// any. A malformed attribute is logged and refuses the exec.
static int get_file_caps(struct vorex_binprm *bprm, bool *effective, bool *has_cap) {
  // Permitted and bprm->cap_effective are reset before any early return, so a program without file
  // capabilities starts with an empty permitted set.
  struct cred *new_cred = bprm->cred;
  new_cred->cap_permitted = cap_empty;
  bprm->cap_effective = 0;
  *effective = *has_cap = false;
  // When file capabilities are disabled or the mount forbids set-id, the program is treated as
  // having none.
  if (!file_caps_enabled) return 0;
  if (!mnt_may_suid(bprm->file->f_path.mnt)) return 0;

  struct cpu_vfs_cap_data vcaps;
  int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
  if (rc == -ENODATA) return 0;
  if (rc < 0) {
    if (rc == -EINVAL)
      printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc, bprm->filename);
    return rc;
  }
  *has_cap = (vcaps.magic_etc & VFS_CAP_REVISION_MASK) != 0;
  *effective = vcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
  const kernel_cap_t fp = cap_from64(vcaps.permitted), fi = cap_from64(vcaps.inheritable);
  // The new permitted set is (bounding ∩ file permitted) ∪ (inheritable ∩ file inheritable). With
  // fP={A,B}, B outside the bounding set and fI empty, P={A}. If the program is effective, the
  // missing B then causes -EPERM.
  new_cred->cap_permitted = cap_or(cap_and(new_cred->cap_bset, fp), cap_and(new_cred->cap_inheritable, fi));
  // An effective program must get every capability it names, or it would run crippled.
  if (*effective && !cap_subset(fp, new_cred->cap_permitted)) {
    new_cred->cap_permitted = cap_empty;
    return -EPERM;
  }
  return 0;
}

int cap_bprm_set_creds(struct vorex_binprm *bprm) {
  const struct cred *old = current_cred();
  struct cred *new_cred = bprm->cred;
  if (!ambient_invariant_ok(old)) return -EPERM;

  bool effective = false, has_cap = false;
  int ret = get_file_caps(bprm, &effective, &has_cap);
  // On any file-capability error, the partial grant is cleared before the exec is refused.
  if (ret < 0) {
    new_cred->cap_permitted = cap_empty;
    bprm->cap_effective = 0;
    return ret;
  }

  // Unless SECURE_NOROOT is set, root ids grant capabilities. A non-root user running a
  // set-uid-root program without file capabilities gets P = bounding ∪ inheritable, all of it
  // effective.
  if (!securebit(old, SECURE_NOROOT)) {
    if (has_cap && !uid_eq(new_cred->uid, GLOBAL_ROOT_UID) && uid_eq(new_cred->euid, GLOBAL_ROOT_UID)) {
      // A set-uid-root program with file capabilities gets only the file's capabilities.
      static bool warned;
      // warned is static, so the message is printed once per boot, not once per program.
      if (!warned) {
        warned = true;
        printk(KERN_INFO
               "warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all "
               "capabilities.\n",
               bprm->filename);
      }
    } else {
      if (uid_eq(new_cred->euid, GLOBAL_ROOT_UID) || uid_eq(new_cred->uid, GLOBAL_ROOT_UID))
        new_cred->cap_permitted = cap_or(old->cap_bset, old->cap_inheritable);
      if (uid_eq(new_cred->euid, GLOBAL_ROOT_UID)) effective = true;
    }
  }

  // Gaining capabilities: drop the personality bits that would weaken the new program.
  if (!cap_subset(new_cred->cap_permitted, old->cap_permitted)) bprm->per_clear |= 0x740000;

  // is_setid compares the new effective ids with the caller's real ids.
  bool is_setid = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);
  // An unsafe exec (bits other than LSM_UNSAFE_PTRACE_CAP) may not gain anything. The ids fall
  // back to the real ones unless the caller holds CAP_SETUID and no_new_privs is clear, and
  // permitted is capped at the old set either way.
  if ((is_setid || !cap_subset(new_cred->cap_permitted, old->cap_permitted)) &&
      (bprm->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
    if (!ns_capable(new_cred->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
      new_cred->euid = new_cred->uid;
      new_cred->egid = new_cred->gid;
    }
    new_cred->cap_permitted = cap_and(new_cred->cap_permitted, old->cap_permitted);
  }

  // The saved and file-system ids always follow the effective ones after exec.
  new_cred->suid = new_cred->fsuid = new_cred->euid;
  new_cred->sgid = new_cred->fsgid = new_cred->egid;

  // Set-id and file-capability programs lose ambient. For other programs, ambient joins permitted
  // and, unless the program is effective, becomes the whole effective set: ambient {A} gives
  // E={A}.
  if (has_cap || is_setid) new_cred->cap_ambient = cap_empty;
  new_cred->cap_permitted = cap_or(new_cred->cap_permitted, new_cred->cap_ambient);
  new_cred->cap_effective = effective ? new_cred->cap_permitted : new_cred->cap_ambient;
  if (!ambient_invariant_ok(new_cred)) return -EPERM;

  bprm->cap_effective = effective;
  // KEEP_CAPS lasts only until the next exec.
  new_cred->securebits &= ~(1u << SECURE_KEEP_CAPS);
  if (!ambient_invariant_ok(new_cred)) return -EPERM;
  return 0;
}

int cap_bprm_secureexec(struct vorex_binprm *bprm) {
  const struct cred *cred = current_cred();
  // For a non-root real uid, secure mode is required when the file's effective bit was set or when
  // permitted holds more than ambient. A uid or gid mismatch requires it for anyone.
  if (!uid_eq(cred->uid, GLOBAL_ROOT_UID)) {
    if (bprm->cap_effective) return 1;
    if (!cap_subset(cred->cap_permitted, cred->cap_ambient)) return 1;
  }
  return !uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid);
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags) {
  // With SECURE_NO_SETUID_FIXUP set, uid changes leave the capabilities untouched.
  if (securebit(new_cred, SECURE_NO_SETUID_FIXUP)) return 0;
  switch (flags) {
    case 1:  // setreuid
    case 2:  // setuid
    case 4: {  // setresuid
      auto root = [](const struct cred *c) {
        return uid_eq(c->uid, GLOBAL_ROOT_UID) || uid_eq(c->euid, GLOBAL_ROOT_UID) || uid_eq(c->suid, GLOBAL_ROOT_UID);
      };
      // Losing every root id (real, effective and saved) clears ambient, and clears permitted and
      // effective unless KEEP_CAPS is set. setuid(1000) from an all-root task with KEEP_CAPS clear
      // leaves nothing.
      if (root(old) && !root(new_cred)) {
        if (!securebit(new_cred, SECURE_KEEP_CAPS)) new_cred->cap_permitted = new_cred->cap_effective = cap_empty;
        new_cred->cap_ambient = cap_empty;
      }
      // The effective uid leaving root empties effective; entering root refills it from permitted.
      if (uid_eq(old->euid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->euid, GLOBAL_ROOT_UID))
        new_cred->cap_effective = cap_empty;
      if (!uid_eq(old->euid, GLOBAL_ROOT_UID) && uid_eq(new_cred->euid, GLOBAL_ROOT_UID))
        new_cred->cap_effective = new_cred->cap_permitted;
      return 0;
    }
    case 8:  // setfsuid
      // The fs uid leaving root drops only the file-system capabilities from effective. Returning
      // to root restores those of them that are still permitted.
      if (uid_eq(old->fsuid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->fsuid, GLOBAL_ROOT_UID))
        for (int i = 0; i < 2; i++) new_cred->cap_effective.cap[i] &= ~cap_fs_set.cap[i];
      if (!uid_eq(old->fsuid, GLOBAL_ROOT_UID) && uid_eq(new_cred->fsuid, GLOBAL_ROOT_UID))
        new_cred->cap_effective = cap_or(new_cred->cap_effective, cap_and(new_cred->cap_permitted, cap_fs_set));
      return 0;
    // Flag values other than those handled return -EINVAL.
    default:
      return -EINVAL;
  }
}

// Another task's priorities: free when the caller holds every capability the task may use.
static int cap_safe_nice(struct task_struct *p) {
  bool subset;
  struct user_namespace *ns;
  rcu_read_lock();
  // Both credential fields are read inside one RCU section.
  subset = cap_subset(p->real_cred->cap_permitted, current_cred()->cap_permitted);
  ns = p->real_cred->user_ns;
  rcu_read_unlock();
  if (!subset && !ns_capable(ns, CAP_SYS_NICE)) return -EPERM;
  return 0;
}
int cap_task_setscheduler(struct task_struct *p) { return cap_safe_nice(p); }
int cap_task_setioprio(struct task_struct *p, int) { return cap_safe_nice(p); }
int cap_task_setnice(struct task_struct *p, int) { return cap_safe_nice(p); }

// Commits a copy of the caller's credentials changed by `change`; its error aborts them.
template <typename F>
static int change_own_creds(F change) {
  // The change is made on a copy and is committed only if it succeeds. On failure, the caller's
  // credentials are left as they were.
  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  int ret = change(new_cred);
  if (ret < 0) {
    abort_creds(new_cred);
    return ret;
  }
  return commit_creds(new_cred);
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  const struct cred *old = current_cred();
  switch (option) {
    case PR_CAPBSET_READ:
      if (!cap_valid((long)arg2)) return -EINVAL;
      // The answer is 1 or 0 rather than an error code.
      return cap_has(old->cap_bset, (int)arg2);
    case PR_CAPBSET_DROP:
      // Dropping from the bounding set needs CAP_SETPCAP in the initial namespace, and it affects
      // only the caller's own set.
      if (!ns_capable(&init_user_ns, CAP_SETPCAP)) return -EPERM;
      if (!cap_valid((long)arg2)) return -EINVAL;
      return change_own_creds([&](struct cred *n) {
        cap_drop(n->cap_bset, (int)arg2);
        return 0;
      });
    case PR_GET_SECUREBITS:
      return (int)old->securebits;
    case PR_SET_SECUREBITS: {
      // Each lock bit sits one position above the bit it locks, so shifting the set locks down by
      // one gives the mask of bits that may not change.
      const unsigned int locked = (old->securebits & SECURE_ALL_LOCKS) >> 1;
      if (((old->securebits ^ arg2) & locked) ||                       // a locked bit would change
          ((old->securebits & SECURE_ALL_LOCKS) & ~arg2) ||             // a set lock would be cleared
          (arg2 & ~(SECURE_ALL_BITS | SECURE_ALL_LOCKS)) ||            // an unknown bit
          cap_capable(old, old->user_ns, CAP_SETPCAP, 1) != 0)
        return -EPERM;
      return change_own_creds([&](struct cred *n) {
        n->securebits = (unsigned int)arg2;
        return 0;
      });
    }
    case PR_GET_KEEPCAPS:
      return securebit(old, SECURE_KEEP_CAPS) ? 1 : 0;
    case PR_SET_KEEPCAPS:
      // Only 0 and 1 are accepted. The bit above SECURE_KEEP_CAPS is its lock.
      if (arg2 > 1) return -EINVAL;
      if (old->securebits & (1u << (SECURE_KEEP_CAPS + 1))) return -EPERM;
      return change_own_creds([&](struct cred *n) {
        if (arg2)
          n->securebits |= 1u << SECURE_KEEP_CAPS;
        else
          n->securebits &= ~(1u << SECURE_KEEP_CAPS);
        return 0;
      });
    case PR_CAP_AMBIENT:
      if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
        // CLEAR_ALL needs the other three arguments to be zero.
        if (arg3 | arg4 | arg5) return -EINVAL;
        return change_own_creds([](struct cred *n) {
          n->cap_ambient = cap_empty;
          return 0;
        });
      }
      // Every other ambient operation needs a valid capability in arg3 and zeros in arg4 and arg5.
      if (((!cap_valid((long)arg3)) | arg4 | arg5)) return -EINVAL;
      if (arg2 == PR_CAP_AMBIENT_IS_SET) return cap_has(old->cap_ambient, (int)arg3);
      if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER) return -EINVAL;
      // Raising needs the capability in both permitted and inheritable, and
      // SECURE_NO_CAP_AMBIENT_RAISE clear. Lowering is always allowed.
      if (arg2 == PR_CAP_AMBIENT_RAISE &&
          (!cap_has(old->cap_permitted, (int)arg3) || !cap_has(old->cap_inheritable, (int)arg3) ||
           securebit(old, SECURE_NO_CAP_AMBIENT_RAISE)))
        return -EPERM;
      return change_own_creds([&](struct cred *n) {
        if (arg2 == PR_CAP_AMBIENT_RAISE)
          cap_set(n->cap_ambient, (int)arg3);
        else
          cap_drop(n->cap_ambient, (int)arg3);
        return 0;
      });
    default:
      // -ENOSYS tells the caller that the option belongs to someone else.
      return -ENOSYS;  // not a capability option
  }
}

int cap_vm_enough_memory(struct mm_struct *, long) {
  const struct cred *cred = current_cred();
  // The result is a flag (1 for an administrator in the initial namespace), not an error code.
  return cred->user_ns == &init_user_ns && cap_capable(cred, &init_user_ns, CAP_SYS_ADMIN, 0) == 0 ? 1 : 0;
}

int cap_mmap_addr(unsigned long addr) {
  // Addresses at or above dac_mmap_min_addr pass freely. Below it, CAP_SYS_RAWIO is needed, and
  // using it marks the task with TF_USED_SUPERPRIV.
  if (addr >= dac_mmap_min_addr) return 0;
  const struct cred *cred = current_cred();
  if (cred->user_ns == &init_user_ns && cap_capable(cred, &init_user_ns, CAP_SYS_RAWIO, 1) == 0) {
    current->flags |= TF_USED_SUPERPRIV;
    return 0;
  }
  return -EPERM;
}

// File mappings always pass this policy.
int cap_mmap_file(struct file *, unsigned long, unsigned long, unsigned long) { return 0; }
