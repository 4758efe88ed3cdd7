// Tree RCU for a kernel without preemption: the sched and bh flavours, their grace-period
// threads, the per-CPU segmented callback lists and the RCU softirq that invokes them, quiescent
// states from the tick, context switches and idle, forcing for idle CPUs, rcu_barrier and the
// CPU hot-plug steps.
#include "tree.h"

#include <vorex/suspend.h>
#include <vorex/bug.h>
#include <vorex/lock_assert.h>
#include <vorex/cpu.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/moduleparam.h>
#include <vorex/notifier.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/time64.h>

// Expands to a flavour's initial rcu_state and pastes sname into the `_state` name, so `sname`
// must match the variable being defined (rcu_sched gives rcu_sched_state). gpnum and completed
// both start at RCU_GP_INITIAL, which rcu_gp_in_progress reads as no grace period running. Each
// orphan tail points at its own list head, so the first orphan is linked through the tail like any
// later one.
#define RCU_STATE_INITIALIZER(sname, sabbr, rdaname, callfn)                        \
  {                                                                                 \
    .node = {}, .level = {}, .flavor_mask = 0, .rda = &rdaname, .call = callfn,     \
    .ncpus = 0, .gpnum = RCU_GP_INITIAL, .completed = RCU_GP_INITIAL,               \
    .gp_kthread = nullptr, .gp_wq = {}, .gp_flags = 0, .gp_state = RCU_GP_IDLE,     \
    .orphan_lock = {}, .orphan_nxtlist = nullptr,                                   \
    .orphan_nxttail = &sname##_state.orphan_nxtlist, .orphan_donelist = nullptr,    \
    .orphan_donetail = &sname##_state.orphan_donelist, .qlen_lazy = 0, .qlen = 0,   \
    .barrier_mutex = __MUTEX_INITIALIZER(sname##_state.barrier_mutex),             \
    .barrier_cpu_count = ATOMIC_INIT(0),                                            \
    .barrier_completion = COMPLETION_INITIALIZER(sname##_state.barrier_completion), \
    .barrier_sequence = 0,                                                          \
    .exp_mutex = __MUTEX_INITIALIZER(sname##_state.exp_mutex),                     \
    .exp_wake_mutex = __MUTEX_INITIALIZER(sname##_state.exp_wake_mutex),           \
    .expedited_sequence = 0, .ncpus_snap = 0, .expedited_wq = {},                   \
    .jiffies_force_qs = 0, .jiffies_kick_kthreads = 0, .n_force_qs = 0,             \
    .gp_start = 0, .gp_activity = 0, .jiffies_stall = 0, .jiffies_resched = 0,      \
    .n_force_qs_gpstart = 0, .name = #sname, .abbr = sabbr,                         \
    .flavors = {nullptr, nullptr},                                                  \
  }

DEFINE_PER_CPU(struct rcu_data, rcu_sched_data);
DEFINE_PER_CPU(struct rcu_data, rcu_bh_data);
// `.call` is the enqueue function rcu_barrier_func uses through rsp->call, so a barrier callback
// goes on the matching flavour's list.
struct rcu_state rcu_sched_state = RCU_STATE_INITIALIZER(rcu_sched, 's', rcu_sched_data, call_rcu_sched);
struct rcu_state rcu_bh_state = RCU_STATE_INITIALIZER(rcu_bh, 'b', rcu_bh_data, call_rcu_bh);
// rcu_init_one links each flavour at the head with list_add. rcu_init sets up bh before sched, so
// sched ends up first in this list.
LIST_HEAD(rcu_struct_flavors);

// The nesting starts at the task-level value and the counter starts at 1. An odd counter means RCU
// is watching this CPU (rcu_is_watching tests bit 0), and even means idle.
DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = {DYNTICK_TASK_EXIT_IDLE, 0, ATOMIC_INIT(1)};
// Bits are flavour masks. rcu_implicit_dynticks_qs sets a bit to ask this CPU for a momentary
// idle; rcu_momentary_dyntick_idle reads and clears the whole word.
DEFINE_PER_CPU(unsigned long, rcu_sched_qs_mask);
// Bumped by rcu_all_qs. rcu_saw_qs treats any change since rdp->rcu_qs_ctr_snap as a quiescent
// state, without touching the per-flavour flags.
DEFINE_PER_CPU(unsigned long, rcu_qs_ctr);

int rcu_num_lvls = RCU_NUM_LVLS;
int rcu_num_nodes = NUM_RCU_NODES;
int rcu_scheduler_active;
int rcu_scheduler_fully_active;

// Parameters.
static bool dump_tree;
static bool rcu_fanout_exact;
// Leaf width: node i covers CPU ids i*rcu_fanout_leaf up to the next multiple minus one.
// rcu_init_geometry resets it when it cannot hold every CPU id in one node.
static int rcu_fanout_leaf = RCU_FANOUT_LEAF;
int kthread_prio;
// At most this many callbacks per rcu_do_batch pass unless the caller is the idle task with no
// reschedule pending. __call_rcu_core lifts the limit (RCU_NOT_LIMITED) for a long queue.
long blimit = 10;
// Growth of qlen past qlen_last_fqs_check by more than this starts a grace period or forces the
// current one. With 10000, the 10001st callback since the last check does it.
long qhimark = 10000;
// Once an unlimited queue falls to this length, rcu_do_batch restores rdp->blimit to blimit.
long qlowmark = 100;
// All ones: not set; boot derives them from the number of CPU ids.
unsigned long jiffies_till_first_fqs = ~0ul;
unsigned long jiffies_till_next_fqs = ~0ul;
// How far into a grace period a CPU that has not reported gets a momentary-idle request and a
// reschedule. At HZ 1000 this is 50 jiffies.
unsigned long jiffies_till_sched_qs = HZ / 20;
bool rcu_kick_kthreads;
// Mode 0644 parameters can be changed at run time; the 0444 ones are read-only once booted.
VX_PARAM("rcutree.jiffies_till_sched_qs", &param_ops_ulong, 0644, 0, &jiffies_till_sched_qs);
VX_PARAM("rcutree.rcu_kick_kthreads", &param_ops_bool, 0644, 0, &rcu_kick_kthreads);
VX_PARAM("rcutree.jiffies_till_next_fqs", &param_ops_ulong, 0644, 0, &jiffies_till_next_fqs);
VX_PARAM("rcutree.jiffies_till_first_fqs", &param_ops_ulong, 0644, 0, &jiffies_till_first_fqs);
VX_PARAM("rcutree.qlowmark", &param_ops_long, 0444, 0, &qlowmark);
VX_PARAM("rcutree.qhimark", &param_ops_long, 0444, 0, &qhimark);
VX_PARAM("rcutree.blimit", &param_ops_long, 0444, 0, &blimit);
VX_PARAM("rcutree.kthread_prio", &param_ops_int, 0644, 0, &kthread_prio);
VX_PARAM("rcutree.rcu_fanout_leaf", &param_ops_int, 0444, 0, &rcu_fanout_leaf);
VX_PARAM("rcutree.rcu_fanout_exact", &param_ops_bool, 0444, 0, &rcu_fanout_exact);
VX_PARAM("rcutree.dump_tree", &param_ops_bool, 0444, 0, &dump_tree);

// Full sequentially consistent fence. It orders the dynticks counter and queue-length updates
// against the accesses around them, as the other CPUs that sample them expect.
static inline void rcu_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Quiescent states on this CPU.

void rcu_sched_qs() {
  // cpu_no_qs.s reads the norm and exp flags together, so one load settles the usual case where
  // neither is pending. The exp flag is cleared and reported only after norm, and only when set.
  struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
  if (!READ_ONCE(rdp->cpu_no_qs.s)) return;
  WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
  if (!READ_ONCE(rdp->cpu_no_qs.b.exp)) return;
  WRITE_ONCE(rdp->cpu_no_qs.b.exp, false);
  rcu_report_exp_rdp(&rcu_sched_state, rdp, true);
}

void rcu_bh_qs() {
  // The bh flavour has only the normal flag; it has no expedited report.
  struct rcu_data *rdp = this_cpu_ptr(&rcu_bh_data);
  if (READ_ONCE(rdp->cpu_no_qs.s)) WRITE_ONCE(rdp->cpu_no_qs.b.norm, false);
}

// Asked by a forcing pass for a momentary idle: moves the dynticks counter by 2 (it stays odd)
// for the first asking flavour whose request still belongs to the current grace period, which
// the next pass takes as a quiescent state. Interrupts off.
static void rcu_momentary_dyntick_idle() {
  // The request word is read and zeroed together, so each request is served by at most one call.
  // The flavours are then checked in list order.
  unsigned long *maskp = this_cpu_ptr(&rcu_sched_qs_mask);
  unsigned long resched_mask = READ_ONCE(*maskp);
  WRITE_ONCE(*maskp, 0);
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) {
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    if (!(resched_mask & rsp->flavor_mask)) continue;
    rcu_mb();
    // cond_resched_completed was stored when the request was made. If the node has completed
    // another grace period since, the request is stale and is skipped.
    if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed)) continue;
    // Adding 2 keeps the counter odd (still watching) but moves it past the forcing pass's
    // snapshot. Example: snapshot 7 becomes 9, and rcu_implicit_dynticks_qs sees 9 >= 7+2 as a
    // quiescent state.
    atomic_add_return(2, &rdp->dynticks->dynticks);
    // Only one flavour is served per call. Any other flavour's bit was cleared with the rest and
    // waits for a new request.
    break;
  }
}

// A context switch is a sched quiescent state. The barriers keep the compiler from moving the
// caller's memory accesses across the report.
void rcu_note_context_switch() {
  barrier();
  rcu_sched_qs();
  if (unlikely(READ_ONCE(__this_cpu_read(rcu_sched_qs_mask)))) rcu_momentary_dyntick_idle();
  barrier();
}

// Called at voluntary points. It serves pending momentary-idle requests and a pending expedited
// request, each with interrupts off, and then bumps rcu_qs_ctr.
void rcu_all_qs() {
  barrier();
  unsigned long flags;
  if (unlikely(READ_ONCE(__this_cpu_read(rcu_sched_qs_mask)))) {
    local_irq_save(flags);
    rcu_momentary_dyntick_idle();
    local_irq_restore(flags);
  }
  if (unlikely(READ_ONCE(this_cpu_ptr(&rcu_sched_data)->cpu_no_qs.b.exp))) {
    local_irq_save(flags);
    rcu_sched_qs();
    local_irq_restore(flags);
  }
  // Bumping the counter makes rcu_saw_qs true for the normal grace period even though
  // cpu_no_qs.b.norm stays set.
  this_cpu_ptr(&rcu_qs_ctr)[0]++;
  barrier();
}

// Reschedules when asked; otherwise the voluntary point still counts.
static void cond_resched_rcu_qs() {
  // When _cond_resched reports it rescheduled, rcu_note_context_switch has already recorded the
  // quiescent state; otherwise rcu_all_qs records it here.
  if (!_cond_resched()) rcu_all_qs();
}

// Idle and interrupt tracking.

void rcu_idle_enter() {
  unsigned long flags;
  local_irq_save(flags);
  struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
  // dynticks_nesting counts task-level entries in units of DYNTICK_TASK_NEST_VALUE. Only when the
  // outermost one is being left does the CPU go idle: nesting drops to 0 and the counter turns
  // even. The fence comes first so earlier accesses are ordered before any CPU sees the idle
  // state.
  if ((rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
    rdtp->dynticks_nesting = 0;
    rcu_mb();
    atomic_add_return(1, &rdtp->dynticks);
  } else {
    rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
  }
  local_irq_restore(flags);
}

void rcu_idle_exit() {
  unsigned long flags;
  local_irq_save(flags);
  struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
  // Still nested at task level: just add a level. Otherwise, coming out of idle, the counter turns
  // odd and the fence follows, so later accesses cannot be ordered before RCU is watching again.
  if (rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) {
    rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
  } else {
    rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    atomic_add_return(1, &rdtp->dynticks);
    rcu_mb();
  }
  local_irq_restore(flags);
}

// Called with interrupts off from interrupt entry and exit.
void rcu_irq_enter() {
  struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
  long long old = rdtp->dynticks_nesting;
  rdtp->dynticks_nesting = old + 1;
  // Nesting 0 means the interrupt came from idle, so the counter turns odd for its duration.
  // Example: idle with counter 4 gives nesting 1 and counter 5 on entry; exit brings nesting to 0
  // and counter 6.
  if (old == 0) {
    atomic_add_return(1, &rdtp->dynticks);
    rcu_mb();
  }
}

void rcu_irq_exit() {
  struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
  rdtp->dynticks_nesting--;
  // Only the outermost exit back to idle moves the counter, and it turns even again. The fence
  // comes before it so the handler's accesses are ordered ahead of the idle state.
  if (rdtp->dynticks_nesting == 0) {
    rcu_mb();
    atomic_add_return(1, &rdtp->dynticks);
  }
}

// Wraps rcu_irq_enter for callers that may have interrupts on; the nesting update must not be
// interrupted.
void rcu_irq_enter_irqson() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_irq_enter();
  local_irq_restore(flags);
}

void rcu_irq_exit_irqson() {
  unsigned long flags;
  local_irq_save(flags);
  rcu_irq_exit();
  local_irq_restore(flags);
}

void rcu_nmi_enter() {
  struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
  // NMI nesting goes up by 2 when RCU was already watching, and by 1 when this NMI made the
  // counter odd. A value of exactly 1 at exit therefore marks the outermost NMI that came from
  // idle.
  int incby = 2;
  WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
  if (!(atomic_read(&rdtp->dynticks) & 1)) {
    atomic_add_return(1, &rdtp->dynticks);
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 1));
    incby = 1;
  }
  rdtp->dynticks_nmi_nesting += incby;
  barrier();
}

