// The namespace set: creation for clone and unshare, replacement, setns and release.
#include <vorex/capability.h>
#include <vorex/cgroup.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/init.h>
#include <vorex/mnt_namespace.h>
#include <vorex/nsproxy.h>
#include <vorex/pid.h>
#include <vorex/proc_ns.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/utsname.h>

// The mask must equal exactly these six flags: copy_namespaces and unshare_nsproxy_namespaces test
// only the mask to decide whether any new namespace is asked for, so a flag left out would be
// silently ignored.
static_assert(CL_NEW_NS_MASK == (CL_NEW_MNT_NS | CL_NEW_CGROUP_NS | CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_PID_NS |
                                 CL_NEW_NET_NS));

// The mount namespace is filled in when the root is mounted; the IPC, network and control-group
// slots stay empty until those namespaces exist.
struct nsproxy init_nsproxy = {ATOMIC_INIT(1), &init_uts_ns, nullptr, nullptr, &init_pid_ns, nullptr, nullptr};

// Every nsproxy comes from this cache, so nsproxy_cache_init must run before the first
// create_new_namespaces or copy_namespaces.
static struct kmem_cache *nsproxy_cachep;

int nsproxy_cache_init() {
  // SLAB_PANIC makes a failed creation stop the system, so success is the only outcome that
  // returns.
  nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0, SLAB_PANIC, nullptr);
  return 0;
}

// Builds a set with count 1 from tsk's current one: the mount and control-group namespaces go
// through their copy functions, and the other slots take the old pointers. Any failure jumps to
// out with err set. For example, CL_NEW_NET_NS alone copies mount and control-group first, then
// releases both and returns -EINVAL.
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk, struct user_namespace *user_ns,
                                      struct fs_struct *new_fs) {
  struct nsproxy *old = tsk->nsproxy;
  // The zeroed object leaves the slots not yet filled as nullptr when the error path puts them.
  struct nsproxy *ns = static_cast<struct nsproxy *>(kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL));
  if (!ns) return ERR_PTR(-ENOMEM);
  atomic_set(&ns->count, 1);
  long err;

  ns->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
  if (IS_ERR(ns->mnt_ns)) {
    err = PTR_ERR(ns->mnt_ns);
    // The slot is cleared so the error path does not put an error pointer.
    ns->mnt_ns = nullptr;
    goto out;
  }
  // Only one UTS, IPC, pid and network namespace exists: asking for another fails.
  err = -EINVAL;
  if (flags & (CL_NEW_UTS_NS | CL_NEW_IPC_NS | CL_NEW_PID_NS)) goto out;
  ns->uts_ns = old->uts_ns;
  ns->ipc_ns = old->ipc_ns;
  ns->pid_ns_for_children = old->pid_ns_for_children;
  ns->cgroup_ns = copy_cgroup_ns(flags, user_ns, old->cgroup_ns);
  if (IS_ERR(ns->cgroup_ns)) {
    err = PTR_ERR(ns->cgroup_ns);
    ns->cgroup_ns = nullptr;
    goto out;
  }
  if (flags & CL_NEW_NET_NS) goto out;
  ns->net_ns = old->net_ns;
  return ns;

out:
  put_cgroup_ns(ns->cgroup_ns);
  put_mnt_ns(ns->mnt_ns);
  kmem_cache_free(nsproxy_cachep, ns);
  return ERR_PTR(err);
}

// Without any namespace flag the task keeps sharing the parent's set and takes one more reference
// on it. Otherwise tsk->nsproxy is replaced by a fresh set built from it.
int copy_namespaces(unsigned long flags, struct task_struct *tsk) {
  struct nsproxy *old = tsk->nsproxy;
  if (!(flags & CL_NEW_NS_MASK)) {
    get_nsproxy(old);
    return 0;
  }
  // The permission check comes before any check of the request itself.
  struct user_namespace *user_ns = tsk->real_cred->user_ns;
  // Permission is judged in the user namespace of the task's real credentials.
  if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
  // The semaphore undo list lives in the IPC namespace: it cannot be shared across two.
  if ((flags & CL_NEW_IPC_NS) && (flags & CL_SYSVSEM)) return -EINVAL;
  struct nsproxy *ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
  if (IS_ERR(ns)) return (int)PTR_ERR(ns);
  tsk->nsproxy = ns;
  return 0;
}

// Only the mount and control-group references taken by create_new_namespaces are dropped; the
// other slots hold borrowed pointers.
void free_nsproxy(struct nsproxy *ns) {
  put_mnt_ns(ns->mnt_ns);
  put_cgroup_ns(ns->cgroup_ns);
  kmem_cache_free(nsproxy_cachep, ns);
}

// The new set is returned through *new_nsp for the caller to install. It is nullptr, with a return
// of 0, when no namespace flag is asked for.
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
                               struct fs_struct *new_fs) {
  *new_nsp = nullptr;
  if (!(unshare_flags & CL_NEW_NS_MASK)) return 0;
  // Without new credentials the capability is checked in the initial user namespace.
  struct user_namespace *user_ns = new_cred ? new_cred->user_ns : &init_user_ns;
  if (!ns_capable(user_ns, CAP_SYS_ADMIN)) return -EPERM;
  struct nsproxy *ns = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
  if (IS_ERR(ns)) return (int)PTR_ERR(ns);
  *new_nsp = ns;
  return 0;
}

// The pointer is swapped under task_lock, so anyone reading it under that lock sees either the old
// set or the new one. The old reference is dropped only after unlocking.
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns) {
  task_lock(tsk);
  struct nsproxy *old = tsk->nsproxy;
  tsk->nsproxy = new_ns;
  task_unlock(tsk);
  if (old) put_nsproxy(old);
}

void exit_task_namespaces(struct task_struct *tsk) { switch_task_namespaces(tsk, nullptr); }

// An nstype of 0 accepts a namespace of any type. A copy of the current set is built with flags 0,
// install changes that copy, and only on success does it replace the caller's set. The file
// reference is dropped on every path.
extern "C" long sys_setns(int fd, int nstype) {
  struct file *file = proc_ns_fget(fd);
  if (IS_ERR(file)) return PTR_ERR(file);
  struct ns_common *ns = get_proc_ns(file_inode(file));
  long err = -EINVAL;
  struct nsproxy *copy;
  if (nstype && ns->ops->type != nstype) goto out;
  copy = create_new_namespaces(0, current, &init_user_ns, current->fs);
  if (IS_ERR(copy)) {
    err = PTR_ERR(copy);
    goto out;
  }
  // When install fails the copy is freed and the caller's set is left untouched.
  err = ns->ops->install(copy, ns);
  if (err) {
    free_nsproxy(copy);
    goto out;
  }
  switch_task_namespaces(current, copy);
out:
  fput(file);
  return err;
}
