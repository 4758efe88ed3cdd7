// The scheduler's private records: the per-CPU run queue, the fair sub-queue, the class
// operations table, the root domain, and the helpers the classes share.
#pragma once

#include <vorex/atomic.h>
#include <vorex/cpumask.h>
#include <vorex/list.h>
#include <vorex/llist.h>
#include <vorex/percpu.h>
#include <vorex/rbtree.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/spinlock.h>
#include <vorex/hrtimer.h>
#include <vorex/irq_work.h>
#include <vorex/plist.h>
#include <vorex/sched/topology.h>
#include <vorex/stop_machine.h>
#include <asm/thread_info_offsets.h>

#include "cpudeadline.h"
#include "cpupri.h"

struct rq;
struct mm_struct;
struct softirq_action;

// A spin-wait step.
static inline void cpu_relax() { __asm__ __volatile__("" ::: "memory"); }

// Full and one-way barriers, from the compiler's atomics so the native build shares them.
#define sched_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define sched_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define sched_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)

// Queue flags given to enqueue_task / dequeue_task.
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02
#define ENQUEUE_MOVE 0x04
#define ENQUEUE_HEAD 0x08
#define ENQUEUE_REPLENISH 0x10
#define ENQUEUE_MIGRATED 0x20
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02
#define DEQUEUE_MOVE 0x04

// Wake flags (check_preempt_curr, select_task_rq).
#define WF_SYNC 0x01
#define WF_FORK 0x02
#define WF_MIGRATED 0x04

// Balance flags given to select_task_rq.
#define SD_BALANCE_EXEC 0x04
#define SD_BALANCE_FORK 0x08
#define SD_BALANCE_WAKE 0x10

// The task's on-queue state.
#define TASK_ON_RQ_QUEUED 1
#define TASK_ON_RQ_MIGRATING 2

#define MAX_RT_PRIO 100
#define MAX_PRIO 140
#define NICE_0_LOAD 1024u
#define WEIGHT_IDLEPRIO 3u
#define WMULT_IDLEPRIO 1431655765u

// The marker a class's pick returns to restart the walk from the top.
#define RETRY_TASK ((struct task_struct *)-1L)

// The run queue's high-resolution preemption tick is started at least this far ahead.
#define HRTICK_MIN_DELAY_NS 10000ull

struct sched_class {
  const struct sched_class *next;
  void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
  void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
  void (*yield_task)(struct rq *rq);
  bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
  void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
  struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev, void *cookie);
  void (*put_prev_task)(struct rq *rq, struct task_struct *p);
  int (*select_task_rq)(struct task_struct *p, int cpu, int sd_flag, int flags);
  void (*migrate_task_rq)(struct task_struct *p);
  void (*task_woken)(struct rq *rq, struct task_struct *p);
  void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
  void (*rq_online)(struct rq *rq);
  void (*rq_offline)(struct rq *rq);
  void (*set_curr_task)(struct rq *rq);
  void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
  void (*task_fork)(struct task_struct *p);
  void (*task_dead)(struct task_struct *p);
  void (*switched_from)(struct rq *rq, struct task_struct *p);
  void (*switched_to)(struct rq *rq, struct task_struct *p);
  void (*prio_changed)(struct rq *rq, struct task_struct *p, int oldprio);
  unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *p);
  void (*update_curr)(struct rq *rq);
};
static_assert(sizeof(struct sched_class) == 23 * sizeof(void *), "23 slots");

extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;
#define sched_class_highest (&stop_sched_class)
#define for_each_class(c) for (const struct sched_class *c = sched_class_highest; c; c = c->next)

struct cfs_rq {
  struct load_weight load;
  unsigned int nr_running;
  unsigned int h_nr_running;
  u64 min_vruntime;
  u64 min_vruntime_copy;
  struct rb_root tasks_timeline;
  struct rb_node *rb_leftmost;
  struct sched_entity *curr, *next, *last, *skip;
  struct sched_avg avg;
  u64 runnable_load_sum;
  u32 runnable_load_avg;
  atomic_t removed_load_avg;
  atomic_t removed_util_avg;
  u64 load_last_update_time_copy;
};

#define MAX_RT_PRIO_BITMAP_WORDS 4

