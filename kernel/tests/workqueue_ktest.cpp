// Workqueues on the running system: the pools set up at start-up, queueing and cancelling,
// workqueue flushes and drains, concurrency management, idle reaping, rescue, unbound attributes
// and the diagnostics.
#include <vorex/atomic.h>
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/delay.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/fault_point.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/workqueue.h>

#include "log_scan.h"
#include "wait_until.h"
#include "../sched/sched.h"
#include "../workqueue_internal.h"


namespace {

// An item that blocks until released, counting its runs and noting who ran it.
struct gate_work {
  struct work_struct work;
  struct completion release;
  atomic_t started;
  atomic_t running;
  int max_running;
  struct worker *ran_by[4];
  int requeue;  // times left to queue itself again
  struct workqueue_struct *wq;
};

void gate_fn(struct work_struct *w) {
  auto *g = container_of(w, struct gate_work, work);
  int n = atomic_inc_return(&g->started);
  int r = atomic_inc_return(&g->running);
  if (r > g->max_running) g->max_running = r;
  if (n <= 4) g->ran_by[n - 1] = current_wq_worker();
  wait_for_completion(&g->release);
  atomic_dec(&g->running);
  if (g->requeue > 0) {
    g->requeue--;
    queue_work(g->wq, w);
  }
}

void init_gate(struct gate_work *g, struct workqueue_struct *wq) {
  memset(g, 0, sizeof(*g));
  INIT_WORK(&g->work, gate_fn);
  init_completion(&g->release);
  g->wq = wq;
}

atomic_t simple_runs;
void count_fn(struct work_struct *) { atomic_inc(&simple_runs); }

int comm_is(struct worker_pool *pool, const char *name) {
  int found = 0;
  struct worker *w;
  mutex_lock(&pool->attach_mutex);
  list_for_each_entry(w, &pool->workers, node) if (!strcmp(w->task->comm, name)) found++;
  mutex_unlock(&pool->attach_mutex);
  return found;
}

// A pool's counts and flags, read under its lock.
struct pool_state {
  int nr_workers, nr_idle;
  unsigned int flags;
};
pool_state state_of(struct worker_pool *pool) {
  spin_guard_irq guard(&pool->lock);
  return {pool->nr_workers, pool->nr_idle, pool->flags};
}

void print_pool_info(struct worker_pool *pool) {
  spin_guard_irq guard(&pool->lock);
  pr_cont_pool_info(pool);
}

}  // namespace

KTEST_LATE(wq, start_up_pools_and_system_workqueues) {
  static const struct { int cpu, idx, id, nice; const char *first; } pools[] = {
      {0, 0, 0, 0, "kworker/0:0"}, {0, 1, 1, -20, "kworker/0:0H"}, {1, 0, 2, 0, "kworker/1:0"}, {1, 1, 3, -20, "kworker/1:0H"}};
  for (const auto &p : pools) {
    struct worker_pool *pool = &cpu_worker_pools[p.cpu][p.idx];
    KEXPECT_EQ(p.id, pool->id);
    KEXPECT_EQ(p.nice, pool->attrs->nice);
    KEXPECT_EQ(0, pool->node);
    // A CPU's pools are bound and have workers once it is up, and only then.
    bool up = cpu_online((unsigned int)p.cpu);
    KEXPECT_EQ(!up, !!(state_of(pool).flags & POOL_DISASSOCIATED));
    KEXPECT_EQ(up ? 1 : 0, comm_is(pool, p.first));
    if (!up) KEXPECT_EQ(0, state_of(pool).nr_workers);
  }
  KEXPECT_EQ(512, system_unbound_wq->saved_max_active);
  KEXPECT_EQ(256, system_wq->saved_max_active);
  // Names are cut to 23 characters.
  KEXPECT_EQ(0, strcmp(system_freezable_power_efficient_wq->name, "events_freezable_power_"));
  // Power-efficient queues are unbound exactly when the parameter says so.
  KEXPECT_EQ(wq_power_efficient, !!(system_power_efficient_wq->flags & WQ_UNBOUND));
  KEXPECT_EQ(wq_power_efficient, !!(system_freezable_power_efficient_wq->flags & WQ_UNBOUND));
  // The first unbound pool follows the four per-CPU ones.
  struct worker_pool *upool = system_unbound_wq->dfl_pwq->pool;
  KEXPECT_EQ(4, upool->id);
  KEXPECT_EQ(-1, upool->node);
  KEXPECT_EQ(1, comm_is(upool, "kworker/u4:0"));
}

