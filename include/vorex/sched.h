// The scheduler and the task core: start-up of the scheduler, the idle loop, task creation.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

// Start-up: run-queue set-up on the boot CPU, and its SMP part once every CPU is up.
void sched_init();
void sched_init_smp();
// The last call of a CPU's start: it becomes the CPU's idle loop and never returns. `state` is
// the hotplug state the CPU reports from there (online for the boot CPU, online-idle for a CPU
// being brought up).
[[noreturn]] void cpu_startup_entry(int state);
// Marks the end of the boot task's stack so an overflow can be seen.
void set_task_stack_end_magic();
// Task creation: limits from memory size, and the caches of the task records.
void fork_init();
void proc_caches_init();
// The first thread waits until kthreadd has started before it goes on.
void wait_for_kthreadd();
// The first thread may run on every CPU and allocate from every node.
void allow_all_nodes_and_cpus();
// Process id of the task running initcalls (for initcall_debug).
int initcall_caller_pid();

// The current task's active address space on this CPU.
struct mm_struct;
struct vm_area_struct;
struct mm_struct *current_active_mm();
void set_current_active_mm(struct mm_struct *mm);

// Task states (the task's state word).
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_STOPPED 4
#define TASK_TRACED 8
#define EXIT_DEAD 16
#define EXIT_ZOMBIE 32
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_WAKING 256
#define TASK_PARKED 512
#define TASK_NOLOAD 1024
#define TASK_NEW 2048
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

struct task_struct;
#if defined(VOREX_NATIVE)
// The task running on this CPU (host tests provide it).
struct task_struct *get_current();
#define current get_current()
#else
#include <asm/current.h>
#endif

// Whether the current task should give up the CPU (its reschedule flag).
bool need_resched();
// Whether `p` is a CPU's idle task (pid 0).
bool is_idle_task(const struct task_struct *p);

// Sets the current task's state, followed by a full memory barrier.
void set_current_state(long state);
// The same as a plain store, without the barrier.
void __set_current_state(long state);
// Gives up the CPU when a reschedule is pending; 1 if it rescheduled.
int _cond_resched();
// The same inside a spin-locked section: the lock is dropped around the switch and taken again;
// 1 if it rescheduled.
struct spinlock;
int __cond_resched_lock(struct spinlock *lock) VX_REQUIRES(*lock);
// Wakes the task if it sleeps; nonzero if it was woken.
int wake_up_process(struct task_struct *p);
// Nonzero when the task has a signal pending that ends a sleep in `state` (interruptible: any
// signal; killable: a fatal one).
int signal_pending_state(long state, struct task_struct *p);

// The unlimited timeout of the sleeping calls.
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffl
// Sleeps for up to `timeout` jiffies in the state set beforehand; returns the jiffies left
// (0 when the time ran out).
long schedule_timeout(long timeout);
// The same, counted as waiting for I/O.
long io_schedule_timeout(long timeout);
// Wakes the task if its state matches `state`; nonzero if it was woken. wake_flags: WF_SYNC.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_state(struct task_struct *p, unsigned int state);
// True when the current task is a kernel thread that has been asked to stop.
bool is_kthread_should_stop();

