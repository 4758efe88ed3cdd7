// Softirqs and tasklets, the interrupt-context entry and exit, and the bottom-half disable count.
//
// Softirqs are ten vectors marked pending per CPU and run with interrupts on but in interrupt
// context: when the last hard interrupt of a CPU exits, when bottom halves are enabled again in
// process context, or in the CPU's ksoftirqd thread. Tasklets are run by two of the vectors.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/smpboot.h>
#include <vorex/tick.h>

irq_cpustat_t irq_stat[NR_CPUS];
struct softirq_action softirq_vec[NR_SOFTIRQS];
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",      "TIMER", "NET_TX",  "NET_RX", "BLOCK",
                                                  "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

// At most this many passes and this much time in one __do_softirq; the rest goes to ksoftirqd.
#define MAX_SOFTIRQ_TIME (2 * HZ / 1000)
#define MAX_SOFTIRQ_RESTART 10

// Hands this CPU's pending softirqs to its thread. Before the threads exist (early boot) the
// leftovers wait for the next interrupt exit or bottom-half enable.
static void wakeup_softirqd() {
  struct task_struct *tsk = __this_cpu_read(ksoftirqd);
  if (tsk && tsk->state != TASK_RUNNING) wake_up_process(tsk);
}

void __raise_softirq_irqoff(unsigned int nr) { irq_stat[smp_processor_id()].__softirq_pending |= 1u << nr; }

void raise_softirq_irqoff(unsigned int nr) {
  __raise_softirq_irqoff(nr);
  // In interrupt (hard or soft) the vector runs on the way out; in process context with bottom
  // halves on only the thread would notice it.
  if (!in_interrupt()) wakeup_softirqd();
}

void raise_softirq(unsigned int nr) {
  unsigned long flags;
  local_irq_save(flags);
  raise_softirq_irqoff(nr);
  local_irq_restore(flags);
}

void open_softirq(int nr, void (*action)(struct softirq_action *)) { softirq_vec[nr].action = action; }

void __local_bh_disable_ip(unsigned long, unsigned int cnt) { preempt_count_add(cnt); }