KTEST_LATE(wq, pool_info_fragments) {
  u64 from = log_seq_now();
  printk(KERN_INFO "wqtest:");
  print_pool_info(&cpu_worker_pools[0][1]);
  pr_cont("\n");
  printk(KERN_INFO "wqtest-unbound:");
  print_pool_info(system_unbound_wq->dfl_pwq->pool);
  pr_cont("\n");
  KEXPECT_TRUE(log_has(from, "wqtest: cpus=0 node=0 flags=0x0 nice=-20"));
  KEXPECT_TRUE(log_has(from, "wqtest-unbound: cpus=0-1 flags=0x4 nice=0"));
  KEXPECT_TRUE(!log_has(from, "wqtest-unbound: cpus=0-1 node="));
  // Nothing busy: only the heading. The worker that ran the flush's barrier wakes us before it
  // is idle again, and periodic work (slab reaping, vmstat) may run on either CPU, so look
  // again until a quiet moment comes.
  flush_workqueue(system_wq);
  bool heading = false;
  int n = 0;
  for (int tries = 0; tries < 50; tries++) {
    from = log_seq_now();
    show_workqueue_state();
    heading = log_has(from, "Showing busy workqueues and worker pools:", &n);
    if (heading && n == 1) break;
    msleep(20);
  }
  KEXPECT_TRUE(heading);
  KEXPECT_EQ(1, n);
}

KTEST_LATE(wq, pending_item_and_requeue_while_running) {
  struct workqueue_struct *wq = alloc_workqueue("wqt_q", 0, 0);
  KASSERT_TRUE(wq);
  static struct gate_work g;
  init_gate(&g, wq);
  KEXPECT_TRUE(queue_work_on(0, wq, &g.work));
  KEXPECT_WITHIN(2000, atomic_read(&g.started) == 1);
  // Running and pending again: a second queueing is refused until it has run.
  KEXPECT_TRUE(queue_work_on(0, wq, &g.work));
  KEXPECT_TRUE(!queue_work_on(0, wq, &g.work));
  KEXPECT_EQ((unsigned int)(WORK_BUSY_PENDING | WORK_BUSY_RUNNING), work_busy(&g.work));
  complete(&g.release);
  complete(&g.release);
  flush_work(&g.work);
  KEXPECT_EQ(2, atomic_read(&g.started));
  KEXPECT_EQ(1, g.max_running);
  KEXPECT_TRUE(g.ran_by[0] == g.ran_by[1]);
  // Queued from the other CPU while running: still the same worker, never two at once.
  init_gate(&g, wq);
  queue_work_on(0, wq, &g.work);
  KEXPECT_WITHIN(2000, atomic_read(&g.started) == 1);
  KEXPECT_TRUE(queue_work_on(1, wq, &g.work));
  complete(&g.release);
  complete(&g.release);
  flush_work(&g.work);
  KEXPECT_EQ(2, atomic_read(&g.started));
  KEXPECT_EQ(1, g.max_running);
  KEXPECT_TRUE(g.ran_by[0] == g.ran_by[1]);
  // flush_work on an idle item does not wait.
  KEXPECT_TRUE(!flush_work(&g.work));
  destroy_workqueue(wq);
}