// Policies and the priority record of the scheduling calls.
#define SCHED_NORMAL 0
#if !defined(VOREX_NATIVE)
struct sched_param {
  int sched_priority;
};
#else
struct sched_param;  // the host C library's record of the same layout
#endif
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6
#if !defined(VOREX_NATIVE)
// In the policy word of the older calls: the task's children start as normal tasks.
#define SCHED_RESET_ON_FORK 0x40000000
// The same in the flags of the attribute record (the only valid flag).
#define SCHED_FLAG_RESET_ON_FORK 0x01
// The attribute record of sched_setattr and sched_getattr (the size this version knows).
#define SCHED_ATTR_SIZE_VER0 48
struct sched_attr {
  u32 size;
  u32 sched_policy;
  u64 sched_flags;
  s32 sched_nice;
  u32 sched_priority;
  u64 sched_runtime;
  u64 sched_deadline;
  u64 sched_period;
};
#endif
// Sets a task's policy and priority (policy -1 keeps the current one; the older interface's
// reset-on-fork bit may be set in it), with (sched_setscheduler) or without the caller's
// permission checks; 0 or a negative errno.
int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
// Sets every attribute of a task's policy, with or without the caller's permission checks.
int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr);
// The magic SysRq reset: every user task with a real-time or deadline policy becomes normal,
// and normal tasks with a negative nice go back to nice 0.
void normalize_rt_tasks();
// The scheduling system calls (pid 0: the caller).
struct timespec;
extern "C" long sys_sched_setscheduler(pid_t pid, int policy, const struct sched_param *param);
extern "C" long sys_sched_setparam(pid_t pid, const struct sched_param *param);
extern "C" long sys_sched_getscheduler(pid_t pid);
extern "C" long sys_sched_getparam(pid_t pid, struct sched_param *param);
extern "C" long sys_sched_setattr(pid_t pid, struct sched_attr *uattr, unsigned int flags);
extern "C" long sys_sched_getattr(pid_t pid, struct sched_attr *uattr, unsigned int size, unsigned int flags);
extern "C" long sys_nice(int increment);
extern "C" long sys_sched_yield();
extern "C" long sys_sched_get_priority_max(int policy);
extern "C" long sys_sched_get_priority_min(int policy);
extern "C" long sys_sched_rr_get_interval(pid_t pid, struct timespec *interval);
// Sets the CPUs a task may run on in place, requeueing it around the change (the caller holds its
// pi_lock, and its queue's lock when it is queued); the task is not moved.
struct cpumask;
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
// Sets the CPUs a task may run on, moving it if needed; 0 or a negative errno.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *mask);
long sched_setaffinity(pid_t pid, const struct cpumask *new_mask);
long sched_getaffinity(pid_t pid, struct cpumask *mask);
// The system calls over them: the mask as len bytes of user memory (words of 32 CPUs).
extern "C" long sys_sched_setaffinity(pid_t pid, unsigned int len, const void *user_mask_ptr);
extern "C" long sys_sched_getaffinity(pid_t pid, unsigned int len, void *user_mask_ptr);
// At exec: offers the task a better CPU, moving it there through its CPU's stopper.
void sched_exec();
// Exchanges the CPUs of two tasks on different active CPUs, each allowed on the other's, through
// the stoppers of both CPUs; 0, -EINVAL, or -EAGAIN when a condition changed meanwhile.
int migrate_swap(struct task_struct *cur, struct task_struct *p);
// The cpuset code's checks: may `p` move into a set of these CPUs (0, -EINVAL, or -EBUSY when the
// deadline bandwidth does not fit; a fit reserves it at once), and may a set shrink from `cur` to
// `trial` without breaking the deadline bandwidth granted (1 or 0).
int task_can_attach(struct task_struct *p, const struct cpumask *cs_cpus_allowed);
int cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial);
// Called by an offline CPU's idle task on its way out: gives back the address space it borrowed.
void idle_task_exit();
// The scheduler's CPU-hotplug steps.
int sched_cpu_starting(unsigned int cpu);
int sched_cpu_activate(unsigned int cpu);
int sched_cpu_deactivate(unsigned int cpu);
int sched_cpu_dying(unsigned int cpu);
// Sets a task's nice value (-20..19; other values are ignored). A real-time or deadline task
// only stores it, for when it returns to a fair policy.
void set_user_nice(struct task_struct *p, long nice);
// A task's nice value (-20..19).
static inline int task_nice(const struct task_struct *p);
// May `p` move to `nice` below its current one: within its RLIMIT_NICE, or with CAP_SYS_NICE.
bool can_nice(const struct task_struct *p, int nice);

// Gives up the CPU while a reschedule is requested; returns when this task runs again.
extern "C" void schedule();
// The switch itself, with schedule's loop around it; preempt is true for an involuntary switch.
extern "C" void __schedule(bool preempt);
// Finishes the switch on a new task's first run (called from ret_from_fork).
extern "C" void schedule_tail(struct task_struct *prev);

