// The idle step of each CPU's idle task, and the choice of its wait routine.
#include <asm/cpu-info.h>
#include <asm/idle.h>
#include <asm/irqflags.h>
#include <vorex/init.h>
#include <vorex/printk.h>

void (*cpu_wait)();
int nowait;

static int __init wait_disable(char *) {
  nowait = 1;
  return 1;
}
__setup("nowait", wait_disable);

void check_wait() {
  if (nowait) {
    printk("Wait instruction disabled.\n");
    return;
  }
  cpu_wait = cpu_has_mips_r6 ? r4k_wait_irqoff : r4k_wait;
}

void arch_cpu_idle() {
  if (cpu_wait)
    cpu_wait();
  else
    arch_local_irq_enable();
}
