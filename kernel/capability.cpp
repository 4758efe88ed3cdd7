// Capability checks and the capget/capset calls. The policy itself (which credentials hold a
// capability, which changes are allowed) is the security layer's; these are its entry points.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/fs.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/uaccess.h>

// The one user namespace of this system.
struct user_namespace {
  int level;
};
struct user_namespace init_user_ns = {0};

int file_caps_enabled = 1;

int __init file_caps_disable(char *) {
  file_caps_enabled = 0;
  return 1;
}
__setup("no_file_caps", file_caps_disable);

static void warn_legacy_capability_use() {
  static bool warned;
  if (warned) return;
  warned = true;
  printk(KERN_INFO "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
         current->comm);
}

static void warn_deprecated_v2() {
  static bool warned;
  if (warned) return;
  warned = true;
  printk(KERN_INFO "capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
         current->comm);
}

// The number of 32-bit words the header's version copies, or a negative errno; an unknown
// version is answered by writing the preferred one into the header.
static int cap_validate_magic(struct __user_cap_header_struct *header, unsigned *tocopy) {
  u32 version;
  if (copy_from_user(&version, &header->version, sizeof(version))) return -EFAULT;
  switch (version) {
    case CAPABILITY_VERSION_1:
      warn_legacy_capability_use();
      *tocopy = 1;
      break;
    case CAPABILITY_VERSION_2:
      warn_deprecated_v2();
      *tocopy = 2;
      break;
    case CAPABILITY_VERSION_3:
      *tocopy = 2;
      break;
    default: {
      u32 preferred = CAPABILITY_VERSION_3;
      if (copy_to_user(&header->version, &preferred, sizeof(preferred))) return -EFAULT;
      return -EINVAL;
    }
  }
  return 0;
}

long SyS_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  if (!dataptr || ret) return (!dataptr && ret == -EINVAL) ? 0 : ret;

  pid_t pid;
  if (copy_from_user(&pid, &header->pid, sizeof(pid))) return -EFAULT;
  if (pid < 0) return -EINVAL;

  u32 effective[2], inheritable[2], permitted[2];
  if (pid && pid != task_pid_vnr(current)) {
    rcu_read_lock();
    struct task_struct *target = find_task_by_vpid(pid);
    ret = target ? cap_capget(target, effective, inheritable, permitted) : -ESRCH;
    rcu_read_unlock();
  } else {
    ret = cap_capget(current, effective, inheritable, permitted);
  }
  if (ret) return ret;

  struct __user_cap_data_struct kdata[2];
  for (unsigned i = 0; i < tocopy; i++) {
    kdata[i].effective = effective[i];
    kdata[i].permitted = permitted[i];
    kdata[i].inheritable = inheritable[i];
  }
  if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0]))) return -EFAULT;
  return 0;
}

long sys_capset(struct __user_cap_header_struct *header, const struct __user_cap_data_struct *data) {
  unsigned tocopy = 0;
  int ret = cap_validate_magic(header, &tocopy);
  if (ret) return ret;

  pid_t pid;
  if (copy_from_user(&pid, &header->pid, sizeof(pid))) return -EFAULT;
  // Only the caller's own credentials can be changed.
  if (pid != 0 && pid != task_pid_vnr(current)) return -EPERM;

  struct __user_cap_data_struct kdata[2] = {};
  if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0]))) return -EFAULT;
  u32 effective[2], inheritable[2], permitted[2];
  for (unsigned i = 0; i < 2; i++) {
    effective[i] = kdata[i].effective;
    permitted[i] = kdata[i].permitted;
    inheritable[i] = kdata[i].inheritable;
  }
  effective[1] &= 0x3f;
  permitted[1] &= 0x3f;
  inheritable[1] &= 0x3f;

  struct cred *new_cred = prepare_creds();
  if (!new_cred) return -ENOMEM;
  ret = cap_capset(new_cred, current_cred(), effective, inheritable, permitted);
  if (ret < 0) {
    abort_creds(new_cred);
    return ret;
  }
  return commit_creds(new_cred);
}

static bool ns_capable_common(struct user_namespace *ns, int cap, bool audit) {
  if (!cap_valid(cap)) {
    printk(KERN_CRIT "capability: capable() called with invalid cap=%u\n", cap);
    BUG();
  }
  if (cap_capable(current_cred(), ns, cap, audit) == 0) {
    current->flags |= TF_USED_SUPERPRIV;
    return true;
  }
  return false;
}

bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, true); }
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, false); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

// The check with the credentials the file was opened with (a descriptor passed to a more
// privileged task keeps its opener's rights). Unlike capable it marks nothing on the task.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap) {
  if (WARN_ON_ONCE(!cap_valid(cap))) return false;
  return cap_capable(file->f_cred, ns, cap, 1) == 0;
}

// The capability over an inode: the caller must hold it, and the inode's owner and group must
// be ids the caller's namespace can name (one namespace here: anything but -1).
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap) {
  return ns_capable(current_cred()->user_ns, cap) && inode->i_uid.val != (u32)-1 && inode->i_gid.val != (u32)-1;
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap) {
  rcu_read_lock();
  int ret = cap_capable(t->real_cred, ns, cap, 1);
  rcu_read_unlock();
  return ret == 0;
}
bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap) {
  rcu_read_lock();
  int ret = cap_capable(t->real_cred, ns, cap, 0);
  rcu_read_unlock();
  return ret == 0;
}
bool has_capability_noaudit(struct task_struct *t, int cap) {
  return has_ns_capability_noaudit(t, &init_user_ns, cap);
}
