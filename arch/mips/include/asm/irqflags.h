// Local interrupt enable state: Status.IE of the running CPU.
#pragma once

#include <vorex/types.h>

static inline unsigned long arch_local_irq_save() {
  unsigned long flags;
  __asm__ __volatile__("di %0\n\tehb" : "=r"(flags) : : "memory");
  return flags & 1;
}
static inline void arch_local_irq_restore(unsigned long flags) {
  if (flags & 1) __asm__ __volatile__("ei\n\tehb" ::: "memory");
  else __asm__ __volatile__("di\n\tehb" ::: "memory");
}
static inline void arch_local_irq_disable() { __asm__ __volatile__("di\n\tehb" ::: "memory"); }
static inline void arch_local_irq_enable() { __asm__ __volatile__("ei\n\tehb" ::: "memory"); }
static inline bool arch_irqs_disabled() {
  unsigned long s;
  __asm__ __volatile__("mfc0 %0, $12" : "=r"(s));
  return !(s & 1);
}
