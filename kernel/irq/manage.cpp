// Installing and removing handlers, nested enabling and disabling of lines, and waiting for
// running handlers.
//
// Handler threads are not built yet: a request with a thread function is refused with -ENOSYS,
// so every installed action runs in hard-interrupt context and `threads_active` stays 0.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>

#include "internals.h"

static irqreturn_t irq_default_primary_handler(int, void *) { return IRQ_WAKE_THREAD; }

static irqreturn_t irq_nested_primary_handler(int irq, void *) {
  WARN(1, "Primary handler called for nested irq %d\n", irq);
  return IRQ_NONE;
}

bool synchronize_hardirq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return true;
  bool inprogress;
  do {
    // Cheap wait without the lock first; the check under the lock closes the window in which
    // another CPU has taken the lock but not yet set the flag.
    while (desc->irq_common_data.state & IRQD_IRQ_INPROGRESS) barrier();
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    inprogress = desc->irq_common_data.state & IRQD_IRQ_INPROGRESS;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
  } while (inprogress);
  return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return;
  synchronize_hardirq(irq);
  // Handler threads would bring threads_active above 0; none exist yet, so this never waits.
  while (atomic_read(&desc->threads_active)) schedule();
}

// Installs `new_action` on the line. May sleep; 0 or a negative errno.
static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action) {
  if (desc->irq_data.chip == &no_irq_chip) return -ENOSYS;
  // The owner module would be pinned here; modules cannot be loaded in this system, so every
  // descriptor's owner is built in.
  new_action->irq = irq;
  if (!(new_action->flags & IRQF_TRIGGER_MASK))
    new_action->flags |= desc->irq_common_data.state & IRQD_TRIGGER_MASK;

  if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
    if (!new_action->thread_fn) return -EINVAL;
    new_action->handler = irq_nested_primary_handler;
  } else if (new_action->thread_fn) {
    // VX_STANDIN(kernel/irq): handler threads ("irq/%d-%s") come with the kernel threads; until
    // then a request that needs one is refused.
    return -ENOSYS;
  }
  if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE) new_action->flags &= ~IRQF_ONESHOT;

  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  struct irqaction *old = desc->action, **old_ptr = &desc->action;
  unsigned long thread_mask = 0;
  bool shared = false;
  int ret = 0;
  if (old) {
    unsigned int match = IRQF_TRIGGER_MASK | IRQF_ONESHOT | IRQF_PERCPU;
    if (!((old->flags & new_action->flags) & IRQF_SHARED) || ((old->flags ^ new_action->flags) & match)) {
      if (!(new_action->flags & IRQF_PROBE_SHARED))
        printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq, new_action->flags,
               new_action->name, old->flags, old->name);
      ret = -EBUSY;
      goto out_unlock;
    }
    do {
      thread_mask |= old->thread_mask;
      old_ptr = &old->next;
      old = *old_ptr;
    } while (old);
    shared = true;
  }

  if (new_action->flags & IRQF_ONESHOT) {
    if (thread_mask == ~0ul) {
      ret = -EBUSY;
      goto out_unlock;
    }
    new_action->thread_mask = 1ul << __builtin_ctzl(~thread_mask);
  } else if (new_action->handler == irq_default_primary_handler &&
             !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
    printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
    ret = -EINVAL;
    goto out_unlock;
  }

  if (!shared) {
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_request_resources) {
      ret = chip->irq_request_resources(&desc->irq_data);
      if (ret) {
        printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
               irq, chip->name);
        goto out_unlock;
      }
    }
    __init_waitqueue_head(&desc->wait_for_threads, "wait_for_threads", nullptr);
    if (new_action->flags & IRQF_TRIGGER_MASK) {
      ret = __irq_set_trigger(desc, new_action->flags & IRQF_TRIGGER_MASK);
      if (ret) {
        if (chip->irq_release_resources) chip->irq_release_resources(&desc->irq_data);
        goto out_unlock;
      }
    }
    desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
    desc->irq_common_data.state &= ~IRQD_IRQ_INPROGRESS;
    if (new_action->flags & IRQF_PERCPU) {
      desc->irq_common_data.state |= IRQD_PER_CPU;
      desc->status_use_accessors |= IRQ_PER_CPU;
    }
    if (new_action->flags & IRQF_ONESHOT) desc->istate |= IRQS_ONESHOT;
    if (!irq_settings_has(desc, IRQ_NOAUTOEN)) irq_startup(desc, true);
    else desc->depth = 1;
    if (new_action->flags & IRQF_NOBALANCING) {
      desc->status_use_accessors |= IRQ_NO_BALANCING;
      desc->irq_common_data.state |= IRQD_NO_BALANCING;
    }
    // VX_STANDIN(kernel/irq): the initial affinity is chosen with the affinity code; until then
    // a line keeps the default affinity its descriptor was reset to.
  } else {
    unsigned int nmsk = new_action->flags & IRQF_TRIGGER_MASK;
    unsigned int omsk = desc->irq_common_data.state & IRQD_TRIGGER_MASK;
    if (nmsk != omsk) printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
  }

  *old_ptr = new_action;
  desc->nr_actions++;
  if (new_action->flags & IRQF_NO_SUSPEND) desc->no_suspend_depth++;
  if (new_action->flags & IRQF_FORCE_RESUME) desc->force_resume_depth++;
  if (new_action->flags & IRQF_COND_SUSPEND) desc->cond_suspend_depth++;
  desc->irq_count = 0;
  desc->irqs_unhandled = 0;
  if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
    desc->istate &= ~IRQS_SPURIOUS_DISABLED;
    // One enable, as enable_irq would do it from depth 1.
    if (desc->depth == 1) {
      desc->status_use_accessors |= IRQ_NOPROBE;
      irq_enable(desc);
      check_irq_resend(desc);
      desc->depth = 0;
    } else if (desc->depth) {
      desc->depth--;
    }
  }
