// The fair balancer's arithmetic on two fake CPUs joined by one hand-built domain: which tasks
// a pass detaches, the busiest group and the imbalance, the intervals, the capacities, the
// active-balance rule and the wake-affine test.
#include <gtest/gtest.h>

#include "sched_fixture.h"

namespace {

// One domain per CPU over {0, 1}, two single-CPU groups, as the domain builder makes them.
struct TwoCpuDomains {
  struct root_domain rd = {};
  struct sched_group_capacity sgc[2] = {};
  struct sched_group sg[2] = {};
  struct sched_domain sd[2] = {};

  TwoCpuDomains() {
    for (int c = 0; c < 2; c++) {
      sgc[c].capacity = 1024;
      cpumask_setall(&sgc[c].balance_mask);
      sg[c].sgc = &sgc[c];
      sg[c].group_weight = 1;
      cpumask_set_cpu((unsigned int)c, &sg[c].cpumask);
      sg[c].next = &sg[1 - c];
    }
    for (int c = 0; c < 2; c++) {
      struct sched_domain *d = &sd[c];
      d->groups = &sg[c];
      d->min_interval = 2;
      d->max_interval = 4;
      d->busy_factor = 32;
      d->imbalance_pct = 125;
      d->cache_nice_tries = 1;
      d->busy_idx = 2;
      d->idle_idx = 1;
      d->flags = 0x102F;
      d->balance_interval = 2;
      d->span_weight = 2;
      cpumask_set_cpu(0, &d->span);
      cpumask_set_cpu(1, &d->span);
      runqueues[c].sd = d;
      runqueues[c].rd = &rd;
      runqueues[c].cpu_capacity = runqueues[c].cpu_capacity_orig = 1024;
    }
  }
};

class Balance : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_sched_reset(2);
    dom = std::make_unique<TwoCpuDomains>();
    struct task_struct *idle1 = fake_task(0);
    runqueues[1].curr = runqueues[1].idle = idle1;
    cpumask_setall(&all);
  }

  // A fair task queued on CPU 0 with the given load, allowed on `allowed` (both CPUs by default).
  struct task_struct *queued(u32 load, int allowed = 3) {
    struct task_struct *p = fake_task(0);
    cpumask_clear(&p->cpus_allowed);
    for (unsigned int c = 0; c < 2; c++)
      if (allowed & (1 << c)) cpumask_set_cpu(c, &p->cpus_allowed);
    fair_sched_class.enqueue_task(&runqueues[0], p, 0);
    p->on_rq = TASK_ON_RQ_QUEUED;
    p->se.avg.load_avg = load;
    return p;
  }

  // A pass from CPU 1 over its domain, pulling from CPU 0.
  struct balance_env env(int idle, s32 imbalance) {
    struct balance_env e = {};
    e.sd = &dom->sd[1];
    e.src_cpu = 0;
    e.src_rq = &runqueues[0];
    e.dst_cpu = 1;
    e.dst_rq = &runqueues[1];
    e.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : &dom->sg[1].cpumask;
    e.idle = idle;
    e.imbalance = imbalance;
    e.cpus = &all;
    e.loop_break = BALANCE_NR_MIGRATE;
    e.loop_max = runqueues[0].nr_running;
    INIT_LIST_HEAD(&e.tasks);
    return e;
  }

  std::unique_ptr<TwoCpuDomains> dom;
  cpumask_t all;
};

TEST_F(Balance, DetachStopsWhenHalfTheNextLoadExceedsWhatIsLeft) {
  struct task_struct *t[3];
  for (auto &p : t) p = queued(1024);
  struct balance_env e = env(CPU_NOT_IDLE, 1536);
  // 1536 - 1024 leaves 512, and 512 is not above 512: a second task goes, then the pass stops.
  EXPECT_EQ(2, detach_tasks(&e));
  EXPECT_EQ(-512, e.imbalance);
  int moved = 0;
  for (auto *p : t) {
    if (task_cpu(p) == 1) {
      moved++;
      EXPECT_EQ(TASK_ON_RQ_MIGRATING, p->on_rq);
    }
  }
  EXPECT_EQ(2, moved);
  EXPECT_EQ(1u, runqueues[0].cfs.nr_running);

  // A load whose half exceeds the imbalance stays.
  struct balance_env small = env(CPU_NOT_IDLE, 511);
  EXPECT_EQ(0, detach_tasks(&small));
}

TEST_F(Balance, PinnedAndRunningTasksAreNeverDetached) {
  struct task_struct *pinned = queued(1024, 1);
  struct task_struct *running = queued(1024);
  running->on_cpu = 1;
  struct balance_env e = env(CPU_NOT_IDLE, 4096);
  EXPECT_EQ(0, detach_tasks(&e));
  EXPECT_EQ(0u, task_cpu(pinned));
  EXPECT_EQ(0u, task_cpu(running));
  // The running task was allowed: not everything is pinned, but some task is.
  EXPECT_FALSE(e.flags & BALANCE_ALL_PINNED);
  EXPECT_TRUE(e.flags & BALANCE_SOME_PINNED);

  struct balance_env only_pinned = env(CPU_NOT_IDLE, 4096);
  only_pinned.flags = BALANCE_ALL_PINNED;
  running->on_cpu = 0;
  cpumask_clear_cpu(1, &running->cpus_allowed);
  EXPECT_EQ(0, detach_tasks(&only_pinned));
  EXPECT_TRUE(only_pinned.flags & BALANCE_ALL_PINNED);
}

