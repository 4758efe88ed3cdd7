// Policy changes of kernel threads: the parameter checks, the priorities and weights they
// leave, deadline admission, the demotion of a queued task, nice values of real-time tasks, the
// SysRq reset, and whom yield hands the CPU to.
#include <vorex/completion.h>
#include <vorex/err.h>
#include <vorex/jiffies.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "../sched.h"
#include "wait_until.h"

namespace {

int idle_until_stopped(void *) {
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop()) schedule();
    __set_current_state(TASK_RUNNING);
  }
  return 0;
}

struct task_struct *scratch_thread() {
  struct task_struct *t = kthread_create(idle_until_stopped, nullptr, "sched-scratch");
  return IS_ERR(t) ? nullptr : t;
}

struct sched_attr attr_of(unsigned int policy, unsigned int prio, int nice = 0, u64 runtime = 0, u64 deadline = 0,
                          u64 period = 0, u64 flags = 0) {
  struct sched_attr a = {};
  a.size = sizeof(a);
  a.sched_policy = policy;
  a.sched_flags = flags;
  a.sched_nice = nice;
  a.sched_priority = prio;
  a.sched_runtime = runtime;
  a.sched_deadline = deadline;
  a.sched_period = period;
  return a;
}

struct sched_state {
  unsigned int policy;
  int prio, normal_prio, static_prio;
  unsigned int rt_priority;
  const struct sched_class *cls;
  bool operator==(const sched_state &o) const {
    return policy == o.policy && prio == o.prio && normal_prio == o.normal_prio && static_prio == o.static_prio &&
           rt_priority == o.rt_priority && cls == o.cls;
  }
};

sched_state state_of(const struct task_struct *p) {
  return {p->policy, p->prio, p->normal_prio, p->static_prio, p->rt_priority, p->sched_class};
}

constexpr u64 kMs = 1000000ull;

// Back to the normal policy, then stopped. A task that leaves the deadline policy keeps its
// old deadline's timer, and a reference to itself, until that deadline has passed.
void leave_deadline_and_stop(struct ktest_ctx *ctx, struct task_struct *p) {
  struct sched_attr normal = attr_of(SCHED_NORMAL, 0);
  KEXPECT_EQ(0, sched_setattr(p, &normal));
  KEXPECT_WITHIN(200, !hrtimer_active(&p->dl.dl_timer));
  kthread_stop(p);
}

}  // namespace