// Whether addr lies in the scheduler's own functions (the wait-channel walk skips them).
bool in_sched_functions(unsigned long addr);
// The rest of the scheduler's entries.
void schedule_preempt_disabled();
int __cond_resched_softirq();
extern "C" void preempt_schedule_irq();
void yield();
int yield_to(struct task_struct *p, bool preempt);
void sched_ttwu_pending();
void scheduler_ipi();
struct wake_q_node;
struct wake_q_head {
  struct wake_q_node *first;
  struct wake_q_node **lastp;
};
#define WAKE_Q_TAIL_MARK ((struct wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) struct wake_q_head name = {WAKE_Q_TAIL_MARK, &name.first}
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
void sched_set_stop_task(int cpu, struct task_struct *stop);
bool task_curr(const struct task_struct *p);
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
bool single_task_running();
unsigned long nr_running();
unsigned long long nr_context_switches();
unsigned long nr_iowait();
unsigned long nr_iowait_cpu(int cpu);
void resched_cpu(int cpu);
void kick_process(struct task_struct *p);
void wake_up_if_idle(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);
// The balance interval bound follows the number of online CPUs (hot-plug steps call this).
void update_max_interval();
u64 task_sched_runtime(struct task_struct *p);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
void sched_show_task(struct task_struct *p);
// Prints the call chain of a task (sp: where to start; null for its saved one).
void show_stack(struct task_struct *p, unsigned long *sp);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
// The idle loop's poll mode: enable adds a request, disable drops one.
void cpu_idle_poll_ctrl(bool enable);
extern int cpu_idle_force_poll;
extern int scheduler_running;

// Tick duties of the scheduler and the CPU-time accounting.
void scheduler_tick();
void account_process_tick(struct task_struct *p, int user_tick);
void calc_global_load(unsigned long ticks);

// ---------------------------------------------------------------------------------------------
// The task record. One per thread of execution, user or kernel; the field groups follow the
// record order the rest of the kernel was written against. Groups whose owners are not built
// yet hold plain pointers to incomplete types.

#include <vorex/atomic.h>
#include <vorex/cpumask.h>
#include <vorex/list.h>
#include <vorex/llist.h>
#include <vorex/plist.h>
#include <vorex/rbtree.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/rwlock.h>
#include <vorex/pid.h>
#include <vorex/hrtimer.h>
#include <vorex/timer.h>
#include <vorex/sched/cputime.h>
#include <asm/processor.h>
#include <asm/thread_info_offsets.h>

struct cred;
struct fs_struct;
struct nameidata;
struct files_struct;
struct nsproxy;
struct signal_struct;
struct sighand_struct;
struct completion;
struct sched_class;
struct sysv_sem_undo_list;
struct blk_plug;
struct io_context;
struct pipe_inode_info;
struct robust_list_head;
struct seccomp_filter;
struct rt_mutex_waiter;
struct futex_pi_state;
struct task_group;
struct cfs_rq;
struct rt_rq;

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57ac6e9du

// Task flag word.
#define TF_EXITING 0x00000004u
#define TF_EXIT_DONE 0x00000008u
#define TF_WQ_WORKER 0x00000020u
#define TF_FORK_NO_EXEC 0x00000040u
#define TF_MCE_PROCESS 0x00000080u
#define TF_USED_SUPERPRIV 0x00000100u
#define TF_SIGNALED 0x00000400u
#define TF_MEMALLOC 0x00000800u
#define TF_NPROC_EXCEEDED 0x00001000u
#define TF_USED_MATH 0x00002000u
#define TF_NO_FREEZE 0x00008000u
#define TF_FROZEN 0x00010000u
#define TF_KTHREAD 0x00200000u
#define TF_RANDOMIZE 0x00400000u
#define TF_NO_SETAFFINITY 0x04000000u
#define TF_MCE_EARLY 0x08000000u
#define TF_FREEZER_SKIP 0x40000000u
#define TF_SUSPEND_TASK 0x80000000u

// Scheduling entities. The scheduler fills these in; the task record embeds them.
struct load_weight {
  u32 weight;
  u32 inv_weight;  // 0xFFFFFFFF / weight, or 0 until the next scaled division computes it
};

struct sched_avg {
  u64 last_update_time;
  u64 load_sum;
  u32 util_sum;
  u32 period_contrib;
  u32 load_avg;
  u32 util_avg;
};

struct sched_entity {
  struct load_weight load;
  struct rb_node run_node;
  struct list_head group_node;
  unsigned int on_rq;
  u64 exec_start;
  u64 sum_exec_runtime;
  u64 vruntime;
  u64 prev_sum_exec_runtime;
  u64 nr_migrations;
  struct sched_avg avg;
};

struct sched_rt_entity {
  struct list_head run_list;
  unsigned long timeout;
  unsigned long watchdog_stamp;
  unsigned int time_slice;
  unsigned short on_rq;
  unsigned short on_list;
  struct sched_rt_entity *back;
  struct sched_rt_entity *parent;
  struct rt_rq *rt_rq;
  struct rt_rq *my_q;
};

