// The preemption counter and the context tests built on it.
#pragma once

#include <vorex/compiler.h>

#define PREEMPT_MASK 0x000000ffu
#define SOFTIRQ_OFFSET 0x00000100u
#define SOFTIRQ_MASK 0x0000ff00u
#define HARDIRQ_MASK 0x000f0000u
#define HARDIRQ_OFFSET 0x00010000u
#define NMI_MASK 0x00100000u

unsigned int preempt_count();
void preempt_disable();
void preempt_enable();
void preempt_enable_no_resched();
// Raw changes of the count (the soft-interrupt code adds and takes off its own offsets).
void preempt_count_add(unsigned int val);
void preempt_count_sub(unsigned int val);

static inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK); }
static inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
static inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
static inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }
static inline bool in_nmi() { return preempt_count() & NMI_MASK; }