KTEST_LATE(sched_policy, setattr_checks_parameters_and_sets_priorities) {
  struct task_struct *p = scratch_thread();
  KASSERT_TRUE(p != nullptr);
  struct {
    struct sched_attr attr;
    int result;
  } invalid[] = {
      {attr_of(SCHED_FIFO, 0), -EINVAL},
      {attr_of(SCHED_NORMAL, 1), -EINVAL},
      {attr_of(4, 0), -EINVAL},
      {attr_of(7, 0), -EINVAL},
      {attr_of(SCHED_FIFO, 100), -EINVAL},
      {attr_of(SCHED_DEADLINE, 0, 0, 1000, 10 * kMs, 10 * kMs), -EINVAL},
      {attr_of(SCHED_DEADLINE, 0, 0, 2 * kMs, 1 * kMs, 0), -EINVAL},
      {attr_of(SCHED_DEADLINE, 0, 0, 1 * kMs, 2 * kMs, 1 * kMs), -EINVAL},
      {attr_of(SCHED_DEADLINE, 0, 0, 1 * kMs, 0, 0), -EINVAL},
      {attr_of(SCHED_NORMAL, 0, 0, 0, 0, 0, 2), -EINVAL},
  };
  const sched_state before = state_of(p);
  for (auto &row : invalid) {
    KEXPECT_EQ(row.result, sched_setattr(p, &row.attr));
    KEXPECT_TRUE(state_of(p) == before);
  }

  struct sched_attr fifo10 = attr_of(SCHED_FIFO, 10);
  KEXPECT_EQ(0, sched_setattr(p, &fifo10));
  KEXPECT_TRUE(state_of(p) == (sched_state{SCHED_FIFO, 89, 89, 120, 10, &rt_sched_class}));
  // The same request again changes nothing; its reset-on-fork bit is still stored.
  fifo10.sched_flags = SCHED_FLAG_RESET_ON_FORK;
  KEXPECT_EQ(0, sched_setattr(p, &fifo10));
  KEXPECT_TRUE(state_of(p) == (sched_state{SCHED_FIFO, 89, 89, 120, 10, &rt_sched_class}));
  KEXPECT_EQ(1u, (unsigned int)p->sched_reset_on_fork);

  struct sched_attr batch5 = attr_of(SCHED_BATCH, 0, 5);
  KEXPECT_EQ(0, sched_setattr(p, &batch5));
  KEXPECT_TRUE(state_of(p) == (sched_state{SCHED_BATCH, 125, 125, 125, 0, &fair_sched_class}));
  KEXPECT_EQ(335u, (unsigned int)p->se.load.weight);
  KEXPECT_EQ(0u, (unsigned int)p->sched_reset_on_fork);

  struct sched_attr idle = attr_of(SCHED_IDLE, 0);
  KEXPECT_EQ(0, sched_setattr(p, &idle));
  KEXPECT_EQ(3u, (unsigned int)p->se.load.weight);
  KEXPECT_EQ(0x55555555u, (unsigned int)p->se.load.inv_weight);
  KEXPECT_EQ(125, p->static_prio);

  struct sched_attr dl = attr_of(SCHED_DEADLINE, 0, 0, 10 * kMs, 100 * kMs, 0);
  KEXPECT_EQ(0, sched_setattr(p, &dl));
  KEXPECT_TRUE(state_of(p) == (sched_state{SCHED_DEADLINE, -1, -1, 125, 0, &dl_sched_class}));
  KEXPECT_EQ(100 * kMs, p->dl.dl_period);

  struct sched_attr normal = attr_of(SCHED_NORMAL, 0, 0);
  KEXPECT_EQ(0, sched_setattr(p, &normal));
  KEXPECT_TRUE(state_of(p) == (sched_state{SCHED_NORMAL, 120, 120, 120, 0, &fair_sched_class}));
  KEXPECT_WITHIN(200, !hrtimer_active(&p->dl.dl_timer));
  kthread_stop(p);

  // A CPU's stop task keeps its policy.
  struct task_struct *stop = cpu_rq(0)->stop;
  if (stop) {
    KEXPECT_EQ(-EINVAL, sched_setattr(stop, &normal));
    KEXPECT_EQ(SCHED_FIFO, (int)stop->policy);
  }
}

KTEST_LATE(sched_policy, deadline_admission_stops_at_the_root_domain_bandwidth) {
  constexpr int kMax = 24;
  struct task_struct *threads[kMax] = {};
  struct sched_attr dl = attr_of(SCHED_DEADLINE, 0, 0, 10 * kMs, 100 * kMs, 100 * kMs);
  int admitted = 0, result = 0;
  for (int i = 0; i < kMax && result == 0; i++) {
    threads[i] = scratch_thread();
    KASSERT_TRUE(threads[i] != nullptr);
    result = sched_setattr(threads[i], &dl);
    if (result == 0) admitted++;
  }
  // 95 % of each CPU: at most 19 tasks of a tenth each.
  KEXPECT_EQ(-EBUSY, result);
  KEXPECT_TRUE(admitted >= 1 && admitted <= 19);
  for (int i = 0; i < kMax && threads[i]; i++) leave_deadline_and_stop(ctx, threads[i]);
  // Leaving the policy gave the bandwidth back.
  struct task_struct *p = scratch_thread();
  KASSERT_TRUE(p != nullptr);
  KEXPECT_EQ(0, sched_setattr(p, &dl));
  leave_deadline_and_stop(ctx, p);
}

