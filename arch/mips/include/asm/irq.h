// The architecture's interrupt entry into the interrupt core, its spurious-interrupt counter, and
// the CPU's own interrupt lines (IP0-IP7 from MIPS_CPU_IRQ_BASE, asm/time.h).
#pragma once

#include <vorex/atomic.h>

struct device_node;
struct seq_file;

// Interrupts that came with no line to serve: the "ERR" line of /proc/interrupts.
extern atomic_t irq_err_count;
// Serves interrupt `irq` for the platform's dispatch, inside irq_enter/irq_exit.
void do_IRQ(unsigned int irq);
void spurious_interrupt();
int arch_show_interrupts(struct seq_file *p, int prec);

// The CPU interrupt controller's domain over the eight lines, every line masked.
void mips_cpu_irq_init();
int mips_cpu_irq_of_init(struct device_node *of_node, struct device_node *parent);
