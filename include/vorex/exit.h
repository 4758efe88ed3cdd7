// Task exit and the wait calls: the options, the child-status codes and the record the waitid
// call fills, the group exit and the release of a dead task.
#pragma once

#include <vorex/types.h>

struct task_struct;
struct completion;
struct rusage;

// Wait options (one word).
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000  // only the caller's own children, not its threads'
#define __WALL 0x40000000       // any exit signal
#define __WCLONE 0x80000000     // only children whose exit signal is not SIGCHLD
static_assert(WNOHANG == 0x1 && WUNTRACED == 0x2 && WEXITED == 0x4 && WCONTINUED == 0x8);
static_assert(WNOWAIT == 0x01000000 && __WNOTHREAD == 0x20000000 && __WALL == 0x40000000);
static_assert(__WCLONE == 0x80000000u);

// waitid's id types.
#define P_ALL 0
#define P_PID 1
#define P_PGID 2

// Exit states of the task record (0 while alive).
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)

// Child-status codes of the waitid record.
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

// The fields of the o32 signal-information record that waitid writes (the head of the
// 128-byte record).
struct waitid_info {
  s32 si_signo;
  s32 si_code;
  s32 si_errno;
  s32 si_pid;
  s32 si_uid;
  s32 si_status;
};
static_assert(__builtin_offsetof(struct waitid_info, si_signo) == 0);
static_assert(__builtin_offsetof(struct waitid_info, si_code) == 4);
static_assert(__builtin_offsetof(struct waitid_info, si_errno) == 8);
static_assert(__builtin_offsetof(struct waitid_info, si_pid) == 12);
static_assert(__builtin_offsetof(struct waitid_info, si_uid) == 16);
static_assert(__builtin_offsetof(struct waitid_info, si_status) == 20);
static_assert(sizeof(struct waitid_info) == 24);

// Signals `comp` (if any), then ends the caller with `code`.
[[noreturn]] void complete_and_exit(struct completion *comp, long code);
// Ends every thread of the caller's group with `code` (or the code the group already exits with).
[[noreturn]] void do_group_exit(int code);
// Unlinks a dead task (exit state EXIT_DEAD) and drops its self reference after an RCU-sched
// grace period; may release its zombie group leader too. Takes tasklist_lock; may not be called
// with it held.
void release_task(struct task_struct *p);
// Wakes the waiters of `parent`'s group that wait for `child` (child-exit queue).
void __wake_up_parent(struct task_struct *child, struct task_struct *parent);
// Whether the caller's process group is orphaned: no member has a parent in another group of
// the same session. Takes tasklist_lock for reading.
bool is_current_pgrp_orphaned();

extern "C" long sys_exit(int error_code);
extern "C" long sys_exit_group(int error_code);
extern "C" long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
extern "C" long sys_waitpid(pid_t upid, int *stat_addr, int options);
extern "C" long sys_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru);
