// Planted fault on a real record: a line's disable depth raised without the descriptor lock.
#include <vorex/irqdesc.h>

void planted_disable(struct irq_desc *desc) { desc->depth++; }
