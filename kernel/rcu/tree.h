// The tree RCU core's records, shared by its files (grace periods and callbacks, expedited grace
// periods, stall reports) and its in-kernel tests.
#pragma once

#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/list.h>
#include <vorex/mutex.h>
#include <vorex/percpu.h>
#include <vorex/rcupdate.h>
#include <vorex/rcutree.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/swait.h>
#include <vorex/wait.h>

// Grace-period numbers are 32-bit and compared across the wrap.
#define ULONG_CMP_GE(a, b) ((s32)((u32)(a) - (u32)(b)) >= 0)
#define ULONG_CMP_LT(a, b) ((s32)((u32)(a) - (u32)(b)) < 0)
// Both counters start here so that they wrap soon after boot.
#define RCU_GP_INITIAL 0xfffffed4u  // 2^32 - 300

// The built-in tree: one node, root and leaf, for up to 32 CPUs.
#define RCU_FANOUT_LEAF 32
#define RCU_NUM_LVLS 1
#define NUM_RCU_NODES 1
#define RCU_NOT_LIMITED 2147483647L  // blimit while a queue is too long

// Process-level nesting counts in units of 2^56; the flag bit marks the boot-time value.
#define DYNTICK_TASK_NEST_VALUE (1LL << 56)
#define DYNTICK_TASK_FLAG (1LL << 54)
#define DYNTICK_TASK_EXIT_IDLE (DYNTICK_TASK_NEST_VALUE + DYNTICK_TASK_FLAG)
#define DYNTICK_TASK_NEST_MASK (~(DYNTICK_TASK_NEST_VALUE - 1))

struct rcu_dynticks {
  long long dynticks_nesting;  // process part (units of 2^56) plus interrupt nesting; 0: idle
  int dynticks_nmi_nesting;
  atomic_t dynticks;  // odd while RCU watches the CPU, even while it is idle
};

// Fast paths read the grace-period numbers and masks without the lock through READ_ONCE, only to
// decide whether to take the lock and look again, or to report a snapshot that may be stale.
struct rcu_node {
  raw_spinlock_t lock;
  u32 gpnum VX_GUARDED_BY(lock);
  u32 completed VX_GUARDED_BY(lock);
  unsigned long qsmask VX_GUARDED_BY(lock);          // still owe a quiescent state for the current grace period
  unsigned long qsmaskinit VX_GUARDED_BY(lock);      // must report at the start of each grace period
  unsigned long qsmaskinitnext VX_GUARDED_BY(lock);  // online state, folded in at the next start
  unsigned long expmask VX_GUARDED_BY(lock);
  unsigned long expmaskinit VX_GUARDED_BY(lock);
  unsigned long expmaskinitnext VX_GUARDED_BY(lock);
  // The tree's shape, fixed at boot.
  unsigned long grpmask;  // this node's bit in its parent
  int grplo;
  int grphi;
  u8 grpnum;
  u8 level;
  bool wait_blkd_tasks VX_GUARDED_BY(lock);
  struct rcu_node *parent;
  struct list_head blkd_tasks;                     // always empty: readers never block here
  int need_future_gp[2] VX_GUARDED_BY(lock);       // indexed by the low bit of the grace-period number
  raw_spinlock_t fqslock;
  spinlock_t exp_lock;
  unsigned long exp_seq_rq VX_GUARDED_BY(exp_lock);  // highest expedited sequence requested through this node
  struct wait_queue_head exp_wq[4];
};

// Callback segments of a CPU's list.
#define RCU_DONE_TAIL 0
#define RCU_WAIT_TAIL 1
#define RCU_NEXT_READY_TAIL 2
#define RCU_NEXT_TAIL 3
#define RCU_NEXT_SIZE 4

union rcu_noqs {
  struct {
    u8 norm;
    u8 exp;
  } b;
  u16 s;
};

struct rcu_state;
struct rcu_data {
  u32 completed;
  u32 gpnum;
  unsigned long rcu_qs_ctr_snap;
  union rcu_noqs cpu_no_qs;
  bool core_needs_qs;
  bool beenonline;
  bool gpwrap;
  struct rcu_node *mynode;
  unsigned long grpmask;
  unsigned long ticks_this_gp;
  struct rcu_head *nxtlist;
  struct rcu_head **nxttail[RCU_NEXT_SIZE];
  u32 nxtcompleted[RCU_NEXT_SIZE];
  long qlen_lazy;
  long qlen;
  long qlen_last_fqs_check;
  unsigned long n_force_qs_snap;
  long blimit;
  struct rcu_dynticks *dynticks;
  int dynticks_snap;
  u32 cond_resched_completed;
  struct rcu_head barrier_head;
  unsigned int softirq_snap;
  int cpu;
  struct rcu_state *rsp;
};

// Grace-period thread states (gp_state).
#define RCU_GP_IDLE 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_DONE_GPS 2
#define RCU_GP_WAIT_FQS 3
#define RCU_GP_DOING_FQS 4
#define RCU_GP_CLEANUP 5
#define RCU_GP_CLEANED 6
// Requests to the thread (gp_flags).
#define RCU_GP_FLAG_INIT 0x1
#define RCU_GP_FLAG_FQS 0x2

struct rcu_state {
  struct rcu_node node[NUM_RCU_NODES];
  struct rcu_node *level[RCU_NUM_LVLS];
  u8 flavor_mask;
  struct rcu_data *rda;  // per-CPU
  call_rcu_func_t call;
  int ncpus;
  u32 gpnum;
  u32 completed;
  struct task_struct *gp_kthread;
  struct swait_queue_head gp_wq;
  u16 gp_flags;
  u16 gp_state;