void rcu_nmi_exit() {
  struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
  WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
  WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 1));
  // Example: counter 4 (idle); an NMI makes it 5 with nesting 1; a nested NMI raises nesting to 3
  // and its exit lowers it to 1; the outer exit sets nesting 0 and counter 6. An NMI that found
  // RCU watching adds 2 and takes 2 off, and leaves the counter alone.
  if (rdtp->dynticks_nmi_nesting != 1) {
    rdtp->dynticks_nmi_nesting -= 2;
    return;
  }
  rdtp->dynticks_nmi_nesting = 0;
  atomic_add_return(1, &rdtp->dynticks);
  WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 1);
}

// An odd dynticks counter means this CPU is not idle for RCU, as the entry and exit paths above
// keep it.
bool rcu_is_watching() { return atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks) & 1; }

// An interrupt that arrived straight from idle (no process-level nesting, no nested interrupt).
bool rcu_is_cpu_rrupt_from_idle() { return this_cpu_ptr(&rcu_dynticks)->dynticks_nesting <= 1; }

// Callback lists.

static void init_callback_list(struct rcu_data *rdp) {
  // With every tail pointing at the head, all segments are empty. Segment i runs from
  // *nxttail[i-1] to the node nxttail[i] points into: DONE, then WAIT, NEXT_READY and NEXT. A null
  // NEXT tail marks a closed list.
  rdp->nxtlist = nullptr;
  for (int i = 0; i < RCU_NEXT_SIZE; i++) rdp->nxttail[i] = &rdp->nxtlist;
}

static bool cpu_has_callbacks_ready_to_invoke(struct rcu_data *rdp) {
  // Ready means the DONE tail has moved off the head (at least one callback's grace period is
  // over) and the list is open.
  return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_NEXT_TAIL] != nullptr;
}

// The grace period after which callbacks queued now may run: the next one when the root shows
// none in progress, else the one after the current.
static u32 rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp) VX_REQUIRES(rnp->lock) {
  // Example: an idle root with gpnum = completed = 5 gives 6. A root in grace period 6 gives 7,
  // because the running one may have begun before these callbacks. A leaf also adds 2 even when
  // idle, since its numbers may lag the root.
  if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed) return rnp->completed + 1;
  return rnp->completed + 2;
}

static bool rcu_future_needs_gp(struct rcu_state *rsp) {
  struct rcu_node *rnp = rcu_get_root(rsp);
  // need_future_gp has two slots indexed by the parity of a grace-period number. (completed+1)&1
  // picks the slot for the next one.
  u32 idx = (READ_ONCE(rnp->completed) + 1) & 1;
  return READ_ONCE(rnp->need_future_gp[idx]) != 0;
}

// True only when no grace period is running and one is wanted. That is either a recorded future
// request, unassigned callbacks in the NEXT segment (the NEXT_READY tail is followed by a
// callback), or a WAIT or NEXT_READY segment tagged with a number past rsp->completed.
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp) {
  if (rcu_gp_in_progress(rsp)) return false;
  if (rcu_future_needs_gp(rsp)) return true;
  if (!rdp->nxttail[RCU_NEXT_TAIL]) return false;
  if (*rdp->nxttail[RCU_NEXT_READY_TAIL]) return true;
  for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
    if (rdp->nxttail[i - 1] != rdp->nxttail[i] && ULONG_CMP_LT(READ_ONCE(rsp->completed), rdp->nxtcompleted[i]))
      return true;
  return false;
}

// Root lock held: asks the thread for a grace period when one is needed. True: wake it.
static bool rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_node *, struct rcu_data *rdp) {
  // Sets only the INIT flag, overwriting the other flags. The caller wakes the thread after
  // dropping the root lock.
  if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp)) return false;
  WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
  return true;
}