// A flush returns as soon as the barrier item behind the flushed one has run, while the worker
// that ran it has yet to give the item back. Here the destroyer is a real-time thread on the
// worker's CPU: the barrier's wake-up preempts the worker at once, so every round destroys the
// workqueue with its worker still finishing, and the destruction must wait for it instead of
// finding the workqueue busy. Bound and unbound workqueues alternate.
KTEST_LATE(wq, destroy_right_after_flush) {
  u64 seq = log_seq_now();
  atomic_set(&simple_runs, 0);
  static struct work_struct w;
  int cpu = smp_processor_id();
  KASSERT_EQ(0, set_cpus_allowed_ptr(current, cpumask_of((unsigned int)cpu)));
  KASSERT_EQ(0, sched_setattr_kthread(current, SCHED_FIFO, 1, 0, 0, 0));
  const int rounds = 40;
  for (int i = 0; i < rounds; i++) {
    struct workqueue_struct *wq = alloc_workqueue("wqt_round", (i & 1) ? WQ_UNBOUND : 0, 0);
    KASSERT_TRUE(wq);
    INIT_WORK(&w, count_fn);
    KEXPECT_TRUE(queue_work_on(cpu, wq, &w));
    flush_work(&w);
    destroy_workqueue(wq);
  }
  KEXPECT_EQ(0, sched_setattr_kthread(current, SCHED_NORMAL, 0, 0, 0, 0));
  (void)set_cpus_allowed_ptr(current, cpu_possible_mask);
  KEXPECT_EQ(rounds, atomic_read(&simple_runs));
  KEXPECT_EQ(0, warnings_since(seq));
}

KTEST_LATE(wq, max_active_clamping) {
  static const struct { int req; unsigned int flags; int want; bool warns; } cases[] = {
      {0, 0, 256, false}, {1000, 0, 512, true}, {-3, 0, 1, true}, {1000, WQ_UNBOUND, 512, true}, {7, 0, 7, false}};
  for (const auto &c : cases) {
    u64 from = log_seq_now();
    struct workqueue_struct *wq = alloc_workqueue("wqt_clamp", c.flags, c.req);
    KASSERT_TRUE(wq);
    KEXPECT_EQ(c.want, wq->saved_max_active);
    KEXPECT_EQ(c.warns, log_has(from, "workqueue: max_active "));
    destroy_workqueue(wq);
  }
  u64 from = log_seq_now();
  struct workqueue_struct *wq = alloc_workqueue("wqt_clamp", 0, 1000);
  KEXPECT_TRUE(log_has(from, "workqueue: max_active 1000 requested for wqt_clamp is out of range, clamping between 1 and 512"));
  destroy_workqueue(wq);
}

KTEST_LATE(wq, beyond_max_active_waits_delayed) {
  struct workqueue_struct *wq = alloc_workqueue("wqt_ma", 0, 1);
  KASSERT_TRUE(wq);
  static struct gate_work g;
  init_gate(&g, wq);
  static struct work_struct second;
  INIT_WORK(&second, count_fn);
  atomic_set(&simple_runs, 0);
  queue_work_on(0, wq, &g.work);
  KEXPECT_WITHIN(2000, atomic_read(&g.started) == 1);
  KEXPECT_TRUE(!workqueue_congested(0, wq));
  queue_work_on(0, wq, &second);
  KEXPECT_TRUE(second.data & WORK_STRUCT_DELAYED);
  KEXPECT_TRUE(workqueue_congested(0, wq));
  KEXPECT_TRUE(!workqueue_congested(1, wq));
  msleep(5);
  KEXPECT_EQ(0, atomic_read(&simple_runs));
  complete(&g.release);
  flush_workqueue(wq);
  KEXPECT_EQ(1, atomic_read(&simple_runs));
  KEXPECT_TRUE(!workqueue_congested(0, wq));
  destroy_workqueue(wq);
}

