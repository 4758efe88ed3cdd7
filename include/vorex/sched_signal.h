// The thread group's signal record and the signal-action table that threads sharing handlers
// share. Creation fills and copies them; generation and delivery give the fields their meaning.
#pragma once

#include <vorex/atomic.h>
#include <vorex/itimer.h>
#include <vorex/mutex.h>
#include <vorex/sched/cputime.h>
#include <vorex/seqlock.h>
#include <vorex/sched.h>
#include <vorex/wait.h>

#define _NSIG 128

// Resource limits (index into rlim[]); an infinite limit is 0x7fffffff.
#define RLIMIT_CPU 0
#define RLIMIT_STACK 3
#define RLIMIT_NPROC 8
#define RLIMIT_SIGPENDING 11
#define RLIM_NLIMITS 16
#define RLIM_INFINITY 0x7ffffffful

struct rlimit {
  unsigned long rlim_cur;
  unsigned long rlim_max;
};

struct k_sigaction {
  unsigned int sa_flags;
  void (*handler)(int);
  kernel_sigset_t sa_mask;
};

struct sighand_struct {
  atomic_t count;
  struct k_sigaction action[_NSIG];
  spinlock_t siglock;
  wait_queue_head_t signalfd_wqh;
};

// Signal-record flags.
#define SIGNAL_STOP_STOPPED 0x00000001u    // the group is stopped by job control
#define SIGNAL_STOP_CONTINUED 0x00000002u  // a SIGCONT ran since the last report
#define SIGNAL_GROUP_EXIT 0x00000004u      // the group is exiting with group_exit_code
#define SIGNAL_GROUP_COREDUMP 0x00000008u
#define SIGNAL_CLD_STOPPED 0x00000010u    // the parent still has to hear of a stop
#define SIGNAL_CLD_CONTINUED 0x00000020u  // ... or of a continue
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE 0x00000040u

struct tty_struct;


struct signal_struct {
  atomic_t sigcnt;
  atomic_t live;
  int nr_threads;
  struct list_head thread_head;
  wait_queue_head_t wait_chldexit;
  struct task_struct *curr_target;
  struct sigpending shared_pending;
  struct list_head posix_timers;
  int posix_timer_id;  // the next POSIX timer id to try
  unsigned int flags;
  // Group exit: the code every thread ends with, and the thread an exec or a dump waits in until
  // notify_count others have gone (negative: until the others have passed exit's notification).
  int group_exit_code;
  int notify_count;
  struct task_struct *group_exit_task;
  // Threads that still have to stop in a group stop.
  unsigned int group_stop_count;
  // The real-time interval timer (SIGALRM) and its reload interval in ns (0: one-shot).
  struct hrtimer real_timer;
  ktime_t it_real_incr;
  unsigned int is_child_subreaper : 1;
  unsigned int has_child_subreaper : 1;
  // The group's leader is the leader of its session.
  int leader;
  struct pid *leader_pid;
  // The controlling terminal (a counted reference) and, after a hangup took it away, the
  // foreground group it had then (counted; signalled when the session leader exits). Both
  // under the siglock.
  struct tty_struct *tty;
  struct pid *tty_old_pgrp;
  // The group CPU timers: the earliest expiries (prof and virt in jiffies of CPU time, sched in
  // ns; 0 = none), whether the running totals below are kept, whether a tick is checking them,
  // and the timer lists (prof, virt, sched).
  u64 prof_exp;
  u64 virt_exp;
  u64 sched_exp;
  int cputimer_running;
  int cputimer_checking_timer;
  struct list_head cpu_timers[3];
  // The profiling (0) and virtual (1) interval timers.
  struct cpu_itimer it[2];
  struct rlimit rlim[RLIM_NLIMITS];
  short oom_score_adj;
  short oom_score_adj_min;
  // Threads of the group marked as OOM victims; a group chosen before any scored process.
  atomic_t oom_victims;
  bool oom_first_choice;
  struct mutex cred_guard_mutex;
  // CPU time: what exited threads used, and the running group timer's sums.
  u64 utime, stime, sum_sched_runtime;
  // Released threads' and reaped children's counters (the c-prefixed ones are the children's),
  // under stats_lock; the largest resident sets in pages.
  u64 cutime, cstime, gtime, cgtime;
  unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
  unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
  unsigned long inblock, oublock, cinblock, coublock;
  unsigned long maxrss, cmaxrss;
  seqlock_t stats_lock;
  atomic64_t cputimer_utime, cputimer_stime, cputimer_sum_exec_runtime;
  struct prev_cputime prev_cputime;
};

static inline unsigned long task_rlimit(const struct task_struct *tsk, unsigned int limit) {
  return READ_ONCE(tsk->signal->rlim[limit].rlim_cur);
}

extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

// Caches of the records (made at boot by proc_caches_init).
extern struct kmem_cache *sighand_cachep, *signal_cachep, *files_cachep, *fs_cachep, *mm_cachep,
    *vm_area_cachep, *task_struct_cachep;

void sighand_ctor(void *data);
void __cleanup_sighand(struct sighand_struct *sighand);

// Boot options of the task code.
extern unsigned long default_dump_filter;
extern int print_fatal_signals;
// The options "coredump_filter=" and "print-fatal-signals="; each returns 1 (handled).
int coredump_filter_setup(char *s);
int setup_print_fatal_signals(char *str);

// The one line of /proc/execdomains, into buf (at least 64 bytes); its length.
int execdomains_show(char *buf, size_t size);