// Node lock held: records that this CPU's callbacks need grace period c. True: wake the thread.
static bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp)
    VX_REQUIRES(rnp->lock)
    // Takes the root's lock too unless rnp is the root: the analysis cannot tell the two apart.
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rcu_state *rsp = rdp->rsp;
  struct rcu_node *rnp_root = rcu_get_root(rsp);
  bool ret = false;
  // First computes c from the caller's node. A request already recorded at this node for c's
  // parity ends the call.
  u32 c = rcu_cbs_completed(rsp, rnp);
  if (rnp->need_future_gp[c & 1]) return false;
  // A grace period in progress at the leaf or the root will see the request at its end.
  if (rnp->gpnum != rnp->completed || READ_ONCE(rnp_root->gpnum) != READ_ONCE(rnp_root->completed)) {
    rnp->need_future_gp[c & 1]++;
    return false;
  }
  // Lock order is leaf then root.
  if (rnp != rnp_root) raw_spin_lock(&rnp_root->lock);
  // The root's number decides: it can be earlier than the leaf's estimate. Example: an idle leaf
  // with completed 5 gives 7, while the idle root gives 6. The loop below lowers any segment tag
  // above c down to c.
  c = rcu_cbs_completed(rsp, rnp_root);
  for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
    if (ULONG_CMP_LT(c, rdp->nxtcompleted[i])) rdp->nxtcompleted[i] = c;
  if (!rnp_root->need_future_gp[c & 1]) {
    rnp_root->need_future_gp[c & 1]++;
    // A request is recorded once per parity slot. The thread is only started when the root shows
    // no grace period running; otherwise rcu_gp_cleanup sees the request.
    if (rnp_root->gpnum == rnp_root->completed) ret = rcu_start_gp_advanced(rsp, rnp_root, rdp);
  }
  if (rnp != rnp_root) raw_spin_unlock(&rnp_root->lock);
  return ret;
}

// Clears the request of the grace period that just ended at this node.
static void rcu_future_gp_cleanup(struct rcu_node *rnp) VX_REQUIRES(rnp->lock) { rnp->need_future_gp[rnp->completed & 1] = 0; }

bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp) {
  // Nothing follows the DONE segment: no callback waits for a grace period, so nothing is tagged.
  if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL]) return false;
  u32 c = rcu_cbs_completed(rsp, rnp);
  int i;
  // Scans NEXT_READY and then WAIT for the highest non-empty segment tagged earlier than c.
  // Everything above it is merged into one segment tagged c. Example: WAIT tagged 6, NEXT_READY
  // empty, new callbacks in NEXT, c = 7. The scan stops at WAIT, and NEXT's callbacks become
  // NEXT_READY tagged 7. If NEXT_READY already holds an earlier tag, i reaches NEXT_TAIL and
  // nothing moves.
  for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
    if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !ULONG_CMP_GE(rdp->nxtcompleted[i], c)) break;
  // Segment i is the first non-empty one (looking down) that needs an earlier grace period:
  // everything above it can share grace period c.
  if (++i >= RCU_NEXT_TAIL) return false;
  for (; i <= RCU_NEXT_TAIL; i++) {
    rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
    rdp->nxtcompleted[i] = c;
  }
  // The merged segments need grace period c, so record the request at the node (and root).
  return rcu_start_future_gp(rnp, rdp);
}

// Moves into DONE every leading segment whose tag is at or below the node's completed. Example:
// completed 6, WAIT tagged 6, NEXT_READY tagged 7. WAIT joins DONE, and the compaction loop shifts
// NEXT_READY down into the WAIT slot keeping tag 7.
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp) {
  if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL]) return false;
  int i, j;
  for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
    if (ULONG_CMP_LT(rnp->completed, rdp->nxtcompleted[i])) break;
    rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
  }
  for (j = RCU_WAIT_TAIL; j < i; j++) rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
  // Close the gaps the moved segments left.
  for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
    // Stops at the first slot that already reaches NEXT's tail; the segments above it are empty.
    if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL]) break;
    rdp->nxttail[j] = rdp->nxttail[i];
    rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
  }
  // After moving ready callbacks, the remaining ones may be able to share an earlier grace period.
  return rcu_accelerate_cbs(rsp, rnp, rdp);
}

// Node lock held: this CPU catches up with the node's grace-period numbers. True: wake the
// thread.
static bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
    VX_REQUIRES(rnp->lock) {
  bool ret;
  // No grace period ended since this CPU last looked: only re-tag queued callbacks. Otherwise move
  // finished ones to DONE and record the node's completed. A set gpwrap forces the full path.
  if (rdp->completed == rnp->completed && !unlikely(READ_ONCE(rdp->gpwrap))) {
    ret = rcu_accelerate_cbs(rsp, rnp, rdp);
  } else {
    ret = rcu_advance_cbs(rsp, rnp, rdp);
    rdp->completed = rnp->completed;
  }
  // A new grace period (or a resync after wrap) re-arms the CPU. It needs a fresh quiescent state,
  // a new counter snapshot and new stall bookkeeping. core_needs_qs is set only if the node is
  // waiting on this CPU's bit.
  if (rdp->gpnum != rnp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
    rdp->gpnum = rnp->gpnum;
    rdp->cpu_no_qs.b.norm = true;
    rdp->rcu_qs_ctr_snap = __this_cpu_read(rcu_qs_ctr);
    rdp->core_needs_qs = !!(rnp->qsmask & rdp->grpmask);
    rdp->ticks_this_gp = 0;
    rdp->softirq_snap = kstat_softirqs_cpu(RCU_SOFTIRQ, smp_processor_id());
    WRITE_ONCE(rdp->gpwrap, false);
  }
  return ret;
}

// Interrupts stay off so the CPU cannot change under the check. When nothing changed, or the node
// lock is contended, it returns at once; a later call catches up.
static void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp) {
  unsigned long flags;
  local_irq_save(flags);
  struct rcu_node *rnp = rdp->mynode;
  if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed) &&
       !unlikely(READ_ONCE(rdp->gpwrap))) ||
      !_raw_spin_trylock(&rnp->lock)) {
    local_irq_restore(flags);
    return;
  }
  bool needwake = __note_gp_changes(rsp, rnp, rdp);
  raw_spin_unlock_irqrestore(&rnp->lock, flags);
  // The wake comes after the node lock is released, as rcu_gp_kthread_wake requires.
  if (needwake) rcu_gp_kthread_wake(rsp);
}

// Wake-ups of the thread happen only with every node lock released, and never from the thread.
void rcu_gp_kthread_wake(struct rcu_state *rsp) {
  // The thread itself never needs a wake: it rechecks gp_flags before waiting. Without a flag or a
  // thread there is nothing to do.
  if (current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread) return;
  swake_up(&rsp->gp_wq);
}

// Root lock held: advances this CPU's callbacks and asks for a grace period when needed.
static bool rcu_start_gp(struct rcu_state *rsp) VX_REQUIRES(rcu_get_root(rsp)->lock) {
  // Uses the calling CPU's data at the root. The root's numbers are current, so the advance is
  // exact.
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  bool ret = rcu_advance_cbs(rsp, rcu_get_root(rsp), rdp);
  // The start check is evaluated before `|| ret`, so it always runs even when the advance already
  // asked for a wake.
  ret = rcu_start_gp_advanced(rsp, rcu_get_root(rsp), rdp) || ret;
  return ret;
}

// Reporting quiescent states up the tree.

// The whole tree has reported: tell the thread. Root lock held; released here.
static void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags) VX_RELEASE(rcu_get_root(rsp)->lock) {
  WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
  // Setting FQS satisfies the thread's wait in rcu_gp_fqs_check_wake. It then sees the root's
  // empty qsmask and goes to cleanup.
  WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
  raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
  rcu_gp_kthread_wake(rsp);
}

// rnp's lock was taken with flags. Clears `mask` for grace period `gps` and walks up while nodes
// become clear.
static void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp, u32 gps,
                              unsigned long flags)
    VX_RELEASE(rnp->lock)
    // Hands the lock from each node to its parent on the way up, under the one name rnp.
    VX_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    // A bit that is already clear, or a report for another grace period, is dropped with the lock
    // released.
    if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
      raw_spin_unlock_irqrestore(&rnp->lock, flags);
      return;
    }
    rnp->qsmask &= ~mask;
    // Other CPUs or children under this node are still pending, so the report stops here.
    if (rnp->qsmask != 0) {
      raw_spin_unlock_irqrestore(&rnp->lock, flags);
      return;
    }
    // This node is done. Its bit in the parent is what gets cleared next; with no parent, the
    // whole tree is done.
    mask = rnp->grpmask;
    if (!rnp->parent) break;
    raw_spin_unlock(&rnp->lock);
    struct rcu_node *rnp_c = rnp;
    rnp = rnp->parent;
    // Interrupts stay off from the first lock to the final restore with flags, even while the
    // locks are passed upward.
    raw_spin_lock(&rnp->lock);
    WARN_ON_ONCE(rnp_c->qsmask);
  }
  rcu_report_qs_rsp(rsp, flags);
}

static bool rcu_saw_qs(struct rcu_data *rdp) {
  // Either rcu_sched_qs or rcu_bh_qs cleared the norm flag, or rcu_all_qs bumped the counter since
  // the snapshot.
  return !rdp->cpu_no_qs.b.norm || rdp->rcu_qs_ctr_snap != __this_cpu_read(rcu_qs_ctr);
}