KTEST_LATE(wq, delayed_work_mod_and_cancel) {
  static struct delayed_work dw;
  INIT_DELAYED_WORK(&dw, count_fn);
  atomic_set(&simple_runs, 0);
  KEXPECT_TRUE(!mod_delayed_work_on(0, system_wq, &dw, 1000));  // was idle
  KEXPECT_TRUE(timer_pending(&dw.timer));
  unsigned long first = dw.timer.expires;
  KEXPECT_TRUE(mod_delayed_work_on(0, system_wq, &dw, 2000));   // was pending
  KEXPECT_TRUE(time_after(dw.timer.expires, first));
  KEXPECT_TRUE(cancel_delayed_work(&dw));
  KEXPECT_TRUE(!timer_pending(&dw.timer) && !work_pending(&dw.work));
  KEXPECT_TRUE(!cancel_delayed_work(&dw));
  // Delay 0 queues at once; a short delay runs after its timer.
  KEXPECT_TRUE(queue_delayed_work_on(1, system_wq, &dw, 0));
  flush_delayed_work(&dw);
  KEXPECT_EQ(1, atomic_read(&simple_runs));
  KEXPECT_TRUE(queue_delayed_work(system_wq, &dw, 5));
  KEXPECT_TRUE(!queue_delayed_work(system_wq, &dw, 5));
  KEXPECT_WITHIN(2000, atomic_read(&simple_runs) == 2);
  // flush_delayed_work fires a pending timer at once.
  queue_delayed_work(system_wq, &dw, 100000);
  KEXPECT_TRUE(flush_delayed_work(&dw));
  KEXPECT_EQ(3, atomic_read(&simple_runs));
  KEXPECT_TRUE(!cancel_delayed_work_sync(&dw));
}

namespace {
struct self_requeue {
  struct work_struct work;
  atomic_t runs;
};
void self_requeue_fn(struct work_struct *w) {
  auto *s = container_of(w, struct self_requeue, work);
  atomic_inc(&s->runs);
  msleep(1);
  schedule_work(w);
}
}  // namespace

KTEST_LATE(wq, cancel_sync_of_self_requeueing_item) {
  static struct self_requeue s;
  INIT_WORK(&s.work, self_requeue_fn);
  atomic_set(&s.runs, 0);
  schedule_work(&s.work);
  KEXPECT_WITHIN(2000, atomic_read(&s.runs) >= 3);
  // Pending or running at this moment: either way it ends idle and never runs again.
  cancel_work_sync(&s.work);
  int runs = atomic_read(&s.runs);
  KEXPECT_TRUE(!work_pending(&s.work));
  KEXPECT_EQ(WORK_STRUCT_NO_POOL, s.work.data);
  msleep(20);
  KEXPECT_EQ(runs, atomic_read(&s.runs));
  KEXPECT_TRUE(!cancel_work_sync(&s.work));
}

namespace {
struct drain_ctx {
  struct workqueue_struct *wq;
  struct completion done;
};
int drain_thread(void *data) {
  auto *d = (struct drain_ctx *)data;
  drain_workqueue(d->wq);
  complete(&d->done);
  return 0;
}
struct chain_work {
  struct gate_work g;
  struct work_struct chained;
  bool chained_queued;
};
chain_work cw;
void chain_fn(struct work_struct *w) {
  gate_fn(w);
  cw.chained_queued = queue_work(cw.g.wq, &cw.chained);
}
}  // namespace

KTEST_LATE(wq, drain_refuses_outsiders_and_releases_them) {
  struct workqueue_struct *wq = alloc_workqueue("wqt_drain", 0, 0);
  KASSERT_TRUE(wq);
  init_gate(&cw.g, wq);
  cw.g.work.func = chain_fn;
  INIT_WORK(&cw.chained, count_fn);
  atomic_set(&simple_runs, 0);
  static struct work_struct outsider;
  INIT_WORK(&outsider, count_fn);
  queue_work(wq, &cw.g.work);
  KEXPECT_WITHIN(2000, atomic_read(&cw.g.started) == 1);
  static struct drain_ctx d;
  d.wq = wq;
  init_completion(&d.done);
  struct task_struct *t = kthread_run(drain_thread, &d, "wqt_drainer");
  KASSERT_TRUE(!IS_ERR(t));
  KEXPECT_WITHIN(2000, (READ_ONCE(wq->flags) & __WQ_DRAINING) != 0);
  // Refused, and not left pending: it can be queued again after the drain.
  KEXPECT_TRUE(!queue_work(wq, &outsider));
  KEXPECT_TRUE(!work_pending(&outsider));
  complete(&cw.g.release);
  wait_for_completion(&d.done);
  KEXPECT_TRUE(cw.chained_queued);  // the workqueue's own item may chain
  KEXPECT_EQ(1, atomic_read(&simple_runs));
  KEXPECT_TRUE(queue_work(wq, &outsider));
  flush_work(&outsider);
  KEXPECT_EQ(2, atomic_read(&simple_runs));
  destroy_workqueue(wq);
}