void _local_bh_enable() {
  WARN_ON_ONCE(in_irq() || !irqs_disabled());
  preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

// All but the last 1 of `cnt` comes off first, so the count still forbids preemption while the
// pending softirqs run; then the last 1.
void __local_bh_enable_ip(unsigned long, unsigned int cnt) {
  WARN_ON_ONCE(in_irq() || irqs_disabled());
  preempt_count_sub(cnt - 1);
  if (!in_interrupt() && local_softirq_pending()) do_softirq();
  preempt_count_sub(1);
}

static void set_preempt_count(unsigned int want) {
  unsigned int now = preempt_count();
  if (now > want) preempt_count_sub(now - want);
  else if (now < want) preempt_count_add(want - now);
}

void __do_softirq() {
  unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
  int max_restart = MAX_SOFTIRQ_RESTART;
  int cpu = smp_processor_id();
  // Handlers run on behalf of no one: they must not dip into the emergency reserves of the task
  // they interrupted.
  unsigned int old_memalloc = current->flags & TF_MEMALLOC;
  current->flags &= ~TF_MEMALLOC;
  unsigned int pending = local_softirq_pending();
  preempt_count_add(SOFTIRQ_OFFSET);
restart:
  irq_stat[cpu].__softirq_pending = 0;
  local_irq_enable();
  for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
    if (!(pending & 1)) continue;
    struct softirq_action *h = &softirq_vec[nr];
    unsigned int prev_count = preempt_count();
    per_cpu_ptr(&kstat, cpu)->softirqs[nr]++;
    if (h->action) h->action(h);
    if (unlikely(prev_count != preempt_count())) {
      printk(KERN_ERR "softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n", nr,
             softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
      set_preempt_count(prev_count);
    }
  }
  rcu_bh_qs();
  local_irq_disable();
  pending = local_softirq_pending();
  if (pending) {
    if (time_before(jiffies, end) && !need_resched() && --max_restart) goto restart;
    wakeup_softirqd();
  }
  WARN_ON_ONCE(!irqs_disabled());
  preempt_count_sub(SOFTIRQ_OFFSET);
  WARN_ON_ONCE(in_interrupt());
  current->flags = (current->flags & ~TF_MEMALLOC) | old_memalloc;
}

void do_softirq() {
  if (in_interrupt()) return;
  unsigned long flags;
  local_irq_save(flags);
  if (local_softirq_pending()) __do_softirq();
  local_irq_restore(flags);
}

void irq_enter() {
  rcu_irq_enter();
  if (is_idle_task(current) && !in_interrupt()) {
    // Catching up the tick must not run softirqs: we are about to enter a hard interrupt.
    local_bh_disable();
    tick_irq_enter();
    _local_bh_enable();
  }
  preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit() {
  local_irq_disable();
  preempt_count_sub(HARDIRQ_OFFSET);
  // With forced threading the softirqs run in ksoftirqd, like the handlers in their threads.
  if (!in_interrupt() && local_softirq_pending()) {
    if (force_irqthreads) wakeup_softirqd();
    else __do_softirq();
  }
  rcu_irq_exit();
}

// Tasklets.

struct tasklet_head {
  struct tasklet_struct *head;
  struct tasklet_struct **tail;
};
static struct tasklet_head tasklet_vec[NR_CPUS];
static struct tasklet_head tasklet_hi_vec[NR_CPUS];

static void tasklet_append(struct tasklet_head *list, struct tasklet_struct *t) {
  t->next = nullptr;
  *list->tail = t;
  list->tail = &t->next;
}

void __tasklet_schedule(struct tasklet_struct *t) {
  unsigned long flags;
  local_irq_save(flags);
  tasklet_append(&tasklet_vec[smp_processor_id()], t);
  raise_softirq_irqoff(TASKLET_SOFTIRQ);
  local_irq_restore(flags);
}

void __tasklet_hi_schedule(struct tasklet_struct *t) {
  unsigned long flags;
  local_irq_save(flags);
  tasklet_append(&tasklet_hi_vec[smp_processor_id()], t);
  raise_softirq_irqoff(HI_SOFTIRQ);
  local_irq_restore(flags);
}

void __tasklet_hi_schedule_first(struct tasklet_struct *t) {
  BUG_ON(!irqs_disabled());
  struct tasklet_head *list = &tasklet_hi_vec[smp_processor_id()];
  t->next = list->head;
  if (!list->head) list->tail = &t->next;
  list->head = t;
  __raise_softirq_irqoff(HI_SOFTIRQ);
}

// Runs this CPU's list once. A tasklet running elsewhere or disabled goes back on the list with
// its vector pending, so it is tried again on the next run of the vector.
static void tasklet_run_list(struct tasklet_head *lists, unsigned int softirq_nr) {
  int cpu = smp_processor_id();
  local_irq_disable();
  struct tasklet_struct *list = lists[cpu].head;
  lists[cpu].head = nullptr;
  lists[cpu].tail = &lists[cpu].head;
  local_irq_enable();
  while (list) {
    struct tasklet_struct *t = list;
    list = list->next;
    volatile u32 *state = (volatile u32 *)&t->state;
    if (!test_and_set_bit(TASKLET_STATE_RUN, state)) {
      if (!atomic_read(&t->count)) {
        if (!test_and_clear_bit(TASKLET_STATE_SCHED, state)) BUG();
        t->func(t->data);
        smp_mb();
        clear_bit(TASKLET_STATE_RUN, state);
        continue;
      }
      smp_mb();
      clear_bit(TASKLET_STATE_RUN, state);
    }
    local_irq_disable();
    tasklet_append(&lists[cpu], t);
    __raise_softirq_irqoff(softirq_nr);
    local_irq_enable();
  }
}

static void tasklet_action(struct softirq_action *) { tasklet_run_list(tasklet_vec, TASKLET_SOFTIRQ); }
static void tasklet_hi_action(struct softirq_action *) { tasklet_run_list(tasklet_hi_vec, HI_SOFTIRQ); }

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data) {
  t->next = nullptr;
  t->state = 0;
  atomic_set(&t->count, 0);
  t->func = func;
  t->data = data;
}

void tasklet_kill(struct tasklet_struct *t) {
  if (in_interrupt()) printk(KERN_NOTICE "softirq: Attempt to kill tasklet from interrupt\n");
  volatile u32 *state = (volatile u32 *)&t->state;
  while (test_and_set_bit(TASKLET_STATE_SCHED, state)) {
    do {
      schedule();
    } while (test_bit(TASKLET_STATE_SCHED, state));
  }
  tasklet_unlock_wait(t);
  clear_bit(TASKLET_STATE_SCHED, state);
}

void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu) {
  BUG_ON(cpumask_test_cpu(cpu, cpu_online_mask));
  BUG_ON(test_bit(TASKLET_STATE_RUN, (volatile u32 *)&t->state));
  if (!test_bit(TASKLET_STATE_SCHED, (volatile u32 *)&t->state)) return;
  for (struct tasklet_struct **i = &tasklet_vec[cpu].head; *i; i = &(*i)->next) {
    if (*i == t) {
      *i = t->next;
      if (*i == nullptr) tasklet_vec[cpu].tail = i;
      return;
    }
  }
  BUG();
}

