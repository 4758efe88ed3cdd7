// The "tlmdstb" platform device's attribute files (/sys/devices/platform/tlmdstb).
#pragma once

#include <vorex/types.h>

struct device;
struct device_attribute;

// Creates the device, its files and one "tlmem.N" per reserved region: 0, or -19 when the device
// cannot be allocated (then nothing is made).
int tlmd_pdev_init();
// The device, once made.
extern struct device *tlmdstb_device;

// The product number in the chip identification register: bits 16-31 on the newer numbering
// (bits 28-31 set), else bits 8-27.
constexpr u32 tlmd_chip_product(u32 id) { return (id & 0xF0000000u) ? id >> 16 : (id >> 8) & 0xFFFFFu; }
// The revision as shown: the low byte plus 0xa0, so 0x00 is "A0" and 0x10 "B0".
constexpr u32 tlmd_chip_rev_code(u32 id) { return (id & 0xFFu) + 0xA0u; }
static_assert(tlmd_chip_product(0x00012345u) == 0x123u && tlmd_chip_product(0x56000010u) == 0x5600u);
static_assert(tlmd_chip_rev_code(0x01u) == 0xA1u && tlmd_chip_rev_code(0x10u) == 0xB0u);

// The words of the core register block "tlmipsc_core_regs" shows, by offset from its base.
inline constexpr u32 tlmips_core_sysfs_offsets[15] = {0x0,     0x4,     0x8,     0xc,     0x1c,
                                                      0x20,    0x20000, 0x20004, 0x20008, 0x20010,
                                                      0x20014, 0x20018, 0x2001c, 0x30000, 0x38000};

// The power controls' files (the standby code's).
ssize_t tlmd_pm_show_sata_power(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t tlmd_pm_store_sata_power(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t tlmd_pm_show_ddr_timeout(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t tlmd_pm_store_ddr_timeout(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t tlmd_pm_show_standby_flags(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t tlmd_pm_store_standby_flags(struct device *dev, struct device_attribute *attr, const char *buf,
                                    size_t count);
ssize_t tlmd_pm_show_standby_timeout(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t tlmd_pm_store_standby_timeout(struct device *dev, struct device_attribute *attr, const char *buf,
                                      size_t count);
ssize_t tlmd_pm_show_time_at_wakeup(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t tlmd_pm_show_halt_mode(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t tlmd_pm_store_halt_mode(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
