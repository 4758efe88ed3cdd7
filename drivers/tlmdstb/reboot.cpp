// The SoC's restart and halt routines, installed as the machine hooks at boot.
#include <asm/reboot.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <asm/delay.h>
#include <vorex/irqflags.h>
#include <vorex/smp.h>

#define CHIP_RESET_CTRL0 0x404304u
#define CHIP_RESET_CTRL1 0x404308u

static void set_bit0_sync(u32 off) { tlmd_reg_write_sync(off, tlmd_reg_read(off) | 1); }

// Setting bit 0 of the first control word and then of the second resets the whole SoC.
void tlmd_machine_restart(const char *) {
  smp_send_stop();
  udelay(10);
  set_bit0_sync(CHIP_RESET_CTRL0);
  set_bit0_sync(CHIP_RESET_CTRL1);
  for (;;) {
  }
}

// Halt and power-off both ask for the S3 cold-boot state (when the power-management settings
// allow it); if the chip does not power down, the CPU stops here.
void tlmd_machine_halt() {
  tlmd_pm_s3_cold_boot();
  local_irq_disable();
  for (;;) {
  }
}