// The real-time part of a run queue: one list per priority, with a bitmap of the busy ones.
struct rt_prio_array {
  u32 bitmap[MAX_RT_PRIO_BITMAP_WORDS];  // bit 100 always set: the search stops there
  struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
  struct rt_prio_array active;
  unsigned int rt_nr_running;
  unsigned int rr_nr_running;
  int highest_prio_curr;
  int highest_prio_next;
  unsigned int rt_nr_migratory;
  unsigned int rt_nr_total;
  int overloaded;
  struct plist_head pushable_tasks;
  int push_flags;
  int push_cpu;
  struct irq_work push_work;
  raw_spinlock_t push_lock;
  int rt_queued;
  int rt_throttled;
  u64 rt_time;
  u64 rt_runtime;
  raw_spinlock_t rt_runtime_lock;
};

// The deadline part of a run queue: queued entities and the movable ones, by deadline.
struct dl_rq {
  struct rb_root rb_root;
  struct rb_node *rb_leftmost;
  unsigned int dl_nr_running;
  u64 earliest_dl_curr;
  u64 earliest_dl_next;
  unsigned int dl_nr_migratory;
  int overloaded;
  struct rb_root pushable_dl_tasks_root;
  struct rb_node *pushable_dl_tasks_leftmost;
};

// A root domain's admitted deadline bandwidth against its per-CPU limit (20 fraction bits).
struct dl_bw {
  raw_spinlock_t lock;
  u64 bw;
  u64 total_bw;
};

struct root_domain {
  atomic_t refcount;
  atomic_t rto_count;
  struct rcu_head rcu;
  cpumask_t span;
  cpumask_t online;
  u8 overload;
  cpumask_t dlo_mask;
  atomic_t dlo_count;
  struct dl_bw dl_bw;
  struct cpudl cpudl;
  cpumask_t rto_mask;
  struct cpupri cpupri;
};

struct balance_callback {
  struct balance_callback *next;
  void (*func)(struct rq *rq);
};

#define CPU_LOAD_IDX_MAX 5

// A CPU's run queue. The fields marked guarded change and are read under `lock`; the sub-queues
// (cfs, rt, dl) are guarded as a whole, so a path through the queue names the lock it needs. A
// function handed only a sub-queue is called with the lock held (its callers declare it) and
// asserts it before it touches the containing queue. The rest is read without the lock on
// purpose, each for the reason beside it.
struct rq {
  raw_spinlock_t lock;
  // Changed under the lock; read without it as a hint (an idle test, a balancer's first look):
  // whoever acts on the count takes the lock and reads it again.
  unsigned int nr_running;
  // Load history: updated by this CPU's tick under the lock; the balancer reads it without.
  u32 cpu_load[CPU_LOAD_IDX_MAX];
  struct load_weight load VX_GUARDED_BY(lock);
  u32 nr_load_updates VX_GUARDED_BY(lock);
  // Counted under the lock; summed over the CPUs without it (a statistic).
  u64 nr_switches;
  struct cfs_rq cfs VX_GUARDED_BY(lock);
  struct rt_rq rt VX_GUARDED_BY(lock);
  struct dl_rq dl VX_GUARDED_BY(lock);
  u32 nr_uninterruptible VX_GUARDED_BY(lock);  // used as signed
  // Changed under the lock; read without it as a hint (is the CPU idle, is a task running): the
  // task records stay valid, and a reader that acts on the answer takes the lock and looks again.
  struct task_struct *curr, *idle, *stop;
  // The balancer's own schedule: read and written by this CPU's balance pass and the idle kick,
  // without the lock (a late or early pass is harmless).
  unsigned long next_balance;
  // Handed from __schedule to finish_task_switch across the switch, on this CPU only.
  struct mm_struct *prev_mm;
  unsigned int clock_skip_update VX_GUARDED_BY(lock);
  u64 clock VX_GUARDED_BY(lock);
  u64 clock_task VX_GUARDED_BY(lock);
  atomic_t nr_iowait;
  // Replaced under the lock when the domains are rebuilt; read under RCU.
  struct root_domain *rd;
  struct sched_domain *sd;
  // Set by the domain builder; the balancer reads them without the lock (estimates).
  u32 cpu_capacity;
  u32 cpu_capacity_orig;
  struct balance_callback *balance_callback VX_GUARDED_BY(lock);
  u8 idle_balance;  // this CPU's own tick and balance pass only
  int active_balance VX_GUARDED_BY(lock);
  int push_cpu VX_GUARDED_BY(lock);
  struct cpu_stop_work active_balance_work;
  int cpu;  // fixed at boot
  int online VX_GUARDED_BY(lock);
  struct list_head cfs_tasks VX_GUARDED_BY(lock);
  u64 rt_avg VX_GUARDED_BY(lock);
  u64 age_stamp VX_GUARDED_BY(lock);
  u64 idle_stamp VX_GUARDED_BY(lock);
  u64 avg_idle VX_GUARDED_BY(lock);
  u64 max_idle_balance_cost VX_GUARDED_BY(lock);
  // The load average's fold: this CPU's tick only.
  unsigned long calc_load_update;
  long calc_load_active;
  int hrtick_csd_pending VX_GUARDED_BY(lock);
  // The high-resolution preemption tick: ends the current fair task's slice on time. Another
  // CPU asking for it leaves the expiry in hrtick_time (under the queue lock) for this CPU to
  // start the timer with: the timer itself may be queued here and is this CPU's to change.
  struct hrtimer hrtick_timer;
  ktime_t hrtick_time VX_GUARDED_BY(lock);
  struct llist_head wake_list;  // lock-free: wakers push, this CPU takes all
};

