// The platform device "tlmdstb" (/sys/devices/platform/tlmdstb): chip and CPU facts, the power
// controls, and one file per reserved-memory region.
#include <vorex/bug.h>
#include <vorex/ctype.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/init.h>
#include <vorex/platform_device.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>

#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd-timer.h>
#include <asm/tlmd.h>
#include <asm/tlmd-sysfs.h>
#include <asm/tlmips-core.h>

// Each show handler here writes one value and a newline into the page-sized buffer that sysfs
// passes in, and returns the byte count snprintf reports.
static ssize_t show_unaligned_fp_count(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&tlmd_unaligned_fp_count));
}
static ssize_t show_rdhwr_count(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&tlmd_rdhwr_count));
}
static ssize_t show_chip_id(struct device *, struct device_attribute *, char *buf) {
  // The product and the revision are both decoded from the same chip ID register read; the product
  // prints as four lowercase hex digits and the revision as two uppercase ones.
  return snprintf(buf, PAGE_SIZE, "%04x\n", tlmd_chip_product(tlmd_reg_read(TLMD_CHIP_ID_REG)));
}
static ssize_t show_chip_rev(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%02X\n", tlmd_chip_rev_code(tlmd_reg_read(TLMD_CHIP_ID_REG)));
}
static ssize_t show_ocap_partition(struct device *, struct device_attribute *, char *buf) {
  struct tlmd_ocap_info info;
  tlmd_get_ocap_info(&info);
  return snprintf(buf, PAGE_SIZE, "0x%08lx 0x%08lx\n", (unsigned long)info.start, (unsigned long)info.len);
}
static ssize_t show_qbl_boardname(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", tlmd_qbl_boardname);
}
// The field indexes the three words tlmd_get_cache_info fills, so it must be 0, 1 or 2; the three
// handlers below pass exactly those.
static ssize_t show_cache_field(char *buf, int field) {
  u32 info[3];
  tlmd_get_cache_info(info);
  return snprintf(buf, PAGE_SIZE, "%d\n", (int)info[field]);
}
static ssize_t show_cache_max_writeback(struct device *, struct device_attribute *, char *buf) {
  return show_cache_field(buf, 0);
}
static ssize_t show_cache_max_writethrough(struct device *, struct device_attribute *, char *buf) {
  return show_cache_field(buf, 1);
}
static ssize_t show_cache_prefetch_enabled(struct device *, struct device_attribute *, char *buf) {
  return show_cache_field(buf, 2);
}
static ssize_t show_cpu_name(struct device *, struct device_attribute *, char *buf) {
  // With no name stored for entry 0, the file reads as a bare newline.
  return snprintf(buf, PAGE_SIZE, "%s\n", __cpu_name[0] ? __cpu_name[0] : "");
}
static ssize_t show_cp0_config_regs(struct device *, struct device_attribute *, char *buf) {
  // Prints Config, Config1 and CP0 register 16 select 7, in that order, as three 32-bit hex words.
  return snprintf(buf, PAGE_SIZE, "0x%08x 0x%08x 0x%08x\n", (unsigned int)read_c0_config(),
                  (unsigned int)read_c0_config1(), (unsigned int)__read_c0(16, 7));
}
static ssize_t show_cpu_khz(struct device *, struct device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%ld\n", (long)tlmd_adj_cpu_khz);
}
static ssize_t show_cp0_tlmd_regs(struct device *, struct device_attribute *, char *buf) {
  // All eight selects are read first, 0 to 7, and then printed on one line in the same order.
  u32 r[8] = {read_c0_tlcore(0), read_c0_tlcore(1), read_c0_tlcore(2), read_c0_tlcore(3),
              read_c0_tlcore(4), read_c0_tlcore(5), read_c0_tlcore(6), read_c0_tlcore(7)};
  return snprintf(buf, PAGE_SIZE, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", r[0], r[1], r[2],
                  r[3], r[4], r[5], r[6], r[7]);
}
// The block is device registers: read uncached, at the alias the segment mode in force gives
// (a cached read could show stale lines, and under XKS01 the cached alias may be RAM).
static ssize_t show_tlmipsc_core_regs(struct device *, struct device_attribute *, char *buf) {
  // Each offset is read from the uncached base and appended with a trailing space, and n tracks
  // the bytes written; scnprintf never counts past the space left.
  u32 base = tlmd_core_block_uncached();
  size_t n = 0;
  for (u32 off : tlmips_core_sysfs_offsets)
    n += scnprintf(buf + n, PAGE_SIZE - n, "0x%08lx ", (unsigned long)*(volatile u32 *)(uintptr_t)(base + off));
  // Turns the last trailing space into the newline, so the offset list must not be empty; three
  // offsets give "0x... 0x... 0x...\n".
  buf[n - 1] = '\n';
  return (ssize_t)n;
}

