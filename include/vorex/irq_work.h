// Work queued from any context that runs in hard-interrupt context.
#pragma once

// Runs this CPU's lazy irq_work from the tick.
void irq_work_tick();
