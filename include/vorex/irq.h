// The generic interrupt core and the architecture's interrupt set-up.
#pragma once

void early_irq_init();
void init_IRQ();
void init_irq_proc();
