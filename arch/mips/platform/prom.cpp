// Early platform set-up: the firmware environment, the early console UART, RAM registration.
#include <asm/bootinfo.h>
#include <asm/qbl.h>
#include <asm/reboot.h>
#include <asm/smp-ops.h>
#include <asm/traps.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/cmdline.h>
#include <vorex/console.h>
#include <vorex/kstrtox.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

// Saved by kernel_entry before the zero-initialised data is cleared, so not in it.
u32 qbl_handle __initdata = 0;
u32 qbl_entry __initdata = 0;
u32 qbl_seal __initdata = 0;

u8 tlmd_primary_macaddr[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
int tlmd_eth0_no_mdio;
char tlmd_eth0_phy[64];
char tlmd_eth0_phyaddr[64];
unsigned int tlmd_eth0_speed;
unsigned int tlmd_dram0_size_mb, tlmd_dram1_size_mb;
char tlmd_qbl_boardname[64];
char arcs_cmdline[COMMAND_LINE_SIZE] __initdata;
unsigned int tlmd_mtd_rootfs_start, tlmd_mtd_rootfs_len;
unsigned int tlmd_mtd_kernel_start, tlmd_mtd_kernel_len;
unsigned int tlmd_mtd_macaddr_start, tlmd_mtd_macaddr_len;
unsigned int tlmd_mtd_macadr_start, tlmd_mtd_macadr_len;
unsigned int tlmd_mtd_ocap_start, tlmd_mtd_ocap_len;
unsigned int tlmd_mtd_flash_size_mb;
char tlmd_mtd_flash_type[64];
unsigned int tlmd_dram1_vorex_mb;
unsigned int tlmd_dram1_start = 0x60000000;
unsigned int tlmd_early_uart;
unsigned int tlmd_base_baud0 = 5062500;
u32 tlmd_moca_enabled, tlmd_pcie_enabled;
static char tlmd_system_type[64];

static char qbl_buf[4096] __initdata;

static const char ubiroot_words[] = " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs";

// Returns the digit's value, or -1 for any character that is not a hexadecimal digit (NUL
// included), which lets parse_macaddr stop at a short string.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

enum var_kind { VAR_MAC, VAR_MDIO, VAR_STR, VAR_NUM0, VAR_NUM16 };

// What dest points at depends on kind: six bytes for VAR_MAC, an int for VAR_MDIO, a char buffer
// of size bytes for VAR_STR, an unsigned int for the two number kinds.
struct fw_var {
  const char *name;
  var_kind kind;
  void *dest;
  unsigned int size;  // string destinations
};

// Read in this order; the kernel variable keeps its value unless the text parses whole.
const fw_var fw_vars[] __initconst = {
    {"ETH0_HWADDR", VAR_MAC, tlmd_primary_macaddr, 0},
    {"ETH0_MDIO_MODE", VAR_MDIO, &tlmd_eth0_no_mdio, 0},
    {"ETH0_PHY", VAR_STR, tlmd_eth0_phy, sizeof(tlmd_eth0_phy)},
    {"ETH0_PHYADDR", VAR_STR, tlmd_eth0_phyaddr, sizeof(tlmd_eth0_phyaddr)},
    {"ETH0_SPEED", VAR_NUM0, &tlmd_eth0_speed, 0},
    {"DRAM0_SIZE", VAR_NUM0, &tlmd_dram0_size_mb, 0},
    {"DRAM1_SIZE", VAR_NUM0, &tlmd_dram1_size_mb, 0},
    {"QBL_BOARDNAME", VAR_STR, tlmd_qbl_boardname, sizeof(tlmd_qbl_boardname)},
    {"BOOT_FLAGS", VAR_STR, arcs_cmdline, sizeof(arcs_cmdline)},
    {"VOREX_FFS_STARTAD", VAR_NUM16, &tlmd_mtd_rootfs_start, 0},
    {"VOREX_FFS_SIZE", VAR_NUM16, &tlmd_mtd_rootfs_len, 0},
    {"VOREX_PART_STARTAD", VAR_NUM16, &tlmd_mtd_kernel_start, 0},
    {"VOREX_PART_SIZE", VAR_NUM16, &tlmd_mtd_kernel_len, 0},
    {"VOREX_MACADDR_STARTAD", VAR_NUM16, &tlmd_mtd_macaddr_start, 0},
    {"VOREX_MACADDR_SIZE", VAR_NUM16, &tlmd_mtd_macaddr_len, 0},
    {"MACADR_PART_STARTAD", VAR_NUM16, &tlmd_mtd_macadr_start, 0},
    {"MACADR_PART_SIZE", VAR_NUM16, &tlmd_mtd_macadr_len, 0},
    {"OCAP_PART_STARTAD", VAR_NUM16, &tlmd_mtd_ocap_start, 0},
    {"OCAP_PART_SIZE", VAR_NUM16, &tlmd_mtd_ocap_len, 0},
    {"FLASH_SIZE", VAR_NUM0, &tlmd_mtd_flash_size_mb, 0},
    {"FLASH_TYPE", VAR_STR, tlmd_mtd_flash_type, sizeof(tlmd_mtd_flash_type)},
};

// Six hexadecimal pairs with one separator character between them (any character).
void __init parse_macaddr(const char *s, u8 *dest) {
  // Built in a local copy so that a string that stops early leaves dest untouched. The low digit
  // is not read when the high one already failed, so a NUL in the high position ends the scan
  // without reading past it.
  u8 mac[6];
  for (int i = 0; i < 6; i++) {
    int hi = hex(s[i * 3]);
    int lo = hi < 0 ? -1 : hex(s[i * 3 + 1]);
    if (lo < 0) return;
    mac[i] = (u8)(hi << 4 | lo);
    if (i < 5 && !s[i * 3 + 2]) return;
  }
  memcpy(dest, mac, sizeof(mac));
}

void __init parse_number(const char *s, unsigned int base, unsigned int *dest) {
  char *end;
  // Base 0 takes a 0x or leading-0 prefix, so "0x20" gives 32 and "32" gives 32. An empty string
  // or trailing text (e.g. "32MB") leaves dest unchanged; the result is cut to unsigned int.
  unsigned long v = simple_strtoul(s, &end, base);
  if (end != s && *end == '\0') *dest = (unsigned int)v;
}

int __init read_fw_vars() {
  int found = 0;
  for (const fw_var &v : fw_vars) {
    // A nonzero return means the variable is absent. Any variable that is present counts toward
    // found, even one whose text then fails to parse.
    if (qbl_getenv(v.name, qbl_buf, sizeof(qbl_buf)) != 0) continue;
    found++;
    switch (v.kind) {
      case VAR_MAC: parse_macaddr(qbl_buf, (u8 *)v.dest); break;
      case VAR_MDIO:
        // Only "boot" or "0" set the flag; any other value leaves it as it was rather than
        // clearing it.
        if (!strcmp(qbl_buf, "boot") || !strcmp(qbl_buf, "0")) *(int *)v.dest = 1;
        break;
      case VAR_STR: strlcpy((char *)v.dest, qbl_buf, v.size); break;
      case VAR_NUM0: parse_number(qbl_buf, 0, (unsigned int *)v.dest); break;
      case VAR_NUM16: parse_number(qbl_buf, 16, (unsigned int *)v.dest); break;
    }
  }
  return found;
}

// "console=ttySn" picks the early UART; anything else (or "3") means UART 0.
unsigned int __init pick_early_uart() {
  // Slot 3 also maps to UART 0. The scan takes the first digit 0-3 in the console value, so
  // "console=ttyS1,115200" picks UART 1.
  static const unsigned int uarts[] = {TLMD_UART0, TLMD_UART1, TLMD_UART2, TLMD_UART0};
  const char *p = strstr(arcs_cmdline, "console=");
  if (!p) return TLMD_UART0;
  for (p += 8; *p && *p != ' '; p++)
    if (*p >= '0' && *p <= '3') return uarts[*p - '0'];
  return TLMD_UART0;
}

void __init setup_early_uart() {
  u32 base = tlmd_early_uart;
  // Rounds to the nearest divisor: (5062500 + 57600) / 115200 = 44, where plain division would
  // also give 44 but truncate 43.94-style results near a boundary wrongly.
  u32 divisor = (tlmd_base_baud0 + 57600) / 115200;
  tlmd_reg_write(base + 0x0c, 3);     // 8N1
  tlmd_reg_write(base + 0x04, 0);     // no interrupts
  tlmd_reg_write(base + 0x08, 0);     // FIFOs off
  tlmd_reg_write(base + 0x10, 3);     // DTR, RTS
  // Setting bit 0x80 of the line-control register exposes the divisor latch at offsets 0x00 and
  // 0x04; it is cleared again so those offsets return to data and interrupt enable.
  tlmd_reg_write(base + 0x0c, tlmd_reg_read(base + 0x0c) | 0x80);
  tlmd_reg_write(base + 0x00, divisor & 0xff);
  tlmd_reg_write(base + 0x04, divisor >> 8);
  tlmd_reg_write(base + 0x0c, tlmd_reg_read(base + 0x0c) & ~0x80u);
}

void __init read_memc1_option() {
  // The firmware command line wins over the built-in one; memparse takes a size suffix, and the
  // shift turns bytes into MB, so "memc1=64M" gives 64.
  const char *p = strstr(arcs_cmdline, "memc1=");
  if (!p) p = strstr(builtin_cmdline, "memc1=");
  if (p) tlmd_dram1_vorex_mb = (unsigned int)(memparse(p + 6, nullptr) >> 20);
}

void __init register_ram() {
  unsigned int dram0 = tlmd_dram0_size_mb;
  // At most 256 MB sits at physical 0. Up to 768 MB more is registered at 0x20000000, reached
  // through the wired entry installed just before. With 1536 MB and no DRAM1, the last 512 MB
  // start at 0x20000000 + 0x30000000 = 0x50000000.
  unsigned int low = dram0 < 256 ? dram0 : 256;
  add_memory_region(0, (phys_addr_t)low << 20, BOOT_MEM_RAM);
  if (dram0 <= low) return;
  plat_wired_tlb_setup();
  unsigned int high = dram0 - low < 768 ? dram0 - low : 768;
  add_memory_region(0x20000000, (phys_addr_t)high << 20, BOOT_MEM_RAM);
  if (dram0 > low + high && !tlmd_dram1_size_mb) {
    printk(KERN_INFO "MEMC0 split: %lu MB -> Vorex; %lu MB -> extra tlmem\n",
           (unsigned long)(low + high), (unsigned long)(dram0 - low - high));
    // The rest of DRAM0 lies right above the upper RAM the kernel uses, not at its start: a
    // region published at 0x20000000 would cover pages the allocator hands out.
    tlmd_dram1_start = 0x20000000 + (high << 20);
    tlmd_dram1_size_mb = dram0 - low - high;
  }
}

}  // namespace

