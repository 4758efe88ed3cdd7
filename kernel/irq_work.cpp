// irq_work: a function to run soon in hard-interrupt context on a given CPU, queued from any
// context without locks or allocation. This CPU has no self-interrupt for it: work for the own
// CPU runs from the next tick (or an earlier function-call interrupt); work for another CPU goes
// with the function-call interrupt, whose handler ends with irq_work_run.
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/irq_work.h>
#include <vorex/irqflags.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/smp.h>

static DEFINE_PER_CPU(struct llist_head, raised_list);
static DEFINE_PER_CPU(struct llist_head, lazy_list);

// Claims the item for queueing; false when someone else already queued it. An item that is
// running (busy, not pending) can be claimed again and runs once more.
static bool irq_work_claim(struct irq_work *work) {
  unsigned long flags = __atomic_load_n(&work->flags, __ATOMIC_RELAXED) & ~IRQ_WORK_PENDING;
  for (;;) {
    unsigned long nflags = flags | IRQ_WORK_CLAIMED;
    unsigned long old = flags;
    if (__atomic_compare_exchange_n(&work->flags, &old, nflags, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return true;
    if (old & IRQ_WORK_PENDING) return false;
    flags = old;
  }
}

// The architecture has no self-interrupt: the tick picks the work up.
static void arch_irq_work_raise() {}

bool irq_work_queue(struct irq_work *work) {
  if (!irq_work_claim(work)) return false;
  preempt_disable();
  if (work->flags & IRQ_WORK_LAZY) {
    llist_add(&work->llnode, this_cpu_ptr(&lazy_list));
  } else {
    if (llist_add(&work->llnode, this_cpu_ptr(&raised_list))) arch_irq_work_raise();
  }
  preempt_enable();
  return true;
}

bool irq_work_queue_on(struct irq_work *work, int cpu) {
  WARN_ON_ONCE(!cpu_online((unsigned int)cpu));
  WARN_ON_ONCE(in_nmi());
  if (!irq_work_claim(work)) return false;
  if (llist_add(&work->llnode, &per_cpu(raised_list, cpu))) arch_send_call_function_single_ipi(cpu);
  return true;
}

bool irq_work_needs_cpu() {
  struct llist_head *raised = this_cpu_ptr(&raised_list);
  struct llist_head *lazy = this_cpu_ptr(&lazy_list);
  if (llist_empty(raised) && llist_empty(lazy)) return false;
  WARN_ON_ONCE(!cpu_online((unsigned int)smp_processor_id()));
  return true;
}

static void irq_work_run_list(struct llist_head *list) {
  BUG_ON(!irqs_disabled());
  if (llist_empty(list)) return;
  struct llist_node *llnode = llist_del_all(list);
  while (llnode) {
    struct irq_work *work = llist_entry(llnode, struct irq_work, llnode);
    llnode = llnode->next;
    // From here the item may be queued again, also on another CPU.
    unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
    __atomic_exchange_n(&work->flags, flags, __ATOMIC_SEQ_CST);
    work->func(work);
    // Clears busy only when nobody claimed the item meanwhile.
    unsigned long expect = flags;
    __atomic_compare_exchange_n(&work->flags, &expect, flags & ~IRQ_WORK_BUSY, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
  }
}

void irq_work_run() {
  irq_work_run_list(this_cpu_ptr(&raised_list));
  irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_tick() {
  struct llist_head *raised = this_cpu_ptr(&raised_list);
  if (!llist_empty(raised)) irq_work_run_list(raised);
  irq_work_run_list(this_cpu_ptr(&lazy_list));
}

void irq_work_sync(struct irq_work *work) {
  WARN_ON_ONCE(irqs_disabled());
  while (__atomic_load_n(&work->flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY) barrier();
}
