// POSIX clocks and timers, and the CPU-time clocks and timers beneath them.
#pragma once

#include <vorex/hrtimer.h>
#include <vorex/list.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/time64.h>
#include <vorex/types.h>

struct task_struct;
struct signal_struct;
struct sigqueue;
struct pid;
struct restart_block;

// ---- The POSIX-timer core's records (the timer, the clock table) ----

struct itimerspec64 {
  struct timespec64 it_interval;
  struct timespec64 it_value;
};

// Notification kinds of a timer (SIGEV_THREAD_ID is a flag on top of SIGEV_SIGNAL), and the
// absolute-time flag. Natively the host's headers give the same values.
#if !defined(VOREX_NATIVE)
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4
#define TIMER_ABSTIME 1
#endif

// The CPU-timer part of a timer. `expires` and `incr` are sample units: jiffies for the prof and
// virt clocks, nanoseconds for sched. `firing` is 1 while the tick holds the timer on its private
// list, -1 when a re-set met it there (the pending firing is dropped), else 0.
struct cpu_timer_list {
  struct list_head entry;
  u64 expires, incr;
  struct task_struct *task;
  int firing;
};

struct k_itimer {
  struct list_head list;    // in the owning process's posix_timers
  struct list_head t_hash;  // in the id hash
  spinlock_t it_lock;
  clockid_t it_clock;
  int it_id;
  int it_overrun;          // expiries since the signal was queued; -1 when none is pending
  int it_overrun_last;     // what the last delivered signal reported
  int it_requeue_pending;  // odd while a queued signal waits to re-arm the timer
  int it_sigev_notify;
  struct signal_struct *it_signal;
  struct pid *it_pid;
  struct sigqueue *sigq;
  union {
    struct {
      struct hrtimer timer;
      ktime_t interval;
    } real;
    struct cpu_timer_list cpu;
    struct rcu_head rcu;  // the deferred free, once the timer is gone
  } it;
};

// A clock's operations; a null slot is an operation the clock does not have. timer_set and
// timer_del return 1 when the timer is firing on another CPU: the caller drops its locks and
// retries.
struct timex;
struct k_clock {
  int (*clock_getres)(const clockid_t which_clock, struct timespec64 *tp);
  int (*clock_set)(const clockid_t which_clock, const struct timespec64 *tp);
  int (*clock_get)(const clockid_t which_clock, struct timespec64 *tp);
  int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
  int (*timer_create)(struct k_itimer *timer);
  int (*nsleep)(const clockid_t which_clock, int flags, struct timespec64 *tp, struct timespec *rmtp);
  long (*nsleep_restart)(struct restart_block *restart_block);
  int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec64 *new_setting, struct itimerspec64 *old_setting);
  int (*timer_del)(struct k_itimer *timr);
  void (*timer_get)(struct k_itimer *timr, struct itimerspec64 *cur_setting);
};

// Registers the operations of a fixed clock id (0-15) at boot.
void posix_timers_register_clock(const clockid_t clock_id, const struct k_clock *new_clock);
// Queues the timer's signal with `si_private` as its private word; nonzero when the signal was
// not queued (ignored, or the target is gone), so a periodic timer re-arms at once.
int posix_timer_event(struct k_itimer *timr, int si_private);

// ---- CPU-time clocks ----

// A CPU clock id: which time in bits 0-1 (prof, virt, sched; 3 is invalid), the per-thread flag in
// bit 2, the complement of the target pid from bit 3 (pid 0: the caller).
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3
#define CLOCKFD CPUCLOCK_MAX
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((clockid_t)((~(u32)(pid) << 3) | (u32)(clock)))
#define MAKE_THREAD_CPUCLOCK(pid, clock) MAKE_PROCESS_CPUCLOCK((pid), (clock) | CPUCLOCK_PERTHREAD_MASK)
#if !defined(VOREX_NATIVE)
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#endif
static_assert(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED) == -6 && MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED) == -2);
static_assert(CPUCLOCK_PID(MAKE_PROCESS_CPUCLOCK(1234, CPUCLOCK_VIRT)) == 1234);

