// Kernel services for the native mm suites (mm_services.cpp).
#pragma once

// Single pages freed to the buddy lists through the per-CPU entry point since start.
extern unsigned long mm_order0_frees;
