// The scheduler core: the per-CPU run queues, queueing through the class table, the preemption
// decision, wake-up with the cross-CPU wake list and wake queues, the tick, the fork and switch
// hooks, the switch itself (__schedule) and its public entries, boot set-up and the task dump.
#include <vorex/cpu.h>

#include "sched.h"

#include <vorex/blkdev.h>
#include <vorex/bug.h>
#include <vorex/cmdline.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/lock_assert.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched/loadavg.h>
#include <vorex/sched_clock.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/vmstat.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/smp.h>

#include "../workqueue_internal.h"
#include <vorex/sched_mm.h>

DEFINE_PER_CPU(struct rq, runqueues);

int scheduler_running;
bool sched_smp_initialized;
cpumask_t cpu_isolated_map;
int default_relax_domain_level = -1;
struct root_domain def_root_domain;

// ---- Small queries and lock helpers ----

bool task_curr(const struct task_struct *p) { return cpu_rq(task_cpu(p))->curr == p; }
int idle_cpu(int cpu) {
  struct rq *rq = cpu_rq(cpu);
  if (rq->curr != rq->idle) return 0;
  if (rq->nr_running) return 0;
  if (rq->wake_list.first) return 0;
  return 1;
}
struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
bool single_task_running() { return this_rq()->nr_running == 1; }
unsigned long nr_running() {
  unsigned long sum = 0;
  int i;
  for_each_online_cpu(i) sum += cpu_rq(i)->nr_running;
  return sum;
}
unsigned long long nr_context_switches() {
  unsigned long long sum = 0;
  for (unsigned int i = 0; i < nr_cpu_ids; i++) sum += cpu_rq(i)->nr_switches;
  return sum;
}
unsigned long nr_iowait_cpu(int cpu) { return (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait); }
unsigned long nr_iowait() {
  unsigned long sum = 0;
  for (unsigned int i = 0; i < nr_cpu_ids; i++) sum += nr_iowait_cpu((int)i);
  return sum;
}
bool is_idle_task(const struct task_struct *p) { return p && p->pid == 0; }

// Lower address first; one lock when a == b, which the analysis knows under both names.
void double_rq_lock(struct rq *a, struct rq *b) {
  if (a == b) {
    raw_spin_lock(&a->lock);
    VX_ASSERT_HELD(&b->lock);
  } else if (a < b) {
    raw_spin_lock(&a->lock);
    raw_spin_lock(&b->lock);
  } else {
    raw_spin_lock(&b->lock);
    raw_spin_lock(&a->lock);
  }
}
void double_rq_unlock(struct rq *a, struct rq *b) {
  raw_spin_unlock(&a->lock);
  if (a != b)
    raw_spin_unlock(&b->lock);
  else
    vx_lock_word_dropped(&b->lock);  // the same lock as a's, dropped above
}

// The queue whose lock is taken is known only once it is held and the task is seen not to have
// moved; each try names it through *rqp, so the lock held at the end is the declared one.
void __task_rq_lock(struct task_struct *p, struct rq **rqp) {
  for (;;) {
    *rqp = task_rq(p);
    raw_spin_lock(&(*rqp)->lock);
    if (*rqp == task_rq(p) && !task_on_rq_migrating(p)) return;
    raw_spin_unlock(&(*rqp)->lock);
    while (task_on_rq_migrating(p)) cpu_relax();
  }
}

// As __task_rq_lock, with the task's pi_lock taken first (and dropped between tries).
void task_rq_lock(struct task_struct *p, struct rq **rqp, unsigned long *flags) {
  for (;;) {
    raw_spin_lock_irqsave(&p->pi_lock, *flags);
    *rqp = task_rq(p);
    raw_spin_lock(&(*rqp)->lock);
    if (*rqp == task_rq(p) && !task_on_rq_migrating(p)) return;
    raw_spin_unlock(&(*rqp)->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
    while (task_on_rq_migrating(p)) cpu_relax();
  }
}
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long flags) {
  raw_spin_unlock(&rq->lock);
  raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// Lower address first: when busiest comes first, this_rq's lock is dropped and taken again.
bool double_lock_balance(struct rq *this_rq, struct rq *busiest) {
  if (_raw_spin_trylock(&busiest->lock)) return false;
  if (busiest < this_rq) {
    raw_spin_unlock(&this_rq->lock);
    raw_spin_lock(&busiest->lock);
    raw_spin_lock(&this_rq->lock);
    return true;
  }
  raw_spin_lock(&busiest->lock);
  return false;
}
void double_unlock_balance(struct rq *, struct rq *busiest) { raw_spin_unlock(&busiest->lock); }

// ---- Clock, weights, queueing ----

void update_rq_clock(struct rq *rq) {
  if (rq->clock_skip_update & RQCF_ACT_SKIP) return;
  s64 delta = (s64)(sched_clock_cpu(rq->cpu) - rq->clock);
  if (delta < 0) return;
  rq->clock += (u64)delta;
  rq->clock_task += (u64)delta;
}

void set_load_weight(struct task_struct *p) {
  int prio = p->static_prio - MAX_RT_PRIO;
  struct load_weight *load = &p->se.load;
  if (p->policy == SCHED_IDLE) {
    load->weight = WEIGHT_IDLEPRIO;
    load->inv_weight = WMULT_IDLEPRIO;
    return;
  }
  load->weight = sched_prio_to_weight[prio];
  load->inv_weight = sched_prio_to_wmult[prio];
}

void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *newmask) {
  cpumask_copy(&p->cpus_allowed, newmask);
  p->nr_cpus_allowed = (int)cpumask_weight(newmask);
}

