// Tree RCU on the running kernel: callback numbering, the counters' wrap, barriers and expedited
// grace periods shared by concurrent callers, callback floods, orphaned callbacks, forcing of an
// idle CPU; in boots of their own: one CPU, forced-normal grace periods, stalls, and the count of
// cross-calls an idle CPU takes.
#include <asm/tlmd-regs.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/rcupdate_wait.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "wait_until.h"

#include "../../sched/sched.h"
#include "../tree.h"

namespace {

struct rcu_state *const rsp = &rcu_sched_state;

void sleep_jiffies(long j) { schedule_timeout_uninterruptible(j); }

bool rcu_idle_now() { return !rcu_gp_in_progress(rsp); }

// A callback that records the grace period it ran after.
struct probe {
  struct rcu_head head;
  volatile int ran;
  u32 completed_at_run;
  unsigned long jiffies_at_run;
  struct completion done;
};
void probe_cb(struct rcu_head *h) {
  struct probe *p = container_of(h, struct probe, head);
  p->completed_at_run = READ_ONCE(rsp->completed);
  p->jiffies_at_run = jiffies;
  p->ran = p->ran + 1;
  complete(&p->done);
}
void probe_init(struct probe *p) {
  memset(p, 0, sizeof(*p));
  init_completion(&p->done);
}

// The number of the segment that holds `head` on this CPU's list. Interrupts off.
u32 segment_number(struct rcu_data *rdp, struct rcu_head *head) {
  int seg = RCU_DONE_TAIL;
  for (struct rcu_head **pp = &rdp->nxtlist; *pp; pp = &(*pp)->next) {
    while (seg < RCU_NEXT_TAIL && rdp->nxttail[seg] == pp) seg++;
    if (*pp == head) return rdp->nxtcompleted[seg];
  }
  return 0;
}

// Test helpers run in kernel threads: the job, then a signal, then parked until the case ends.
struct job {
  void (*fn)();
  struct completion done;
};
int job_thread(void *arg) {
  struct job *j = static_cast<struct job *>(arg);
  j->fn();
  complete(&j->done);
  ktest_park();
}
bool start_job(struct job *j, void (*fn)()) {
  j->fn = fn;
  init_completion(&j->done);
  return kernel_thread(job_thread, j, 0) > 0;
}

struct param_guard {
  unsigned long *p;
  unsigned long old;
  param_guard(unsigned long *v, unsigned long val) : p(v), old(*v) { *v = val; }
  ~param_guard() { *p = old; }
};

}  // namespace

// Both counters start 300 grace periods before the 32-bit wrap, so that the wrap comes soon after
// boot (the wrap itself is checked below).
KTEST(rcu_start, counters_start_before_the_wrap) {
  KEXPECT_EQ(0xfffffed4u, rcu_sched_state.gpnum);
  KEXPECT_EQ(0xfffffed4u, rcu_sched_state.completed);
  KEXPECT_EQ(0xfffffed4u, rcu_bh_state.gpnum);
  KEXPECT_EQ(0xfffffed4u, rcu_bh_state.completed);
}

// The flavours' bits and order, and the one-node tree every CPU reports to.
KTEST_LATE(rcu, flavours_and_tree) {
  KEXPECT_EQ(2, (int)rcu_sched_state.flavor_mask);
  KEXPECT_EQ(1, (int)rcu_bh_state.flavor_mask);
  // The sched flavour comes first in every walk.
  KEXPECT_TRUE(list_first_entry(&rcu_struct_flavors, struct rcu_state, flavors) == &rcu_sched_state);
  struct rcu_node *root = rcu_get_root(rsp);
  KEXPECT_EQ(0, root->grplo);
  KEXPECT_EQ(1, root->grphi);
  KEXPECT_EQ(3ul, rcu_rnp_online_cpus(root));
  KEXPECT_EQ(2ul, per_cpu(rcu_sched_data, 1).grpmask);
  KEXPECT_EQ(2, rcu_sched_state.ncpus);
  KEXPECT_EQ(0, strcmp(rcu_sched_state.gp_kthread->comm, "rcu_sched"));
  KEXPECT_EQ(0, strcmp(rcu_bh_state.gp_kthread->comm, "rcu_bh"));
}