#define RQCF_REQ_SKIP 0x01
#define RQCF_ACT_SKIP 0x02

#if defined(VOREX_NATIVE)
extern struct rq runqueues[NR_CPUS];
#define cpu_rq(cpu) (&runqueues[(cpu)])
#else
DECLARE_PER_CPU(struct rq, runqueues);
#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#endif
#define this_rq() cpu_rq(smp_processor_id())

// The per-thread record's words (thread_info at the base of the task's kernel stack).
static inline volatile u32 *task_ti_word(const struct task_struct *p, int off) {
  return (volatile u32 *)((char *)p->stack + off);
}
static inline unsigned int task_cpu(const struct task_struct *p) { return *task_ti_word(p, TI_CPU); }
static inline struct rq *task_rq(const struct task_struct *p) { return cpu_rq(task_cpu(p)); }
static inline bool test_tsk_need_resched(const struct task_struct *p) {
  return *task_ti_word(p, TI_FLAGS) & (1u << TIF_NEED_RESCHED);
}
static inline void set_tsk_need_resched(struct task_struct *p) {
  __atomic_fetch_or((u32 *)task_ti_word(p, TI_FLAGS), 1u << TIF_NEED_RESCHED, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_need_resched(struct task_struct *p) {
  __atomic_fetch_and((u32 *)task_ti_word(p, TI_FLAGS), ~(1u << TIF_NEED_RESCHED), __ATOMIC_SEQ_CST);
}
static inline bool task_on_rq_queued(const struct task_struct *p) { return p->on_rq == TASK_ON_RQ_QUEUED; }
static inline bool task_on_rq_migrating(const struct task_struct *p) { return p->on_rq == TASK_ON_RQ_MIGRATING; }
static inline bool task_current(const struct rq *rq, const struct task_struct *p) { return rq->curr == p; }
static inline bool task_running(const struct rq *, const struct task_struct *p) { return p->on_cpu; }
static inline bool fair_policy(unsigned int policy) {
  return policy == SCHED_NORMAL || policy == SCHED_BATCH || policy == SCHED_IDLE;
}

// The scheduler's feature word, fixed in the build.
extern const unsigned int sysctl_sched_features;
#define SF_HALF_SLEEPER_CREDIT 0
#define SF_NEW_TASK_DEBIT 1
#define SF_WAKEE_NEXT_BUDDY 2
#define SF_PREEMPTED_LAST_BUDDY 3
#define SF_BUDDY_CACHE_HOT 4
#define SF_WAKEUP_PREEMPT 5
#define SF_HIGHRES_TICK 6
#define SF_TICK_WITH_HIGHRES 7
#define SF_BALANCE_LOAD_BIAS 8
#define SF_RT_PUSH_BY_IPI 11
#define SF_RT_RUNTIME_SHARING 13
#define SF_BALANCE_MIN_LOAD 14
#define SF_AGE_ON_ATTACH 15
#define sched_feat(bit) ((sysctl_sched_features >> SF_##bit) & 1u)

// Weight tables, index nice + 20.
extern const u32 sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

// Fair-class tunables.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern int sysctl_sched_child_runs_first;
extern const unsigned int normalized_sysctl_sched_latency;
extern const unsigned int normalized_sysctl_sched_min_granularity;
extern const unsigned int normalized_sysctl_sched_wakeup_granularity;
extern const unsigned int sysctl_sched_migration_cost;

// ---- Core services (core.cpp) the classes use ----
void resched_curr(struct rq *rq) VX_REQUIRES(rq->lock);
void update_rq_clock(struct rq *rq) VX_REQUIRES(rq->lock);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock);
void hrtick_start(struct rq *rq, u64 delay) VX_REQUIRES(rq->lock);
bool hrtick_enabled(struct rq *rq);
void set_load_weight(struct task_struct *p);
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *newmask);
void activate_task(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags) VX_REQUIRES(rq->lock);
// Locks the task's queue, retrying while the task moves; the queue is stored in *rqp. The caller
// holds the task's pi_lock.
void __task_rq_lock(struct task_struct *p, struct rq **rqp) VX_REQUIRES(p->pi_lock) VX_ACQUIRE((*rqp)->lock);
// Locks the task's pi_lock (interrupts saved) and then its queue's lock, as above.
void task_rq_lock(struct task_struct *p, struct rq **rqp, unsigned long *flags)
    VX_ACQUIRE(p->pi_lock, (*rqp)->lock);
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long flags) VX_RELEASE(rq->lock, p->pi_lock);
void add_nr_running(struct rq *rq, unsigned int count) VX_REQUIRES(rq->lock);
void sub_nr_running(struct rq *rq, unsigned int count) VX_REQUIRES(rq->lock);
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, void *cookie) VX_REQUIRES(rq->lock);
void sched_avg_update(struct rq *rq) VX_REQUIRES(rq->lock);