namespace {
atomic_t drain_passes;
struct workqueue_struct *drain_wq;
void slow_chain_fn(struct work_struct *w) {
  msleep(1);
  if (atomic_inc_return(&drain_passes) < 12) queue_work(drain_wq, w);
}
}  // namespace

KTEST_LATE(wq, drain_reports_slow_progress) {
  drain_wq = alloc_workqueue("wqt_slow", 0, 0);
  KASSERT_TRUE(drain_wq);
  static struct work_struct w;
  INIT_WORK(&w, slow_chain_fn);
  atomic_set(&drain_passes, 0);
  u64 from = log_seq_now();
  queue_work(drain_wq, &w);
  drain_workqueue(drain_wq);
  KEXPECT_EQ(12, atomic_read(&drain_passes));
  KEXPECT_TRUE(log_has(from, "workqueue wqt_slow: drain_workqueue() isn't complete after 10 tries"));
  destroy_workqueue(drain_wq);
}

namespace {
struct flusher {
  struct workqueue_struct *wq;
  struct completion done;
};
int flusher_thread(void *data) {
  auto *f = (struct flusher *)data;
  flush_workqueue(f->wq);
  complete(&f->done);
  return 0;
}
}  // namespace

KTEST_LATE(wq, fifteenth_flusher_overflows_until_a_colour_frees) {
  struct workqueue_struct *wq = alloc_workqueue("wqt_flush", 0, 1);
  KASSERT_TRUE(wq);
  static struct gate_work items[WORK_NR_COLORS];
  static struct flusher fl[WORK_NR_COLORS];
  // Item i is queued under colour i and flusher i waits for that colour; one item runs at a time.
  for (int i = 0; i < WORK_NR_COLORS; i++) {
    init_gate(&items[i], wq);
    fl[i].wq = wq;
    init_completion(&fl[i].done);
    if (i < WORK_NR_COLORS - 1) queue_work_on(0, wq, &items[i].work);
    KASSERT_TRUE(!IS_ERR(kthread_run(flusher_thread, &fl[i], "wqt_fl%d", i)));
    if (i < WORK_NR_COLORS - 1) KEXPECT_WITHIN(2000, READ_ONCE(wq->work_color) == i + 1);
  }
  KEXPECT_WITHIN(2000, !list_empty(&wq->flusher_overflow));
  KEXPECT_EQ(WORK_NR_COLORS - 1, wq->work_color);
  KEXPECT_EQ(0, wq->flush_color);
  // The oldest colour completes: its flusher returns and the overflowed one takes a colour.
  complete(&items[0].release);
  KEXPECT_TRUE(wait_for_completion_timeout(&fl[0].done, 2000) != 0);
  KEXPECT_WITHIN(2000, list_empty(&wq->flusher_overflow));
  KEXPECT_EQ(0, wq->work_color);
  KEXPECT_TRUE(!completion_done(&fl[1].done));
  for (int i = 1; i < WORK_NR_COLORS - 1; i++) complete(&items[i].release);
  for (int i = 1; i < WORK_NR_COLORS; i++) KEXPECT_TRUE(wait_for_completion_timeout(&fl[i].done, 2000) != 0);
  destroy_workqueue(wq);
}