out_unlock:
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  if (ret) return ret;
  // The line's /proc/irq directory appears with its first handler, and a named handler gets a
  // directory of its own in it.
  register_irq_proc(irq, desc);
  new_action->dir = nullptr;
  register_handler_proc(irq, new_action);
  return 0;
}

int setup_irq(unsigned int irq, struct irqaction *act) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) return -EINVAL;
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) return ret;
  chip_bus_lock(desc);
  ret = __setup_irq(irq, desc, act);
  chip_bus_sync_unlock(desc);
  if (ret) irq_chip_pm_put(&desc->irq_data);
  return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
                         const char *devname, void *dev_id) {
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  if (((irqflags & IRQF_SHARED) && !dev_id) || (!(irqflags & IRQF_SHARED) && (irqflags & IRQF_COND_SUSPEND)) ||
      ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
    return -EINVAL;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (irq_settings_has(desc, IRQ_NOREQUEST) || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) return -EINVAL;
  if (!handler) {
    if (!thread_fn) return -EINVAL;
    handler = irq_default_primary_handler;
  }
  auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
  if (!action) return -ENOMEM;
  action->handler = handler;
  action->thread_fn = thread_fn;
  action->flags = irqflags;
  action->name = devname;
  action->dev_id = dev_id;
  int ret = irq_chip_pm_get(&desc->irq_data);
  if (ret < 0) {
    kfree(action);
    return ret;
  }
  chip_bus_lock(desc);
  ret = __setup_irq(irq, desc, action);
  chip_bus_sync_unlock(desc);
  if (ret) {
    irq_chip_pm_put(&desc->irq_data);
    kfree(action->secondary);
    kfree(action);
  }
  return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id) {
  if (irq == IRQ_NOTCONNECTED) return -ENOTCONN;
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (irq_settings_has(desc, IRQ_NESTED_THREAD)) {
    int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
    return ret ? ret : 1;
  }
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}

// Unlinks the action with `dev_id`; the line is shut down when it was the last. Answers the
// action, or null (with a warning) when the line has none with that cookie. May sleep.
static struct irqaction *__free_irq(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return nullptr;
  WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
  chip_bus_lock(desc);
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  struct irqaction **action_ptr = &desc->action, *action;
  for (;;) {
    action = *action_ptr;
    if (!action) {
      WARN(1, "Trying to free already-free IRQ %d\n", irq);
      raw_spin_unlock_irqrestore(&desc->lock, flags);
      chip_bus_sync_unlock(desc);
      return nullptr;
    }
    if (action->dev_id == dev_id) break;
    action_ptr = &action->next;
  }
  *action_ptr = action->next;
  desc->nr_actions--;
  if (action->flags & IRQF_NO_SUSPEND) desc->no_suspend_depth--;
  if (action->flags & IRQF_FORCE_RESUME) desc->force_resume_depth--;
  if (action->flags & IRQF_COND_SUSPEND) desc->cond_suspend_depth--;
  if (!desc->action) {
    desc->status_use_accessors &= ~IRQ_DISABLE_UNLAZY;
    irq_shutdown(desc);
    if (desc->irq_data.chip->irq_release_resources) desc->irq_data.chip->irq_release_resources(&desc->irq_data);
  }
  if (WARN_ON_ONCE(desc->affinity_hint)) desc->affinity_hint = nullptr;
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  chip_bus_sync_unlock(desc);
  synchronize_irq(irq);
  irq_chip_pm_put(&desc->irq_data);
  unregister_handler_proc(irq, action);
  kfree(action->secondary);
  return action;
}

void remove_irq(unsigned int irq, struct irqaction *act) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (desc && !WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) __free_irq(irq, act->dev_id);
}