// ---- Fair class (fair.cpp) ----
void init_cfs_rq(struct cfs_rq *cfs_rq);
u64 __calc_delta(u64 delta_exec, u32 weight, struct load_weight *lw);
u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se);
void update_curr(struct cfs_rq *cfs_rq);
void update_min_vruntime(struct cfs_rq *cfs_rq);
void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial);
struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq);
void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se);
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se);
void update_sysctl();
void sched_init_granularity();
void init_sched_fair_class();
// Group scheduling is not built: the task-group hooks succeed and hold nothing.
void init_cfs_bandwidth(void *cfs_b);
int alloc_fair_sched_group(void *tg, void *parent);
void free_fair_sched_group(void *tg);
void online_fair_sched_group(void *tg);
void unregister_fair_sched_group(void *tg);
void hrtick_start_fair(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock);
void hrtick_update(struct rq *rq) VX_REQUIRES(rq->lock);
void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued) VX_REQUIRES(rq->lock);
void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags) VX_REQUIRES(rq->lock);
void yield_task_fair(struct rq *rq) VX_REQUIRES(rq->lock);
bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt) VX_REQUIRES(rq->lock);
void task_fork_fair(struct task_struct *p);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task) VX_REQUIRES(rq->lock);
// Idle balance before the fair queue runs dry: >0 pulled work, <0 a higher class got a task.
int idle_balance(struct rq *rq) VX_REQUIRES(rq->lock);

// ---- Per-entity load tracking (pelt.cpp) ----
#define LOAD_AVG_MAX 47742u
#define LOAD_AVG_MAX_N 345
#define LOAD_AVG_PERIOD 32
extern const u32 runnable_avg_yN_inv[32];
extern const u32 runnable_avg_yN_sum[33];
extern const u32 __accumulated_sum_N32[12];
u64 decay_load(u64 val, u64 n);
u32 __compute_runnable_contrib(u64 n);
int __update_load_avg(u64 now, struct sched_avg *sa, unsigned long weight, int running,
                      struct cfs_rq *cfs_rq);
int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq);
void update_load_avg(struct sched_entity *se, int update_tg);
void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se);
void remove_entity_load_avg(struct sched_entity *se);
void init_entity_runnable_average(struct sched_entity *se);
void post_init_entity_util_avg(struct sched_entity *se);
void cpu_load_update_active(struct rq *this_rq) VX_REQUIRES(this_rq->lock);