namespace {
struct block_then_check {
  struct work_struct sleeper, follower;
  atomic_t sleeper_done;
  int follower_saw_sleeper_done;
  int follower_nr_running;
  struct worker *sleeper_worker, *follower_worker;
};
block_then_check bt;
void sleeper_fn(struct work_struct *) {
  bt.sleeper_worker = current_wq_worker();
  msleep(20);
  atomic_set(&bt.sleeper_done, 1);
}
void follower_fn(struct work_struct *) {
  bt.follower_worker = current_wq_worker();
  bt.follower_saw_sleeper_done = atomic_read(&bt.sleeper_done);
  bt.follower_nr_running = wq_nr_running_workers(&cpu_worker_pools[0][0]);
}
}  // namespace

KTEST_LATE(wq_pool, blocked_worker_hands_over_to_an_idle_one) {
  INIT_WORK(&bt.sleeper, sleeper_fn);
  INIT_WORK(&bt.follower, follower_fn);
  atomic_set(&bt.sleeper_done, 0);
  queue_work_on(0, system_wq, &bt.sleeper);
  queue_work_on(0, system_wq, &bt.follower);
  flush_work(&bt.follower);
  flush_work(&bt.sleeper);
  // The follower ran while the sleeper slept, on another worker, as the only counted runner.
  KEXPECT_EQ(0, bt.follower_saw_sleeper_done);
  KEXPECT_TRUE(bt.sleeper_worker != bt.follower_worker);
  KEXPECT_EQ(1, bt.follower_nr_running);
}

KTEST_LATE(wq_pool, each_cpu_and_one_cpu) {
  static atomic_t hits[NR_CPUS];
  for (auto &h : hits) atomic_set(&h, 0);
  KEXPECT_EQ(0, schedule_on_each_cpu([](struct work_struct *) { atomic_inc(&hits[smp_processor_id()]); }));
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) KEXPECT_EQ(cpu_online(cpu) ? 1 : 0, atomic_read(&hits[cpu]));
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    if (!cpu_online((unsigned int)cpu)) continue;
    KEXPECT_EQ((long)cpu + 100, work_on_cpu(cpu, [](void *arg) -> long { return smp_processor_id() + (long)arg; },
                                             (void *)100));
  }
}

namespace {
struct rescue_probe {
  struct work_struct work;
  bool by_rescuer;
  atomic_t ran;
};
void rescue_probe_fn(struct work_struct *w) {
  auto *p = container_of(w, struct rescue_probe, work);
  p->by_rescuer = current_is_workqueue_rescuer();
  atomic_set(&p->ran, 1);
}
}  // namespace

KTEST_LATE(wq_pool, rescuer_serves_a_pool_that_cannot_create_workers) {
  struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
  KASSERT_TRUE(attrs);
  attrs->nice = 9;  // a pool of its own
  struct workqueue_struct *wq = alloc_workqueue("wqt_reclaim", WQ_UNBOUND | WQ_MEM_RECLAIM, 0);
  KASSERT_TRUE(wq);
  KASSERT_EQ(0, apply_workqueue_attrs(wq, attrs));
  struct worker_pool *pool = wq->dfl_pwq->pool;
  KEXPECT_EQ(1, state_of(pool).nr_workers);
  // No new worker for this pool.
  fault_point_scope no_workers("workqueue.create_worker", [](void *data, void *args, long *) { return data == args; }, pool);
  KASSERT_EQ(0, no_workers.error());
  static struct rescue_probe probes[2];
  for (auto &p : probes) {
    INIT_WORK(&p.work, rescue_probe_fn);
    p.by_rescuer = false;
    atomic_set(&p.ran, 0);
  }
  // The pool's only worker takes the first item, finds no idle worker, and cannot create one:
  // the mayday timer sends the rescuer.
  unsigned long start = jiffies;
  queue_work(wq, &probes[0].work);
  queue_work(wq, &probes[1].work);
  KEXPECT_WITHIN(500, atomic_read(&probes[0].ran) && atomic_read(&probes[1].ran));
  KEXPECT_TRUE(time_after_eq(jiffies, start + MAYDAY_INITIAL_TIMEOUT));
  KEXPECT_TRUE(probes[0].by_rescuer && probes[1].by_rescuer);
  destroy_workqueue(wq);
  free_workqueue_attrs(attrs);
}