static void rcu_report_qs_rdp(struct rcu_state *rsp, struct rcu_data *rdp) {
  struct rcu_node *rnp = rdp->mynode;
  unsigned long flags;
  raw_spin_lock_irqsave(&rnp->lock, flags);
  if (!rcu_saw_qs(rdp) || rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum || rdp->gpwrap) {
    // Stale: the quiescent state may predate this grace period. Start over.
    rdp->cpu_no_qs.b.norm = true;
    rdp->rcu_qs_ctr_snap = __this_cpu_read(rcu_qs_ctr);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    return;
  }
  unsigned long mask = rdp->grpmask;
  // The bit is already clear, for example reported by a forcing pass, so there is nothing left to
  // report.
  if (!(rnp->qsmask & mask)) {
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    return;
  }
  rdp->core_needs_qs = false;
  // Callbacks queued so far can use the next grace period.
  bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
  // rcu_report_qs_rnp releases the node lock; the wake follows afterwards.
  rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
  if (needwake) rcu_gp_kthread_wake(rsp);
}

static void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp) {
  // Catching up first makes sure the report below is measured against the current grace period.
  note_gp_changes(rsp, rdp);
  if (!rdp->core_needs_qs) return;
  if (!rcu_saw_qs(rdp)) return;
  rcu_report_qs_rdp(rsp, rdp);
}

// Forcing tests.

// First pass: an even counter is idle, a quiescent state.
static int dyntick_save_progress_counter(struct rcu_data *rdp) {
  VX_ASSERT_HELD(&rdp->mynode->lock);  // force_qs_rnp calls it through a pointer
  // Adding 0 gives a fully ordered read of the counter.
  rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
  if ((rdp->dynticks_snap & 1) == 0) return 1;
  // A CPU more than 0x40000000 grace periods behind its node may misread wrapped comparisons.
  // gpwrap makes __note_gp_changes and rcu_report_qs_rdp resync it.
  if (ULONG_CMP_LT(READ_ONCE(rdp->gpnum) + 0x40000000u, rdp->mynode->gpnum)) WRITE_ONCE(rdp->gpwrap, true);
  return 0;
}

// Later passes: idle now or idle since the snapshot; offline; or ask a CPU that stays in the
// kernel for a momentary idle and a trip through the scheduler.
static int rcu_implicit_dynticks_qs(struct rcu_data *rdp) {
  struct rcu_state *rsp = rdp->rsp;
  unsigned int curr = atomic_add_return(0, &rdp->dynticks->dynticks);
  unsigned int snap = rdp->dynticks_snap;
  // Even now, or moved by at least 2 since the snapshot, means the CPU passed through idle or took
  // a momentary idle. Example: snapshot 5 and current 7 count as a quiescent state.
  if ((curr & 1) == 0 || ULONG_CMP_GE(curr, snap + 2)) return 1;
  // During the grace period's first two jiffies nothing is escalated.
  if (ULONG_CMP_GE(rsp->gp_start + 2, jiffies)) return 0;
  barrier();
  // An offline CPU cannot be in a reader, so it counts as quiescent.
  if (!cpu_online(rdp->cpu)) return 1;
  unsigned long *rcrmp = &per_cpu(rcu_sched_qs_mask, rdp->cpu);
  // Once the grace period is old enough, or at the jiffies_resched mark, ask for a momentary idle.
  // The node's completed is stored first, with a fence before the bit, so
  // rcu_momentary_dyntick_idle can tell a stale request. Each time the mark is reached it moves 5
  // jiffies on.
  if (ULONG_CMP_GE(jiffies, rsp->gp_start + jiffies_till_sched_qs) || ULONG_CMP_GE(jiffies, rsp->jiffies_resched)) {
    if (!(READ_ONCE(*rcrmp) & rsp->flavor_mask)) {
      WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
      rcu_mb();
      WRITE_ONCE(*rcrmp, READ_ONCE(*rcrmp) | rsp->flavor_mask);
    }
    rsp->jiffies_resched += 5;
  }
  // Forcing a pass through the scheduler gives a context switch, which rcu_note_context_switch
  // records.
  if (ULONG_CMP_GE(jiffies, rsp->gp_start + jiffies_till_sched_qs)) resched_cpu(rdp->cpu);
  return 0;
}

// For each leaf still waiting, calls f on every CPU whose bit is set, with the leaf lock held. The
// bits f approves are reported in one rcu_report_qs_rnp call, which also releases the lock.
static void force_qs_rnp(struct rcu_state *rsp, int (*f)(struct rcu_data *)) {
  struct rcu_node *rnp;
  rcu_for_each_leaf_node(rsp, rnp) {
    // This runs in the grace-period thread, which must itself pass quiescent points between
    // leaves.
    cond_resched_rcu_qs();
    unsigned long mask = 0, flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (rnp->qsmask == 0) {
      raw_spin_unlock_irqrestore(&rnp->lock, flags);
      continue;
    }
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      unsigned long bit = rcu_is_leaf_cpu_bit(rnp, cpu);
      if ((rnp->qsmask & bit) && f(per_cpu_ptr(rsp->rda, cpu))) mask |= bit;
    }
    if (mask)
      rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
    else
      raw_spin_unlock_irqrestore(&rnp->lock, flags);
  }
}

void force_quiescent_state(struct rcu_state *rsp)
    // The funnel hands each fqslock from a node to its parent under the one name rnp.
    VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rcu_node *rnp = this_cpu_ptr(rsp->rda)->mynode;
  struct rcu_node *rnp_old = nullptr;
  // Funnel up: whoever fails a trylock leaves the forcing to the one holding it.
  for (; rnp; rnp = rnp->parent) {
    // Stop if forcing is already requested or another caller holds this node's fqslock. The
    // child's fqslock is released only after the parent was tried, so one caller at a time climbs
    // each path.
    bool ret = (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !_raw_spin_trylock(&rnp->fqslock);
    if (rnp_old) raw_spin_unlock(&rnp_old->fqslock);
    if (ret) return;
    rnp_old = rnp;
  }
  struct rcu_node *root = rcu_get_root(rsp);
  unsigned long flags;
  raw_spin_lock_irqsave(&root->lock, flags);
  // The root lock is taken before the last fqslock is released, so the flag check and the set
  // below are not raced by another funnel winner.
  raw_spin_unlock(&rnp_old->fqslock);
  if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
    raw_spin_unlock_irqrestore(&root->lock, flags);
    return;
  }
  // The thread does the forcing; callers only request it.
  WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
  raw_spin_unlock_irqrestore(&root->lock, flags);
  rcu_gp_kthread_wake(rsp);
}

// The grace-period thread.

static bool rcu_gp_init(struct rcu_state *rsp) {
  struct rcu_node *rnp = rcu_get_root(rsp);
  WRITE_ONCE(rsp->gp_activity, jiffies);
  _raw_spin_lock_irq(&rnp->lock);
  // The wait can end without a request; returning false makes the thread wait again.
  if (!READ_ONCE(rsp->gp_flags)) {  // spurious wake-up
    _raw_spin_unlock_irq(&rnp->lock);
    return false;
  }
  WRITE_ONCE(rsp->gp_flags, 0);
  if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
    _raw_spin_unlock_irq(&rnp->lock);
    return false;
  }
  record_gp_stall_check_time(rsp);
  // The release store publishes the new gpnum after the stall-check setup, for lock-free readers.
  __atomic_store_n(&rsp->gpnum, rsp->gpnum + 1, __ATOMIC_RELEASE);
  _raw_spin_unlock_irq(&rnp->lock);

  // Fold in the CPUs that came or went since the last grace period.
  rcu_for_each_leaf_node(rsp, rnp) {
    _raw_spin_lock_irq(&rnp->lock);
    // Leaves whose online set is unchanged keep their qsmaskinit.
    if (rnp->qsmaskinit == rnp->qsmaskinitnext && !rnp->wait_blkd_tasks) {
      _raw_spin_unlock_irq(&rnp->lock);
      continue;
    }
    unsigned long oldmask = rnp->qsmaskinit;
    rnp->qsmaskinit = rnp->qsmaskinitnext;
    // Only a leaf that goes from no CPUs to some, or the reverse, changes its ancestors' masks.
    if (!oldmask != !rnp->qsmaskinit) {
      if (!oldmask) {  // first CPU of the leaf: set its bit upward
        unsigned long mask = rnp->grpmask;
        for (struct rcu_node *up = rnp->parent; up; mask = up->grpmask, up = up->parent) {
          raw_spin_lock(&up->lock);
          unsigned long had = up->qsmaskinit;
          up->qsmaskinit |= mask;
          raw_spin_unlock(&up->lock);
          // An ancestor that already had children already has its own bit set further up, so the
          // climb stops.
          if (had) break;
        }
      } else {  // last CPU gone: clear upward while ancestors empty out
        unsigned long mask = rnp->grpmask;
        for (struct rcu_node *up = rnp->parent; up; mask = up->grpmask, up = up->parent) {
          raw_spin_lock(&up->lock);
          up->qsmaskinit &= ~mask;
          up->qsmask &= ~mask;
          // The climb stops at the first ancestor that still has other children.
          bool more = up->qsmaskinit != 0;
          raw_spin_unlock(&up->lock);
          if (more) break;
        }
      }
    }
    _raw_spin_unlock_irq(&rnp->lock);
  }

  rcu_for_each_node_breadth_first(rsp, rnp) {
    _raw_spin_lock_irq(&rnp->lock);
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    // Every node now waits on all CPUs present at this grace period's start, including those from
    // qsmaskinitnext just folded in.
    rnp->qsmask = rnp->qsmaskinit;
    WRITE_ONCE(rnp->gpnum, rsp->gpnum);
    if (WARN_ON_ONCE(rnp->completed != rsp->completed)) WRITE_ONCE(rnp->completed, rsp->completed);
    // The thread's own CPU catches up at once rather than waiting for its next softirq.
    if (rnp == rdp->mynode) (void)__note_gp_changes(rsp, rnp, rdp);
    _raw_spin_unlock_irq(&rnp->lock);
    cond_resched_rcu_qs();
    WRITE_ONCE(rsp->gp_activity, jiffies);
  }
  return true;
}