struct sched_dl_entity {
  struct rb_node rb_node;
  u64 dl_runtime;
  u64 dl_deadline;
  u64 dl_period;
  u64 dl_bw;
  s64 runtime;
  u64 deadline;
  unsigned int flags;
  int dl_throttled;
  int dl_boosted;
  int dl_yielded;
  struct hrtimer dl_timer;  // replenishes the budget at the deadline
};

// A wake-queue link (batched wake-ups of lock waiters).
struct wake_q_node {
  struct wake_q_node *next;
};


typedef struct {
  unsigned long sig[128 / (8 * sizeof(unsigned long))];
} kernel_sigset_t;

struct sigpending {
  struct list_head list;
  kernel_sigset_t signal;
};

struct task_cputime {
  u64 utime;
  u64 stime;
  unsigned long long sum_exec_runtime;
};

struct page_frag {
  struct page *page;
  u16 offset;
  u16 size;
};

struct task_struct {
  // 1-5: state, stack, usage, flags, tracing
  volatile long state;
  void *stack;
  atomic_t usage;
  unsigned int flags;
  unsigned int ptrace;

  // 6: scheduling state
  int on_cpu;
  struct llist_node wake_entry;  // link in a CPU's list of wake-ups queued by the other CPU
  int on_rq;
  int prio;
  int static_prio;
  int normal_prio;
  unsigned int rt_priority;
  const struct sched_class *sched_class;
  struct sched_entity se;
  struct sched_rt_entity rt;
  struct task_group *sched_task_group;
  struct sched_dl_entity dl;
  unsigned int policy;
  int nr_cpus_allowed;
  cpumask_t cpus_allowed;
  int wake_cpu;
  // Wake-up affinity: how often this task switches the task it wakes.
  unsigned int wakee_flips;
  unsigned long wakee_flip_decay_ts;
  struct task_struct *last_wakee;
  // Links in the run queue's lists of real-time and deadline tasks that may be moved.
  struct plist_node pushable_tasks;
  struct rb_node pushable_dl_tasks;
  // Bit 0 reset-on-fork; bit 1 counted as uninterruptible load at its last sleep; bit 2
  // migrated; bit 3 woken through the wake list after a CPU change.
  unsigned int sched_reset_on_fork : 1;
  unsigned int sched_contributes_to_load : 1;
  unsigned int sched_migrated : 1;
  unsigned int sched_remote_wakeup : 1;
  unsigned int in_iowait : 1;
  unsigned int brk_randomized : 1;
  unsigned int in_execve : 1;  // between opening a program and its start (or failure)  // the program loader moved the heap start (brk's floor is start_brk)

  // 7: global list of thread-group leaders
  struct list_head tasks;

  // 8: address spaces
  struct mm_struct *mm;
  struct mm_struct *active_mm;
  // The last areas found by find_vma, valid while vmacache_seqnum matches the space's.
  u32 vmacache_seqnum;
  struct vm_area_struct *vmacache[4];
  int rss_stat[4];

  // 9: exit and job control
  int exit_state;
  int exit_code;
  int exit_signal;
  int pdeath_signal;
  unsigned long jobctl;
  unsigned int personality;
  unsigned long atomic_flags;

  // 10: numbers
  pid_t pid;
  pid_t tgid;

  // 11: family
  struct task_struct *real_parent;
  struct task_struct *parent;
  struct list_head children;
  struct list_head sibling;
  struct task_struct *group_leader;

  // 12: tracing
  struct list_head ptraced;
  struct list_head ptrace_entry;

  // 13: pid links
  struct pid_link pids[PIDTYPE_MAX];

  // 14: thread group
  struct list_head thread_group;
  struct list_head thread_node;

  // 15: fork bookkeeping
  struct completion *vfork_done;
  // The next victim waiting for the OOM reaper (the reaper's list is a LIFO through this link).
  struct task_struct *oom_reaper_list;
  int *set_child_tid;
  int *clear_child_tid;

  // 16: accounting
  u64 utime, stime, utimescaled, stimescaled;
  u64 gtime;
  struct prev_cputime prev_cputime;
  unsigned long nvcsw, nivcsw;
  u64 start_time;
  u64 real_start_time;
  unsigned long min_flt, maj_flt;
  // Nonzero while the task's page faults fail at once (pagefault_disable nests).
  int pagefault_disabled;
  struct task_cputime cputime_expires;
  struct list_head cpu_timers[3];

  // 17: credentials and name
  const struct cred *real_cred;
  const struct cred *cred;
  char comm[TASK_COMM_LEN];