// Idle workers above two are reaped, each only after 300 s of idleness (a long virtual run).
KTEST_ALONE(wq_reap, idle_workers_shrink_to_two_after_300s) {
  struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
  KASSERT_TRUE(attrs);
  attrs->nice = 11;
  struct workqueue_struct *wq = alloc_workqueue("wqt_reap", WQ_UNBOUND, 0);
  KASSERT_TRUE(wq);
  KASSERT_EQ(0, apply_workqueue_attrs(wq, attrs));
  struct worker_pool *pool = wq->dfl_pwq->pool;
  static struct gate_work items[11];
  for (auto &g : items) {
    init_gate(&g, wq);
    queue_work(wq, &g.work);
  }
  auto all_started = [] {
    for (auto &g : items) if (!atomic_read(&g.started)) return false;
    return true;
  };
  KEXPECT_WITHIN(2000, all_started());
  for (int i = 0; i < 10; i++) complete(&items[i].release);
  KEXPECT_WITHIN(2000, [&] {
    pool_state st = state_of(pool);
    return st.nr_workers - st.nr_idle == 1;
  }());
  int idle = state_of(pool).nr_idle;
  KEXPECT_TRUE(idle >= 10);
  spin_lock_irq(&pool->lock);
  struct task_struct *oldest = get_task_struct(list_last_entry(&pool->idle_list, struct worker, entry)->task);
  spin_unlock_irq(&pool->lock);
  msleep(290 * 1000);
  KEXPECT_EQ(idle, state_of(pool).nr_idle);
  // A 300 s timer sits on a coarse level of the wheel: it may fire up to one granule (32768
  // jiffies) late.
  for (int i = 0; i < 600 && state_of(pool).nr_idle != 2; i++) msleep(100);
  KEXPECT_EQ(2, state_of(pool).nr_idle);
  KEXPECT_EQ(3, state_of(pool).nr_workers);
  KEXPECT_EQ(0, strcmp(oldest->comm, "kworker/dying"));
  put_task_struct(oldest);
  complete(&items[10].release);
  destroy_workqueue(wq);
  free_workqueue_attrs(attrs);
}

KTEST_LATE(wq_attrs, shared_pools_and_attribute_files) {
  struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
  KASSERT_TRUE(attrs);
  attrs->nice = 3;
  struct workqueue_struct *a = alloc_workqueue("wqt_a", WQ_UNBOUND | WQ_SYSFS, 0);
  struct workqueue_struct *b = alloc_workqueue("wqt_b", WQ_UNBOUND, 0);
  KASSERT_TRUE(a && b);
  KEXPECT_EQ(0, apply_workqueue_attrs(a, attrs));
  KEXPECT_EQ(0, apply_workqueue_attrs(b, attrs));
  struct worker_pool *shared = a->dfl_pwq->pool;
  KEXPECT_TRUE(shared == b->dfl_pwq->pool);
  KEXPECT_EQ(2, shared->refcnt);  // one per pool workqueue
  struct device *dev = workqueue_device(a);
  KASSERT_TRUE(dev);
  const struct device_attribute *per_cpu = &wq_sysfs_attrs[0], *max_active = &wq_sysfs_attrs[1];
  const struct device_attribute *pool_ids = &wq_sysfs_unbound_attrs[0], *nice = &wq_sysfs_unbound_attrs[1];
  char buf[64];
  KEXPECT_EQ(2, per_cpu->show(dev, nullptr, buf));
  KEXPECT_EQ(0, strcmp(buf, "0\n"));
  // Nice through its file: a new pool for a, b stays on the old one.
  KEXPECT_EQ(2, nice->store(dev, nullptr, "4\n", 2));
  KEXPECT_EQ(4, a->unbound_attrs->nice);
  KEXPECT_TRUE(a->dfl_pwq->pool != shared);
  KEXPECT_TRUE(b->dfl_pwq->pool == shared);
  pool_ids->show(dev, nullptr, buf);
  char want[32];
  snprintf(want, sizeof(want), "0:%d\n", a->dfl_pwq->pool->id);
  KEXPECT_EQ(0, strcmp(buf, want));
  static const char *const bad_nice[] = {"20", "-21", "x"};
  for (const char *v : bad_nice) KEXPECT_EQ(-EINVAL, nice->store(dev, nullptr, v, strlen(v)));
  nice->show(dev, nullptr, buf);
  KEXPECT_EQ(0, strcmp(buf, "4\n"));
  static const char *const bad_max[] = {"0", "abc", "-5"};
  for (const char *v : bad_max) KEXPECT_EQ(-EINVAL, max_active->store(dev, nullptr, v, strlen(v)));
  max_active->show(dev, nullptr, buf);
  KEXPECT_EQ(0, strcmp(buf, "256\n"));
  KEXPECT_EQ(3, max_active->store(dev, nullptr, "17\n", 3));
  KEXPECT_EQ(17, a->saved_max_active);
  // A bound workqueue has no attributes to apply.
  KEXPECT_EQ(-EINVAL, apply_workqueue_attrs(system_wq, attrs));
  destroy_workqueue(a);
  destroy_workqueue(b);
  free_workqueue_attrs(attrs);
}

