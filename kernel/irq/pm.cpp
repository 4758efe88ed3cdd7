// Interrupts around system sleep: device lines go off before the system sleeps and come back
// after, lines marked as wake-up sources stay armed, and an event on an armed line is recorded as
// the wake-up instead of being handled.
#include <vorex/bug.h>
#include <vorex/init.h>
#include <vorex/pm_wakeup.h>
#include <vorex/syscore_ops.h>

#include "internals.h"

void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action) {
  desc->nr_actions++;
  if (action->flags & IRQF_FORCE_RESUME) desc->force_resume_depth++;
  WARN_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions,
            "irq %u: only some actions ask for forced resume\n", irq_desc_get_irq(desc));
  if (action->flags & IRQF_NO_SUSPEND) desc->no_suspend_depth++;
  else if (action->flags & IRQF_COND_SUSPEND) desc->cond_suspend_depth++;
  WARN_ONCE(desc->no_suspend_depth && (desc->no_suspend_depth + desc->cond_suspend_depth) != desc->nr_actions,
            "irq %u: no-suspend and suspending actions share the line\n", irq_desc_get_irq(desc));
}

void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action) {
  desc->nr_actions--;
  if (action->flags & IRQF_FORCE_RESUME) desc->force_resume_depth--;
  if (action->flags & IRQF_NO_SUSPEND) desc->no_suspend_depth--;
  else if (action->flags & IRQF_COND_SUSPEND) desc->cond_suspend_depth--;
}

bool irq_pm_check_wakeup(struct irq_desc *desc) {
  if (!(desc->irq_common_data.state & IRQD_WAKEUP_ARMED)) return false;
  desc->irq_common_data.state &= ~IRQD_WAKEUP_ARMED;
  desc->istate |= IRQS_SUSPENDED | IRQS_PENDING;
  desc->depth++;
  irq_disable(desc);
  pm_system_irq_wakeup(irq_desc_get_irq(desc));
  return true;
}

// Takes one line down for sleep; true when the caller must wait for its handlers.
static bool suspend_device_irq(struct irq_desc *desc) VX_REQUIRES(desc->lock) {
  if (!desc->action || irq_desc_is_chained(desc) || desc->no_suspend_depth) return false;
  if (desc->irq_common_data.state & IRQD_WAKEUP_STATE) {
    desc->irq_common_data.state |= IRQD_WAKEUP_ARMED;
    // The line stays enabled; only the flow handler's check keeps its handlers from running.
    return true;
  }
  desc->istate |= IRQS_SUSPENDED;
  __disable_irq(desc);
  // A lazily disabled line would fire once more before the flow handler masked it; chips that
  // cannot take that are masked right away.
  if (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND) mask_irq(desc);
  return true;
}

void suspend_device_irqs() {
  for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
    struct irq_desc *desc = irq_to_desc(irq);
    if (irq_settings_has(desc, IRQ_NESTED_THREAD)) continue;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    bool sync = suspend_device_irq(desc);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (sync) synchronize_irq(irq);
  }
}

static void resume_irq(struct irq_desc *desc) VX_REQUIRES(desc->lock) {
  desc->irq_common_data.state &= ~IRQD_WAKEUP_ARMED;
  if (desc->istate & IRQS_SUSPENDED) {
    desc->istate &= ~IRQS_SUSPENDED;
  } else {
    // Forced-resume actions need their line on even though suspend did not take it down.
    if (!desc->force_resume_depth) return;
    desc->depth++;
  }
  __enable_irq(desc);
}

static void resume_irqs(bool want_early) {
  for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
    struct irq_desc *desc = irq_to_desc(irq);
    if (irq_settings_has(desc, IRQ_NESTED_THREAD)) continue;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    bool is_early = desc->action && (desc->action->flags & IRQF_EARLY_RESUME);
    if (!want_early || is_early) resume_irq(desc);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
  }
}

void resume_device_irqs() { resume_irqs(false); }

// Lines whose handlers must run before the system-core resume of the other devices.
static void irq_pm_syscore_resume() { resume_irqs(true); }

static struct syscore_ops irq_pm_syscore_ops = {.resume = irq_pm_syscore_resume};

static int irq_pm_init_ops() {
  register_syscore_ops(&irq_pm_syscore_ops);
  return 0;
}
device_initcall(irq_pm_init_ops);
