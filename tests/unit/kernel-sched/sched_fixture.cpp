/*
 * Stands in for the scheduler core around the fair class, with a static array of run queues, a
 * deque of fake tasks, a current-task pointer and two counters the tests read. fake_sched_reset
 * must run before anything else: it empties the deque, recomputes the tunables for the online
 * count, zeroes every queue with a 1 s clock, and makes a fresh idle task current on CPU 0. Tasks
 * live in the deque until the next reset, and emplace_back never moves existing elements, so their
 * pointers stay valid until then. The core services the class calls are stubs here that record or
 * count instead of switching tasks.
 */
#include "sched_fixture.h"

#include <deque>

struct rq runqueues[NR_CPUS];
int fake_resched_count;
u64 fake_hrtick_delay;
static std::deque<FakeTask> fake_tasks;
static struct task_struct *fake_current;

struct task_struct *get_current() { return fake_current; }

void resched_curr(struct rq *rq) {
  // A request made while the flag is already set is not counted, so fake_resched_count counts
  // reschedules, not calls.
  if (test_tsk_need_resched(rq->curr)) return;
  set_tsk_need_resched(rq->curr);
  fake_resched_count++;
}
void update_rq_clock(struct rq *) {}
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags) {
  // The forward happens only within the current task's class. The idle class has no check hook, so
  // calling through it would use a null pointer.
  if (p->sched_class == rq->curr->sched_class) rq->curr->sched_class->check_preempt_curr(rq, p, flags);
}
void hrtick_start(struct rq *, u64 delay) { fake_hrtick_delay = delay; }
bool hrtick_enabled(struct rq *) { return false; }
bool hrtimer_active(const struct hrtimer *timer) { return hrtimer_is_queued(timer); }
void add_nr_running(struct rq *rq, unsigned int n) { rq->nr_running += n; }
void sub_nr_running(struct rq *rq, unsigned int n) { rq->nr_running -= n; }
void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *m) { cpumask_copy(&p->cpus_allowed, m); }
void sched_avg_update(struct rq *) {}
void open_softirq(int, void (*)(struct softirq_action *)) {}

static void idle_put_prev(struct rq *, struct task_struct *) {}
// The idle class sets only put_prev_task, which is all the fair pick needs when it puts back the
// idle task.
static struct sched_class make_idle_class() {
  struct sched_class c = {};
  c.put_prev_task = idle_put_prev;
  return c;
}
const struct sched_class idle_sched_class = make_idle_class();

void fake_sched_reset(unsigned int online) {
  fake_tasks.clear();
  fake_resched_count = 0;
  fake_hrtick_delay = 0;
  nr_cpu_ids = 2;
  // 2 means CPUs 0 and 1 (mask 3). Any other count leaves only CPU 0 online. update_sysctl then
  // scales the tunables from this mask.
  __cpu_online_mask.bits[0] = online == 2 ? 3 : 1;
  update_sysctl();
  for (int i = 0; i < NR_CPUS; i++) {
    struct rq *rq = &runqueues[i];
    *rq = {};
    rq->cpu = i;
    init_cfs_rq(&rq->cfs);
    INIT_LIST_HEAD(&rq->cfs_tasks);
    // The clocks start at 1 s so tests can stamp times such as clock_task - 100000 without going
    // below zero.
    rq->clock = rq->clock_task = 1000000000ull;
  }
  // CPU 0 runs its idle task until a test makes a task current.
  struct task_struct *idle = fake_task(0);
  idle->sched_class = &idle_sched_class;
  runqueues[0].curr = runqueues[0].idle = idle;
  fake_current = idle;
}

struct task_struct *fake_task(int nice, unsigned int policy) {
  FakeTask &f = fake_tasks.emplace_back();
  struct task_struct *p = &f.task;
  // The task's stack points at its own thread words, which set_task_cpu writes through
  // task_ti_word.
  p->stack = f.ti;
  // Nice must lie in -20..19, so the table index nice + 20 stays within 0..39.
  p->static_prio = p->prio = p->normal_prio = 120 + nice;
  p->policy = policy;
  p->sched_class = &fair_sched_class;
  INIT_LIST_HEAD(&p->se.group_node);
  if (policy == SCHED_IDLE) {
    p->se.load.weight = WEIGHT_IDLEPRIO;
    p->se.load.inv_weight = WMULT_IDLEPRIO;
  } else {
    p->se.load.weight = sched_prio_to_weight[nice + 20];
    p->se.load.inv_weight = sched_prio_to_wmult[nice + 20];
  }
  init_entity_runnable_average(&p->se);
  return p;
}

void fake_advance(u64 ns) {
  runqueues[0].clock += ns;
  runqueues[0].clock_task += ns;
}

void fake_set_curr(struct task_struct *p) {
  runqueues[0].curr = p;
  fake_current = p;
}

// The core's queue moves as the balancer calls them, on the fake queues.
int idle_cpu(int cpu) {
  struct rq *rq = &runqueues[cpu];
  // A CPU counts as idle only while its idle task runs and nothing is counted as running on it.
  return rq->curr == rq->idle && !rq->nr_running;
}
void activate_task(struct rq *rq, struct task_struct *p, int flags) { p->sched_class->enqueue_task(rq, p, flags); }
void deactivate_task(struct rq *rq, struct task_struct *p, int flags) { p->sched_class->dequeue_task(rq, p, flags); }
void set_task_cpu(struct task_struct *p, unsigned int new_cpu) {
  // The class's migrate hook runs only on a real change of CPU, and before the CPU word is
  // rewritten.
  if (task_cpu(p) != new_cpu && p->sched_class->migrate_task_rq) p->sched_class->migrate_task_rq(p);
  *task_ti_word(p, TI_CPU) = new_cpu;
}

// Placement and the balance triggers need the kernel (locks, softirqs, stoppers): the fair
// class's table reaches these instead.
int select_task_rq_fair(struct task_struct *p, int, int, int) { return (int)task_cpu(p); }
// Returning 0 means a newly idle CPU never pulls work here.
int idle_balance(struct rq *) { return 0; }
void run_rebalance_domains(struct softirq_action *) {}
