// Chip helpers and flow handlers: the low-level state changes of a line (startup, shutdown,
// enable, disable, mask, unmask), the setters that attach a chip and a flow handler, and the
// flow handlers that decide, per kind of line, how an event is acknowledged and run.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>

#include "internals.h"

// The action of a line with a chained flow handler: marks the line as in use.
static irqreturn_t bad_chained_irq(int irq, void *) {
  WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
  return IRQ_NONE;
}
static struct irqaction chained_action = {.handler = bad_chained_irq};

bool irq_desc_is_chained(const struct irq_desc *desc) { return desc->action == &chained_action; }

int irq_set_chip(unsigned int irq, struct irq_chip *chip) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, 0)) return -EINVAL;
  desc->irq_data.chip = chip ? chip : &no_irq_chip;
  irq_put_desc_unlock(desc, flags);
  irq_mark_irq(irq);
  return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return -EINVAL;
  int ret = __irq_set_trigger(desc, type & IRQ_TYPE_SENSE_MASK);
  irq_put_desc_busunlock(desc, flags);
  return ret;
}

int irq_set_handler_data(unsigned int irq, void *data) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, 0)) return -EINVAL;
  desc->irq_common_data.handler_data = data;
  irq_put_desc_unlock(desc, flags);
  return 0;
}

int irq_set_chip_data(unsigned int irq, void *data) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, 0)) return -EINVAL;
  desc->irq_data.chip_data = data;
  irq_put_desc_unlock(desc, flags);
  return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq_base + irq_offset, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return -EINVAL;
  desc->irq_common_data.msi_desc = entry;
  // The record's interrupt number is the message descriptor owner's business; no built-in
  // controller sets one.
  irq_put_desc_unlock(desc, flags);
  return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

struct irq_data *irq_get_irq_data(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  return desc ? &desc->irq_data : nullptr;
}
struct irq_chip *irq_get_chip(unsigned int irq) {
  struct irq_data *d = irq_get_irq_data(irq);
  return d ? d->chip : nullptr;
}
void *irq_get_chip_data(unsigned int irq) {
  struct irq_data *d = irq_get_irq_data(irq);
  return d ? d->chip_data : nullptr;
}
void *irq_get_handler_data(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  return desc ? desc->irq_common_data.handler_data : nullptr;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, 0)) return;
  desc->status_use_accessors = (desc->status_use_accessors & ~(clr & IRQF_MODIFY_MASK)) | (set & IRQF_MODIFY_MASK);
  unsigned int status = desc->status_use_accessors;
  unsigned int state = desc->irq_common_data.state;
  state &= ~(IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_MOVE_PCNTXT | IRQD_LEVEL | IRQD_TRIGGER_MASK);
  if (status & IRQ_NO_BALANCING) state |= IRQD_NO_BALANCING;
  if (status & IRQ_PER_CPU) state |= IRQD_PER_CPU;
  if (status & IRQ_MOVE_PCNTXT) state |= IRQD_MOVE_PCNTXT;
  if (status & IRQ_LEVEL) state |= IRQD_LEVEL;
  state |= status & IRQ_TYPE_SENSE_MASK;
  desc->irq_common_data.state = state;
  irq_put_desc_unlock(desc, flags);
}

// State changes; the caller holds the descriptor lock.

int irq_startup(struct irq_desc *desc, bool resend) {
  int ret = 0;
  irq_state_clr_disabled(desc);
  desc->depth = 0;
  if (desc->irq_data.chip->irq_startup) {
    ret = desc->irq_data.chip->irq_startup(&desc->irq_data);
    irq_state_clr_masked(desc);
  } else {
    irq_enable(desc);
  }
  if (resend) check_irq_resend(desc);
  return ret;
}

void irq_shutdown(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  irq_state_set_disabled(desc);
  desc->depth = 1;
  if (chip->irq_shutdown) chip->irq_shutdown(&desc->irq_data);
  else if (chip->irq_disable) chip->irq_disable(&desc->irq_data);
  else if (chip->irq_mask) chip->irq_mask(&desc->irq_data);
  irq_state_set_masked(desc);
}

