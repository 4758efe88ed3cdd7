// The CPU timer's clock-event device, shared by the boot and secondary start-up paths.
#pragma once

#include <vorex/interrupt.h>

struct clock_event_device;

#define MIPS_CPU_IRQ_BASE 129

int r4k_clockevent_init();
int c0_compare_int_usable();
int get_c0_compare_int();
int mips_next_event(unsigned long delta, struct clock_event_device *evt);
irqreturn_t c0_compare_interrupt(int irq, void *dev_id);
extern int cp0_timer_irq_installed;
extern int (*perf_irq)();
// The wake-up timer keeps no calendar time: writing it back is accepted and does nothing.
int rtc_mips_set_time(unsigned long sec);
int rtc_mips_set_mmss(unsigned long nowtime);