TEST_F(Balance, IdlePassesNeverTakeTheLastTaskAndHotTasksWaitForFailures) {
  struct task_struct *p = queued(1024);
  struct balance_env idle = env(CPU_IDLE, 4096);
  EXPECT_EQ(0, detach_tasks(&idle));

  struct task_struct *q = queued(1024);
  // Both ran 0.1 ms ago on the source: cache-hot until passes failed more than
  // cache_nice_tries (1) times.
  p->se.exec_start = q->se.exec_start = runqueues[0].clock_task - 100000;
  struct balance_env hot = env(CPU_NOT_IDLE, 1024);
  EXPECT_EQ(0, detach_tasks(&hot));
  dom->sd[1].nr_balance_failed = 2;
  struct balance_env after = env(CPU_NOT_IDLE, 1024);
  EXPECT_EQ(1, detach_tasks(&after));
}

TEST_F(Balance, TwoTasksOnOneCpuGiveAnImbalanceOfOneTask) {
  queued(1024);
  queued(1024);
  runqueues[0].cfs.runnable_load_avg = 2048;
  runqueues[0].cpu_load[0] = 2048;
  runqueues[0].cfs.avg.util_avg = 1024;
  struct balance_env e = env(CPU_IDLE, 0);
  struct sched_group *busiest = find_busiest_group(&e);
  ASSERT_EQ(&dom->sg[0], busiest);
  EXPECT_EQ(1024, e.imbalance);
  EXPECT_EQ(&runqueues[0], find_busiest_queue(&e, busiest));
  EXPECT_EQ(1, dom->rd.overload);
  EXPECT_EQ(1, detach_tasks(&e));

  // One task each: balanced.
  runqueues[1].cfs.runnable_load_avg = 1024;
  runqueues[1].cpu_load[0] = 1024;
  runqueues[1].nr_running = 1;
  runqueues[1].cfs.h_nr_running = 1;
  runqueues[0].cfs.runnable_load_avg = 1024;
  runqueues[0].cpu_load[0] = 1024;
  struct balance_env even = env(CPU_NOT_IDLE, 0);
  EXPECT_EQ(nullptr, find_busiest_group(&even));
  EXPECT_EQ(0, even.imbalance);
}

TEST_F(Balance, IntervalsFollowBusinessAndTheOnlineBound) {
  update_max_interval();
  EXPECT_EQ(200u, max_load_balance_interval);
  struct sched_domain *sd = &dom->sd[0];
  struct { unsigned int balance_interval; unsigned long idle, busy; } cases[] = {{2, 2, 64}, {4, 4, 128}, {512, 200, 200}};
  for (const auto &c : cases) {
    sd->balance_interval = c.balance_interval;
    EXPECT_EQ(c.idle, get_sd_balance_interval(sd, 0)) << c.balance_interval;
    EXPECT_EQ(c.busy, get_sd_balance_interval(sd, 1)) << c.balance_interval;
  }
  sd->balance_interval = 0;
  EXPECT_EQ(1u, get_sd_balance_interval(sd, 0));
  __cpu_online_mask.bits[0] = 1;
  update_max_interval();
  EXPECT_EQ(100u, max_load_balance_interval);
}

TEST_F(Balance, CapacityLeavesWhatRealTimeWorkDoesNotUseButNeverZero) {
  struct rq *rq = &runqueues[0];
  rq->age_stamp = rq->clock;
  rq->rt_avg = 0;
  update_group_capacity(&dom->sd[0], 0);
  EXPECT_EQ(1024u, rq->cpu_capacity);
  EXPECT_EQ(1024u, dom->sgc[0].capacity);
  // Real-time work (kept in ns x 1024) over a quarter of the averaging window.
  rq->rt_avg = 125000000ull * 1024;
  update_group_capacity(&dom->sd[0], 0);
  EXPECT_EQ(768u, rq->cpu_capacity);
  // The whole window.
  rq->rt_avg = 500000000ull * 1024;
  update_group_capacity(&dom->sd[0], 0);
  EXPECT_EQ(1u, rq->cpu_capacity);
  EXPECT_EQ(1024u, rq->cpu_capacity_orig);
}

TEST_F(Balance, ActiveBalanceAfterMoreThanThreeFailures) {
  queued(1024);
  queued(1024);
  struct balance_env e = env(CPU_NOT_IDLE, 0);
  dom->sd[1].nr_balance_failed = 3;
  EXPECT_FALSE(need_active_balance(&e));
  dom->sd[1].nr_balance_failed = 4;
  EXPECT_TRUE(need_active_balance(&e));
}

TEST_F(Balance, WakeAffineComparesCapacitiesWhenTheSyncWakerLeavesNothing) {
  struct task_struct *waker = fake_task(0);
  struct task_struct *wakee = fake_task(0);
  fake_set_curr(waker);
  waker->se.avg.load_avg = 1024;
  wakee->se.avg.load_avg = 512;
  runqueues[0].cfs.runnable_load_avg = 1024;
  // The waker's own load leaves this CPU: equal capacities pass on the 112 margin.
  EXPECT_TRUE(wake_affine_test(&dom->sd[0], wakee, 0, 1, 1));
  // Without sync, this CPU (1024 + 512) against an idle previous CPU fails.
  EXPECT_FALSE(wake_affine_test(&dom->sd[0], wakee, 0, 1, 0));
  // A busy previous CPU makes it pass: 100 x 1024 x 1536 <= 112 x 1024 x 2048.
  runqueues[1].cfs.runnable_load_avg = 2048;
  EXPECT_TRUE(wake_affine_test(&dom->sd[0], wakee, 0, 1, 0));
}

}  // namespace