const void *free_irq(unsigned int irq, void *dev_id) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || WARN_ON(irq_settings_has(desc, IRQ_PER_CPU_DEVID))) return nullptr;
  if (WARN_ON(desc->affinity_notify)) desc->affinity_notify = nullptr;
  struct irqaction *action = __free_irq(irq, dev_id);
  if (!action) return nullptr;
  const char *devname = action->name;
  kfree(action);
  return devname;
}

int can_request_irq(unsigned int irq, unsigned long irqflags) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, 0)) return 0;
  int canrequest = 0;
  if (!irq_settings_has(desc, IRQ_NOREQUEST)) {
    if (!desc->action || (irqflags & desc->action->flags & IRQF_SHARED)) canrequest = 1;
  }
  irq_put_desc_unlock(desc, flags);
  return canrequest;
}

int disable_irq_nosync(unsigned int irq) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return -EINVAL;
  if (!desc->depth++) irq_disable(desc);
  irq_put_desc_busunlock(desc, flags);
  return 0;
}

void disable_irq(unsigned int irq) {
  if (!disable_irq_nosync(irq)) synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq) {
  if (!disable_irq_nosync(irq)) return synchronize_hardirq(irq);
  return false;
}

void enable_irq(unsigned int irq) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return;
  if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq)) {
  } else {
    switch (desc->depth) {
    case 0:
    err_out:
      WARN(1, "Unbalanced enable for IRQ %d\n", irq);
      break;
    case 1:
      if (desc->istate & IRQS_SUSPENDED) goto err_out;
      desc->status_use_accessors |= IRQ_NOPROBE;
      irq_enable(desc);
      check_irq_resend(desc);
      desc->depth = 0;
      break;
    default:
      desc->depth--;
    }
  }
  irq_put_desc_busunlock(desc, flags);
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, 0)) return -EINVAL;
  int err = -EINVAL;
  if (desc->irq_data.chip->irq_get_irqchip_state)
    err = desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, which, state);
  irq_put_desc_busunlock(desc, flags);
  return err;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_buslock(irq, &desc, &flags, 0)) return -EINVAL;
  int err = -EINVAL;
  if (desc->irq_data.chip->irq_set_irqchip_state)
    err = desc->irq_data.chip->irq_set_irqchip_state(&desc->irq_data, which, val);
  irq_put_desc_busunlock(desc, flags);
  return err;
}
