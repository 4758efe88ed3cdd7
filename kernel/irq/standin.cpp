// Stand-ins for the generic interrupt core, which is not built yet. Each goes when its real
// definition lands.
#include <vorex/errno.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(kernel/irq, early_irq_init)
VX_STANDIN_STEP(kernel/irq, init_irq_proc)

// The affinity notifiers. Until they exist a line takes none.
VX_STANDIN(kernel/irq) int irq_set_affinity_notifier(unsigned int, struct irq_affinity_notify *notify) {
  return notify ? -ENOSYS : 0;
}