void irq_enable(struct irq_desc *desc) {
  irq_state_clr_disabled(desc);
  if (desc->irq_data.chip->irq_enable) desc->irq_data.chip->irq_enable(&desc->irq_data);
  else if (desc->irq_data.chip->irq_unmask) desc->irq_data.chip->irq_unmask(&desc->irq_data);
  irq_state_clr_masked(desc);
}

// Lazy unless the chip has its own disable or the line asks for it: the line stays unmasked and
// the flow handler masks it when an event arrives while it is disabled, which saves the chip
// access on the common path of a short disabled section.
void irq_disable(struct irq_desc *desc) {
  irq_state_set_disabled(desc);
  if (desc->irq_data.chip->irq_disable) {
    desc->irq_data.chip->irq_disable(&desc->irq_data);
    irq_state_set_masked(desc);
  } else if (irq_settings_has(desc, IRQ_DISABLE_UNLAZY)) {
    mask_irq(desc);
  }
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu) {
  if (desc->irq_data.chip->irq_enable) desc->irq_data.chip->irq_enable(&desc->irq_data);
  else if (desc->irq_data.chip->irq_unmask) desc->irq_data.chip->irq_unmask(&desc->irq_data);
  cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu) {
  if (desc->irq_data.chip->irq_disable) desc->irq_data.chip->irq_disable(&desc->irq_data);
  else if (desc->irq_data.chip->irq_mask) desc->irq_data.chip->irq_mask(&desc->irq_data);
  cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_ack_irq(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->irq_mask_ack) {
    chip->irq_mask_ack(&desc->irq_data);
  } else {
    if (chip->irq_mask) chip->irq_mask(&desc->irq_data);
    if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  }
  irq_state_set_masked(desc);
}

void mask_irq(struct irq_desc *desc) {
  if (desc->irq_data.chip->irq_mask) {
    desc->irq_data.chip->irq_mask(&desc->irq_data);
    irq_state_set_masked(desc);
  }
}

void unmask_irq(struct irq_desc *desc) {
  if (desc->irq_data.chip->irq_unmask) {
    desc->irq_data.chip->irq_unmask(&desc->irq_data);
    irq_state_clr_masked(desc);
  }
}

void unmask_threaded_irq(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (chip->flags & IRQCHIP_EOI_THREADED) chip->irq_eoi(&desc->irq_data);
  unmask_irq(desc);
}

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags) {
  struct irq_chip *chip = desc->irq_data.chip;
  if (!chip || !chip->irq_set_type) return 0;
  bool unmask = false;
  if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
    if (!irqd_masked(desc)) mask_irq(desc);
    if (!irqd_disabled(desc)) unmask = true;
  }
  flags &= IRQ_TYPE_SENSE_MASK;
  int ret = chip->irq_set_type(&desc->irq_data, flags);
  switch (ret) {
  case IRQ_SET_MASK_OK:
  case IRQ_SET_MASK_OK_DONE:
    desc->irq_common_data.state = (desc->irq_common_data.state & ~IRQD_TRIGGER_MASK) | flags;
    [[fallthrough]];
  case IRQ_SET_MASK_OK_NOCOPY: {
    unsigned int type = desc->irq_common_data.state & IRQD_TRIGGER_MASK;
    desc->status_use_accessors = (desc->status_use_accessors & ~IRQ_TYPE_SENSE_MASK) | type;
    if (type & IRQ_TYPE_LEVEL_MASK) {
      desc->status_use_accessors |= IRQ_LEVEL;
      desc->irq_common_data.state |= IRQD_LEVEL;
    } else {
      desc->status_use_accessors &= ~IRQ_LEVEL;
      desc->irq_common_data.state &= ~IRQD_LEVEL;
    }
    ret = 0;
    break;
  }
  default:
    printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq_desc_get_irq(desc),
           IRQ_FN(chip->irq_set_type));
  }
  if (unmask) unmask_irq(desc);
  return ret;
}

