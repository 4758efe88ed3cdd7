// Private helpers of the interrupt core.
#pragma once

#include <vorex/interrupt.h>
#include <vorex/irqdesc.h>
#include <vorex/mutex.h>

// Reset to defaults; the caller holds the descriptor lock or owns the descriptor alone.
void desc_set_defaults(unsigned int irq, struct irq_desc *desc) VX_REQUIRES(desc->lock);
// Whether an event may run now (not in progress, not an armed wake-up line).
bool irq_may_run(struct irq_desc *desc) VX_REQUIRES(desc->lock);
// Counts one event of the line on this CPU.
void kstat_incr_irqs_this_cpu(struct irq_desc *desc);
void mask_ack_irq(struct irq_desc *desc);
void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
    VX_REQUIRES(desc->lock);

static inline void irq_state_set_disabled(struct irq_desc *d) { d->irq_common_data.state |= IRQD_IRQ_DISABLED; }
static inline void irq_state_clr_disabled(struct irq_desc *d) { d->irq_common_data.state &= ~IRQD_IRQ_DISABLED; }
static inline void irq_state_set_masked(struct irq_desc *d) { d->irq_common_data.state |= IRQD_IRQ_MASKED; }
static inline void irq_state_clr_masked(struct irq_desc *d) { d->irq_common_data.state &= ~IRQD_IRQ_MASKED; }
static inline bool irqd_disabled(struct irq_desc *d) { return d->irq_common_data.state & IRQD_IRQ_DISABLED; }
static inline bool irqd_masked(struct irq_desc *d) { return d->irq_common_data.state & IRQD_IRQ_MASKED; }

static inline bool irq_get_desc_lock(unsigned int irq, struct irq_desc **descp, unsigned long *flags, unsigned int check)
    VX_TRY_ACQUIRE(true, (*descp)->lock) {
  return __irq_get_desc_lock(irq, descp, flags, false, check);
}
static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags) VX_RELEASE(desc->lock) {
  __irq_put_desc_unlock(desc, flags, false);
}
static inline bool irq_get_desc_buslock(unsigned int irq, struct irq_desc **descp, unsigned long *flags, unsigned int check)
    VX_TRY_ACQUIRE(true, (*descp)->lock) {
  return __irq_get_desc_lock(irq, descp, flags, true, check);
}
static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags) VX_RELEASE(desc->lock) {
  __irq_put_desc_unlock(desc, flags, true);
}

// The chip's slow-bus bracket around configuration changes.
static inline void chip_bus_lock(struct irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_lock) desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
static inline void chip_bus_sync_unlock(struct irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_sync_unlock) desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// The action's handler symbol for messages (handlers are printed with %pF).
#define IRQ_FN(f) ((void *)(f))

// Spurious-interrupt handling is off when "noirqdebug" was given; misrouted-event recovery is 1
// for unhandled events ("irqfixup"), 2 for polling as well ("irqpoll").
extern bool noirqdebug;
extern int irqfixup;

// A look at the line's core state without its lock, for fast paths that recheck under it or
// only read bits that the CPU running the handlers owns.
static inline unsigned int istate_unlocked(const struct irq_desc *desc) VX_NO_THREAD_SAFETY_ANALYSIS {
  return desc->istate;
}

// Nested disable and enable of a locked line.
void __disable_irq(struct irq_desc *desc) VX_REQUIRES(desc->lock);
void __enable_irq(struct irq_desc *desc) VX_REQUIRES(desc->lock);

// Hard-interrupt side of a handler thread: asks it for a run.
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);

// Affinity: whether the chip can steer the line, and its automatic choice (`mask` scratch
// space, or null for a local one).
bool __irq_can_set_affinity(struct irq_desc *desc);
int setup_affinity(struct irq_desc *desc, struct cpumask *mask) VX_REQUIRES(desc->lock);

// Suspend accounting of actions, and the flow handlers' check of an armed wake-up line: true
// when the event was taken as a wake-up and the handlers must not run.
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action) VX_REQUIRES(desc->lock);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action) VX_REQUIRES(desc->lock);
bool irq_pm_check_wakeup(struct irq_desc *desc) VX_REQUIRES(desc->lock);
// With the line locked: waits for a poll of it on another CPU; true when it may still run.
bool irq_wait_for_poll(struct irq_desc *desc) VX_REQUIRES(desc->lock);

// Guards the number bitmap; a sleeping lock.
extern struct mutex sparse_irq_lock;

// "irqaffinity=" and the start-up rule that an empty default affinity means every CPU.
int irq_affinity_setup(char *str);
void init_irq_default_affinity();

// Is the line's only action the marker of a chained flow handler?
bool irq_desc_is_chained(const struct irq_desc *desc);