  raw_spinlock_t orphan_lock;
  struct rcu_head *orphan_nxtlist;  // still need a grace period
  struct rcu_head **orphan_nxttail;
  struct rcu_head *orphan_donelist;  // ready to invoke
  struct rcu_head **orphan_donetail;
  long qlen_lazy;
  long qlen;

  struct mutex barrier_mutex;
  atomic_t barrier_cpu_count;
  struct completion barrier_completion;
  unsigned long barrier_sequence;

  struct mutex exp_mutex;
  struct mutex exp_wake_mutex;
  unsigned long expedited_sequence;  // odd while an expedited grace period runs
  int ncpus_snap;
  struct swait_queue_head expedited_wq;

  unsigned long jiffies_force_qs;
  unsigned long jiffies_kick_kthreads;
  unsigned long n_force_qs;
  unsigned long gp_start;
  unsigned long gp_activity;
  unsigned long jiffies_stall;
  unsigned long jiffies_resched;
  unsigned long n_force_qs_gpstart;
  const char *name;
  char abbr;
  struct list_head flavors;
};

extern struct rcu_state rcu_sched_state;
extern struct rcu_state rcu_bh_state;
DECLARE_PER_CPU(struct rcu_data, rcu_sched_data);
DECLARE_PER_CPU(struct rcu_data, rcu_bh_data);
DECLARE_PER_CPU(struct rcu_dynticks, rcu_dynticks);
DECLARE_PER_CPU(unsigned long, rcu_sched_qs_mask);
DECLARE_PER_CPU(unsigned long, rcu_qs_ctr);
extern struct list_head rcu_struct_flavors;
#define for_each_rcu_flavor(rsp) list_for_each_entry((rsp), &rcu_struct_flavors, flavors)

// Parameters.
extern long blimit;
extern long qhimark;
extern long qlowmark;
extern unsigned long jiffies_till_first_fqs;
extern unsigned long jiffies_till_next_fqs;
extern unsigned long jiffies_till_sched_qs;
extern bool rcu_kick_kthreads;
extern int kthread_prio;
extern int rcu_num_lvls;
extern int rcu_num_nodes;
// RCU may rely on the scheduler: it has started, and (later) the grace-period threads exist.
extern int rcu_scheduler_active;
extern int rcu_scheduler_fully_active;

static inline struct rcu_node *rcu_get_root(struct rcu_state *rsp) { return &rsp->node[0]; }
static inline bool rcu_gp_in_progress(struct rcu_state *rsp) {
  return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}
#define rcu_for_each_node_breadth_first(rsp, rnp) \
  for ((rnp) = &(rsp)->node[0]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rsp, rnp) \
  for ((rnp) = (rsp)->level[rcu_num_lvls - 1]; (rnp) < &(rsp)->node[rcu_num_nodes]; (rnp)++)
#define rcu_is_leaf_cpu_bit(rnp, cpu) (1ul << ((cpu) - (rnp)->grplo))

// Sequence counters (barrier, expedited): odd while an operation runs, +2 per operation.
static inline unsigned long rcu_seq_snap(unsigned long *sp) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  return (READ_ONCE(*sp) + 3) & ~1ul;
}
static inline bool rcu_seq_done(unsigned long *sp, unsigned long s) { return ULONG_CMP_GE(READ_ONCE(*sp), s); }

// Grace periods and callbacks.
bool rcu_is_cpu_rrupt_from_idle();
void force_quiescent_state(struct rcu_state *rsp);
void rcu_gp_kthread_wake(struct rcu_state *rsp);
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp);
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp) VX_REQUIRES(rnp->lock);
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp) VX_REQUIRES(rnp->lock);
void rcu_adopt_orphan_cbs(struct rcu_state *rsp);
// Gives the flavour's grace-period thread work, as it does when woken.
int rcu_gp_kthread(void *arg);

// Expedited grace periods.
void rcu_report_exp_rdp(struct rcu_state *rsp, struct rcu_data *rdp, bool wake);
void sync_sched_exp_handler(void *data);

// Stall reports.
void record_gp_stall_check_time(struct rcu_state *rsp);
void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp);

#define rcu_for_each_possible_cpu(cpu) \
  for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++) if (possible_cpu_bits() & (1u << (cpu)))

// Sleeps on `q` in `state` until cond() holds or `timeout` jiffies pass (MAX_SCHEDULE_TIMEOUT:
// no limit). Returns the jiffies left (at least 1) when cond() held, 0 on time-out, and -1 when
// an interruptible sleep met a pending signal. A timeout of 0 only tests the condition.
template <typename F>
static inline long rcu_swait_event(struct swait_queue_head *q, int state, long timeout, F cond) {
  if (cond()) return timeout > 0 ? timeout : 1;
  if (timeout <= 0) return 0;
  DECLARE_SWAITQUEUE(wait);
  long ret = 0;
  for (;;) {
    prepare_to_swait(q, &wait, state);
    if (cond()) {
      ret = timeout > 0 ? timeout : 1;
      break;
    }
    if (signal_pending_state(state, current)) {
      ret = -1;
      break;
    }
    timeout = schedule_timeout(timeout);
    if (timeout == 0) {
      ret = cond() ? 1 : 0;
      break;
    }
  }
  finish_swait(q, &wait);
  return ret;
}

// The same on a normal wait queue, uninterruptible and without limit.
template <typename F>
static inline void rcu_wait_event(struct wait_queue_head *q, F cond) {
  if (cond()) return;
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(q, &wait, TASK_UNINTERRUPTIBLE);
    if (cond()) break;
    schedule();
  }
  finish_wait(q, &wait);
}
