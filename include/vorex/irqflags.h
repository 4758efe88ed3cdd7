// Local interrupt control.
#pragma once

#if !defined(VOREX_NATIVE)
#include <asm/irqflags.h>

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled()
#else
#include <vorex/compiler.h>

// Natively (unit tests) there are no interrupts to mask; the calls stay compiler barriers.
#define local_irq_save(flags) \
  do {                        \
    (flags) = 0;              \
    barrier();                \
  } while (0)
#define local_irq_restore(flags) \
  do {                           \
    (void)(flags);               \
    barrier();                   \
  } while (0)
#define local_irq_disable() barrier()
#define local_irq_enable() barrier()
#define irqs_disabled() false
#endif