void add_nr_running(struct rq *rq, unsigned int count) {
  unsigned int prev = rq->nr_running;
  rq->nr_running = prev + count;
  if (prev < 2 && rq->nr_running >= 2 && rq->rd && !rq->rd->overload) rq->rd->overload = 1;
}
void sub_nr_running(struct rq *rq, unsigned int count) { rq->nr_running -= count; }

static bool task_contributes_to_load(const struct task_struct *p) {
  return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & TF_FROZEN) && !(p->state & TASK_NOLOAD);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags) {
  if (task_contributes_to_load(p)) rq->nr_uninterruptible--;
  update_rq_clock(rq);
  p->sched_class->enqueue_task(rq, p, flags);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags) {
  if (task_contributes_to_load(p)) rq->nr_uninterruptible++;
  update_rq_clock(rq);
  p->sched_class->dequeue_task(rq, p, flags);
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu) {
  if (task_cpu(p) != new_cpu) {
    if (p->sched_class->migrate_task_rq) p->sched_class->migrate_task_rq(p);
    p->se.nr_migrations++;
  }
  sched_mb();
  *task_ti_word(p, TI_CPU) = new_cpu;
  p->wake_cpu = (int)new_cpu;
}

// ---- Preemption ----

void resched_curr(struct rq *rq) {
  struct task_struct *curr = rq->curr;
  if (test_tsk_need_resched(curr)) return;
  set_tsk_need_resched(curr);
  if (rq->cpu != smp_processor_id()) smp_send_reschedule(rq->cpu);
}

void resched_cpu(int cpu) {
  struct rq *rq = cpu_rq(cpu);
  unsigned long flags;
  local_irq_save(flags);
  if (_raw_spin_trylock(&rq->lock)) {
    resched_curr(rq);
    raw_spin_unlock(&rq->lock);
  }
  local_irq_restore(flags);
}

void kick_process(struct task_struct *p) {
  int cpu = (int)task_cpu(p);
  if (cpu != smp_processor_id() && task_curr(p)) smp_send_reschedule(cpu);
}

void wake_up_if_idle(int cpu) {
  struct rq *rq = cpu_rq(cpu);
  if (!is_idle_task(rq->curr)) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  if (is_idle_task(rq->curr)) smp_send_reschedule(cpu);
  raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags) {
  if (p->sched_class == rq->curr->sched_class) {
    rq->curr->sched_class->check_preempt_curr(rq, p, flags);
  } else {
    for_each_class(c) {
      if (c == rq->curr->sched_class) break;
      if (c == p->sched_class) {
        resched_curr(rq);
        break;
      }
    }
  }
  // The queue event already decided: the coming switch need not update the clock again.
  if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
    rq->clock_skip_update |= RQCF_REQ_SKIP;
}

// ---- Wake-up ----

static void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags) VX_REQUIRES(rq->lock) {
  check_preempt_curr(rq, p, wake_flags);
  p->state = TASK_RUNNING;
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  if (rq->idle_stamp) {
    u64 delta = rq->clock - rq->idle_stamp;
    u64 max = 2 * rq->max_idle_balance_cost;
    s64 diff = (s64)(delta - rq->avg_idle);
    rq->avg_idle += (u64)(diff >> 3);
    if (rq->avg_idle > max) rq->avg_idle = max;
    rq->idle_stamp = 0;
  }
}

static void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags) VX_REQUIRES(rq->lock) {
  if (p->sched_contributes_to_load) rq->nr_uninterruptible--;
  activate_task(rq, p, ENQUEUE_WAKEUP | ((wake_flags & WF_MIGRATED) ? ENQUEUE_MIGRATED : 0));
  p->on_rq = TASK_ON_RQ_QUEUED;
  if (p->flags & TF_WQ_WORKER) wq_worker_waking_up(p, (int)task_cpu(p));
  ttwu_do_wakeup(rq, p, wake_flags);
}

// The task never left its queue: it only has to run again.
static int ttwu_remote(struct task_struct *p, int wake_flags) VX_REQUIRES(p->pi_lock) {
  int ret = 0;
  struct rq *rq;
  __task_rq_lock(p, &rq);
  if (task_on_rq_queued(p)) {
    update_rq_clock(rq);
    ttwu_do_wakeup(rq, p, wake_flags);
    ret = 1;
  }
  raw_spin_unlock(&rq->lock);
  return ret;
}

