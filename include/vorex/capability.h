// Capabilities: the privileges a task's credentials carry, one bit each.
#pragma once

struct task_struct;

#define CAP_SYSLOG 34

// The task's effective set holds cap; no audit record is written.
bool has_capability_noaudit(struct task_struct *t, int cap);

#define CAP_SYS_ADMIN 21

// The current task holds cap.
#define capable(cap) has_capability_noaudit(current, (cap))
