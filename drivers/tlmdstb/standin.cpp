// Stand-ins for the power-management code of this directory, which is not built yet.
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/standin.h>

// 1: halt and power-off enter the S3 cold-boot state.
VX_STANDIN(drivers/tlmdstb) int tlmd_pm_halt_mode = 1;

// Only the power-down itself: scratch word 0 cleared, the events cleared, then the cold-boot
// request (0, 0x1a, 0x1b) and WAIT. Wake-up sources and the alarm arrive with the standby code.
VX_STANDIN(drivers/tlmdstb) void tlmd_pm_s3_cold_boot() {
  if (!tlmd_pm_halt_mode) return;
  tlmd_reg_write_sync(0x408200, 0);
  tlmd_reg_write_sync(0x408010, 0xffff);
  tlmd_reg_write_sync(0x408004, 0);
  tlmd_reg_write_sync(0x408004, 0x1a);
  tlmd_reg_write_sync(0x408004, 0x1b);
  __asm__ __volatile__("wait");
}