void sched_ttwu_pending() {
  struct rq *rq = this_rq();
  struct llist_node *list = llist_del_all(&rq->wake_list);
  if (!list) return;
  list = llist_reverse_order(list);
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  // The link is read before activation: the task may be queued on a wake list again at once.
  while (list) {
    struct llist_node *next = list->next;
    struct task_struct *p = llist_entry(list, struct task_struct, wake_entry);
    ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0);
    list = next;
  }
  raw_spin_unlock_irqrestore(&rq->lock, flags);
}

void scheduler_ipi() {
  if (!this_rq()->wake_list.first) return;
  irq_enter();
  sched_ttwu_pending();
  irq_exit();
}

bool cpus_share_cache(int this_cpu, int that_cpu) {
  return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags) {
  struct rq *rq = cpu_rq(cpu);
  if (!cpus_share_cache(smp_processor_id(), cpu)) {
    sched_clock_cpu(cpu);
    p->sched_remote_wakeup = !!(wake_flags & WF_MIGRATED);
    // Only the push onto an empty list interrupts the target: a burst costs one IPI.
    if (llist_add(&p->wake_entry, &rq->wake_list)) smp_send_reschedule(cpu);
    return;
  }
  raw_spin_lock(&rq->lock);
  ttwu_do_activate(rq, p, wake_flags);
  raw_spin_unlock(&rq->lock);
}

static int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags) {
  if (p->nr_cpus_allowed > 1) cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
  else cpu = (int)cpumask_any(&p->cpus_allowed);
  if (!cpumask_test_cpu(cpu, &p->cpus_allowed) || !cpu_online((unsigned int)cpu))
    cpu = select_fallback_rq((int)task_cpu(p), p);
  return cpu;
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags) {
  unsigned long flags;
  sched_mb();
  raw_spin_lock_irqsave(&p->pi_lock, flags);
  int success = 0;
  if (!(p->state & state)) goto out;
  success = 1;
  if (p->on_rq && ttwu_remote(p, wake_flags)) goto out;
  // The switch away from the task must be complete before it can be queued elsewhere.
  while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) cpu_relax();
  sched_rmb();
  p->sched_contributes_to_load = task_contributes_to_load(p);
  p->state = TASK_WAKING;
  {
    int cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
    if ((unsigned int)cpu != task_cpu(p)) {
      wake_flags |= WF_MIGRATED;
      set_task_cpu(p, (unsigned int)cpu);
    }
    ttwu_queue(p, cpu, wake_flags);
  }
out:
  raw_spin_unlock_irqrestore(&p->pi_lock, flags);
  return success;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }
int default_wake_function(struct wait_queue_entry *curr, unsigned mode, int wake_flags, void *) {
  return try_to_wake_up((struct task_struct *)curr->priv, mode, wake_flags);
}

#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
void wake_q_add(struct wake_q_head *head, struct task_struct *task) {
  struct wake_q_node *node = &task->wake_q;
  struct wake_q_node *expected = nullptr;
  // Already on a wake queue: that queue wakes it.
  if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_SEQ_CST,
                                   __ATOMIC_SEQ_CST))
    return;
  get_task_struct(task);
  *head->lastp = node;
  head->lastp = &node->next;
}

void wake_up_q(struct wake_q_head *head) {
  struct wake_q_node *node = head->first;
  while (node != WAKE_Q_TAIL) {
    struct task_struct *task = container_of(node, struct task_struct, wake_q);
    node = node->next;
    task->wake_q.next = nullptr;
    wake_up_process(task);
    put_task_struct(task);
  }
}

static void try_to_wake_up_local(struct rq *rq, struct task_struct *p) VX_REQUIRES(rq->lock);

// ---- The tick ----

void sched_avg_update(struct rq *rq) {
  const s64 period = 500000000;
  while ((s64)(rq->clock - rq->age_stamp) > period) {
    rq->age_stamp += (u64)period;
    rq->rt_avg /= 2;
  }
}

void scheduler_tick() {
  int cpu = smp_processor_id();
  struct rq *rq = cpu_rq(cpu);
  struct task_struct *curr = rq->curr;
  raw_spin_lock(&rq->lock);
  update_rq_clock(rq);
  curr->sched_class->task_tick(rq, curr, 0);
  cpu_load_update_active(rq);
  calc_global_load_tick(rq);
  raw_spin_unlock(&rq->lock);
  rq->idle_balance = (u8)idle_cpu(cpu);
  trigger_load_balance(rq);
}

// The high-resolution preemption tick: armed only when the feature word enables it and the
// timer's base runs in high-resolution mode (in low-resolution mode the periodic tick is as good).
bool hrtick_enabled(struct rq *rq) {
  if (!sched_feat(HIGHRES_TICK)) return false;
  if (!cpu_online((unsigned int)rq->cpu)) return false;
  return rq->hrtick_timer.base->cpu_base->hres_active;
}

// On the queue's CPU, from the cross-CPU call: (re)starts the timer at the latest expiry asked
// for. hrtimer_start takes a queued timer out of its queue before it sets the new expiry.
static void __hrtick_start(void *arg) {
  struct rq *rq = (struct rq *)arg;
  raw_spin_lock(&rq->lock);
  hrtimer_start(&rq->hrtick_timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED);
  rq->hrtick_csd_pending = 0;
  raw_spin_unlock(&rq->lock);
}