// RO(chip_id) expands to a read-only (0444) file named "chip_id" whose show is show_chip_id and
// which has no store.
#define RO(name) {{#name, 0444}, show_##name, nullptr}
// The entry with a null name ends the list; the creation loop in tlmd_pdev_init stops there.
static const struct device_attribute tlmdstb_attr_list[] = {
    RO(unaligned_fp_count),
    RO(rdhwr_count),
    RO(chip_id),
    RO(chip_rev),
    RO(ocap_partition),
    RO(qbl_boardname),
    RO(cache_max_writeback),
    RO(cache_max_writethrough),
    RO(cache_prefetch_enabled),
    RO(cpu_name),
    RO(cp0_config_regs),
    RO(cpu_khz),
    RO(cp0_tlmd_regs),
    RO(tlmipsc_core_regs),
    {{"cpu_div", 0644}, tlmd_pm_show_cpu_div, tlmd_pm_store_cpu_div},
    {{"sata_power", 0644}, tlmd_pm_show_sata_power, tlmd_pm_store_sata_power},
    {{"ddr_timeout", 0644}, tlmd_pm_show_ddr_timeout, tlmd_pm_store_ddr_timeout},
    {{"standby_flags", 0644}, tlmd_pm_show_standby_flags, tlmd_pm_store_standby_flags},
    {{"standby_timeout", 0644}, tlmd_pm_show_standby_timeout, tlmd_pm_store_standby_timeout},
    {{"time_at_wakeup", 0444}, tlmd_pm_show_time_at_wakeup, nullptr},
    {{"halt_mode", 0644}, tlmd_pm_show_halt_mode, tlmd_pm_store_halt_mode},
    {{nullptr, 0}, nullptr, nullptr},
};
#undef RO
// 21 files plus the terminator; adding or removing a file means changing this count too.
static_assert(sizeof(tlmdstb_attr_list) / sizeof(tlmdstb_attr_list[0]) == 22);

// The region number is the first run of digits in the file's own name ("tlmem.3": 3).
static ssize_t show_tlmem(struct device *, struct device_attribute *attr, char *buf) {
  const char *p = attr->attr.name;
  while (*p && !isdigit(*p)) p++;
  // The digits are parsed as decimal, so "tlmem.12" gives 12, and a name with no digits gives
  // region 0.
  int idx = 0;
  while (isdigit(*p)) idx = idx * 10 + (*p++ - '0');
  unsigned long start = 0, size = 0;
  // A region the lookup rejects is shown as start and size zero.
  if (tlmem_region_info(idx, &start, &size)) start = size = 0;
  return snprintf(buf, PAGE_SIZE, "0x%08lx 0x%08lx\n", start, size);
}

struct device *tlmdstb_device;

// Only the device's allocation stops the set-up: a file that cannot be made is reported and the
// others are still made. The region files' records live as long as the system.
int tlmd_pdev_init() {
  long answer;
  // When the fault point "tlmdstb.pdev_alloc" fires, the allocation is skipped and handled the
  // same way as a real failure.
  struct platform_device *pdev =
      fault_point("tlmdstb.pdev_alloc", nullptr, &answer) ? nullptr : platform_device_alloc("tlmdstb", -1);
  if (!pdev) {
    pr_warn("%s: can't allocate device\n", "tlmd_pdev_init");
    return -ENODEV;
  }
  platform_device_add(pdev);
  tlmdstb_device = &pdev->dev;

  for (const struct device_attribute *a = tlmdstb_attr_list; a->attr.name; a++)
    WARN(device_create_file(&pdev->dev, a), "Can't create sysfs file\n");

  unsigned long start, size;
  // Files are made for regions 0, 1, 2 and so on until the lookup first fails, so a gap in the
  // numbering ends the list there.
  for (int n = 0; tlmem_region_info(n, &start, &size) == 0; n++) {
    auto *attr = static_cast<struct device_attribute *>(kzalloc(sizeof(struct device_attribute), GFP_KERNEL));
    auto *name = static_cast<char *>(kzalloc(16, GFP_KERNEL));
    // If either allocation fails, both are freed, no more region files are made, and set-up still
    // returns 0.
    if (!attr || !name) {
      kfree(attr);
      kfree(name);
      break;
    }
    // A name longer than 15 characters is cut short by snprintf, so region numbers of ten or more
    // digits would give clipped names.
    snprintf(name, 16, "tlmem.%d", n);
    attr->attr.name = name;
    attr->attr.mode = 0444;
    attr->show = show_tlmem;
    WARN(device_create_file(&pdev->dev, attr), "Can't create sysfs file\n");
  }
  return 0;
}
arch_initcall(tlmd_pdev_init);
