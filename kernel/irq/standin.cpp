// Stand-ins for the generic interrupt core, which is not built yet. Each goes when its real
// definition lands.
#include <vorex/irq.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(kernel/irq, early_irq_init)
VX_STANDIN_STEP(kernel/irq, init_irq_proc)
