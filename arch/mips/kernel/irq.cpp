// The architecture's interrupt entry into the interrupt core, the spurious-interrupt counter
// and its line in /proc/interrupts.
#include <asm/cpu-info.h>
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <vorex/irqflags.h>
#include <vorex/atomic.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irqdesc.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>

atomic_t irq_err_count;

// The interrupt entry recorded the interrupted frame in thread_info; handlers that need it (the
// emulated tick's process-time accounting) read it through get_irq_regs.
void do_IRQ(unsigned int irq) {
  struct pt_regs *old_regs = set_irq_regs(current_thread_info()->frame);
  irq_enter();
  generic_handle_irq(irq);
  irq_exit();
  set_irq_regs(old_regs);
}

// Counted with LL/SC where the CPU has it; otherwise a plain update with interrupts off.
void spurious_interrupt() {
  if (cpu_opt(CPU_OPT_LLSC)) {
    atomic_inc(&irq_err_count);
    return;
  }
  unsigned long flags;
  local_irq_save(flags);
  irq_err_count.counter++;
  local_irq_restore(flags);
}

int arch_show_interrupts(struct seq_file *p, int prec) {
  seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)atomic_read(&irq_err_count));
  return 0;
}

void ack_bad_irq(unsigned int irq) { printk("unexpected IRQ # %d\n", irq); }

void __init init_IRQ() {
  for (unsigned int i = 0; i < NR_IRQS; i++) irq_set_noprobe(i);
  arch_init_irq();
}
