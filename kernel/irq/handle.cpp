// Running a line's handlers: the action walk shared by every flow handler.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/irqflags.h>
#include <vorex/printk.h>
#include <vorex/random.h>

#include "internals.h"

irqreturn_t no_action(int, void *) { return IRQ_NONE; }

static void warn_no_thread(unsigned int irq, struct irqaction *action) {
  if (test_and_set_bit(IRQTF_WARNED, (volatile u32 *)&action->thread_flags)) return;
  printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
         action->name);
}

// Steps 2 and 3 of the event: every handler in list order with interrupts off, the combined
// result to spurious detection. A handler that turned interrupts on is reported once and
// interrupts go off again, because the rest of the walk and the flow handler rely on them off.
int handle_irq_event_percpu(struct irq_desc *desc) {
  unsigned int irq = irq_desc_get_irq(desc);
  irqreturn_t retval = IRQ_NONE;
  unsigned int flags = 0;
  for (struct irqaction *action = desc->action; action; action = action->next) {
    irqreturn_t res = action->handler(irq, action->dev_id);
    if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pF enabled interrupts\n", irq, IRQ_FN(action->handler)))
      local_irq_disable();
    switch (res) {
    case IRQ_WAKE_THREAD:
      if (!action->thread_fn) {
        warn_no_thread(irq, action);
        break;
      }
      __irq_wake_thread(desc, action);
      [[fallthrough]];
    case IRQ_HANDLED:
      flags |= action->flags;
      break;
    default:
      break;
    }
    retval |= res;
  }
  add_interrupt_randomness(irq, flags);
  if (!noirqdebug) note_interrupt(desc, retval);
  return retval;
}

int handle_irq_event(struct irq_desc *desc) {
  desc->istate &= ~IRQS_PENDING;
  desc->irq_common_data.state |= IRQD_IRQ_INPROGRESS;
  raw_spin_unlock(&desc->lock);
  int ret = handle_irq_event_percpu(desc);
  raw_spin_lock(&desc->lock);
  desc->irq_common_data.state &= ~IRQD_IRQ_INPROGRESS;
  return ret;
}
