// Spurious interrupts: a line whose events nobody claims is switched off before it can lock the
// machine up, and switched-off lines keep being polled so that handlers sharing them still run.
// With "irqfixup"/"irqpoll", unclaimed events are also offered to the other shared lines, for
// devices whose interrupt arrives on the wrong line.
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/moduleparam.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/timer.h>

#include "internals.h"

bool noirqdebug;
int irqfixup;

// The detection window: a line is judged once per this many events, and switched off when
// nearly all of them were unclaimed.
#define SPURIOUS_WINDOW 100000u
#define SPURIOUS_LIMIT 99900u
// Unclaimed events further apart than this start a new count.
#define SPURIOUS_DEFERRED 0x80000000u
#define POLL_SPURIOUS_IRQ_INTERVAL (HZ / 10)

static atomic_t irq_poll_active;
static int irq_poll_cpu;
static void poll_spurious_irqs(unsigned long);
static struct timer_list poll_spurious_irq_timer = TIMER_INITIALIZER(poll_spurious_irqs, 0, 0);
// Bogus handler results are reported this many times in the system's life.
static int bogus_count = 100;

bool irq_wait_for_poll(struct irq_desc *desc) {
  if (WARN_ONCE(irq_poll_cpu == (int)smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
                smp_processor_id(), irq_desc_get_irq(desc)))
    return false;
  do {
    raw_spin_unlock(&desc->lock);
    while (desc->irq_common_data.state & IRQD_IRQ_INPROGRESS) barrier();
    raw_spin_lock(&desc->lock);
  } while (desc->irq_common_data.state & IRQD_IRQ_INPROGRESS);
  return !irqd_disabled(desc) && desc->action;
}

// Runs the handlers of one line on behalf of another; true when one of them claimed an event.
static bool try_one_irq(struct irq_desc *desc, bool force) {
  bool ret = false;
  raw_spin_lock(&desc->lock);
  if (irq_settings_has(desc, IRQ_PER_CPU) || irq_settings_has(desc, IRQ_NESTED_THREAD) ||
      irq_settings_has(desc, IRQ_IS_POLLED))
    goto out;
  if (irqd_disabled(desc) && !force) goto out;
  {
    // Only a shared line can carry somebody else's event; a timer never does.
    struct irqaction *action = desc->action;
    if (!action || !(action->flags & IRQF_SHARED) || (action->flags & __IRQF_TIMER)) goto out;
  }
  if (desc->irq_common_data.state & IRQD_IRQ_INPROGRESS) {
    // The CPU running the handlers runs them once more.
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  desc->istate |= IRQS_POLL_INPROGRESS;
  do {
    if (handle_irq_event(desc) == IRQ_HANDLED) ret = true;
  } while ((desc->istate & IRQS_PENDING) && desc->action);
  desc->istate &= ~IRQS_POLL_INPROGRESS;
out:
  raw_spin_unlock(&desc->lock);
  return ret;
}

static bool misrouted_irq(unsigned int irq) {
  if (atomic_inc_return(&irq_poll_active) != 1) {
    atomic_dec(&irq_poll_active);
    return false;
  }
  irq_poll_cpu = smp_processor_id();
  bool ok = false;
  for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
    if (i == irq) continue;
    if (try_one_irq(irq_to_desc(i), false)) ok = true;
  }
  irq_poll_cpu = -1;
  atomic_dec(&irq_poll_active);
  return ok;
}