// A callback queued while RCU is idle waits for the next grace period; one queued in the middle
// of a grace period waits for that one and the next. Neither runs early.
KTEST_LATE(rcu, callback_numbering) {
  KASSERT_EQ(2u, num_online_cpus());
  param_guard slow_first(&jiffies_till_first_fqs, 50);  // keeps the grace period open a while
  rcu_barrier_sched();
  KASSERT_WITHIN(2000, rcu_idle_now());

  static struct probe a, b;
  probe_init(&a);
  probe_init(&b);
  unsigned long flags;
  local_irq_save(flags);
  struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
  struct rcu_node *root = rcu_get_root(rsp);
  u32 idle_completed = READ_ONCE(root->completed);
  bool idle = READ_ONCE(root->gpnum) == idle_completed;
  call_rcu_sched(&a.head, probe_cb);
  raw_spin_lock(&root->lock);
  (void)rcu_accelerate_cbs(rsp, root, rdp);
  u32 a_number = segment_number(rdp, &a.head);
  raw_spin_unlock(&root->lock);
  u64 next = 0;
  int needs = rcu_needs_cpu(0, &next);
  local_irq_restore(flags);
  KASSERT_TRUE(idle);
  KEXPECT_EQ(idle_completed + 1, a_number);
  KEXPECT_EQ(1, needs);
  KEXPECT_EQ(~0ull, next);

  KASSERT_WITHIN(100, rcu_gp_in_progress(rsp));
  local_irq_save(flags);
  rdp = this_cpu_ptr(&rcu_sched_data);
  u32 mid_completed = READ_ONCE(root->completed);
  bool mid = READ_ONCE(root->gpnum) != mid_completed;
  call_rcu_sched(&b.head, probe_cb);
  raw_spin_lock(&root->lock);
  (void)rcu_accelerate_cbs(rsp, root, rdp);
  u32 b_number = segment_number(rdp, &b.head);
  raw_spin_unlock(&root->lock);
  local_irq_restore(flags);
  KASSERT_TRUE(mid);
  KEXPECT_EQ(mid_completed + 2, b_number);

  rcu_barrier_sched();
  KEXPECT_EQ(1, a.ran);
  KEXPECT_EQ(1, b.ran);
  KEXPECT_TRUE(ULONG_CMP_GE(a.completed_at_run, a_number));
  KEXPECT_TRUE(ULONG_CMP_GE(b.completed_at_run, b_number));
}

// synchronize_sched waits for a grace period; cond_synchronize_sched waits only when none has
// passed since its cookie.
KTEST_LATE(rcu, synchronize_and_cond_synchronize) {
  KASSERT_EQ(2u, num_online_cpus());
  unsigned long cookie = get_state_synchronize_sched();
  synchronize_sched();
  KEXPECT_TRUE(ULONG_CMP_GE(rcu_batches_completed_sched(), cookie));
  unsigned long before = jiffies;
  cond_synchronize_sched(cookie);
  KEXPECT_TRUE(jiffies - before < 2);
  cookie = get_state_synchronize_sched();
  cond_synchronize_sched(cookie);
  KEXPECT_TRUE(ULONG_CMP_LT(cookie, rcu_batches_completed_sched()) || cookie == rcu_batches_completed_sched());
  u32 bh_before = rcu_batches_completed_bh();
  synchronize_rcu_bh();
  KEXPECT_TRUE(ULONG_CMP_LT(bh_before, rcu_batches_completed_bh()));
}

