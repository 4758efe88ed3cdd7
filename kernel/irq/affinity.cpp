// Interrupt affinity: the CPUs a line is delivered to, chosen when its first handler is
// installed, changed by drivers and /proc/irq, reported to a registered notifier, and followed by
// the line's handler threads; and the spreading of a device's vectors over the CPUs.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/errno.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/topology.h>
#include <vorex/workqueue.h>

#include "internals.h"

bool __irq_can_set_affinity(struct irq_desc *desc) {
  return desc && !(desc->irq_common_data.state & (IRQD_PER_CPU | IRQD_NO_BALANCING)) && desc->irq_data.chip &&
         desc->irq_data.chip->irq_set_affinity;
}

bool irq_can_set_affinity(unsigned int irq) { return __irq_can_set_affinity(irq_to_desc(irq)); }

bool irq_can_set_affinity_usr(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  return __irq_can_set_affinity(desc) && !(desc->irq_common_data.state & IRQD_AFFINITY_MANAGED);
}

// Every handler thread of the line takes the new mask at its next run.
static void irq_set_thread_affinity(struct irq_desc *desc) {
  for (struct irqaction *action = desc->action; action; action = action->next)
    if (action->thread) set_bit(IRQTF_AFFINITY, (volatile u32 *)&action->thread_flags);
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force) {
  struct irq_desc *desc = irq_data_to_desc(data);
  int ret = data->chip->irq_set_affinity(data, mask, force);
  switch (ret) {
  case IRQ_SET_MASK_OK:
  case IRQ_SET_MASK_OK_DONE:
    cpumask_copy(&desc->irq_common_data.affinity, mask);
    [[fallthrough]];
  case IRQ_SET_MASK_OK_NOCOPY:
    irq_set_thread_affinity(desc);
    ret = 0;
    break;
  default:
    break;
  }
  return ret;
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force) {
  struct irq_chip *chip = data->chip;
  if (!chip || !chip->irq_set_affinity) return -EINVAL;
  struct irq_desc *desc = irq_data_to_desc(data);
  int ret = irq_do_set_affinity(data, mask, force);
  if (desc->affinity_notify) {
    WARN_ON_ONCE(atomic_inc_return(&desc->affinity_notify->ref) <= 1);
    schedule_work(&desc->affinity_notify->work);
  }
  irqd_set(data, IRQD_AFFINITY_SET);
  return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  return ret;
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, IRQ_GET_DESC_CHECK_GLOBAL)) return -EINVAL;
  desc->affinity_hint = m;
  irq_put_desc_unlock(desc, flags);
  if (m) __irq_set_affinity(irq, m, false);
  return 0;
}

int setup_affinity(struct irq_desc *desc, struct cpumask *mask) {
  struct cpumask local;
  if (!mask) mask = &local;
  if (!__irq_can_set_affinity(desc)) return 0;
  const struct cpumask *set = &irq_default_affinity;
  // A mask chosen on purpose (by a driver or the user) survives a new first handler, as long as
  // one of its CPUs is online.
  if ((desc->irq_common_data.state & (IRQD_AFFINITY_MANAGED | IRQD_AFFINITY_SET))) {
    if (cpumask_intersects(&desc->irq_common_data.affinity, cpu_online_mask))
      set = &desc->irq_common_data.affinity;
    else
      desc->irq_common_data.state &= ~IRQD_AFFINITY_SET;
  }
  cpumask_and(mask, cpu_online_mask, set);
  irq_do_set_affinity(&desc->irq_data, mask, false);
  return 0;
}

int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  int ret = setup_affinity(desc, mask);
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  return ret;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info) {
  unsigned long flags;
  struct irq_desc *desc;
  if (!irq_get_desc_lock(irq, &desc, &flags, 0)) return -EINVAL;
  int ret = -ENOSYS;
  if (desc->irq_data.chip->irq_set_vcpu_affinity)
    ret = desc->irq_data.chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
  irq_put_desc_unlock(desc, flags);
  return ret;
}

// ---- Notifiers --------------------------------------------------------------------------------

static void notify_put(struct irq_affinity_notify *notify) {
  if (!atomic_dec_and_test(&notify->ref)) return;
  if (WARN_ON_ONCE(!notify->release)) return;
  notify->release(notify);
}

// Runs on the system workqueue: the line may have moved again since the work was queued, so the
// mask told is the line's current one.
static void irq_affinity_notify(struct work_struct *work) {
  struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
  struct irq_desc *desc = irq_to_desc(notify->irq);
  struct cpumask mask;
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  cpumask_copy(&mask, &desc->irq_common_data.affinity);
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  notify->notify(notify, reinterpret_cast<const unsigned long *>(cpumask_bits(&mask)));
  notify_put(notify);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc) return -EINVAL;
  if (notify) {
    notify->irq = irq;
    atomic_set(&notify->ref, 1);
    INIT_WORK(&notify->work, irq_affinity_notify);
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  struct irq_affinity_notify *old = desc->affinity_notify;
  desc->affinity_notify = notify;
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  if (old) notify_put(old);
  return 0;
}

// ---- Spreading vectors ------------------------------------------------------------------------

struct cpumask *irq_create_affinity_mask(unsigned int *nr_vecs) {
  unsigned int vecs = *nr_vecs;
  if (vecs == 1) return nullptr;
  auto *affinity_mask = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
  if (!affinity_mask) {
    *nr_vecs = 1;
    return nullptr;
  }
  get_online_cpus();
  if (vecs >= num_online_cpus()) {
    cpumask_copy(affinity_mask, cpu_online_mask);
    *nr_vecs = num_online_cpus();
  } else {
    // One vector per core: only the first thread of each sibling group takes one.
    unsigned int cpu, taken = 0, seen = 0;
    for_each_online_cpu(cpu) {
      if (seen++ >= vecs) break;
      if (cpu == cpumask_first(topology_sibling_cpumask(cpu))) {
        cpumask_set_cpu(cpu, affinity_mask);
        taken++;
      }
    }
    *nr_vecs = taken;
  }
  put_online_cpus();
  return affinity_mask;
}