  // 18: System V IPC
  struct sysv_sem_undo_list *sysvsem_undo;
  struct list_head sysvshm_shm_clist;

  // 19: resources
  struct fs_struct *fs;
  struct nameidata *nameidata;  // the innermost path walk running in this task
  struct files_struct *files;
  struct nsproxy *nsproxy;
  struct signal_struct *signal;
  struct sighand_struct *sighand;

  // 20: signals
  kernel_sigset_t blocked, real_blocked;
  kernel_sigset_t saved_sigmask;
  struct sigpending pending;
  unsigned long sas_ss_sp;
  size_t sas_ss_size;
  unsigned int sas_ss_flags;

  // 21: task work
  struct rcu_head *task_works;

  // 22: secure computing
  int seccomp_mode;
  struct seccomp_filter *seccomp_filter;

  // 23: exec ids
  u32 parent_exec_id;
  u32 self_exec_id;

  // 24: the task lock (mm, files, fs, nsproxy, comm, vfork pointer)
  spinlock_t alloc_lock;

  // 25: priority inheritance
  raw_spinlock_t pi_lock;
  struct wake_q_node wake_q;
  struct rb_root pi_waiters;
  struct rb_node *pi_waiters_leftmost;
  struct rt_mutex_waiter *pi_blocked_on;

  // 26: block I/O and tracing message
  struct blk_plug *plug;
  struct reclaim_state *reclaim_state;  // while the task reclaims: the slab pages it freed
  struct backing_dev_info *backing_dev_info;  // the device this task is writing to, for reclaim
  struct io_context *io_context;
  unsigned long ptrace_message;
  struct siginfo *last_siginfo;  // the record of a traced stop, while stopped in it

  // 27: memory spreading
  int cpuset_mem_spread_rotor;
  int cpuset_slab_spread_rotor;
  unsigned int mems_allowed_seq;

  // 28: futexes
  struct robust_list_head *robust_list;
  struct list_head pi_state_list;
  struct futex_pi_state *pi_state_cache;

  // 29: splice and page fragments
  struct pipe_inode_info *splice_pipe;
  struct page_frag task_frag;

  // 30: dirty-page throttling
  int nr_dirtied;
  int nr_dirtied_pause;
  unsigned long dirty_paused_when;

  // 31: timer slack (ns)
  u64 timer_slack_ns;
  u64 default_timer_slack_ns;

  // 32: drops the self reference after release
  struct rcu_head rcu;

  // The CPU part of the record: last, so the architecture may size it freely.
  struct thread_struct thread;
};

static inline bool task_is_kthread(const struct task_struct *p) { return p->flags & TF_KTHREAD; }
static inline int task_nice(const struct task_struct *p) { return p->static_prio - 120; }
// The priority as user space sees it: below 0 for real-time tasks (prio below 100).
static inline int task_prio(const struct task_struct *p) { return p->prio - 100; }
// A task's process id and command name (copied into buf, 16 bytes).
int task_pid_nr(struct task_struct *tsk);
char *get_task_comm(char *buf, struct task_struct *tsk);
// The command name: copied out (at most buf_size bytes, stopping after the NUL) and set (at most
// 15 characters and a NUL; exec is true when a new program gives it), under the task lock.
char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);
// The current task's flags word and the bits the memory code reads or sets in it.
#define PF_EXITING 0x00000004u
#define PF_WQ_WORKER 0x00000020u
#define PF_DUMPCORE 0x00000200u
#define PF_MEMALLOC 0x00000800u
#define PF_USED_ASYNC 0x00004000u  // has scheduled asynchronous calls
#define PF_MEMALLOC_NOIO 0x00080000u
#define PF_SWAPWRITE 0x00800000u  // may write to swap (the flushers)
unsigned int current_flags();
void current_flags_set(unsigned int bits);
void current_flags_clear(unsigned int bits);
// The current task's name (its comm).
const char *current_comm();
// True when the current task has a real-time priority (below 100).
bool current_rt_task();
// True when the current thread is marked as an OOM victim (thread flag 18).
bool current_oom_victim();
// The reclaim-state record the current task carries while it reclaims, or NULL.
struct reclaim_state;
struct reclaim_state *current_reclaim_state();
void set_current_reclaim_state(struct reclaim_state *rs);

// ---------------------------------------------------------------------------------------------
// Task creation, references and the global task state.