static void rcu_gp_fqs(struct rcu_state *rsp, bool first_time) {
  struct rcu_node *rnp = rcu_get_root(rsp);
  WRITE_ONCE(rsp->gp_activity, jiffies);
  rsp->n_force_qs++;
  force_qs_rnp(rsp, first_time ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs);
  // The request was served. Clearing it stops the next wait from ending at once.
  if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
    _raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
    _raw_spin_unlock_irq(&rnp->lock);
  }
}

static void rcu_gp_cleanup(struct rcu_state *rsp) {
  struct rcu_node *rnp = rcu_get_root(rsp);
  bool needgp = false;
  WRITE_ONCE(rsp->gp_activity, jiffies);
  rcu_for_each_node_breadth_first(rsp, rnp) {
    _raw_spin_lock_irq(&rnp->lock);
    WARN_ON_ONCE(rnp->qsmask);
    // Each node is marked completed before rsp->completed. Callbacks tagged with this number
    // become ready as the nodes show it.
    WRITE_ONCE(rnp->completed, rsp->gpnum);
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    if (rnp == rdp->mynode) needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
    rcu_future_gp_cleanup(rnp);
    _raw_spin_unlock_irq(&rnp->lock);
    cond_resched_rcu_qs();
    WRITE_ONCE(rsp->gp_activity, jiffies);
  }
  rnp = rcu_get_root(rsp);
  _raw_spin_lock_irq(&rnp->lock);
  WRITE_ONCE(rsp->completed, rsp->gpnum);
  rsp->gp_state = RCU_GP_IDLE;
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
  // The thread itself sets INIT. rcu_gp_kthread_wake ignores the thread, but its next wait finds
  // the flag already set and does not sleep.
  if (needgp || cpu_needs_another_gp(rsp, rdp)) WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
  _raw_spin_unlock_irq(&rnp->lock);
}

static bool rcu_gp_fqs_check_wake(struct rcu_state *rsp, int *gfp) {
  *gfp = READ_ONCE(rsp->gp_flags);
  if (*gfp & RCU_GP_FLAG_FQS) return true;
  return !READ_ONCE(rcu_get_root(rsp)->qsmask);
}

int rcu_gp_kthread(void *arg) {
  struct rcu_state *rsp = static_cast<struct rcu_state *>(arg);
  struct rcu_node *rnp = rcu_get_root(rsp);
  for (;;) {
    // Wait for a request, then start the grace period.
    for (;;) {
      WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
      // Sleeps until some path sets INIT.
      rcu_swait_event(&rsp->gp_wq, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT,
                      [rsp] { return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT) != 0; });
      WRITE_ONCE(rsp->gp_state, RCU_GP_DONE_GPS);
      if (rcu_gp_init(rsp)) break;
      cond_resched_rcu_qs();
      WRITE_ONCE(rsp->gp_activity, jiffies);
      WARN_ON(signal_pending(current));
    }

    // Force quiescent states until the tree has reported.
    bool first_gp_fqs = true;
    // The first interval is capped at HZ, and the cap is written back to the parameter.
    unsigned long j = jiffies_till_first_fqs;
    if (j > HZ) {
      j = HZ;
      jiffies_till_first_fqs = HZ;
    }
    long ret = 0;
    int gf = 0;
    for (;;) {
      // ret 0 means a full interval starts, so a new deadline is set. After an early wake-up (ret
      // 1) the old deadline stands.
      if (!ret) {
        rsp->jiffies_force_qs = jiffies + j;
        WRITE_ONCE(rsp->jiffies_kick_kthreads, jiffies + 3 * j);
      }
      WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
      rcu_swait_event(&rsp->gp_wq, TASK_INTERRUPTIBLE, (long)j, [rsp, &gf] { return rcu_gp_fqs_check_wake(rsp, &gf); });
      WRITE_ONCE(rsp->gp_state, RCU_GP_DOING_FQS);
      // The root has no pending bits: the grace period is over.
      if (!READ_ONCE(rnp->qsmask)) break;
      // Force when the deadline passed or a caller asked. The first pass snapshots counters and
      // later passes compare with them.
      if (ULONG_CMP_GE(jiffies, rsp->jiffies_force_qs) || (gf & RCU_GP_FLAG_FQS)) {
        rcu_gp_fqs(rsp, first_gp_fqs);
        first_gp_fqs = false;
        cond_resched_rcu_qs();
        WRITE_ONCE(rsp->gp_activity, jiffies);
        ret = 0;
        // Later intervals are kept between 1 and HZ jiffies, and the clamp is written back.
        j = jiffies_till_next_fqs;
        if (j > HZ) {
          j = HZ;
          jiffies_till_next_fqs = HZ;
        } else if (j < 1) {
          j = 1;
          jiffies_till_next_fqs = 1;
        }
      } else {
        // Woken early: wait out the rest of the interval.
        cond_resched_rcu_qs();
        WRITE_ONCE(rsp->gp_activity, jiffies);
        WARN_ON(signal_pending(current));
        ret = 1;
        unsigned long now = jiffies;
        // Waits only the rest of the interval. Example: deadline 105 and now 102 wait 3 jiffies; a
        // passed deadline waits 1.
        j = ULONG_CMP_GE(now, rsp->jiffies_force_qs) ? 1 : rsp->jiffies_force_qs - now;
        gf = 0;
      }
    }

    WRITE_ONCE(rsp->gp_state, RCU_GP_CLEANUP);
    rcu_gp_cleanup(rsp);
    WRITE_ONCE(rsp->gp_state, RCU_GP_CLEANED);
  }
  return 0;
}

// Orphaned callbacks: from a dead CPU, or queued on a CPU whose list is closed.

// Orphan lock held: moves a departing CPU's callbacks to the flavour's orphan lists and closes
// its list.
static void rcu_send_cbs_to_orphanage(struct rcu_state *rsp, struct rcu_data *rdp) {
  // Queue lengths move with the callbacks, so the flavour-wide counts stay right while nobody owns
  // them.
  if (rdp->nxtlist) {
    rsp->qlen_lazy += rdp->qlen_lazy;
    rsp->qlen += rdp->qlen;
    rdp->qlen_lazy = 0;
    WRITE_ONCE(rdp->qlen, 0);
  }
  // Callbacks after DONE still need a grace period and are appended to orphan_nxtlist. Cutting at
  // the DONE tail leaves nxtlist holding only ready ones.
  if (rdp->nxttail[RCU_NEXT_TAIL] && *rdp->nxttail[RCU_DONE_TAIL]) {
    *rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
    rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
  }
  // What is left is the ready DONE segment, which goes to the donelist.
  if (rdp->nxtlist) {
    *rsp->orphan_donetail = rdp->nxtlist;
    rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
  }
  init_callback_list(rdp);
  // A null NEXT tail closes the list, so __call_rcu sends later callbacks to the orphanage.
  rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
}

// Orphan lock held, interrupts off, on an online CPU: this CPU takes over the orphans; ready
// ones join the end of its DONE segment, the others its NEXT segment.
static void rcu_adopt_orphan_cbs_locked(struct rcu_state *rsp) {
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  if (!rdp->nxttail[RCU_NEXT_TAIL]) return;  // this CPU cannot queue either
  rdp->qlen_lazy += rsp->qlen_lazy;
  rdp->qlen += rsp->qlen;
  rsp->qlen_lazy = 0;
  rsp->qlen = 0;
  // Ready orphans are spliced in right after this CPU's DONE segment, so they run in the next
  // batch. Tails are rebased from the top down, so DONE's old value is still compared against
  // until DONE itself is moved last.
  if (rsp->orphan_donelist) {
    *rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
    for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
      if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL]) rdp->nxttail[i] = rsp->orphan_donetail;
    rsp->orphan_donelist = nullptr;
    rsp->orphan_donetail = &rsp->orphan_donelist;
  }
  // Unready orphans join the NEXT segment and wait for a grace period that starts after this
  // point.
  if (rsp->orphan_nxtlist) {
    *rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
    rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
    rsp->orphan_nxtlist = nullptr;
    rsp->orphan_nxttail = &rsp->orphan_nxtlist;
  }
}