// Called with the queue's lock held. The expiry of a timer still queued on another CPU is never
// written from here: that would move it inside that CPU's ordered queue behind its back.
void hrtick_start(struct rq *rq, u64 delay) {
  struct hrtimer *timer = &rq->hrtick_timer;
  // Shorter than this the timer costs more than it saves.
  if (delay < HRTICK_MIN_DELAY_NS) delay = HRTICK_MIN_DELAY_NS;
  ktime_t time = ktime_add_safe(timer->base->get_time(), (ktime_t)delay);
  if (rq == this_rq()) {
    hrtimer_start(timer, time, HRTIMER_MODE_ABS_PINNED);
  } else {
    // A call already on its way picks up the new expiry.
    rq->hrtick_time = time;
    if (rq->hrtick_csd_pending) return;
    // The timer is pinned to its queue's CPU: that CPU starts it.
    rq->hrtick_csd_pending = 1;
    smp_call_function_single(rq->cpu, __hrtick_start, rq, 0);
  }
}

// Runs in hard-interrupt context on the queue's CPU; the class re-arms it when it wants another.
static enum hrtimer_restart hrtick(struct hrtimer *timer) {
  struct rq *rq = container_of(timer, struct rq, hrtick_timer);
  WARN_ON_ONCE(rq->cpu != smp_processor_id());
  raw_spin_lock(&rq->lock);
  update_rq_clock(rq);
  rq->curr->sched_class->task_tick(rq, rq->curr, 1);
  raw_spin_unlock(&rq->lock);
  return HRTIMER_NORESTART;
}

// ---- Fork ----

static void __sched_fork(struct task_struct *p) {
  p->on_rq = 0;
  p->se.on_rq = 0;
  p->se.exec_start = 0;
  p->se.sum_exec_runtime = 0;
  p->se.prev_sum_exec_runtime = 0;
  p->se.nr_migrations = 0;
  p->se.vruntime = 0;
  INIT_LIST_HEAD(&p->se.group_node);
  memset(&p->dl, 0, sizeof(p->dl));
  RB_CLEAR_NODE(&p->dl.rb_node);
  init_dl_task_timer(&p->dl);
  __dl_clear_params(p);
  RB_CLEAR_NODE(&p->pushable_dl_tasks);
  plist_node_init(&p->pushable_tasks, MAX_PRIO);
  INIT_LIST_HEAD(&p->rt.run_list);
  p->rt.timeout = 0;
  p->rt.time_slice = (unsigned int)sched_rr_timeslice;
  p->rt.on_rq = 0;
  p->rt.on_list = 0;
}

int sched_fork(unsigned long, struct task_struct *p) {
  __sched_fork(p);
  p->state = TASK_NEW;
  p->prio = current->normal_prio;
  if (p->sched_reset_on_fork) {
    if (p->policy == SCHED_DEADLINE || p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
      p->policy = SCHED_NORMAL;
      p->static_prio = 120;
      p->rt_priority = 0;
    } else if (p->static_prio < 120) {
      p->static_prio = 120;
    }
    p->prio = p->normal_prio = p->static_prio;
    set_load_weight(p);
    p->sched_reset_on_fork = 0;
  }
  if (dl_prio(p->prio)) return -EAGAIN;
  p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
  init_entity_runnable_average(&p->se);

  unsigned long flags;
  raw_spin_lock_irqsave(&p->pi_lock, flags);
  // Straight onto the forking CPU: no migration is accounted for a task that never ran.
  *task_ti_word(p, TI_CPU) = (u32)smp_processor_id();
  p->wake_cpu = smp_processor_id();
  if (p->sched_class->task_fork) p->sched_class->task_fork(p);
  raw_spin_unlock_irqrestore(&p->pi_lock, flags);

  p->on_cpu = 0;
  *task_ti_word(p, TI_PRE_COUNT) = 0;
  return 0;
}

void wake_up_new_task(struct task_struct *p) {
  unsigned long flags;
  raw_spin_lock_irqsave(&p->pi_lock, flags);
  p->state = TASK_RUNNING;
  int cpu = select_task_rq(p, (int)task_cpu(p), SD_BALANCE_FORK, 0);
  *task_ti_word(p, TI_CPU) = (u32)cpu;
  p->wake_cpu = cpu;
  struct rq *rq;
  __task_rq_lock(p, &rq);
  post_init_entity_util_avg(&p->se);
  activate_task(rq, p, 0);
  p->on_rq = TASK_ON_RQ_QUEUED;
  check_preempt_curr(rq, p, WF_FORK);
  if (p->sched_class->task_woken) p->sched_class->task_woken(rq, p);
  task_rq_unlock(rq, p, flags);
}

// ---- The switch ----

static void __schedule_bug(struct task_struct *prev) {
  if (oops_in_progress) return;
  printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
         preempt_count());
  print_modules();
  if (panic_on_warn) panic("scheduling while atomic\n");
  dump_stack();
  add_taint(9 /* warning taint */, LOCKDEP_STILL_OK);
}