namespace {

volatile int order_go;
volatile int order_len;
volatile int order_seen[2];

int record_turn(void *arg) {
  while (!order_go) cpu_relax();
  int i = __atomic_fetch_add(&order_len, 1, __ATOMIC_SEQ_CST);
  if (i < 2) order_seen[i] = (int)(long)arg;
  return idle_until_stopped(nullptr);
}

// Queues threads a (1) and b (2) at FIFO a_prio and b_prio behind this thread at FIFO 60 on
// its CPU, b first; change(a, b) then runs; `first` is expected to run first once this thread
// turns normal.
template <typename F>
void check_turn_order(struct ktest_ctx *ctx, unsigned int a_prio, unsigned int b_prio, F change, int first) {
  const unsigned int cpu = smp_processor_id();
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of(cpu)));
  struct sched_attr high = attr_of(SCHED_FIFO, 60);
  KASSERT_EQ(0, sched_setattr(current, &high));
  order_go = 0;
  order_len = 0;
  struct task_struct *a = kthread_create(record_turn, (void *)1l, "sched-order-a");
  struct task_struct *b = kthread_create(record_turn, (void *)2l, "sched-order-b");
  KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));
  kthread_bind(a, cpu);
  kthread_bind(b, cpu);
  struct sched_attr fifo_a = attr_of(SCHED_FIFO, a_prio), fifo_b = attr_of(SCHED_FIFO, b_prio);
  KEXPECT_EQ(0, sched_setattr(a, &fifo_a));
  KEXPECT_EQ(0, sched_setattr(b, &fifo_b));
  wake_up_process(b);
  wake_up_process(a);
  change(a, b);
  KEXPECT_EQ(0, order_len);
  order_go = 1;
  struct sched_attr normal = attr_of(SCHED_NORMAL, 0);
  KEXPECT_EQ(0, sched_setattr(current, &normal));
  unsigned long until = jiffies + 100;
  while (order_len < 2 && time_before(jiffies, until)) schedule_timeout_uninterruptible(1);
  KEXPECT_EQ(2, order_len);
  KEXPECT_EQ(first, order_seen[0]);
  KEXPECT_EQ(3 - first, order_seen[1]);
  kthread_stop(a);
  kthread_stop(b);
  struct cpumask all = CPU_MASK_ALL;
  set_cpus_allowed_ptr(current, &all);
}

}  // namespace

KTEST_LATE(sched_policy, demoted_queued_task_runs_before_its_new_peers) {
  // b queued at 40 first, then a demoted from 50 to 40: a goes to the head of the 40 list.
  check_turn_order(ctx, 50, 40, [&](struct task_struct *a, struct task_struct *) {
    struct sched_attr fifo40 = attr_of(SCHED_FIFO, 40);
    KEXPECT_EQ(0, sched_setattr(a, &fifo40));
  }, 1);
}

KTEST_LATE(sched_policy, same_priority_again_keeps_a_queued_task_in_place) {
  // Both at 40, b queued first: asking b's priority again changes nothing, so b is still first.
  check_turn_order(ctx, 40, 40, [&](struct task_struct *, struct task_struct *b) {
    struct sched_attr fifo40 = attr_of(SCHED_FIFO, 40);
    KEXPECT_EQ(0, sched_setattr(b, &fifo40));
  }, 2);
}

KTEST_LATE(sched_policy, nice_of_a_realtime_task_waits_for_a_fair_policy) {
  struct task_struct *p = scratch_thread();
  KASSERT_TRUE(p != nullptr);
  struct sched_attr fifo = attr_of(SCHED_FIFO, 10);
  KASSERT_EQ(0, sched_setattr(p, &fifo));
  set_user_nice(p, 5);
  KEXPECT_TRUE(state_of(p) == (sched_state{SCHED_FIFO, 89, 89, 125, 10, &rt_sched_class}));
  // Out of range: ignored, not clamped.
  set_user_nice(p, 20);
  set_user_nice(p, -21);
  KEXPECT_EQ(125, p->static_prio);
  struct sched_param none = {0};
  KEXPECT_EQ(0, sched_setscheduler_nocheck(p, SCHED_NORMAL, &none));
  KEXPECT_TRUE(state_of(p) == (sched_state{SCHED_NORMAL, 125, 125, 125, 0, &fair_sched_class}));
  KEXPECT_EQ(335u, (unsigned int)p->se.load.weight);
  set_user_nice(p, -3);
  KEXPECT_EQ(117, p->prio);
  KEXPECT_EQ(1991u, (unsigned int)p->se.load.weight);
  kthread_stop(p);
}

KTEST_LATE(sched_policy, sysrq_reset_makes_user_tasks_normal_and_spares_kernel_threads) {
  struct task_struct *user_rt = scratch_thread(), *user_nice = scratch_thread(), *kernel_rt = scratch_thread();
  KASSERT_TRUE(user_rt && user_nice && kernel_rt);
  struct sched_attr fifo = attr_of(SCHED_FIFO, 30);
  KASSERT_EQ(0, sched_setattr(user_rt, &fifo));
  KASSERT_EQ(0, sched_setattr(kernel_rt, &fifo));
  set_user_nice(user_rt, 3);
  set_user_nice(user_nice, -5);
  // The reset tells user tasks from kernel threads by this flag alone.
  user_rt->flags &= ~TF_KTHREAD;
  user_nice->flags &= ~TF_KTHREAD;
  normalize_rt_tasks();
  user_rt->flags |= TF_KTHREAD;
  user_nice->flags |= TF_KTHREAD;
  KEXPECT_TRUE(state_of(user_rt) == (sched_state{SCHED_NORMAL, 123, 123, 123, 0, &fair_sched_class}));
  KEXPECT_EQ(0, task_nice(user_nice));
  KEXPECT_EQ(120, user_nice->prio);
  KEXPECT_TRUE(state_of(kernel_rt) == (sched_state{SCHED_FIFO, 69, 69, 120, 30, &rt_sched_class}));
  kthread_stop(user_rt);
  kthread_stop(user_nice);
  struct sched_attr normal = attr_of(SCHED_NORMAL, 0);
  KEXPECT_EQ(0, sched_setattr(kernel_rt, &normal));
  kthread_stop(kernel_rt);
}