static bool rcu_has_orphans(struct rcu_state *rsp) {
  return READ_ONCE(rsp->orphan_nxtlist) != nullptr || READ_ONCE(rsp->orphan_donelist) != nullptr;
}

void rcu_adopt_orphan_cbs(struct rcu_state *rsp) {
  // The unlocked check skips the lock when there is nothing to adopt. An offline CPU does not
  // adopt.
  if (!rcu_has_orphans(rsp) || !cpu_online(smp_processor_id())) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&rsp->orphan_lock, flags);
  rcu_adopt_orphan_cbs_locked(rsp);
  raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);
}

// Enqueueing.

static void invoke_rcu_core() {
  // The softirq is raised only on an online CPU; rcu_process_callbacks also returns early on an
  // offline one.
  if (cpu_online(smp_processor_id())) raise_softirq(RCU_SOFTIRQ);
}

static void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp, struct rcu_head *head, unsigned long flags) {
  // An idle CPU runs no tick that would notice the callback.
  if (!rcu_is_watching()) invoke_rcu_core();
  // With interrupts off at the call, or offline, the queue-length handling is skipped.
  if (arch_irqs_disabled_flags(flags) || !cpu_online(smp_processor_id())) return;
  // A long queue: get a grace period going, or hurry the current one along.
  if (unlikely(rdp->qlen > rdp->qlen_last_fqs_check + qhimark)) {
    note_gp_changes(rsp, rdp);
    if (!rcu_gp_in_progress(rsp)) {
      raw_spin_lock(&rcu_get_root(rsp)->lock);
      bool needwake = rcu_start_gp(rsp);
      raw_spin_unlock(&rcu_get_root(rsp)->lock);
      if (needwake) rcu_gp_kthread_wake(rsp);
    } else {
      rdp->blimit = RCU_NOT_LIMITED;
      // Forcing is only done if no forcing pass ran since the last snapshot. It also needs older
      // callbacks than this one to be waiting: the first callback after DONE is not the new head.
      if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
        force_quiescent_state(rsp);
      rdp->n_force_qs_snap = rsp->n_force_qs;
      // A new baseline, so the next trigger takes another qhimark callbacks.
      rdp->qlen_last_fqs_check = rdp->qlen;
    }
  }
}

static void __call_rcu(struct rcu_head *head, rcu_callback_t func, struct rcu_state *rsp, bool lazy) {
  WARN_ON_ONCE((unsigned long)head & 1);  // a misaligned head is only reported
  head->func = func;
  // The callback goes at the tail, so it ends the list.
  head->next = nullptr;
  unsigned long flags;
  // The per-CPU list has no lock; interrupts off keep this CPU's softirq and interrupts away from
  // it.
  local_irq_save(flags);
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  if (unlikely(rdp->nxttail[RCU_NEXT_TAIL] == nullptr)) {
    if (rdp->mynode) {
      // This CPU is offline and its list closed. The callback must still run after a grace
      // period, or what it frees leaks and whoever waits for it (a synchronize_* or
      // rcu_barrier) hangs: hand it to the flavour's orphan list, which an online CPU adopts.
      WARN_ON_ONCE(1);
      raw_spin_lock(&rsp->orphan_lock);
      *rsp->orphan_nxttail = head;
      rsp->orphan_nxttail = &head->next;
      rsp->qlen++;
      if (lazy) rsp->qlen_lazy++;
      raw_spin_unlock(&rsp->orphan_lock);
      local_irq_restore(flags);
      return;
    }
    // Very early boot, before RCU is set up.
    WARN_ON_ONCE(!rcu_is_watching());
    init_callback_list(rdp);
  }
  WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
  if (lazy) rdp->qlen_lazy++;
  // qlen is raised before the callback is linked; _rcu_barrier reads qlen on other CPUs to decide
  // where to queue.
  rcu_mb();
  *rdp->nxttail[RCU_NEXT_TAIL] = head;
  rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
  __call_rcu_core(rsp, rdp, head, flags);
  local_irq_restore(flags);
}

void call_rcu_sched(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, false); }
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_bh_state, false); }
// In this kernel call_rcu is the sched flavour.
void call_rcu(struct rcu_head *head, rcu_callback_t func) { call_rcu_sched(head, func); }
// The offset travels in place of a function and is counted as lazy. __rcu_reclaim frees the block
// instead of calling it.
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t offset) { __call_rcu(head, offset, &rcu_sched_state, true); }

// Invoking callbacks.

// Runs one callback, or frees the block when `func` is an offset. True when it was lazy.
static bool __rcu_reclaim(struct rcu_head *head) {
  unsigned long offset = (unsigned long)head->func;
  if (__is_kfree_rcu_offset(offset)) {
    // The block starts offset bytes before the rcu_head inside it.
    kfree((char *)head - offset);
    return true;
  }
  head->func(head);
  return false;
}

static void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp) {
  if (!cpu_has_callbacks_ready_to_invoke(rdp)) return;
  unsigned long flags;
  local_irq_save(flags);
  WARN_ON_ONCE(!cpu_online(smp_processor_id()));
  long bl = rdp->blimit;
  // Detaches the DONE segment with interrupts off. Any tail that pointed at its end now points at
  // the list head, since those segments are empty.
  struct rcu_head *list = rdp->nxtlist;
  rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
  *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
  struct rcu_head **tail = rdp->nxttail[RCU_DONE_TAIL];
  for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
    if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL]) rdp->nxttail[i] = &rdp->nxtlist;
  local_irq_restore(flags);

  long count = 0, count_lazy = 0;
  while (list) {
    struct rcu_head *next = list->next;
    if (__rcu_reclaim(list)) count_lazy++;
    list = next;
    // After bl callbacks the batch stops, unless the idle task runs it with no reschedule pending.
    // Example: blimit 10 with 25 ready runs 10 and puts back 15. The softirq is raised again
    // below.
    if (++count >= bl && (need_resched() || !is_idle_task(current))) break;
  }

  local_irq_save(flags);
  // Unrun callbacks go back ahead of anything queued meanwhile. Tails still at the head move to
  // the end of the put-back run.
  if (list) {  // put back what was not run, at the front
    *tail = rdp->nxtlist;
    rdp->nxtlist = list;
    for (int i = 0; i < RCU_NEXT_SIZE; i++) {
      if (&rdp->nxtlist != rdp->nxttail[i]) break;
      rdp->nxttail[i] = tail;
    }
  }
  rcu_mb();
  rdp->qlen_lazy -= count_lazy;
  WRITE_ONCE(rdp->qlen, rdp->qlen - count);
  // The limit lifted by __call_rcu_core returns once the queue is short again.
  if (rdp->blimit == RCU_NOT_LIMITED && rdp->qlen <= qlowmark) rdp->blimit = blimit;
  // An empty queue resets the forcing baseline. A queue that shrank by more than qhimark lowers
  // it.
  if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->n_force_qs;
  } else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
    rdp->qlen_last_fqs_check = rdp->qlen;
  }
  WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
  local_irq_restore(flags);
  if (cpu_has_callbacks_ready_to_invoke(rdp)) invoke_rcu_core();
}

static void __rcu_process_callbacks(struct rcu_state *rsp) {
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  WARN_ON_ONCE(!rdp->beenonline);
  // Orphans come first so they are counted in this pass. A new grace period is only asked for
  // after the quiescent check.
  rcu_adopt_orphan_cbs(rsp);
  rcu_check_quiescent_state(rsp, rdp);
  unsigned long flags;
  local_irq_save(flags);
  if (cpu_needs_another_gp(rsp, rdp)) {
    raw_spin_lock(&rcu_get_root(rsp)->lock);
    bool needwake = rcu_start_gp(rsp);
    raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
    if (needwake) rcu_gp_kthread_wake(rsp);
  } else {
    local_irq_restore(flags);
  }
  // Callbacks are not invoked until the scheduler is fully active.
  if (cpu_has_callbacks_ready_to_invoke(rdp) && READ_ONCE(rcu_scheduler_fully_active)) rcu_do_batch(rsp, rdp);
}

static void rcu_process_callbacks(struct softirq_action *) {
  // Every flavour is handled in one softirq, in list order.
  if (!cpu_online(smp_processor_id())) return;
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) __rcu_process_callbacks(rsp);
}

// The tick.

