// The namespace set a task lives in: tasks that share every namespace share one counted record;
// clone, unshare and setns replace it.
#pragma once

#include <vorex/atomic.h>

struct task_struct;
struct pid_namespace;
struct fs_struct;
struct cred;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct net;
struct cgroup_namespace;
struct user_namespace;

struct nsproxy {
  atomic_t count;
  struct uts_namespace *uts_ns;
  struct ipc_namespace *ipc_ns;
  struct mnt_namespace *mnt_ns;
  struct pid_namespace *pid_ns_for_children;
  struct net *net_ns;
  struct cgroup_namespace *cgroup_ns;
};

// The boot task's set. Only the mount and control-group namespaces can be made anew; the UTS,
// IPC, pid and network namespaces are the boot ones, shared without counting.
extern struct nsproxy init_nsproxy;

// The clone flags that ask for new namespaces.
#define CL_NEW_NS_MASK 0x6e020000u

// Gives `tsk` (being created) its parent's set, or a new one for the namespace flags of `flags`:
// 0, -EPERM without CAP_SYS_ADMIN, -EINVAL for namespaces that cannot be made or for a new IPC
// namespace together with CL_SYSVSEM, -ENOMEM.
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
// A new set for the current task's unshare(flags), in *new_nsp (NULL when no namespace flag is
// set); the caller installs it with switch_task_namespaces. 0 or a negative errno.
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
                               struct fs_struct *new_fs);
// A set for `tsk` with new namespaces for `flags` and the task's own for the rest; count 1, or
// an error pointer.
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
                                      struct user_namespace *user_ns, struct fs_struct *new_fs);
// Frees a set whose count reached zero, dropping its mount and control-group namespaces.
void free_nsproxy(struct nsproxy *ns);
static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns) {
  if (atomic_dec_and_test(&ns->count)) free_nsproxy(ns);
}
// Replaces the set of `tsk` (under its task lock) with `new_ns` (NULL at exit), dropping the
// caller's reference on the old one.
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
void exit_task_namespaces(struct task_struct *tsk);
// The "nsproxy" cache, made at boot.
int nsproxy_cache_init();

extern "C" long sys_setns(int fd, int nstype);
