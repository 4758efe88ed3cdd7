// The tick management.
#pragma once

void tick_init();

// Called on interrupt entry on an idle CPU: catches the tick count up.
void tick_irq_enter();