// "ubiroot" appends the UBI root words; the buffer is bounded, so a line too long to take them
// whole is cut rather than overrun.
void __init expand_ubiroot() {
  if (strstr(arcs_cmdline, "ubiroot")) strlcat(arcs_cmdline, ubiroot_words, sizeof(arcs_cmdline));
}

void __init prom_init() {
  qbl_init(qbl_handle, qbl_entry);
  tlchip_check_compat();
  tlmdstb_cpu_setup();

  ROOT_DEV = MKDEV(8, 1);
  root_mountflags &= ~MS_RDONLY;

  tlchip_set_features();

  printk(KERN_INFO "Fetching vars from bootloader... ");
  if (qbl_seal != QBL_SEAL) {
    printk(KERN_CONT "none present, using defaults.\n");
  } else {
    int found = read_fw_vars();
    printk(KERN_CONT "found %d vars.\n", found);
  }

  // Chosen after the variables are read, since BOOT_FLAGS is what fills arcs_cmdline with the
  // console option.
  tlmd_early_uart = pick_early_uart();
  setup_early_uart();

  expand_ubiroot();
  read_memc1_option();

  printk(KERN_INFO "Options: moca=%d sata=%d pcie=%d usb=%d\n", (int)tlmd_moca_enabled,
         (int)tlmd_sata_enabled, (int)tlmd_pcie_enabled, (int)tlmd_usb_enabled);

  tlchip_early_setup();
  board_pinmux_setup();
  // Probes only when DRAM0_SIZE left the size at 0; register_ram needs the final size, so the
  // order of these two calls matters.
  board_get_ram_size(&tlmd_dram0_size_mb, &tlmd_dram1_size_mb);
  register_ram();

  // A memc1= size was parsed above but is dropped here with a warning.
  if (tlmd_dram1_vorex_mb) {
    printk(KERN_WARNING "warning: MEMC1 is not available on this system; ignoring\n");
    tlmd_dram1_vorex_mb = 0;
  }

  board_ebase_setup = tlmips_ebase_setup;
  register_smp_ops(&tlmipsbc_smp_ops);
}