// Adds run time to the thread group's CPU-timer total while a process CPU timer or limit needs
// it (the flag is read without a lock: a total started meanwhile is raised to a full sum).
static inline void account_group_exec_runtime(struct task_struct *tsk, u64 ns) {
  struct signal_struct *sig = tsk->signal;
  if (sig && tsk->sighand && __atomic_load_n(&sig->cputimer_running, __ATOMIC_RELAXED))
    atomic64_add((s64)ns, &sig->cputimer_sum_exec_runtime);
}

static inline struct task_struct *task_of(struct sched_entity *se) {
  return container_of(se, struct task_struct, se);
}
static inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return container_of(cfs_rq, struct rq, cfs); }
static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se) { return &task_rq(task_of(se))->cfs; }
// The fair sub-queue's functions run with the containing queue's lock held (the class hooks that
// call them declare it); from the sub-queue the analysis cannot name that lock.
static inline u64 cfs_rq_clock_task(struct cfs_rq *cfs_rq) VX_NO_THREAD_SAFETY_ANALYSIS {
  return rq_of(cfs_rq)->clock_task;
}

// ---- Load average (loadavg.cpp) ----
void calc_global_load_tick(struct rq *rq) VX_REQUIRES(rq->lock);
// A CPU for a task whose CPU went away, from its allowed ones (widened if none is left).
int select_fallback_rq(int cpu, struct task_struct *p);
long calc_load_fold_active(struct rq *rq, long adjust) VX_REQUIRES(rq->lock);

// ---- Real-time class (rt.cpp) ----
struct rt_bandwidth {
  raw_spinlock_t rt_runtime_lock;
  s64 rt_period;
  u64 rt_runtime;
  struct hrtimer rt_period_timer;
  int rt_period_active;
};
#define RUNTIME_INF ((u64)~0ull)
extern struct rt_bandwidth def_rt_bandwidth;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
static inline u64 global_rt_period() { return (u64)sysctl_sched_rt_period * 1000ull; }
static inline u64 global_rt_runtime() {
  return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * 1000ull;
}
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_rt_rq(struct rt_rq *rt_rq);
void init_sched_rt_class();
int alloc_rt_sched_group(void *tg, void *parent);
void free_rt_sched_group(void *tg);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
static inline bool rt_task(const struct task_struct *p) { return rt_prio(p->prio); }

// ---- Deadline class (deadline.cpp) ----
struct dl_bandwidth {
  raw_spinlock_t dl_runtime_lock;
  u64 dl_runtime;
  u64 dl_period;
};
extern struct dl_bandwidth def_dl_bandwidth;
#define BW_SHIFT 20
#define BW_UNIT (1ull << BW_SHIFT)
u64 to_ratio(u64 period, u64 runtime);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_task_timer(struct sched_dl_entity *dl_se);
void init_sched_dl_class();
void __dl_clear_params(struct task_struct *p);
int start_dl_timer(struct task_struct *p);
// Admission of a task's new deadline parameters on its root domain: 0 or -EBUSY.
int dl_overflow(struct task_struct *p, int policy, u64 runtime, u64 deadline, u64 period);
static inline bool dl_prio(int prio) { return prio < 0; }
static inline bool dl_task(const struct task_struct *p) { return dl_prio(p->prio); }
static inline bool dl_policy(unsigned int policy) { return policy == SCHED_DEADLINE; }

// Policy change of a kernel thread (policy, real-time priority 1..99, deadline parameters in ns).
int sched_setattr_kthread(struct task_struct *p, unsigned int policy, unsigned int rt_prio, u64 runtime,
                          u64 deadline, u64 period);

// A class's deferred balance step, run after the switch with the queue lock retaken.
void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq))
    VX_REQUIRES(rq->lock);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
// Runs the queue's deferred balance steps (takes the queue lock); after a lock that changed a
// task's class or priority is dropped.
void run_balance_callbacks(struct rq *rq);
extern int scheduler_running;

// ---- Scheduling domains (topology.cpp) ----
extern struct root_domain def_root_domain;
extern bool sched_smp_initialized;
// Highest domain sharing the last-level cache (none in this build), its size and first CPU.
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain *, sd_busy);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym);
int init_rootdomain(struct root_domain *rd);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void set_rq_online(struct rq *rq) VX_REQUIRES(rq->lock);
void set_rq_offline(struct rq *rq) VX_REQUIRES(rq->lock);
void init_sched_domains(const struct cpumask *cpu_map);
struct dl_bw *dl_bw_of(int cpu);
// Walks a CPU's domains from the lowest up (read under RCU).
#define for_each_domain(cpu, __sd) \
  for (struct sched_domain *__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)
