// Private helpers of the interrupt core.
#pragma once

#include <vorex/interrupt.h>
#include <vorex/irqdesc.h>
#include <vorex/mutex.h>

// Reset to defaults; the caller holds the descriptor lock or owns the descriptor alone.
void desc_set_defaults(unsigned int irq, struct irq_desc *desc) VX_REQUIRES(desc->lock);
// Whether an event may run now (not in progress, not an armed wake-up line).
bool irq_may_run(struct irq_desc *desc);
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

// Spurious-interrupt handling is off when "noirqdebug" was given.
extern bool param_spurious__noirqdebug;

// Guards the number bitmap; a sleeping lock.
extern struct mutex sparse_irq_lock;

// "irqaffinity=" and the start-up rule that an empty default affinity means every CPU.
int irq_affinity_setup(char *str);
void init_irq_default_affinity();

// Is the line's only action the marker of a chained flow handler?
bool irq_desc_is_chained(const struct irq_desc *desc);
