// The idle step and the wait routines.
#pragma once

// The chosen wait routine, or none ("nowait").
extern void (*cpu_wait)();
extern int nowait;

extern "C" {
void r4k_wait();
void r4k_wait_irqoff();
// The 32-byte region of r4k_wait that an interrupt rolls back to its start.
extern char __r4k_wait[], __r4k_wait_end[];
}

// Chooses cpu_wait once, at the exception set-up.
void check_wait();
// One idle step: entered with interrupts off, returns with them on.
void arch_cpu_idle();
