// Doubles for the neighbours of the identity, limit, name and namespace calls, natively.
#pragma once

#include <vorex/types.h>

struct ns_common;
struct task_struct;

namespace sys_fixture {

// After task_fixture::boot(): the boot task back to nice 0, personality 0, no task work, default
// limits, no session leadership, the boot names, and every double's record cleared.
void reset();

// A test task: a thread-group leader with its own signal record, linked into the task list, the
// pid hash and the process group and session of `parent` (or of pgrp_of when given); it is a
// child of `parent` and has not run a program yet. Credentials: those of the current task.
struct task_struct *new_process(struct task_struct *parent);
// A fresh boot (task_fixture::boot, reset) and a new child process of init_task, made current.
struct task_struct *start_process();
// Makes `t` (running as root) current, with uid and gid `id` in every slot and no capabilities.
void become_user(struct task_struct *t, u32 id);

// Namespaces: references held on the mount and control-group namespaces the doubles hand out.
extern int mnt_refs, cgroup_refs;
// The descriptor proc_ns_fget accepts (others: -EINVAL), the namespace its file stands for, the
// install result and how many installs ran; open references on that file.
constexpr int kNsFd = 7;
extern struct ns_common *ns_of_file;
extern int install_result, install_calls, ns_file_refs;

// Scheduler and clock doubles.
extern int kicks;
extern u64 jiffies64;
extern u64 group_utime, group_stime;
extern int cpu_limit_updates;
extern int uts_notifications[5];

}  // namespace sys_fixture