namespace {

// The woken peer's virtual-runtime lead over the yielding thread, in halves of the wake-up
// granularity, and whether the yield must hand it the CPU: the yielding thread is picked again
// only when the other choice would be more than a wake-up granularity unfair.
struct yield_row {
  int lead_halves;
  bool handed_over;
};
constexpr yield_row kYieldRows[] = {{-1, true}, {1, true}, {2, true}, {6, false}};
constexpr int kYieldRounds = 50;

int yield_token;

// Takes each token the yielding thread hands it, and sleeps in between.
int take_tokens(void *) {
  while (!kthread_should_stop()) {
    set_current_state(TASK_INTERRUPTIBLE);
    if (!__atomic_load_n(&yield_token, __ATOMIC_SEQ_CST) && !kthread_should_stop()) schedule();
    __set_current_state(TASK_RUNNING);
    __atomic_exchange_n(&yield_token, 0, __ATOMIC_SEQ_CST);
  }
  return 0;
}

struct yield_run {
  int wrong[ARRAY_SIZE(kYieldRows)];
  int peer_failed;
  struct completion done;
};

// Places the sleeping peer `lead` ns of virtual runtime ahead of the caller on this CPU; false
// while the peer is still queued.
bool set_peer_lead(struct task_struct *peer, s64 lead) {
  struct rq *rq = this_rq();
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  const bool asleep = !peer->on_rq;
  if (asleep) {
    update_rq_clock(rq);
    update_curr(&rq->cfs);
    peer->se.vruntime = current->se.vruntime + (u64)lead;
  }
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  return asleep;
}

int hand_over_by_yield(void *arg) {
  struct yield_run *run = (struct yield_run *)arg;
  struct task_struct *peer = kthread_create(take_tokens, nullptr, "sched-yield-b");
  if (IS_ERR(peer)) {
    run->peer_failed = 1;
  } else {
    kthread_bind(peer, smp_processor_id());
    wake_up_process(peer);
    const s64 half_gran = sysctl_sched_wakeup_granularity / 2;
    for (int round = 0; round < kYieldRounds; round++) {
      for (unsigned int r = 0; r < ARRAY_SIZE(kYieldRows); r++) {
        while (!set_peer_lead(peer, kYieldRows[r].lead_halves * half_gran)) schedule_timeout_uninterruptible(1);
        __atomic_store_n(&yield_token, 1, __ATOMIC_SEQ_CST);
        wake_up_process(peer);
        yield();
        // The token is still here only if the peer has not run.
        const bool handed_over = !__atomic_exchange_n(&yield_token, 0, __ATOMIC_SEQ_CST);
        if (handed_over != kYieldRows[r].handed_over) run->wrong[r]++;
      }
    }
    kthread_stop(peer);
  }
  complete(&run->done);
  return idle_until_stopped(nullptr);
}

}  // namespace

KTEST_LATE(sched_policy, yield_hands_the_cpu_to_a_peer_within_the_wakeup_granularity) {
  for (unsigned int cpu = 0; cpu < num_online_cpus(); cpu++) {
    struct yield_run run = {};
    init_completion(&run.done);
    struct task_struct *a = kthread_create(hand_over_by_yield, &run, "sched-yield-a");
    KASSERT_TRUE(!IS_ERR(a));
    kthread_bind(a, cpu);
    wake_up_process(a);
    wait_for_completion(&run.done);
    KEXPECT_EQ(0, run.peer_failed);
    for (unsigned int r = 0; r < ARRAY_SIZE(kYieldRows); r++) {
      if (run.wrong[r])
        printk("sched_policy: cpu %u, peer %d half-granularities ahead: %d of %d yields chose wrongly\n", cpu,
               kYieldRows[r].lead_halves, run.wrong[r], kYieldRounds);
      KEXPECT_EQ(0, run.wrong[r]);
    }
    kthread_stop(a);
  }
}