// The counters pass 2^32 without any effect on callbacks: each of the callbacks queued across the
// wrap runs exactly once, after its grace period.
KTEST_LATE(rcu, callbacks_across_the_wrap) {
  KASSERT_EQ(2u, num_online_cpus());
  static struct probe probes[400];
  int queued = 0;
  bool wrapped = false;
  u32 start = rsp->completed;
  // The wrap comes 300 grace periods after boot: in a boot that runs every suite, the cases
  // before this one may have used them up. This suite's own boot always gets here first.
  if ((s32)start >= 0) {
    printk("ktest: rcu.callbacks_across_the_wrap: the counters wrapped before the case; not checked\n");
    return;
  }
  while (queued < 400) {
    probe_init(&probes[queued]);
    call_rcu_sched(&probes[queued].head, probe_cb);
    queued++;
    synchronize_sched();
    if ((s32)rsp->completed >= 0 && (s32)start < 0) {
      wrapped = true;
      if (queued >= 20 && (u32)rsp->completed > 10) break;
    }
  }
  rcu_barrier_sched();
  KEXPECT_TRUE(wrapped);
  int ran_once = 0;
  for (int i = 0; i < queued; i++) ran_once += probes[i].ran == 1;
  KEXPECT_EQ(queued, ran_once);
  KEXPECT_EQ(rsp->completed, READ_ONCE(rcu_get_root(rsp)->completed));
}

namespace {
void barrier_job() { rcu_barrier_sched(); }
void expedited_job() { synchronize_sched_expedited(); }
}  // namespace

// Two callers whose snapshots precede the same barrier: one runs it, the other returns when it
// completes without a barrier of its own (the sequence moves by one barrier only).
KTEST_LATE(rcu, concurrent_barriers_share_one) {
  static struct probe p;
  probe_init(&p);
  mutex_lock(&rsp->barrier_mutex);  // both callers take their snapshot, then queue here
  unsigned long seq = rsp->barrier_sequence;
  call_rcu_sched(&p.head, probe_cb);
  static struct job j1, j2;
  KASSERT_TRUE(start_job(&j1, barrier_job));
  KASSERT_TRUE(start_job(&j2, barrier_job));
  sleep_jiffies(20);
  KEXPECT_TRUE(!completion_done(&j1.done) && !completion_done(&j2.done));
  mutex_unlock(&rsp->barrier_mutex);
  wait_for_completion(&j1.done);
  wait_for_completion(&j2.done);
  KEXPECT_EQ(seq + 2, rsp->barrier_sequence);
  KEXPECT_EQ(1, p.ran);
}

// The same for expedited grace periods: one caller runs it, the other sleeps on the node's queue
// and returns when the sequence passes its snapshot.
KTEST_LATE(rcu, concurrent_expedited_share_one) {
  KASSERT_EQ(2u, num_online_cpus());
  mutex_lock(&rsp->exp_mutex);
  unsigned long seq = rsp->expedited_sequence;
  static struct job j1, j2;
  KASSERT_TRUE(start_job(&j1, expedited_job));
  KASSERT_TRUE(start_job(&j2, expedited_job));
  sleep_jiffies(20);
  KEXPECT_EQ(seq + 2, READ_ONCE(rcu_get_root(rsp)->exp_seq_rq));
  KEXPECT_TRUE(!completion_done(&j1.done) && !completion_done(&j2.done));
  mutex_unlock(&rsp->exp_mutex);
  wait_for_completion(&j1.done);
  wait_for_completion(&j2.done);
  KEXPECT_EQ(seq + 2, rsp->expedited_sequence);
  // A later caller needs a new one.
  synchronize_sched_expedited();
  KEXPECT_EQ(seq + 4, rsp->expedited_sequence);
}

namespace {
struct rcu_head flood[10001];
volatile int flood_ran;
void flood_cb(struct rcu_head *) { flood_ran = flood_ran + 1; }
}  // namespace

