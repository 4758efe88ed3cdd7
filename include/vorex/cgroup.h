// Control groups: the two start-up steps.
#pragma once

void cgroup_init_early();
void cgroup_init();

struct task_struct;

// The creation, exit and freeing hooks, in that order.
void cgroup_fork(struct task_struct *child);
int cgroup_can_fork(struct task_struct *child);
void cgroup_cancel_fork(struct task_struct *child);
void cgroup_post_fork(struct task_struct *child);
void cgroup_free(struct task_struct *task);
// Exit: the task leaves its groups (before its release).
void cgroup_exit(struct task_struct *task);
// Held for reading from the can-fork hook to the post-fork hook (and by exec and exit); group
// migration takes it for writing.
struct percpu_rw_semaphore;
extern struct percpu_rw_semaphore cgroup_threadgroup_rwsem;
void cgroup_threadgroup_change_begin(struct task_struct *tsk);
void cgroup_threadgroup_change_end(struct task_struct *tsk);

// Control-group namespaces, as the namespace set holds them: a new one for CL_NEW_CGROUP_NS,
// else `old` with a reference; an error pointer on failure. put_cgroup_ns drops a reference
// (NULL is allowed) and frees the namespace at zero.
struct cgroup_namespace;
struct user_namespace;
struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
                                        struct cgroup_namespace *old);
void put_cgroup_ns(struct cgroup_namespace *ns);

// A walk over every task (thread) of a group's css: _next gives the next one, or null at the
// end. The walk may not sleep between _start and _end.
struct cgroup_subsys_state;
struct css_task_iter {
  struct cgroup_subsys_state *css;
  struct task_struct *task;  // the last one given
};
void css_task_iter_start(struct cgroup_subsys_state *css, struct css_task_iter *it);
struct task_struct *css_task_iter_next(struct css_task_iter *it);
void css_task_iter_end(struct css_task_iter *it);

struct seq_file;
struct pid_namespace;
struct pid;
// /proc/<pid>/cgroup: the task's group in each hierarchy.
int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