void __init plat_mem_setup() {
  _machine_restart = tlmd_machine_restart_mips;
  _machine_halt = tlmd_machine_halt;
  pm_power_off = tlmd_machine_halt;
  // Runs after prom_init, using the DRAM sizes found there.
  tlmd_wraparound_check();
  panic_timeout = 180;
  add_preferred_console("ttyS", 0, "115200");
}

void __init prom_free_prom_memory() {}

// This board has no pin multiplexing to set up.
void __init board_pinmux_setup() {}

// The restart command is not used: the SoC restarts one way.
void tlmd_machine_restart_mips(char *) { tlmd_machine_restart(nullptr); }

void prom_putchar(char c) {
  u32 base = tlmd_early_uart;
  // Spins with no timeout until status bit 0x20 is set, then writes the byte to the data register.
  while (!(tlmd_reg_read(base + 0x14) & 0x20)) {
  }
  tlmd_reg_write(base + 0x00, (u8)c);
}

const char *get_system_type() {
  u32 id = tlmd_reg_read(TLMD_CHIP_ID_REG);
  u32 chip, key;
  // Two ID layouts, chosen by the top nibble. For an ID of 0x73460010: chip 0x7346, key 0x73
  // (neither 0x35 nor 0x76, so "STB"), revision 0x10 + 0xa0 = 0xB0, giving "TLX7346B0 STB
  // platform".
  if (id >> 28) {
    chip = id >> 16;
    key = id >> 24;
  } else {
    chip = id >> 8;
    key = (id >> 24) ? id >> 20 : id >> 16;
  }
  const char *kind = key == 0x35 ? "DTV" : key == 0x76 ? "DVD" : "STB";
  snprintf(tlmd_system_type, sizeof(tlmd_system_type), "TLX%04x%02X %s platform", chip,
           (id & 0xff) + 0xa0, kind);
  // The text lives in one static buffer that is rewritten on every call.
  return tlmd_system_type;
}
