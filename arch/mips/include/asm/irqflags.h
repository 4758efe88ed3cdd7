// Local interrupt state: the Status register of the running CPU.
//
// Disabling clears Status bits 0-4 together (IE, EXL, ERL and the mode bits, all zero in
// kernel code anyway). The saved flags are the whole previous Status word; restoring uses only
// its bit 0, so a saved word never brings back stale mask or mode bits. Each Status write waits
// out the CP0 write hazard (three superscalar no-ops and an execution hazard barrier) before
// anything that depends on the new state runs.
#pragma once

#include <vorex/types.h>

#define __IRQ_STATUS_WRITE_HAZARD "\tssnop\n\tssnop\n\tssnop\n\tehb\n"

static inline unsigned long arch_local_irq_save() {
  unsigned long flags, tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noat\n"
      "	mfc0	%0, $12\n"
      "	ori	%1, %0, 0x1f\n"
      "	xori	%1, %1, 0x1f\n"
      "	mtc0	%1, $12\n" __IRQ_STATUS_WRITE_HAZARD
      "	.set	pop\n"
      : "=r"(flags), "=&r"(tmp)
      :
      : "memory");
  return flags;
}

static inline void arch_local_irq_disable() { (void)arch_local_irq_save(); }

static inline void arch_local_irq_restore(unsigned long flags) {
  unsigned long tmp;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noat\n"
      "	mfc0	%0, $12\n"
      "	ori	%0, %0, 0x1f\n"
      "	xori	%0, %0, 0x1f\n"
      "	or	%0, %0, %1\n"
      "	mtc0	%0, $12\n" __IRQ_STATUS_WRITE_HAZARD
      "	.set	pop\n"
      : "=&r"(tmp)
      : "r"(flags & 1)
      : "memory");
}

static inline void arch_local_irq_enable() { __asm__ __volatile__("ei\n\tehb" ::: "memory"); }

static inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & 1); }
static inline bool arch_irqs_disabled() {
  unsigned long s;
  __asm__ __volatile__("mfc0 %0, $12" : "=r"(s));
  return !(s & 1);
}
