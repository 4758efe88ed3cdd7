// Soft interrupts.
#pragma once

void softirq_init();
