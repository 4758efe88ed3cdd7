// Work queued from any context that runs in hard-interrupt context on a given CPU.
#pragma once

#include <vorex/llist.h>

#define IRQ_WORK_PENDING 1ul
#define IRQ_WORK_BUSY 2ul
#define IRQ_WORK_FLAGS 3ul
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY)
// No hurry: runs from the next tick.
#define IRQ_WORK_LAZY 4ul

struct irq_work {
  unsigned long flags;
  struct llist_node llnode;
  void (*func)(struct irq_work *work);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *)) {
  work->flags = 0;
  work->llnode.next = nullptr;
  work->func = func;
}
#define DEFINE_IRQ_WORK(name, f) struct irq_work name = {0, {nullptr}, (f)}

// False when the work was already pending; it runs once either way.
bool irq_work_queue(struct irq_work *work);
bool irq_work_queue_on(struct irq_work *work, int cpu);
void irq_work_run();
// Runs this CPU's work from the tick.
void irq_work_tick();
bool irq_work_needs_cpu();
void irq_work_sync(struct irq_work *work);
