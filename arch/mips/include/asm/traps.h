// Exception vectors and handlers.
#pragma once

void trap_init();

// The exception base: where the vectors are copied (KSEG0).
extern unsigned long ebase;
