// The machine's end points for the reboot code: restart, halt and power-off through the hooks
// the platform set-up fills (plat_mem_setup), with a halt as the last resort.
#include <asm/reboot.h>
#include <asm/delay.h>
#include <vorex/irqflags.h>
#include <vorex/printk.h>
#include <vorex/reboot.h>
#include <vorex/smp.h>

void (*_machine_restart)(char *command);
void (*_machine_halt)();
void (*pm_power_off)();

[[noreturn]] static void halt_here() {
  local_irq_disable();
  for (;;) {
  }
}

void machine_restart(char *command) {
  if (_machine_restart) _machine_restart(command);
  smp_send_stop();
  do_kernel_restart(command);
  mdelay(1000);
  printk(KERN_EMERG "Reboot failed -- System halted\n");
  halt_here();
}

void machine_halt() {
  if (_machine_halt) _machine_halt();
  smp_send_stop();
  halt_here();
}

void machine_power_off() {
  if (pm_power_off) pm_power_off();
  smp_send_stop();
  halt_here();
}