void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name) {
  if (!handle) {
    handle = handle_bad_irq;
  } else if (WARN_ON(desc->irq_data.chip == &no_irq_chip)) {
    return;
  }
  if (handle == handle_bad_irq) {
    if (desc->irq_data.chip != &no_irq_chip) mask_ack_irq(desc);
    irq_state_set_disabled(desc);
    if (is_chained) desc->action = nullptr;
    desc->depth = 1;
  }
  desc->handle_irq = handle;
  desc->name = name;
  if (handle != handle_bad_irq && is_chained) {
    unsigned int type = desc->irq_common_data.state & IRQD_TRIGGER_MASK;
    if (type != IRQ_TYPE_NONE) {
      // The chip's set_type may install a flow handler of its own; the chained one wins.
      __irq_set_trigger(desc, type);
      desc->handle_irq = handle;
    }
    desc->status_use_accessors |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
    desc->action = &chained_action;
    irq_startup(desc, true);
  }
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, 0)) return;
  __irq_do_set_handler(desc, handle, is_chained, name);
  irq_put_desc_busunlock(desc, flags);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, 0)) return;
  __irq_do_set_handler(desc, handle, 1, nullptr);
  desc->irq_common_data.handler_data = data;
  irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name) {
  irq_set_chip(irq, chip);
  __irq_set_handler(irq, handle, 0, name);
}

// Flow handlers. They run in hard-interrupt context with interrupts off, so they take the
// descriptor lock without saving the interrupt state.

bool irq_may_run(struct irq_desc *desc) {
  unsigned int mask = IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED;
  if (!(desc->irq_common_data.state & mask)) return true;
  // An armed wake-up line's event is the wake-up itself: it is recorded, not handled.
  if (irq_pm_check_wakeup(desc)) return false;
  // Busy on another CPU. When that is the spurious poller, wait for it and then run; a line busy
  // with its own event is left to the CPU running it.
  if (!(desc->istate & IRQS_POLL_INPROGRESS)) return false;
  return irq_wait_for_poll(desc);
}

