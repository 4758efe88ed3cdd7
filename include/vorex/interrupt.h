// Soft interrupts.
#pragma once

void softirq_init();

// Told of a line's new affinity from process context; released when the line drops it.
struct irq_affinity_notify {
  unsigned int irq;
  void (*notify)(struct irq_affinity_notify *notify, const unsigned long *mask);
  void (*release)(struct irq_affinity_notify *notify);
};
// Registers (or with NULL removes, calling the old one's release) a line's notifier; 0 or a
// negative errno.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

struct cpumask;
// Whether the line's CPU affinity can be changed, and changing it.
bool irq_can_set_affinity(unsigned int irq);
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