void queue_balance_callback(struct rq *rq, struct balance_callback *head, void (*func)(struct rq *rq)) {
  // Already queued: it runs once.
  if (head->next) return;
  head->func = func;
  head->next = rq->balance_callback;
  rq->balance_callback = head;
}

// A look without the lock: callbacks are queued under it before the lock is dropped, so one
// queued for this switch is seen; one queued later by another CPU waits for the next switch.
static bool balance_callbacks_queued(struct rq *rq) VX_NO_THREAD_SAFETY_ANALYSIS {
  return __atomic_load_n(&rq->balance_callback, __ATOMIC_RELAXED) != nullptr;
}

void run_balance_callbacks(struct rq *rq) {
  if (!balance_callbacks_queued(rq)) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&rq->lock, flags);
  struct balance_callback *head = rq->balance_callback;
  rq->balance_callback = nullptr;
  while (head) {
    struct balance_callback *next = head->next;
    head->next = nullptr;
    head->func(rq);
    head = next;
  }
  raw_spin_unlock_irqrestore(&rq->lock, flags);
}

// Releases the queue lock the switched-from task's __schedule took (handed across the switch).
static struct rq *finish_task_switch(struct task_struct *prev) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct rq *rq = this_rq();
  struct mm_struct *mm = rq->prev_mm;
  if (preempt_count() != 0) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "corrupted preempt_count: %s/%d/0x%x\n", current->comm, current->pid,
             preempt_count());
    }
    *current_thread_info_word(TI_PRE_COUNT) = 0;
  }
  rq->prev_mm = nullptr;
  long prev_state = prev->state;
  // A waker spinning on on_cpu may take the task as soon as this store is seen.
  __atomic_store_n(&prev->on_cpu, 0, __ATOMIC_RELEASE);
  raw_spin_unlock(&rq->lock);
  local_irq_enable();
  if (mm) mmdrop(mm);
  if (prev_state == TASK_DEAD) {
    if (prev->sched_class->task_dead) prev->sched_class->task_dead(prev);
    put_task_struct(prev);
  }
  return rq;
}

extern "C" void schedule_tail(struct task_struct *prev) {
  struct rq *rq = finish_task_switch(prev);
  run_balance_callbacks(rq);
  if (current->set_child_tid) {
    // A bad address is the child's own problem: it simply finds no id stored there.
    int tid = task_pid_vnr(current);
    if (copy_to_user(current->set_child_tid, &tid, sizeof(tid))) {
    }
  }
}

// Always inlined: the frame the register switch saves must be __schedule's, whose layout the
// wait-channel walk reads.
static __always_inline struct task_struct *context_switch(struct rq *rq, struct task_struct *prev,
                                                          struct task_struct *next) {
  struct mm_struct *mm = next->mm, *oldmm = prev->active_mm;
  if (!mm) {
    // A kernel thread borrows the address space that is loaded.
    next->active_mm = oldmm;
    mmgrab(oldmm);
  } else {
    switch_mm(oldmm, mm);
  }
  if (!prev->mm) {
    prev->active_mm = nullptr;
    rq->prev_mm = oldmm;
  }
  return resume(prev, next, next->stack);
}

struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, void *cookie) {
  if (prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.h_nr_running) {
    struct task_struct *p = fair_sched_class.pick_next_task(rq, prev, cookie);
    if (p != RETRY_TASK) {
      if (!p) p = idle_sched_class.pick_next_task(rq, prev, cookie);
      return p;
    }
  }
again:
  for_each_class(c) {
    struct task_struct *p = c->pick_next_task(rq, prev, cookie);
    if (p == RETRY_TASK) goto again;
    if (p) return p;
  }
  BUG();
}

// Linkable by name, never inlined or cloned: the wait-channel walk finds its frame layout by
// looking it up, and the frame the register switch saves is this function's.
// The queue lock taken here is handed across the switch: the task that runs next releases it in
// finish_task_switch (or schedule_tail), on its own stack. The analysis sees one function only.
extern "C" __sched noinline void __schedule(bool preempt) VX_NO_THREAD_SAFETY_ANALYSIS {
  int cpu = smp_processor_id();
  struct rq *rq = cpu_rq(cpu);
  struct task_struct *prev = rq->curr;

  if (preempt_count() != 0) {
    __schedule_bug(prev);
    *current_thread_info_word(TI_PRE_COUNT) = 0;
  }

  local_irq_disable();
  rcu_note_context_switch();
  // The caller's task-state store must not pass the signal test below.
  sched_mb();
  raw_spin_lock(&rq->lock);
  rq->clock_skip_update <<= 1;

  unsigned long *switch_count = &prev->nivcsw;
  if (!preempt && prev->state) {
    if (signal_pending_state(prev->state, prev)) {
      prev->state = TASK_RUNNING;
    } else {
      deactivate_task(rq, prev, DEQUEUE_SLEEP);
      prev->on_rq = 0;
      if (prev->flags & TF_WQ_WORKER) {
        struct task_struct *to_wakeup = wq_worker_sleeping(prev);
        if (to_wakeup) try_to_wake_up_local(rq, to_wakeup);
      }
    }
    switch_count = &prev->nvcsw;
  }

  if (task_on_rq_queued(prev)) update_rq_clock(rq);

  struct task_struct *next = pick_next_task(rq, prev, nullptr);
  clear_tsk_need_resched(prev);
  rq->clock_skip_update = 0;

  if (next != prev) {
    rq->nr_switches++;
    rq->curr = next;
    ++*switch_count;
    next->on_cpu = 1;
    prev = context_switch(rq, prev, next);
    rq = finish_task_switch(prev);
  } else {
    raw_spin_unlock(&rq->lock);
    local_irq_enable();
  }
  run_balance_callbacks(rq);
}