// Operations of every negative CPU clock id, and of the fixed ids 2 (process) and 3 (thread).
extern const struct k_clock clock_posix_cpu;
extern const struct k_clock clock_process;
extern const struct k_clock clock_thread;

// The length of one jiffy in nanoseconds, set at boot.
extern u32 onecputick;

// Checks the CPU-time timers and limits of the running task; the tick's last duty, in hard
// interrupt context.
void run_posix_cpu_timers(struct task_struct *tsk);
// Re-arms a periodic CPU timer after its signal was taken (and from firing, when ignored).
void posix_cpu_timer_schedule(struct k_itimer *timer);
// The process's running CPU-time totals (starting them if they are off): prof and virt in
// jiffies, sched in ns. Siglock held.
struct task_cputime;
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);
// Makes *newval (a relative CPU time of clock index prof or virt, 0 to disarm) absolute and lowers
// the process expiry; *oldval, if given, goes from absolute to relative. Siglock held.
void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, u64 *newval, u64 *oldval);
// Re-arms the process CPU-time expiry after RLIMIT_CPU's soft limit became `rlim_new` seconds.
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);

// Exit: the group's POSIX timers are deleted when its last thread exits; a released task's CPU
// timers (and its group's, for the leader) are detached.
void exit_itimers(struct signal_struct *sig);
void posix_cpu_timers_exit(struct task_struct *tsk);
void posix_cpu_timers_exit_group(struct task_struct *tsk);

// ---- The POSIX-timer system calls ----

#if !defined(VOREX_NATIVE)
// The notification record timer_create reads (64 bytes): the value, the signal, the kind, and
// for SIGEV_THREAD_ID the thread; the rest is ignored.
struct sigevent {
  int sigev_value;
  int sigev_signo;
  int sigev_notify;
  union {
    int _pad[13];
    int _tid;
  } _sigev_un;
};
#define sigev_notify_thread_id _sigev_un._tid
static_assert(sizeof(struct sigevent) == 64 && __builtin_offsetof(struct sigevent, sigev_signo) == 4 &&
              __builtin_offsetof(struct sigevent, sigev_notify) == 8 &&
              __builtin_offsetof(struct sigevent, _sigev_un._tid) == 12);
static_assert(SIGEV_SIGNAL == 0 && SIGEV_NONE == 1 && SIGEV_THREAD == 2 && SIGEV_THREAD_ID == 4 && TIMER_ABSTIME == 1);

// A timer's setting at the system-call boundary: the reload interval, then the value.
struct itimerspec {
  struct timespec it_interval;
  struct timespec it_value;
};
static_assert(sizeof(struct itimerspec) == 16 && __builtin_offsetof(struct itimerspec, it_value) == 8);
#endif

// Fixed clock ids; 8 and 9 are the alarm clocks.
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define MAX_CLOCKS 16
// Overrun counts saturate here.
#define DELAYTIMER_MAX 0x7FFFFFFF

// The operations of descriptor-based clocks (negative ids whose low three bits are 3).
extern const struct k_clock clock_posix_dynamic;

// Re-arms the timer whose signal `info` was just taken (with the siglock dropped, interrupts
// off) and adds the expiries it missed to the signal's overrun count.
struct siginfo;
void do_schedule_next_timer(struct siginfo *info);

extern "C" {
long sys_timer_create(clockid_t which_clock, struct sigevent *timer_event_spec, int *created_timer_id);
long sys_timer_settime(int timer_id, int flags, const struct itimerspec *new_setting, struct itimerspec *old_setting);
long sys_timer_gettime(int timer_id, struct itimerspec *setting);
long sys_timer_getoverrun(int timer_id);
long sys_timer_delete(int timer_id);
long sys_clock_settime(clockid_t which_clock, const struct timespec *tp);
long sys_clock_gettime(clockid_t which_clock, struct timespec *tp);
long sys_clock_getres(clockid_t which_clock, struct timespec *tp);
long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec *rqtp, struct timespec *rmtp);
}