// The CPUs the balancer may use: the active ones.
const struct cpumask *sched_active_mask();

// ---- Balancing (balance_calc.cpp: the arithmetic; fair_balance.cpp: placement and passes) ----
// Idle types of a balance pass.
#define CPU_IDLE 0
#define CPU_NOT_IDLE 1
#define CPU_NEWLY_IDLE 2

// balance_env flags.
#define BALANCE_ALL_PINNED 0x01  // every task seen so far is barred from the destination
#define BALANCE_NEED_BREAK 0x02  // pause to drop the source lock
#define BALANCE_DST_PINNED 0x04  // an alternative destination was found for a pinned task
#define BALANCE_SOME_PINNED 0x08  // some task is barred from the destination

#define BALANCE_NR_MIGRATE 32u  // tasks examined per pass before the source lock is dropped

// The state of one balance pass.
struct balance_env {
  struct sched_domain *sd;
  int src_cpu;
  struct rq *src_rq;
  int dst_cpu;
  struct rq *dst_rq;
  struct cpumask *dst_grpmask;
  int new_dst_cpu;
  int idle;
  s32 imbalance;
  struct cpumask *cpus;
  unsigned int flags;
  unsigned int loop;
  unsigned int loop_break;
  unsigned int loop_max;
  struct list_head tasks;
};

#define GROUP_OTHER 0
#define GROUP_IMBALANCED 1
#define GROUP_OVERLOADED 2

struct group_balance_stats {
  u32 avg_load;  // group load x 1024 / group capacity
  u32 group_load;
  u32 sum_weighted_load;
  u32 load_per_task;
  u32 group_capacity;
  u32 group_util;
  unsigned int sum_nr_running;
  unsigned int idle_cpus;
  unsigned int group_weight;
  int group_type;
  int group_no_capacity;
};

struct domain_balance_stats {
  struct sched_group *busiest;
  struct sched_group *local;
  u32 total_load;
  u32 total_capacity;
  u32 avg_load;
  struct group_balance_stats busiest_stat;
  struct group_balance_stats local_stat;
};

extern unsigned int max_load_balance_interval;
u32 weighted_cpuload(int cpu);
u32 source_load(int cpu, int type);
u32 target_load(int cpu, int type);
unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy);
void update_group_capacity(struct sched_domain *sd, int cpu);
int can_migrate_task(struct task_struct *p, struct balance_env *env) VX_REQUIRES(env->src_rq->lock);
int detach_tasks(struct balance_env *env) VX_REQUIRES(env->src_rq->lock);
void detach_task(struct task_struct *p, struct balance_env *env) VX_REQUIRES(env->src_rq->lock);
void attach_task(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock);
struct sched_group *find_busiest_group(struct balance_env *env);
struct rq *find_busiest_queue(struct balance_env *env, struct sched_group *group);
void calculate_imbalance(struct balance_env *env, struct domain_balance_stats *sds);
int need_active_balance(struct balance_env *env);
int wake_affine_test(struct sched_domain *sd, struct task_struct *p, int this_cpu, int prev_cpu, int sync);

void trigger_load_balance(struct rq *rq);
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags);
void run_rebalance_domains(struct softirq_action *h);
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, int idle, int *continue_balancing);

// Lock helpers: both run-queue locks in address order (one lock when a == b).
void double_rq_lock(struct rq *a, struct rq *b) VX_ACQUIRE(a->lock, b->lock);
void double_rq_unlock(struct rq *a, struct rq *b) VX_RELEASE(a->lock, b->lock);
// Takes busiest's lock with this_rq's held. When busiest comes first in the order this_rq's lock
// is dropped and taken again, and the result is true: what the caller saw may have changed.
bool double_lock_balance(struct rq *this_rq, struct rq *busiest) VX_REQUIRES(this_rq->lock)
    VX_ACQUIRE(busiest->lock);
void double_unlock_balance(struct rq *this_rq, struct rq *busiest) VX_RELEASE(busiest->lock);