void handle_simple_irq(struct irq_desc *desc) {
  raw_spin_lock(&desc->lock);
  if (!irq_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irqd_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  handle_irq_event(desc);
out:
  raw_spin_unlock(&desc->lock);
}

void handle_untracked_irq(struct irq_desc *desc) {
  raw_spin_lock(&desc->lock);
  if (!irq_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irqd_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  desc->istate &= ~IRQS_PENDING;
  desc->irq_common_data.state |= IRQD_IRQ_INPROGRESS;
  raw_spin_unlock(&desc->lock);
  for (struct irqaction *a = desc->action; a; a = a->next) a->handler(irq_desc_get_irq(desc), a->dev_id);
  raw_spin_lock(&desc->lock);
  desc->irq_common_data.state &= ~IRQD_IRQ_INPROGRESS;
out:
  raw_spin_unlock(&desc->lock);
}

void handle_level_irq(struct irq_desc *desc) {
  raw_spin_lock(&desc->lock);
  mask_ack_irq(desc);
  if (!irq_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  // A disabled line (lazily, still unmasked until now) or one without handler stays masked, so
  // it cannot storm; enabling or requesting it unmasks it again.
  if (!desc->action || irqd_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  handle_irq_event(desc);
  if (irqd_masked(desc) && !irqd_disabled(desc) && !desc->threads_oneshot) unmask_irq(desc);
out:
  raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(struct irq_desc *desc) {
  raw_spin_lock(&desc->lock);
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!irq_may_run(desc) || irqd_disabled(desc) || !desc->action) {
    desc->istate |= IRQS_PENDING;
    mask_ack_irq(desc);
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  desc->irq_data.chip->irq_ack(&desc->irq_data);
  do {
    if (!desc->action) {
      mask_irq(desc);
      goto out;
    }
    // An edge that came in while the handlers ran masked the line on the other CPU; unmask it
    // now that this CPU runs the handlers again.
    if ((desc->istate & IRQS_PENDING) && irqd_masked(desc) && !irqd_disabled(desc)) unmask_irq(desc);
    handle_irq_event(desc);
  } while ((desc->istate & IRQS_PENDING) && !irqd_disabled(desc));
out:
  raw_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  raw_spin_lock(&desc->lock);
  if (!irq_may_run(desc)) goto out;
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  if (!desc->action || irqd_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    mask_irq(desc);
    goto out;
  }
  kstat_incr_irqs_this_cpu(desc);
  if (desc->istate & IRQS_ONESHOT) mask_irq(desc);
  handle_irq_event(desc);
  if (!(desc->istate & IRQS_ONESHOT)) {
    chip->irq_eoi(&desc->irq_data);
  } else if (irqd_masked(desc) && !irqd_disabled(desc) && !desc->threads_oneshot) {
    chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
  } else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
    chip->irq_eoi(&desc->irq_data);
  }
  raw_spin_unlock(&desc->lock);
  return;
out:
  if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED)) chip->irq_eoi(&desc->irq_data);
  raw_spin_unlock(&desc->lock);
}

void handle_nested_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  _raw_spin_lock_irq(&desc->lock);
  desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
  struct irqaction *action = desc->action;
  if (!action || irqd_disabled(desc)) {
    desc->istate |= IRQS_PENDING;
    _raw_spin_unlock_irq(&desc->lock);
    return;
  }
  kstat_incr_irqs_this_cpu(desc);
  desc->irq_common_data.state |= IRQD_IRQ_INPROGRESS;
  _raw_spin_unlock_irq(&desc->lock);
  irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
  if (!noirqdebug) note_interrupt(desc, ret);
  _raw_spin_lock_irq(&desc->lock);
  desc->irq_common_data.state &= ~IRQD_IRQ_INPROGRESS;
  _raw_spin_unlock_irq(&desc->lock);
}

void handle_percpu_irq(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  kstat_incr_irqs_this_cpu(desc);
  if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  handle_irq_event_percpu(desc);
  if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(struct irq_desc *desc) {
  struct irq_chip *chip = desc->irq_data.chip;
  struct irqaction *action = desc->action;
  unsigned int irq = irq_desc_get_irq(desc);
  kstat_incr_irqs_this_cpu(desc);
  if (chip->irq_ack) chip->irq_ack(&desc->irq_data);
  if (action) action->handler(irq, per_cpu_ptr(action->percpu_dev_id, smp_processor_id()));
  if (chip->irq_eoi) chip->irq_eoi(&desc->irq_data);
}

// Calls one per-CPU slot of every line's chip (skipping disabled lines when the chip asks so).
static void irq_call_cpu_hook(void (*irq_chip::*hook)(struct irq_data *)) {
  for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip && chip->*hook && (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !irqd_disabled(desc)))
      (chip->*hook)(&desc->irq_data);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
  }
}

void irq_cpu_online() { irq_call_cpu_hook(&irq_chip::irq_cpu_online); }
void irq_cpu_offline() { irq_call_cpu_hook(&irq_chip::irq_cpu_offline); }

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg) {
  if (!data->chip || !data->chip->irq_compose_msi_msg) return -ENOSYS;
  data->chip->irq_compose_msi_msg(data, msg);
  return 0;
}

// No controller here has a parent device under runtime power management, so both are no-ops
// for every built-in chip.
int irq_chip_pm_get(struct irq_data *data) {
  // VX_STANDIN(drivers/base): runtime power management of a chip's parent device arrives with the
  // device model; no built-in chip has one.
  (void)data;
  return 0;
}
int irq_chip_pm_put(struct irq_data *data) {
  (void)data;
  return 0;
}