// 10,001 callbacks queued on one CPU during a grace period lift the batch limit and ask for a
// forcing pass; once the queue has drained the limit is back at 10.
KTEST_LATE(rcu, flood_lifts_batch_limit) {
  KASSERT_EQ(2u, num_online_cpus());
  param_guard slow_first(&jiffies_till_first_fqs, 1000);
  rcu_barrier_sched();
  static struct probe start;
  probe_init(&start);
  call_rcu_sched(&start.head, probe_cb);
  KASSERT_WITHIN(100, rcu_gp_in_progress(rsp));

  unsigned long flags;
  local_irq_save(flags);
  struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
  // No forcing pass since the last look, and the count starts from here.
  rdp->n_force_qs_snap = rsp->n_force_qs;
  rdp->qlen_last_fqs_check = 0;
  unsigned long forced = rsp->n_force_qs;
  KEXPECT_EQ(10L, rdp->blimit);
  local_irq_restore(flags);

  flood_ran = 0;
  for (int i = 0; i < 10001; i++) call_rcu_sched(&flood[i], flood_cb);
  KEXPECT_EQ(2147483647L, rdp->blimit);
  // This CPU still owes its quiescent state, so only the flood can have asked for forcing.
  KEXPECT_TRUE((READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || rsp->n_force_qs != forced);
  rcu_barrier_sched();
  KEXPECT_EQ(10001, flood_ran);
  KEXPECT_EQ(10L, per_cpu(rcu_sched_data, 0).blimit);
  KEXPECT_EQ(10L, per_cpu(rcu_sched_data, 1).blimit);
}

// A callback queued on a CPU whose list is closed (an offline CPU's) is not lost: it goes to the
// flavour's orphan list, an online CPU adopts it, and it runs after a grace period.
KTEST_LATE(rcu, closed_list_callback_is_adopted) {
  static struct probe p;
  probe_init(&p);
  unsigned long flags;
  local_irq_save(flags);
  struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
  struct rcu_head **next_tail = rdp->nxttail[RCU_NEXT_TAIL];
  long qlen = rdp->qlen;
  rdp->nxttail[RCU_NEXT_TAIL] = nullptr;  // as on a dead CPU
  call_rcu_sched(&p.head, probe_cb);
  rdp->nxttail[RCU_NEXT_TAIL] = next_tail;
  bool orphaned = rsp->orphan_nxtlist == &p.head && rsp->qlen == 1;
  bool untouched = rdp->qlen == qlen;
  local_irq_restore(flags);
  KEXPECT_TRUE(orphaned);
  KEXPECT_TRUE(untouched);
  KEXPECT_TRUE(wait_for_completion_timeout(&p.done, 2000) != 0);
  KEXPECT_EQ(1, p.ran);
  KEXPECT_TRUE(rsp->orphan_nxtlist == nullptr);
  KEXPECT_EQ(0L, rsp->qlen);
  // A barrier covers orphans too.
  probe_init(&p);
  local_irq_save(flags);
  rdp = this_cpu_ptr(&rcu_sched_data);
  next_tail = rdp->nxttail[RCU_NEXT_TAIL];
  rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
  call_rcu_sched(&p.head, probe_cb);
  rdp->nxttail[RCU_NEXT_TAIL] = next_tail;
  local_irq_restore(flags);
  rcu_barrier_sched();
  KEXPECT_EQ(1, p.ran);
}

// The forcing pass takes a CPU whose dynticks counter is even (idle) as quiescent. The tick keeps
// running in idle here, so an idle CPU also reports itself from its next tick: a grace period
// never outlasts the first forcing pass, 3 jiffies after its start. With no delay before the
// first pass, that pass reports the idle CPU.
KTEST_LATE(rcu, idle_cpu_quiescent_by_forcing) {
  KASSERT_EQ(2u, num_online_cpus());
  KEXPECT_EQ(3ul, jiffies_till_first_fqs);
  static struct probe p;
  for (int round = 0; round < 2; round++) {
    param_guard first(&jiffies_till_first_fqs, round == 0 ? 3 : 0);
    rcu_barrier_sched();
    KASSERT_WITHIN(2000, rcu_idle_now());
    probe_init(&p);
    call_rcu_sched(&p.head, probe_cb);
    wait_for_completion(&p.done);
    long took = (long)(p.jiffies_at_run - rsp->gp_start);
    KEXPECT_TRUE(took >= 0 && took <= 4);
    if (round == 1) {
      KEXPECT_TRUE(rsp->n_force_qs - rsp->n_force_qs_gpstart >= 1ul);
      int other = !task_cpu(rsp->gp_kthread);
      KEXPECT_EQ(0, per_cpu(rcu_sched_data, other).dynticks_snap & 1);
    }
  }
}

// Stall timeout settings below 3 s read back as 3, above 300 s as 300.
KTEST_LATE(rcu, stall_timeout_is_clipped) {
  int saved = rcu_cpu_stall_timeout;
  static const struct { int set, want; } cases[] = {{1, 3}, {3, 3}, {21, 21}, {301, 300}};
  for (const auto &c : cases) {
    rcu_cpu_stall_timeout = c.set;
    KEXPECT_EQ((unsigned long)c.want * HZ, rcu_jiffies_till_stall_check());
    KEXPECT_EQ(c.want, rcu_cpu_stall_timeout);
  }
  rcu_cpu_stall_timeout = saved;
}

// The expedite/normal switches: the sysfs handlers, the nesting counter and the blocking wait.
KTEST_LATE(rcu, expedite_switches) {
  char buf[16];
  int saved = rcu_expedited;
  KEXPECT_EQ(2L, rcu_expedited_store("1", 2));
  KEXPECT_TRUE(rcu_gp_is_expedited());
  KEXPECT_EQ(2L, rcu_expedited_show(buf));
  KEXPECT_EQ(0, strcmp(buf, "1\n"));
  KEXPECT_EQ(4L, rcu_expedited_store("0x0", 4));
  KEXPECT_EQ(0, rcu_expedited);
  KEXPECT_EQ((long)-EINVAL, rcu_expedited_store("abc", 3));
  KEXPECT_EQ(0, rcu_expedited);
  KEXPECT_TRUE(!rcu_gp_is_expedited());
  rcu_expedite_gp();
  KEXPECT_TRUE(rcu_gp_is_expedited());
  // An expedited synchronize_sched goes through the expedited sequence.
  unsigned long seq = rsp->expedited_sequence;
  synchronize_sched();
  KEXPECT_TRUE(ULONG_CMP_GE(rsp->expedited_sequence, seq + 2));
  rcu_unexpedite_gp();
  KEXPECT_TRUE(!rcu_gp_is_expedited());
  KEXPECT_EQ((long)-EINVAL, rcu_normal_store("", 0));
  KEXPECT_EQ(0, rcu_normal);
  rcu_expedited = saved;

  // One wait for both flavours at once; the skip_tiny form leaves them out.
  call_rcu_func_t calls[2] = {call_rcu_sched, call_rcu_bh};
  struct rcu_synchronize rs[2];
  u32 sched_before = rcu_batches_completed_sched(), bh_before = rcu_batches_completed_bh();
  __wait_rcu_gp(false, 2, calls, rs);
  KEXPECT_TRUE(ULONG_CMP_LT(sched_before, rcu_batches_completed_sched()));
  KEXPECT_TRUE(ULONG_CMP_LT(bh_before, rcu_batches_completed_bh()));
  unsigned long before = jiffies;
  __wait_rcu_gp(true, 2, calls, rs);
  KEXPECT_TRUE(jiffies - before < 2);
}

// Boot with "nosmp": with one CPU online the waits return at once.
KTEST_ALONE(rcu_up, synchronize_returns_at_once) {
  KASSERT_EQ(1u, num_online_cpus());
  u32 gpnum = rsp->gpnum;
  unsigned long seq = rsp->expedited_sequence;
  unsigned long before = jiffies;
  synchronize_sched();
  synchronize_rcu_bh();
  synchronize_sched_expedited();
  KEXPECT_TRUE(jiffies - before < 2);
  KEXPECT_EQ(gpnum, rsp->gpnum);
  KEXPECT_EQ(seq, rsp->expedited_sequence);
}

// Boot with "rcupdate.rcu_normal=1": an expedited request waits for a normal grace period.
KTEST_ALONE(rcu_normal, expedited_waits_for_normal) {
  KASSERT_EQ(2u, num_online_cpus());
  KEXPECT_TRUE(rcu_gp_is_normal());
  unsigned long seq = rsp->expedited_sequence;
  u32 completed = rsp->completed;
  synchronize_rcu_expedited();
  KEXPECT_EQ(seq, rsp->expedited_sequence);
  KEXPECT_TRUE(ULONG_CMP_LT(completed, rsp->completed));
}

// Boot with the board's test register block: an expedited grace period interrupts no idle CPU.
KTEST_ALONE(rcu_exp_tb, idle_cpu_takes_no_cross_call) {
  KASSERT_EQ(2u, num_online_cpus());
  constexpr u32 kSoftIrqs = 0x4FF000 + 0x10;  // + 4 * thread
  int other = !smp_processor_id();
  KASSERT_WITHIN(100, !(atomic_read(&per_cpu(rcu_dynticks, other).dynticks) & 1));
  unsigned long seq = rsp->expedited_sequence;
  u32 before = tlmd_reg_read(kSoftIrqs + 4 * other);
  synchronize_sched_expedited();
  u32 after = tlmd_reg_read(kSoftIrqs + 4 * other);
  KEXPECT_EQ(seq + 2, rsp->expedited_sequence);
  KEXPECT_EQ(before, after);
  // The count does move when the CPU is interrupted: the guard against a block that counts
  // nothing.
  smp_call_function_single(other, [](void *) {}, nullptr, 1);
  KEXPECT_TRUE(tlmd_reg_read(kSoftIrqs + 4 * other) != after);
}

namespace {
volatile int spin_release, spinning;
// Runs in the cross-call interrupt: interrupts stay off until released, or until a panic begins
// (which then stops this CPU with a cross-call of its own).
void spin_irqs_off(void *) {
  spinning = 1;
  while (!READ_ONCE(spin_release) && READ_ONCE(panic_cpu) == -1) cpu_relax();
  spinning = 0;
}
void stall_cpu1_through_a_grace_period(struct ktest_ctx *ctx, struct probe *p) {
  KASSERT_EQ(2u, num_online_cpus());
  KASSERT_EQ(0, smp_processor_id());  // CPU 0 keeps the jiffies going
  // The grace-period thread must be able to start the grace period: where it last ran on CPU 1,
  // its wake-up would wait for that CPU's interrupts.
  KASSERT_EQ(0, set_cpus_allowed_ptr(rsp->gp_kthread, cpumask_of(0)));
  spin_release = 0;
  smp_call_function_single(1, spin_irqs_off, nullptr, 0);
  while (!READ_ONCE(spinning)) cpu_relax();
  probe_init(p);
  call_rcu_sched(&p->head, probe_cb);
}
}  // namespace

// Boot with "rcupdate.rcu_cpu_stall_timeout=3": CPU 1 keeps interrupts off through a grace
// period; CPU 0 reports it after 3 s, and again 3 x 3 s + 3 jiffies later.
KTEST_ALONE(rcu_stall, other_cpu_stall_reported) {
  static struct probe p;
  struct release_guard {
    ~release_guard() {
      spin_release = 1;
      set_cpus_allowed_ptr(rsp->gp_kthread, cpu_possible_mask);
    }
  } release;
  stall_cpu1_through_a_grace_period(ctx, &p);
  KASSERT_WITHIN(100, rcu_gp_in_progress(rsp));
  unsigned long js0 = rsp->jiffies_stall;
  KEXPECT_EQ(rsp->gp_start + 3000, js0);
  KASSERT_WITHIN(3100, rsp->jiffies_stall != js0);
  unsigned long js1 = rsp->jiffies_stall;
  long first = (long)(js1 - 9003 - js0);  // when the first report claimed the interval
  KEXPECT_TRUE(first >= 2 && first <= 4);
  KASSERT_WITHIN(9100, rsp->jiffies_stall != js1);
  long second = (long)(rsp->jiffies_stall - js1);
  KEXPECT_TRUE(second >= 9003 + 2 && second <= 9003 + 4);
  spin_release = 1;
  KEXPECT_TRUE(wait_for_completion_timeout(&p.done, 1000) != 0);
}

// The same with panic_on_rcu_stall set: the first report ends in a panic ("RCU Stall").
KTEST_ALONE(rcu_stall_panic, first_report_panics) {
  static struct probe p;
  sysctl_panic_on_rcu_stall = 1;
  stall_cpu1_through_a_grace_period(ctx, &p);
  sleep_jiffies(5000);
  KEXPECT_TRUE(false);  // not reached: the panic restarts the board
}