static int __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp) {
  struct rcu_node *rnp = rdp->mynode;
  // The stall check runs on every tick for each flavour. Each later line is one reason to raise
  // the RCU softirq.
  check_cpu_stall(rsp, rdp);
  if (READ_ONCE(rcu_scheduler_fully_active) && rdp->core_needs_qs && rcu_saw_qs(rdp)) return 1;
  if (cpu_has_callbacks_ready_to_invoke(rdp)) return 1;
  if (cpu_needs_another_gp(rsp, rdp)) return 1;
  if (READ_ONCE(rnp->completed) != rdp->completed) return 1;
  if (READ_ONCE(rnp->gpnum) != rdp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) return 1;
  if (rcu_has_orphans(rsp)) return 1;
  return 0;
}

static int rcu_pending() {
  struct rcu_state *rsp;
  int ret = 0;
  // Every flavour's stall check runs, so no early return.
  for_each_rcu_flavor(rsp) if (__rcu_pending(rsp, this_cpu_ptr(rsp->rda))) ret = 1;
  return ret;
}

void rcu_check_callbacks(int user) {
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) this_cpu_ptr(rsp->rda)->ticks_this_gp++;
  // User mode, or an interrupt straight from idle, is a quiescent state for both flavours. Kernel
  // code outside softirq still counts for bh.
  if (user || rcu_is_cpu_rrupt_from_idle()) {
    rcu_sched_qs();
    rcu_bh_qs();
  } else if (!in_softirq()) {
    rcu_bh_qs();
  }
  if (rcu_pending()) invoke_rcu_core();
  // A tick from user mode also serves pending momentary-idle requests and counts for rcu_saw_qs.
  if (user) rcu_all_qs();
}

static bool rcu_cpu_has_callbacks() {
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) if (this_cpu_ptr(rsp->rda)->nxtlist) return true;
  return false;
}

int rcu_needs_cpu(u64, u64 *nextevt) {
  *nextevt = ~0ull;
  return rcu_cpu_has_callbacks() ? 1 : 0;
}

// Synchronous waits.

// With one CPU online and no preemption of kernel code, the caller's own sleep is the grace
// period.
static bool rcu_blocking_is_gp() { return num_online_cpus() <= 1; }

void synchronize_sched() {
  if (rcu_blocking_is_gp()) return;
  // In expedited mode the sched expedited path is used. Otherwise wait_rcu_gp waits for a callback
  // queued through the given flavour's enqueue function.
  if (rcu_gp_is_expedited())
    synchronize_sched_expedited();
  else
    wait_rcu_gp(call_rcu_sched);
}

void synchronize_rcu_bh() {
  if (rcu_blocking_is_gp()) return;
  if (rcu_gp_is_expedited())
    synchronize_sched_expedited();
  else
    wait_rcu_gp(call_rcu_bh);
}

void synchronize_rcu() { synchronize_sched(); }

unsigned long get_state_synchronize_sched() {
  rcu_mb();
  // The full fence orders the caller's earlier accesses before the acquire load of the
  // grace-period number.
  return __atomic_load_n(&rcu_sched_state.gpnum, __ATOMIC_ACQUIRE);
}

void cond_synchronize_sched(unsigned long oldstate) {
  u32 newstate = __atomic_load_n(&rcu_sched_state.completed, __ATOMIC_ACQUIRE);
  // Waits unless completed has moved past the snapshot. Example: snapshot 8 and completed 8 call
  // synchronize_sched; completed 9 returns at once.
  if (ULONG_CMP_GE(oldstate, newstate)) synchronize_sched();
}

unsigned long get_state_synchronize_rcu() { return get_state_synchronize_sched(); }
void cond_synchronize_rcu(unsigned long oldstate) { cond_synchronize_sched(oldstate); }

// Barriers.

static void rcu_barrier_callback(struct rcu_head *rhp) {
  // container_of turns the embedded barrier_head back into its rcu_data. The last barrier callback
  // to run completes the waiter.
  struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
  struct rcu_state *rsp = rdp->rsp;
  if (atomic_sub_return(1, &rsp->barrier_cpu_count) == 0) complete(&rsp->barrier_completion);
}

// On each CPU with callbacks: queue this CPU's barrier callback behind them.
static void rcu_barrier_func(void *type) {
  struct rcu_state *rsp = static_cast<struct rcu_state *>(type);
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  // The count goes up before the callback is queued, so it cannot reach zero while CPUs are still
  // being asked.
  atomic_inc(&rsp->barrier_cpu_count);
  rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

static void _rcu_barrier(struct rcu_state *rsp) {
  // The snapshot is taken before the mutex. If a whole barrier ran after it while this caller
  // waited, that barrier covered its callbacks.
  unsigned long s = rcu_seq_snap(&rsp->barrier_sequence);
  mutex_lock(&rsp->barrier_mutex);
  // A barrier that started after our snapshot has done our work.
  if (rcu_seq_done(&rsp->barrier_sequence, s)) {
    rcu_mb();
    mutex_unlock(&rsp->barrier_mutex);
    return;
  }
  // The sequence is odd while a barrier runs and even again when it ends.
  WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
  rcu_mb();
  WARN_ON_ONCE(!(rsp->barrier_sequence & 1));
  init_completion(&rsp->barrier_completion);
  // The count starts at 1 for the caller itself. Callbacks that finish while the loop still queues
  // cannot complete early; the caller's own decrement releases it.
  atomic_set(&rsp->barrier_cpu_count, 1);
  // Orphans go to a CPU now, so that its barrier callback queues behind them.
  rcu_adopt_orphan_cbs(rsp);
  get_online_cpus();
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_online(cpu)) continue;
    struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
    // Only CPUs with queued callbacks are asked. The cross-call runs rcu_barrier_func on that CPU
    // so the barrier callback lands behind its callbacks, and the last argument 1 waits for it.
    if (READ_ONCE(rdp->qlen)) smp_call_function_single(cpu, rcu_barrier_func, rsp, 1);
  }
  put_online_cpus();
  if (atomic_sub_return(1, &rsp->barrier_cpu_count) == 0) complete(&rsp->barrier_completion);
  wait_for_completion(&rsp->barrier_completion);
  rcu_mb();
  WRITE_ONCE(rsp->barrier_sequence, rsp->barrier_sequence + 1);
  WARN_ON_ONCE(rsp->barrier_sequence & 1);
  mutex_unlock(&rsp->barrier_mutex);
}

void rcu_barrier_sched() { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier_bh() { _rcu_barrier(&rcu_bh_state); }
void rcu_barrier() { rcu_barrier_sched(); }

// Counters and test hooks.

unsigned long rcu_batches_started_sched() { return READ_ONCE(rcu_sched_state.gpnum); }
unsigned long rcu_batches_started_bh() { return READ_ONCE(rcu_bh_state.gpnum); }
unsigned long rcu_batches_started() { return rcu_batches_started_sched(); }
unsigned long rcu_batches_completed_sched() { return READ_ONCE(rcu_sched_state.completed); }
unsigned long rcu_batches_completed_bh() { return READ_ONCE(rcu_bh_state.completed); }
unsigned long rcu_batches_completed() { return rcu_batches_completed_sched(); }
unsigned long rcu_exp_batches_completed_sched() { return READ_ONCE(rcu_sched_state.expedited_sequence); }
unsigned long rcu_exp_batches_completed() { return rcu_exp_batches_completed_sched(); }
void rcu_sched_force_quiescent_state() { force_quiescent_state(&rcu_sched_state); }
void rcu_bh_force_quiescent_state() { force_quiescent_state(&rcu_bh_state); }
void rcu_force_quiescent_state() { rcu_sched_force_quiescent_state(); }

// Test types 0 and 2 read the sched flavour and 1 reads bh. Any other type reports zeros.
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed) {
  struct rcu_state *rsp = nullptr;
  if (test_type == 0 || test_type == 2) rsp = &rcu_sched_state;
  else if (test_type == 1) rsp = &rcu_bh_state;
  *flags = rsp ? READ_ONCE(rsp->gp_flags) : 0;
  *gpnum = rsp ? READ_ONCE(rsp->gpnum) : 0;
  *completed = rsp ? READ_ONCE(rsp->completed) : 0;
}

static unsigned long rcutorture_testseq;
static unsigned long rcutorture_vernum;
void rcutorture_record_test_transition() { rcutorture_testseq++; }
void rcutorture_record_progress(unsigned long vernum) { rcutorture_vernum = vernum; }

// CPU hot-plug.