// A worker going to sleep wakes another one on this CPU, under this queue's lock.
static void try_to_wake_up_local(struct rq *rq, struct task_struct *p) {
  if (WARN_ON_ONCE(rq != this_rq()) || WARN_ON_ONCE(p == current)) return;
  if (!_raw_spin_trylock(&p->pi_lock)) {
    raw_spin_unlock(&rq->lock);
    raw_spin_lock(&p->pi_lock);
    raw_spin_lock(&rq->lock);
  }
  if (p->state & TASK_NORMAL) {
    if (!task_on_rq_queued(p)) {
      activate_task(rq, p, ENQUEUE_WAKEUP);
      p->on_rq = TASK_ON_RQ_QUEUED;
      if (p->flags & TF_WQ_WORKER) wq_worker_waking_up(p, (int)task_cpu(p));
    }
    ttwu_do_wakeup(rq, p, 0);
  }
  raw_spin_unlock(&p->pi_lock);
}

extern "C" __sched void schedule() {
  struct task_struct *tsk = current;
  if (tsk->state && !tsk->pi_blocked_on && tsk->plug) blk_flush_plug_list(tsk->plug, true);
  do {
    __schedule(false);
  } while (need_resched());
}

__sched void schedule_preempt_disabled() { schedule(); }

// Where the wait-channel walk keeps unwinding: the lock functions and the scheduler's own
// sleeping functions, whose callers are the places a task waits at.
bool in_sched_functions(unsigned long addr) {
  return in_lock_functions(addr) ||
         (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

int _cond_resched() {
  if (preempt_count() == 0 && need_resched()) {
    do {
      __schedule(true);
    } while (need_resched());
    return 1;
  }
  // No reschedule: the voluntary point still tells RCU this CPU is not in a read section.
  rcu_all_qs();
  return 0;
}

int __cond_resched_lock(spinlock_t *lock) {
  if (preempt_count() == 0 && need_resched()) {
    spin_unlock(lock);
    do {
      __schedule(true);
    } while (need_resched());
    spin_lock(lock);
    return 1;
  }
  return 0;
}

int __cond_resched_softirq() {
  BUG_ON(!(preempt_count() & SOFTIRQ_MASK));
  if (preempt_count() == SOFTIRQ_DISABLE_OFFSET && need_resched()) {
    local_bh_enable();
    do {
      __schedule(true);
    } while (need_resched());
    local_bh_disable();
    return 1;
  }
  return 0;
}

extern "C" __sched void preempt_schedule_irq() {
  BUG_ON(preempt_count() || !irqs_disabled());
  do {
    local_irq_enable();
    __schedule(true);
    local_irq_disable();
  } while (need_resched());
}

__sched void yield() {
  set_current_state(TASK_RUNNING);
  local_irq_disable();
  struct rq *rq = this_rq();
  raw_spin_lock(&rq->lock);
  current->sched_class->yield_task(rq);
  raw_spin_unlock(&rq->lock);
  schedule();
}

__sched int yield_to(struct task_struct *p, bool preempt) {
  struct task_struct *curr = current;
  unsigned long flags;
  bool yielded = false;
  local_irq_save(flags);
  struct rq *rq = this_rq(), *p_rq;
again:
  p_rq = task_rq(p);
  if (rq->nr_running == 1 && p_rq->nr_running == 1) {
    local_irq_restore(flags);
    return -ESRCH;
  }
  double_rq_lock(rq, p_rq);
  if (task_rq(p) != p_rq) {
    double_rq_unlock(rq, p_rq);
    goto again;
  }
  if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class &&
      !task_running(p_rq, p) && p->state == TASK_RUNNING) {
    yielded = curr->sched_class->yield_to_task(rq, p, preempt);
    if (yielded && preempt && rq != p_rq) resched_curr(p_rq);
  }
  double_rq_unlock(rq, p_rq);
  local_irq_restore(flags);
  if (yielded) {
    schedule();
    return 1;
  }
  return 0;
}

__sched long io_schedule_timeout(long timeout) {
  int old_iowait = current->in_iowait;
  current->in_iowait = 1;
  if (current->plug) blk_flush_plug_list(current->plug, true);
  struct rq *rq = this_rq();
  atomic_inc(&rq->nr_iowait);
  long ret = schedule_timeout(timeout);
  current->in_iowait = (unsigned int)old_iowait;
  atomic_dec(&rq->nr_iowait);
  return ret;
}

u64 task_sched_runtime(struct task_struct *p) {
  unsigned long flags;
  struct rq *rq;
  task_rq_lock(p, &rq, &flags);
  if (task_current(rq, p) && task_on_rq_queued(p)) {
    update_rq_clock(rq);
    p->sched_class->update_curr(rq);
  }
  u64 ns = p->se.sum_exec_runtime;
  task_rq_unlock(rq, p, flags);
  return ns;
}

unsigned long wait_task_inactive(struct task_struct *p, long match_state) {
  for (;;) {
    while (task_running(task_rq(p), p)) {
      if (match_state && p->state != match_state) return 0;
      cpu_relax();
    }
    unsigned long flags;
    struct rq *rq;
    task_rq_lock(p, &rq, &flags);
    bool running = task_running(rq, p);
    bool queued = task_on_rq_queued(p);
    unsigned long ncsw = 0;
    if (!match_state || p->state == match_state) ncsw = p->nvcsw | (1ul << 31);
    task_rq_unlock(rq, p, flags);
    if (!ncsw) return 0;
    if (running) continue;
    if (queued) {
      // Preempted but runnable: it will leave the CPU soon.
      set_current_state(TASK_UNINTERRUPTIBLE);
      schedule_timeout(1);
      continue;
    }
    return ncsw;
  }
}

// ---- The current task ----

bool need_resched() { return *current_thread_info_word(TI_FLAGS) & (1u << TIF_NEED_RESCHED); }
void set_current_state(long state) {
  current->state = state;
  sched_mb();
}
void __set_current_state(long state) { current->state = state; }

int signal_pending_state(long state, struct task_struct *p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return 0;
  if (!(*task_ti_word(p, TI_FLAGS) & (1u << TIF_SIGPENDING))) return 0;
  // A killable sleep ends only for a fatal signal (SIGKILL pending).
  return (state & TASK_INTERRUPTIBLE) || (p->pending.signal.sig[0] & (1ul << (9 - 1)));
}

struct mm_struct *current_active_mm() { return current->active_mm; }
void set_current_active_mm(struct mm_struct *mm) { current->active_mm = mm; }

// The count is the task's own: it stays with the task across a sleep or a migration, and
// another task on the same CPU does not see it. An enable without a disable is reported (under
// the line the warning has always carried) and the count stays at 0.
void pagefault_disable() {
  current->pagefault_disabled++;
  barrier();
}
void pagefault_enable() {
  barrier();
  if (--current->pagefault_disabled < 0) {
    current->pagefault_disabled = 0;
    warn_slowpath_null("include/vorex/uaccess.h", 15);
  }
}
int pagefault_disabled() { return current->pagefault_disabled != 0; }

bool current_rt_task() { return rt_task(current); }

// ---- Idle and stop tasks ----

void init_idle(struct task_struct *idle, int cpu) {
  struct rq *rq = cpu_rq(cpu);
  unsigned long flags;
  raw_spin_lock_irqsave(&idle->pi_lock, flags);
  raw_spin_lock(&rq->lock);
  __sched_fork(idle);
  idle->state = TASK_RUNNING;
  idle->se.exec_start = sched_clock();
  set_cpus_allowed_common(idle, cpumask_of((unsigned int)cpu));
  *task_ti_word(idle, TI_CPU) = (u32)cpu;
  idle->wake_cpu = cpu;
  rq->curr = rq->idle = idle;
  idle->on_rq = TASK_ON_RQ_QUEUED;
  idle->on_cpu = 1;
  raw_spin_unlock(&rq->lock);
  raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
  *task_ti_word(idle, TI_PRE_COUNT) = 0;
  idle->sched_class = &idle_sched_class;
  snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void init_idle_bootup_task(struct task_struct *idle) { idle->sched_class = &idle_sched_class; }

void sched_set_stop_task(int cpu, struct task_struct *stop) {
  struct task_struct *old_stop = cpu_rq(cpu)->stop;
  if (stop) {
    // FIFO 99 before it becomes the stop task (the policy change refuses a stop task), so it
    // shows as real-time wherever it is listed; it runs in the stop class.
    struct sched_param param = {MAX_RT_PRIO - 1};
    sched_setscheduler_nocheck(stop, SCHED_FIFO, &param);
    stop->sched_class = &stop_sched_class;
  }
  cpu_rq(cpu)->stop = stop;
  if (old_stop) old_stop->sched_class = &rt_sched_class;
}

// ---- Boot ----

// Runs once on the boot CPU, before the other CPUs start and before interrupts are enabled: no
// queue is shared yet, so its fields are set without its lock.
void sched_init() VX_NO_THREAD_SAFETY_ANALYSIS {
  init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
  init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());
  if (init_rootdomain(&def_root_domain) != 0) panic("sched: no memory for the default root domain\n");
  atomic_set(&def_root_domain.refcount, 1);
  for (int i = 0; i < NR_CPUS; i++) {
    struct rq *rq = cpu_rq(i);
    raw_spin_lock_init(&rq->lock);
    rq->nr_running = 0;
    rq->calc_load_active = 0;
    rq->calc_load_update = jiffies + LOAD_FREQ;
    init_cfs_rq(&rq->cfs);
    init_rt_rq(&rq->rt);
    init_dl_rq(&rq->dl);
    rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
    for (int j = 0; j < CPU_LOAD_IDX_MAX; j++) rq->cpu_load[j] = 0;
    rq->cpu_capacity = rq->cpu_capacity_orig = 1024;
    rq->next_balance = jiffies;
    rq->sd = nullptr;
    rq->rd = nullptr;
    rq->balance_callback = nullptr;
    rq->active_balance = 0;
    rq->push_cpu = 0;
    rq->cpu = i;
    rq->online = 0;
    // Until domains are built every CPU is its own cache.
    per_cpu(sd_llc_id, i) = i;
    per_cpu(sd_llc_size, i) = 1;
    rq->idle_stamp = 0;
    rq->avg_idle = 2 * sysctl_sched_migration_cost;
    rq->max_idle_balance_cost = sysctl_sched_migration_cost;
    INIT_LIST_HEAD(&rq->cfs_tasks);
    rq_attach_root(rq, &def_root_domain);
    rq->hrtick_csd_pending = 0;
    hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rq->hrtick_timer.function = hrtick;
    init_llist_head(&rq->wake_list);
    atomic_set(&rq->nr_iowait, 0);
  }
  set_load_weight(current);
  mmgrab(current->active_mm);
  current->sched_class = &fair_sched_class;
  init_idle(current, smp_processor_id());
  idle_thread_set_boot_cpu();
  calc_load_update = jiffies + LOAD_FREQ;
  this_rq()->age_stamp = sched_clock_cpu(smp_processor_id());
  init_sched_fair_class();
  init_sched_rt_class();
  init_sched_dl_class();
  scheduler_running = 1;
}

void sched_init_smp() {
  init_sched_domains(sched_active_mask());
  // The task running this is the first thread: it may run wherever a CPU is not isolated.
  cpumask_t allowed, possible;
  cpumask_clear(&possible);
  for (unsigned int i = 0; i < nr_cpu_ids; i++) cpumask_set_cpu(i, &possible);
  cpumask_andnot(&allowed, &possible, &cpu_isolated_map);
  if (cpumask_empty(&allowed)) cpumask_copy(&allowed, cpumask_of((unsigned int)smp_processor_id()));
  if (!is_idle_task(current)) BUG_ON(set_cpus_allowed_ptr(current, &allowed) < 0);
  sched_init_granularity();
  sched_smp_initialized = true;
}

static int __init migration_init() {
  this_rq()->calc_load_update = calc_load_update;
  update_max_interval();
  return 0;
}
early_initcall(migration_init);

static int __init isolated_cpu_setup(char *str) {
  cpumask_t map;
  cpumask_clear(&map);
  if (cpulist_parse(str, &map) < 0) {
    printk(KERN_ERR "sched: Error, all isolcpus= values must be between 0 and %d\n", nr_cpu_ids);
    return 0;
  }
  cpumask_copy(&cpu_isolated_map, &map);
  return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

static int __init setup_relax_domain_level(char *str) {
  if (kstrtoint(str, 0, &default_relax_domain_level))
    printk(KERN_WARNING "Unable to set relax_domain_level\n");
  return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

// ---- Task dump ----

static const char stat_nam[] = "RSDTtXZxKWPNn";

void sched_show_task(struct task_struct *p) {
  unsigned long state = (unsigned long)p->state;
  unsigned int idx = state ? (unsigned int)__builtin_ctzl(state) + 1 : 0;
  char letter = idx < sizeof(stat_nam) - 1 ? stat_nam[idx] : '?';
  char pc[16];
  if (state == TASK_RUNNING) snprintf(pc, sizeof(pc), " running  ");
  else snprintf(pc, sizeof(pc), " %08lx ", thread_saved_pc(p));
  int ppid = p->pid || p == &init_task ? (p->real_parent ? p->real_parent->pid : 0) : 0;
  printk(KERN_INFO "%-15.15s %c%s%5lu %5d %6d 0x%08lx\n", p->comm, letter, pc, 0ul, p->pid, ppid,
         (unsigned long)*task_ti_word(p, TI_FLAGS));
  print_worker_info(KERN_INFO, p);
  show_stack(p, nullptr);
}

void show_state_filter(unsigned long state_filter) {
  printk(KERN_INFO "  task                PC stack   pid father\n");
  rcu_read_lock();
  struct task_struct *g;
  list_for_each_entry(g, &init_task.tasks, tasks) {
    struct task_struct *t = g;
    do {
      if (!state_filter || ((unsigned long)t->state & state_filter)) sched_show_task(t);
      t = list_entry(t->thread_node.next, struct task_struct, thread_node);
    } while (t != g && !list_empty(&g->thread_node));
  }
  rcu_read_unlock();
}

void dump_cpu_task(int cpu) {
  printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
  sched_show_task(cpu_rq(cpu)->curr);
}
