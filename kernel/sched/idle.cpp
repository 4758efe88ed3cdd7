// The highest and the lowest class: the stop class runs a CPU's stopper task ahead of
// everything, the idle class always has the CPU's idle task, which runs the idle loop.
#include "sched.h"

#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/irqflags.h>
#include <vorex/printk.h>
#include <vorex/vmstat.h>
#include <asm/idle.h>

#include <vorex/rcupdate.h>

// ---- Stop class ----

static void enqueue_task_stop(struct rq *rq, struct task_struct *, int) VX_REQUIRES(rq->lock) { add_nr_running(rq, 1); }
static void dequeue_task_stop(struct rq *rq, struct task_struct *, int) VX_REQUIRES(rq->lock) { sub_nr_running(rq, 1); }
static void yield_task_stop(struct rq *) { BUG(); }
static void check_preempt_curr_stop(struct rq *, struct task_struct *, int) {}

// Returns null when the CPU has no stopper or it is not queued, so the pick moves on to the next
// class; otherwise the previous task is put first and exec_start is reset so runtime charged later
// starts from this pick.
static struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev, void *) VX_REQUIRES(rq->lock) {
  struct task_struct *stop = rq->stop;
  if (!stop || !task_on_rq_queued(stop)) return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  stop->se.exec_start = rq->clock_task;
  return stop;
}

// Charges the time since exec_start to the current task and its group, with a negative delta
// counted as zero; exec_start is then moved up so the next charge does not count the same span
// twice.
static void put_prev_task_stop(struct rq *rq, struct task_struct *) VX_REQUIRES(rq->lock) {
  struct task_struct *curr = rq->curr;
  s64 delta = (s64)(rq->clock_task - curr->se.exec_start);
  if (delta < 0) delta = 0;
  curr->se.sum_exec_runtime += (u64)delta;
  account_group_exec_runtime(curr, (u64)delta);
  curr->se.exec_start = rq->clock_task;
}

// The stopper never migrates: it always stays on the CPU it belongs to.
static int select_task_rq_stop(struct task_struct *p, int, int, int) { return (int)task_cpu(p); }
static void set_curr_task_stop(struct rq *rq) VX_REQUIRES(rq->lock) { rq->stop->se.exec_start = rq->clock_task; }
static void task_tick_stop(struct rq *, struct task_struct *, int) {}
// No task may switch into the stop class or change priority within it, so either event halts with
// BUG.
static void switched_to_stop(struct rq *, struct task_struct *) { BUG(); }
static void prio_changed_stop(struct rq *, struct task_struct *, int) { BUG(); }
static unsigned int get_rr_interval_stop(struct rq *, struct task_struct *) { return 0; }
static void update_curr_stop(struct rq *) {}

const struct sched_class stop_sched_class = {
    .next = &dl_sched_class,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .select_task_rq = select_task_rq_stop,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_stop,
    .task_tick = task_tick_stop,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = get_rr_interval_stop,
    .update_curr = update_curr_stop,
};

// ---- Idle class ----

static void dequeue_task_idle(struct rq *rq, struct task_struct *, int) VX_REQUIRES(rq->lock) {
  // The idle task must never be dequeued. The lock is dropped and interrupts are enabled only to
  // print and dump the stack, then both are restored in reverse order, so the caller still holds
  // the lock with interrupts off.
  raw_spin_unlock(&rq->lock);
  local_irq_enable();
  printk(KERN_ERR "bad: scheduling from the idle thread!\n");
  dump_stack();
  local_irq_disable();
  raw_spin_lock(&rq->lock);
}

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *, int) VX_REQUIRES(rq->lock) {
  // Idle is the last class (next is null), so any task woken on this queue outranks the idle task
  // and always forces a reschedule.
  resched_curr(rq);
}
static void put_prev_task_idle(struct rq *, struct task_struct *) {}

static struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev, void *) VX_REQUIRES(rq->lock) {
  // The pick of last resort: this class never returns null. Putting prev is skipped when prev is
  // the idle task itself, whose put is empty.
  if (prev->sched_class->put_prev_task != put_prev_task_idle) prev->sched_class->put_prev_task(rq, prev);
  return rq->idle;
}

static int select_task_rq_idle(struct task_struct *p, int, int, int) { return (int)task_cpu(p); }
static void set_curr_task_idle(struct rq *) {}
static void task_tick_idle(struct rq *, struct task_struct *, int) {}
static void switched_to_idle(struct rq *, struct task_struct *) { BUG(); }
static void prio_changed_idle(struct rq *, struct task_struct *, int) { BUG(); }
static unsigned int get_rr_interval_idle(struct rq *, struct task_struct *) { return 0; }
static void update_curr_idle(struct rq *) {}

const struct sched_class idle_sched_class = {
    .next = nullptr,
    .enqueue_task = nullptr,
    .dequeue_task = dequeue_task_idle,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .select_task_rq = select_task_rq_idle,
    .migrate_task_rq = nullptr,
    .task_woken = nullptr,
    .set_cpus_allowed = set_cpus_allowed_common,
    .rq_online = nullptr,
    .rq_offline = nullptr,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
    .update_curr = update_curr_idle,
};

// ---- The idle loop ----

int cpu_idle_force_poll;

// A nesting count rather than a flag: each enable needs a matching disable, and the idle loop
// polls while the count is above zero.
void cpu_idle_poll_ctrl(bool enable) {
  if (enable) {
    cpu_idle_force_poll++;
    return;
  }
  cpu_idle_force_poll--;
  // An extra disable warns only once and clamps the count to zero.
  if (cpu_idle_force_poll < 0) {
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_null(__FILE__, __LINE__);
    }
    // An unbalanced disable must not leave the CPU polling for good.
    cpu_idle_force_poll = 0;
  }
}

static void arch_cpu_idle_prepare() {}
static void arch_cpu_idle_enter() {}
static void arch_cpu_idle_exit() {}

// Spins with interrupts on, inside the RCU idle bracket, until a reschedule is needed or the poll
// count drops to zero.
static void cpu_idle_poll() {
  rcu_idle_enter();
  local_irq_enable();
  while (!need_resched() && __atomic_load_n(&cpu_idle_force_poll, __ATOMIC_RELAXED)) cpu_relax();
  rcu_idle_exit();
}

// Called with interrupts off: the need_resched check cannot miss a wake-up that sets it before
// arch_cpu_idle is entered.
static void default_idle_call() {
  if (need_resched()) {
    local_irq_enable();
    return;
  }
  arch_cpu_idle();
}

static void cpuidle_idle_call() {
  if (need_resched()) {
    local_irq_enable();
    return;
  }
  rcu_idle_enter();
  default_idle_call();
  // The idle call is expected to return with interrupts enabled; if not, this warns once and
  // enables them, so the RCU exit and the loop go on with interrupts on.
  if (irqs_disabled()) {
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_null(__FILE__, __LINE__);
    }
    local_irq_enable();
  }
  rcu_idle_exit();
}

// Never returns: the inner loop idles the CPU until a reschedule is needed, then the scheduler
// runs and the loop starts over.
[[noreturn]] void cpu_startup_entry(int state) {
  arch_cpu_idle_prepare();
  cpuhp_online_idle(state);
  for (;;) {
    quiet_vmstat();
    while (!need_resched()) {
      sched_rmb();
      // A CPU taken offline reports itself dead here instead of idling again.
      if (!cpu_online((unsigned int)smp_processor_id())) {
        cpuhp_report_idle_dead();
        arch_cpu_idle_dead();
      }
      // Interrupts go off before the idle path is chosen, so each path's own checks run before
      // anything can wake the CPU.
      local_irq_disable();
      arch_cpu_idle_enter();
      if (cpu_idle_force_poll) cpu_idle_poll();
      else cpuidle_idle_call();
      arch_cpu_idle_exit();
    }
    sched_ttwu_pending();
    schedule_preempt_disabled();
  }
}