static void rcu_init_percpu_data(unsigned int cpu, struct rcu_state *rsp) {
  struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
  struct rcu_node *rnp = rcu_get_root(rsp);
  unsigned long flags;
  raw_spin_lock_irqsave(&rnp->lock, flags);
  rdp->qlen_last_fqs_check = 0;
  rdp->n_force_qs_snap = rsp->n_force_qs;
  rdp->blimit = blimit;
  if (!rdp->nxtlist) init_callback_list(rdp);
  rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
  // Forces the counter odd (watching) and keeps its higher bits. Example: 6 becomes 7 and 7 stays
  // 7.
  atomic_set(&rdp->dynticks->dynticks, (atomic_read(&rdp->dynticks->dynticks) & ~1) + 1);
  raw_spin_unlock(&rnp->lock);

  rnp = rdp->mynode;
  raw_spin_lock(&rnp->lock);
  // The bit takes effect at the next rcu_gp_init, which copies qsmaskinitnext into qsmaskinit.
  rnp->qsmaskinitnext |= rdp->grpmask;
  rnp->expmaskinitnext |= rdp->grpmask;
  // ncpus counts each CPU once, the first time it comes online.
  if (!rdp->beenonline) WRITE_ONCE(rsp->ncpus, READ_ONCE(rsp->ncpus) + 1);
  rdp->beenonline = true;
  // Both numbers are set to the node's completed, with core_needs_qs false. The CPU does not
  // report for a grace period already running, and the next new one re-arms it through
  // __note_gp_changes.
  rdp->gpnum = rnp->completed;
  rdp->completed = rnp->completed;
  rdp->cpu_no_qs.b.norm = true;
  rdp->rcu_qs_ctr_snap = per_cpu(rcu_qs_ctr, cpu);
  rdp->core_needs_qs = false;
  raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

int rcutree_prepare_cpu(unsigned int cpu) {
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) rcu_init_percpu_data(cpu, rsp);
  return 0;
}

int rcutree_offline_cpu(unsigned int) { return 0; }
int rcutree_dying_cpu(unsigned int) { return 0; }

void rcu_report_dead(unsigned int cpu) {
  rcu_report_exp_rdp(&rcu_sched_state, this_cpu_ptr(&rcu_sched_data), true);
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) {
    struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
    struct rcu_node *rnp = rdp->mynode;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    // Clearing the bit here takes the CPU out of the next grace period; rcu_gp_init folds it in.
    rnp->qsmaskinitnext &= ~rdp->grpmask;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
  }
}

int rcutree_dead_cpu(unsigned int cpu) {
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) {
    struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rsp->orphan_lock, flags);
    // On the calling CPU, the dead CPU's list is closed and moved to the orphanage and adopted
    // here under one lock hold. The warning checks nothing stayed behind.
    rcu_send_cbs_to_orphanage(rsp, rdp);
    rcu_adopt_orphan_cbs_locked(rsp);
    raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);
    WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              (unsigned long)rdp->qlen, (void *)rdp->nxtlist);
  }
  return 0;
}

unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp) { return READ_ONCE(rnp->qsmaskinitnext); }

// Start-up.

void rcu_scheduler_starting() {
  // Only one CPU is online and no context switch has happened yet at this point, or a warning is
  // printed.
  WARN_ON(num_online_cpus() != 1);
  WARN_ON(nr_context_switches() > 0);
  rcu_scheduler_active = 1;
}

static void rcu_init_one(struct rcu_state *rsp) {
  // Each call takes the next bit. bh set up first gets 0x1 and sched gets 0x2.
  static u8 fl_mask = 0x1;
  // Only a single-level tree is built; any other level count stops the boot.
  if (rcu_num_lvls != 1) panic("rcu_init_one: rcu_num_lvls out of range");
  rsp->level[0] = &rsp->node[0];
  rsp->flavor_mask = fl_mask;
  fl_mask <<= 1;
  int stride = rcu_fanout_leaf;
  for (int i = 0; i < rcu_num_nodes; i++) {
    struct rcu_node *rnp = &rsp->node[i];
    raw_spin_lock_init(&rnp->lock);
    raw_spin_lock_init(&rnp->fqslock);
    // Boot runs alone here; the lock only keeps the record's rules.
    raw_spin_lock(&rnp->lock);
    rnp->gpnum = rsp->gpnum;
    rnp->completed = rsp->completed;
    rnp->qsmask = rnp->qsmaskinit = rnp->qsmaskinitnext = 0;
    rnp->expmask = rnp->expmaskinit = rnp->expmaskinitnext = 0;
    raw_spin_unlock(&rnp->lock);
    // Example: stride 16 on node 0 covers CPUs 0 to 15, clamped to 0 to 3 when nr_cpu_ids is 4.
    rnp->grplo = i * stride;
    rnp->grphi = (i + 1) * stride - 1;
    if (rnp->grphi >= (int)nr_cpu_ids) rnp->grphi = nr_cpu_ids - 1;
    rnp->grpnum = 0;
    rnp->grpmask = 0;
    rnp->parent = nullptr;
    rnp->level = 0;
    INIT_LIST_HEAD(&rnp->blkd_tasks);
    spin_lock_init(&rnp->exp_lock);
    for (auto &wq : rnp->exp_wq) init_waitqueue_head(&wq);
  }
  init_swait_queue_head(&rsp->gp_wq);
  init_swait_queue_head(&rsp->expedited_wq);
  raw_spin_lock_init(&rsp->orphan_lock);
  struct rcu_node *rnp = rsp->level[rcu_num_lvls - 1];
  int cpu;
  // CPUs are assigned in order, moving to the next node once a CPU id exceeds the current node's
  // grphi.
  rcu_for_each_possible_cpu(cpu) {
    while (cpu > rnp->grphi) rnp++;
    struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
    rdp->mynode = rnp;
    rdp->grpmask = rcu_is_leaf_cpu_bit(rnp, cpu);
    rdp->dynticks = &per_cpu(rcu_dynticks, cpu);
    rdp->cpu = cpu;
    rdp->rsp = rsp;
  }
  list_add(&rsp->flavors, &rcu_struct_flavors);
}

static void rcu_init_geometry() {
  // Example: up to 255 CPU ids give 3 jiffies, and 512 give 5. Only values still left unset are
  // filled in.
  unsigned long d = 3 + nr_cpu_ids / 256;
  if (jiffies_till_first_fqs == ~0ul) jiffies_till_first_fqs = d;
  if (jiffies_till_next_fqs == ~0ul) jiffies_till_next_fqs = d;
  // The defaults need no change to the geometry.
  if (rcu_fanout_leaf == RCU_FANOUT_LEAF && nr_cpu_ids == NR_CPUS) return;
  pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf, nr_cpu_ids);
  // With a single level, one leaf must cover every CPU id. Otherwise the default fanout comes back
  // with a warning.
  if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > RCU_FANOUT_LEAF || rcu_fanout_leaf < (int)nr_cpu_ids) {
    rcu_fanout_leaf = RCU_FANOUT_LEAF;
    WARN_ON(1);
    return;
  }
  rcu_num_lvls = 1;
  // Rounds up: the number of leaves needed to hold nr_cpu_ids CPUs.
  rcu_num_nodes = (nr_cpu_ids + rcu_fanout_leaf - 1) / rcu_fanout_leaf;
}

static void rcu_dump_rcu_node_tree(struct rcu_state *rsp) {
  int level = 0;
  pr_info("rcu_node tree layout dump\n");
  pr_info(" ");
  struct rcu_node *rnp;
  rcu_for_each_node_breadth_first(rsp, rnp) {
    if (rnp->level != level) {
      pr_cont("\n");
      pr_info(" ");
      level = rnp->level;
    }
    pr_cont("%d:%d ^%d  ", rnp->grplo, rnp->grphi, rnp->grpnum);
  }
  pr_cont("\n");
}

// Expediting around system sleep.
static int rcu_pm_notify(struct notifier_block *, unsigned long action, void *) {
  // Action codes 1 and 3 expedite and 2 and 4 undo it, so each expedite is paired with an
  // unexpedite. Other codes and systems with more than 256 CPU ids are ignored.
  if ((action == 1 || action == 3) && nr_cpu_ids <= 256) rcu_expedite_gp();
  else if ((action == 2 || action == 4) && nr_cpu_ids <= 256) rcu_unexpedite_gp();
  return NOTIFY_OK;
}
// A suspend or hibernation expedites grace periods while it runs (registered by rcu_init).
struct notifier_block rcu_pm_notifier_block = {rcu_pm_notify, nullptr, 0};

void rcu_init() {
  pr_info("Hierarchical RCU implementation.\n");
  if (rcu_fanout_exact) pr_info("\tHierarchical RCU autobalancing is disabled.\n");
  pr_info("\tBuild-time adjustment of leaf fanout to %d.\n", RCU_FANOUT_LEAF);
  if (rcu_fanout_leaf != RCU_FANOUT_LEAF) pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
  if (nr_cpu_ids != NR_CPUS)
    pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%u.\n", NR_CPUS, nr_cpu_ids);
  // Geometry must be settled before rcu_init_one reads rcu_fanout_leaf and rcu_num_nodes. The
  // softirq handler is opened before the already-online CPUs are prepared.
  rcu_init_geometry();
  rcu_init_one(&rcu_bh_state);
  rcu_init_one(&rcu_sched_state);
  if (dump_tree) rcu_dump_rcu_node_tree(&rcu_sched_state);
  open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
  for (int cpu = 0; cpu < NR_CPUS; cpu++)
    if (cpu_online(cpu)) rcutree_prepare_cpu(cpu);
  register_pm_notifier(&rcu_pm_notifier_block);
}