KTEST_LATE(wq_attrs, bus_cpumask) {
  char buf[32];
  KEXPECT_EQ(2, wq_sysfs_cpumask_attr.show(nullptr, nullptr, buf));
  KEXPECT_EQ(0, strcmp(buf, "3\n"));
  // No possible CPU in the mask: refused, nothing changes.
  KEXPECT_EQ(-EINVAL, wq_sysfs_cpumask_attr.store(nullptr, nullptr, "4\n", 2));
  KEXPECT_EQ(3u, wq_unbound_cpumask.bits[0]);
  KEXPECT_EQ(2, wq_sysfs_cpumask_attr.store(nullptr, nullptr, "1\n", 2));
  KEXPECT_EQ(1u, wq_unbound_cpumask.bits[0]);
  KEXPECT_EQ(1u, system_unbound_wq->dfl_pwq->pool->attrs->cpumask.bits[0]);
  KEXPECT_EQ(1, wq_sysfs_cpumask_attr.store(nullptr, nullptr, "3", 1));
  KEXPECT_EQ(3u, system_unbound_wq->dfl_pwq->pool->attrs->cpumask.bits[0]);
}

// Freezing holds back new items of freezable workqueues only; busy reports items still running,
// and thawing releases what was held back.
KTEST_LATE(wq, freeze_holds_freezable_items_until_thawed) {
  struct workqueue_struct *wq = alloc_workqueue("wqt_frz", WQ_FREEZABLE, 0);
  KASSERT_TRUE(wq);
  static struct gate_work g;
  init_gate(&g, wq);
  static struct work_struct held, free_running;
  INIT_WORK(&held, count_fn);
  INIT_WORK(&free_running, count_fn);
  atomic_set(&simple_runs, 0);
  queue_work_on(0, wq, &g.work);
  KEXPECT_WITHIN(2000, atomic_read(&g.started) == 1);

  freeze_workqueues_begin();
  KEXPECT_TRUE(freeze_workqueues_busy());
  queue_work_on(0, wq, &held);
  KEXPECT_TRUE(held.data & WORK_STRUCT_DELAYED);
  queue_work_on(0, system_wq, &free_running);
  KEXPECT_WITHIN(2000, atomic_read(&simple_runs) == 1);
  complete(&g.release);
  KEXPECT_WITHIN(2000, atomic_read(&g.running) == 0);
  KEXPECT_WITHIN(2000, !freeze_workqueues_busy());
  msleep(5);
  KEXPECT_EQ(1, atomic_read(&simple_runs));

  thaw_workqueues();
  flush_workqueue(wq);
  KEXPECT_EQ(2, atomic_read(&simple_runs));
  destroy_workqueue(wq);
}