// Moves a dead CPU's tasklets to this CPU (the CPU-dead event of the hotplug chain).
void takeover_tasklets(unsigned int cpu) {
  local_irq_disable();
  if (&tasklet_vec[cpu].head != tasklet_vec[cpu].tail) {
    *tasklet_vec[smp_processor_id()].tail = tasklet_vec[cpu].head;
    tasklet_vec[smp_processor_id()].tail = tasklet_vec[cpu].tail;
    tasklet_vec[cpu].head = nullptr;
    tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
    raise_softirq_irqoff(TASKLET_SOFTIRQ);
  }
  if (&tasklet_hi_vec[cpu].head != tasklet_hi_vec[cpu].tail) {
    *tasklet_hi_vec[smp_processor_id()].tail = tasklet_hi_vec[cpu].head;
    tasklet_hi_vec[smp_processor_id()].tail = tasklet_hi_vec[cpu].tail;
    tasklet_hi_vec[cpu].head = nullptr;
    tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
    raise_softirq_irqoff(HI_SOFTIRQ);
  }
  local_irq_enable();
}

void softirq_init() {
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
    tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
  }
  open_softirq(TASKLET_SOFTIRQ, tasklet_action);
  open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

// The per-CPU softirq threads: they take over what __do_softirq leaves when its budget is spent,
// and what is raised from process context.

static int ksoftirqd_should_run(unsigned int cpu) { return irq_stat[cpu].__softirq_pending != 0; }

static void run_ksoftirqd(unsigned int) {
  local_irq_disable();
  if (local_softirq_pending()) {
    __do_softirq();
    local_irq_enable();
    // An ordinary thread: let others in between passes (when nobody waits, _cond_resched reports
    // the quiescent state to RCU instead).
    _cond_resched();
    return;
  }
  local_irq_enable();
}

static int cpu_callback(struct notifier_block *, unsigned long action, void *hcpu) {
  if (action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN))
    takeover_tasklets((unsigned int)(unsigned long)hcpu);
  return NOTIFY_OK;
}

static struct notifier_block cpu_nfb = {cpu_callback, nullptr, 0};

static struct smp_hotplug_thread softirq_threads = {
    &ksoftirqd, {}, ksoftirqd_should_run, run_ksoftirqd, nullptr, nullptr, nullptr, nullptr, nullptr, {}, false,
    "ksoftirqd/%u",
};

static int __init spawn_ksoftirqd() {
  register_cpu_notifier(&cpu_nfb);
  BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
  return 0;
}
early_initcall(spawn_ksoftirqd);