// Clone flags (also the bits of unshare and setns).
#define CL_EXIT_SIGNAL 0x000000ffu
#define CL_SHARE_VM 0x00000100u
#define CL_SHARE_FS 0x00000200u
#define CL_SHARE_FILES 0x00000400u
#define CL_SHARE_SIGHAND 0x00000800u
#define CL_TRACE 0x00002000u
#define CL_VFORK 0x00004000u
#define CL_SAME_PARENT 0x00008000u
#define CL_THREAD 0x00010000u
#define CL_NEW_MNT_NS 0x00020000u
#define CL_SYSVSEM 0x00040000u
#define CL_SETTLS 0x00080000u
#define CL_PARENT_SETTID 0x00100000u
#define CL_CHILD_CLEARTID 0x00200000u
#define CL_UNTRACED 0x00800000u
#define CL_CHILD_SETTID 0x01000000u
#define CL_NEW_CGROUP_NS 0x02000000u
#define CL_NEW_UTS_NS 0x04000000u
#define CL_NEW_IPC_NS 0x08000000u
#define CL_NEW_USER_NS 0x10000000u
#define CL_NEW_PID_NS 0x20000000u
#define CL_NEW_NET_NS 0x40000000u
#define CL_SHARE_IO 0x80000000u

// The boot task of CPU 0 ("swapper").
extern struct task_struct init_task;
// Guards the family links, the global task list, the pid links and the thread lists.
extern rwlock_t tasklist_lock;
extern int nr_threads;
extern unsigned long total_forks;
extern int max_threads;

// The first and the next leader on the global task list.
#define next_task(p) container_of(READ_ONCE((p)->tasks.next), struct task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task;)

static inline struct task_struct *get_task_struct(struct task_struct *t) {
  atomic_inc(&t->usage);
  return t;
}
void __put_task_struct(struct task_struct *t);
static inline void put_task_struct(struct task_struct *t) {
  if (atomic_dec_and_test(&t->usage)) __put_task_struct(t);
}
void free_task(struct task_struct *t);
struct task_struct *task_rcu_dereference(struct task_struct **ptask);
struct task_struct *try_get_task_struct(struct task_struct **ptask);

static inline void task_lock(struct task_struct *p) VX_ACQUIRE(p->alloc_lock) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) VX_RELEASE(p->alloc_lock) { spin_unlock(&p->alloc_lock); }

// Creation. Each returns the new thread's id in the caller's pid namespace or a negative errno.
long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
              int *parent_tidptr, int *child_tidptr, unsigned long tls);
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             int *parent_tidptr, int *child_tidptr);
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
// The idle task of a secondary CPU, or an error pointer.
struct task_struct *fork_idle(int cpu);
int unshare_files(struct files_struct **displaced);
int nr_processes();
// Counts off a released group leader (this CPU's share of nr_processes).
void process_counts_dec();
void set_max_threads(unsigned int max_threads_suggested);
// The threads-max sysctl: a write of `value` (20..0x3fffffff) stores at most the RAM-derived
// limit; 0 or a negative errno.
int sysctl_max_threads_write(int value);

extern "C" long sys_fork();
extern "C" long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
               int *child_tidptr);
extern "C" long sys_unshare(unsigned long unshare_flags);
extern "C" long sys_set_tid_address(int *tidptr);

// The scheduler's part of creation (sched_fork, wake_up_new_task) is declared above, the
// architecture's (arch_dup_task_struct, copy_thread, exit_thread) in <asm/processor.h>, the kthread
// layer's node choice (tsk_fork_get_node) in <vorex/kthread.h>.
// Architecture hooks of the task cache's set-up and of a task's release; empty unless the
// architecture provides its own.
void arch_task_cache_init();
void arch_release_task_struct(struct task_struct *tsk);

// Thread ids as seen from the caller's namespace.
static inline pid_t task_pid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline pid_t task_tgid_vnr(struct task_struct *tsk) { return pid_vnr(tsk->group_leader->pids[PIDTYPE_PID].pid); }
static inline struct pid *task_pid(struct task_struct *task) { return task->pids[PIDTYPE_PID].pid; }
static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }
// Whether p's group has no thread but p (all threads are on one ring through thread_group).
static inline bool thread_group_empty(const struct task_struct *p) { return list_empty(&p->thread_group); }
bool current_is_single_threaded();

// The boot task's stack, and the word right after its thread_info that marks the stack's end.
static inline u32 *end_of_stack(const struct task_struct *p) {
  return (u32 *)((char *)p->stack + TI_SYSCALL + 4);
}