static void poll_spurious_irqs(unsigned long) {
  if (atomic_inc_return(&irq_poll_active) == 1) {
    irq_poll_cpu = smp_processor_id();
    for (unsigned int i = 1; i < (unsigned int)nr_irqs; i++) {
      struct irq_desc *desc = irq_to_desc(i);
      // Read without the lock: a line that changes state meanwhile is caught at the next round.
      if (!(istate_unlocked(desc) & IRQS_SPURIOUS_DISABLED)) continue;
      local_irq_disable();
      try_one_irq(desc, true);
      local_irq_enable();
    }
    irq_poll_cpu = -1;
  }
  atomic_dec(&irq_poll_active);
  mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret) {
  unsigned int irq = irq_desc_get_irq(desc);
  if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD))
    printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
  else
    printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
  dump_stack();
  printk(KERN_ERR "handlers:\n");
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  for (struct irqaction *action = desc->action; action; action = action->next) {
    printk(KERN_ERR "[<%p>] %pf", IRQ_FN(action->handler), IRQ_FN(action->handler));
    if (action->thread_fn)
      printk(KERN_CONT " threaded [<%p>] %pf", IRQ_FN(action->thread_fn), IRQ_FN(action->thread_fn));
    printk(KERN_CONT "\n");
  }
  raw_spin_unlock_irqrestore(&desc->lock, flags);
}

static bool try_misrouted_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret) {
  if (!irqfixup) return false;
  if (action_ret == IRQ_NONE) return true;
  // "irqpoll" also polls on every event of line 0 and of lines marked for it.
  if (irqfixup < 2) return false;
  if (!irq) return true;
  struct irqaction *action = desc->action;
  return action && (action->flags & IRQF_IRQPOLL);
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret) {
  if ((istate_unlocked(desc) & IRQS_POLL_INPROGRESS) || irq_settings_has(desc, IRQ_IS_POLLED))
    return;
  if (action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
    if (bogus_count > 0) {
      bogus_count--;
      __report_bad_irq(desc, action_ret);
    }
    return;
  }
  // A woken thread has not answered yet: judge this event by whether the thread handled
  // anything since the previous one.
  if (action_ret & IRQ_WAKE_THREAD) {
    if (action_ret == IRQ_WAKE_THREAD) {
      if (!(desc->threads_handled_last & (int)SPURIOUS_DEFERRED)) {
        desc->threads_handled_last |= (int)SPURIOUS_DEFERRED;
        return;
      }
      int handled = atomic_read(&desc->threads_handled) | (int)SPURIOUS_DEFERRED;
      if (handled != desc->threads_handled_last) {
        action_ret = IRQ_HANDLED;
        desc->threads_handled_last = handled;
      } else {
        action_ret = IRQ_NONE;
      }
    } else {
      desc->threads_handled_last &= ~(int)SPURIOUS_DEFERRED;
    }
  }

  unsigned int irq = irq_desc_get_irq(desc);
  if (action_ret == IRQ_NONE) {
    // Single strays spread over time never add up.
    if (time_after(jiffies, desc->last_unhandled + HZ / 10))
      desc->irqs_unhandled = 1;
    else
      desc->irqs_unhandled++;
    desc->last_unhandled = jiffies;
  }
  if (try_misrouted_irq(irq, desc, action_ret) && misrouted_irq(irq) && action_ret == IRQ_NONE)
    desc->irqs_unhandled--;

  if (++desc->irq_count < SPURIOUS_WINDOW) return;
  desc->irq_count = 0;
  if (desc->irqs_unhandled > SPURIOUS_LIMIT) {
    __report_bad_irq(desc, action_ret);
    printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    desc->istate |= IRQS_SPURIOUS_DISABLED;
    desc->depth++;
    irq_disable(desc);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
  }
  desc->irqs_unhandled = 0;
}

static int noirqdebug_setup(char *) {
  noirqdebug = true;
  printk(KERN_INFO "IRQ lockup detection disabled\n");
  return 1;
}
__setup("noirqdebug", noirqdebug_setup);

static int irqfixup_setup(char *) {
  irqfixup = 1;
  printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
  printk(KERN_WARNING "This may impact system performance.\n");
  return 1;
}
__setup("irqfixup", irqfixup_setup);

static int irqpoll_setup(char *) {
  irqfixup = 2;
  printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
  printk(KERN_WARNING "This may significantly impact system performance\n");
  return 1;
}
__setup("irqpoll", irqpoll_setup);

VX_PARAM("spurious.irqfixup", &param_ops_int, 0644, 0, &irqfixup);
VX_PARAM("spurious.noirqdebug", &param_ops_bool, 0644, 0, &noirqdebug);
