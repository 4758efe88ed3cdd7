// The namespace set a task belongs to.
#pragma once

#include <vorex/atomic.h>

struct task_struct;
struct pid_namespace;
struct fs_struct;
struct cred;
struct uts_namespace;

struct nsproxy {
  atomic_t count;
  struct uts_namespace *uts_ns;
  struct pid_namespace *pid_ns_for_children;
};

extern struct nsproxy init_nsproxy;

int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
                               struct fs_struct *new_fs);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
int nsproxy_cache_init();
