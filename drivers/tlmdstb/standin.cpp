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

// The power controls' files exist (the device's file order is final) but the standby code that
// acts on them is not built: each shows its stored value, and a write that parses is stored
// without effect (halt_mode's value is the one halt already reads).
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/sprintf.h>
#include <asm/page.h>
#include <asm/tlmd-sysfs.h>
namespace {
int standin_sata_power = 1;
int standin_ddr_timeout;
unsigned long standin_standby_flags;
unsigned long standin_standby_timeout;
ssize_t standin_store(const char *buf, size_t count, int *var) {
  int v;
  int ret = kstrtoint(buf, 0, &v);
  if (ret) return ret;
  *var = v;
  return (ssize_t)count;
}
ssize_t standin_store(const char *buf, size_t count, unsigned long *var) {
  unsigned long v;
  int ret = kstrtoul(buf, 0, &v);
  if (ret) return ret;
  *var = v;
  return (ssize_t)count;
}
}  // namespace
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_show_sata_power(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", standin_sata_power);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_store_sata_power(struct device *, struct device_attribute *,
                                                             const char *buf, size_t count) {
  return standin_store(buf, count, &standin_sata_power);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_show_ddr_timeout(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", standin_ddr_timeout);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_store_ddr_timeout(struct device *, struct device_attribute *,
                                                              const char *buf, size_t count) {
  return standin_store(buf, count, &standin_ddr_timeout);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_show_standby_flags(struct device *, struct device_attribute *,
                                                               char *buf) {
  return snprintf(buf, PAGE_SIZE, "0x%lx\n", standin_standby_flags);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_store_standby_flags(struct device *, struct device_attribute *,
                                                                const char *buf, size_t count) {
  return standin_store(buf, count, &standin_standby_flags);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_show_standby_timeout(struct device *, struct device_attribute *,
                                                                 char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lu\n", standin_standby_timeout);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_store_standby_timeout(struct device *, struct device_attribute *,
                                                                  const char *buf, size_t count) {
  return standin_store(buf, count, &standin_standby_timeout);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_show_time_at_wakeup(struct device *, struct device_attribute *,
                                                                char *buf) {
  return snprintf(buf, PAGE_SIZE, "0x%x 0x%x\n", 0u, 0u);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_show_halt_mode(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", tlmd_pm_halt_mode);
}
VX_STANDIN(drivers/tlmdstb) ssize_t tlmd_pm_store_halt_mode(struct device *, struct device_attribute *,
                                                            const char *buf, size_t count) {
  return standin_store(buf, count, &tlmd_pm_halt_mode);
}
