// Chip set-up: the compatibility check, feature flags from the straps, the wake-up timer start,
// the Ethernet platform defaults, the USB control block and the MAC address pool.
#include <asm/qbl.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd-timer.h>
#include <asm/tlmd.h>
#include <vorex/cmdline.h>
#include <vorex/init.h>
#include <vorex/printk.h>
#include <vorex/string.h>
#include <vorex/talmerid.h>
#include <vorex/tlmd_genet.h>

// A set strap bit turns the block off; tlchip_set_features inverts each one.
#define STRAP_NO_SATA (1u << 21)
#define STRAP_NO_USB (1u << 27)


// USB control block.
#define USB_SETUP 0x480200u
// These are register offsets passed to reg_update, which reads and rewrites them.
#define USB_CTRL1 0x480204u
#define USB_CTRL3 0x48020Cu
#define USB_CTRL4 0x480210u

// SATA host and its PHY words.
#define SATA_TOP_CTRL 0x180024u
#define SATA_PHY_BANK 0x18033Cu
#define AHCI_HOST_CAP 0x181000u
#define AHCI_PORTS_IMPL 0x18100Cu

// tlchip_set_features sets these flags, and platform_devices_setup reads tlmd_usb_enabled and
// tlmd_sata_enabled to decide which devices it registers.
u32 tlmips_smp_enabled, tlmd_sata_enabled, tlmd_usb_enabled, tlmd_pm_enabled;
// Only slot 0 is filled, by tlchip_early_setup. platform_devices_setup adds a device only for a
// slot whose base is nonzero, so slot 1 stays absent while it is zero.
struct tlmd_genet_pdata genet_pdata[2];
// Bit n turns on SSC for SATA port n.
u32 sata3_enable_ssc;

// If the top four bits are nonzero, the product number is the upper half: 0x12345678 gives 0x1234.
// Otherwise it is bits 8 to 27: 0x07425000 gives 0x74250.
static u32 product_number(u32 id) { return (id >> 28) ? id >> 16 : (id >> 8) & 0xFFFFF; }

void tlchip_check_compat() {
  u32 found = product_number(tlmd_reg_read(TLMD_CHIP_ID_REG));
  // Either the four-digit or the five-digit form of the product number is accepted.
  if (found == TLMD_PRODUCT_ID || found == TLMD_PRODUCT_ID_5DIGIT) return;
  qbl_die("PANIC: TLX%04x kernel cannot boot on TLX%04x chip.\n", TLMD_PRODUCT_ID, found);
}

void tlchip_set_features() {
  u32 strap = tlmd_reg_read(TLMD_STRAP_REG);
  // SMP and PM stay 1; SATA and USB are then overwritten from the strap bits.
  tlmips_smp_enabled = tlmd_sata_enabled = tlmd_usb_enabled = tlmd_pm_enabled = 1;
  tlmd_sata_enabled = !(strap & STRAP_NO_SATA);
  tlmd_usb_enabled = !(strap & STRAP_NO_USB);
}

void tlchip_early_setup() {
  tlmd_reg_write(WKTMR_EVENT, tlmd_reg_read(WKTMR_EVENT) | 1);
  // Replaces only the low 25 prescaler bits with WKTMR_FREQ.
  tlmd_reg_write(WKTMR_PRESCALER, (tlmd_reg_read(WKTMR_PRESCALER) & ~0x1FFFFFFu) | WKTMR_FREQ);
  tlmd_reg_write(WKTMR_COUNTER, 0);

  // Wait for one tick, so the timer is known to run (the clock source relies on it).
  struct wktmr_time start, now;
  wktmr_read(&start);
  do {
    wktmr_read(&now);
  } while (now.sec == start.sec && now.pre == start.pre);

  // genet_apply_phy_settings may later override these defaults from the boot options, so this
  // setup must run before platform_devices_setup.
  genet_pdata[0].base = 0x430000;
  genet_pdata[0].irq0 = 25;
  genet_pdata[0].irq1 = 26;
  genet_pdata[0].phy_type = TLMD_GENET_PHY_INTERNAL;
  genet_pdata[0].phy_id = 1;
}

// The clear mask is applied before the set mask. For example, reg_update(USB_CTRL3, 0x1F << 7, 0)
// clears bits 7 to 11.
static void reg_update(u32 off, u32 clear, u32 set) {
  tlmd_reg_write_sync(off, (tlmd_reg_read(off) & ~clear) | set);
}

void tlchip_usb_init() {
  reg_update(USB_SETUP, 0xF, 0);
  reg_update(USB_SETUP, 0, 0x3);
  // If bit 4 was left clear, bits 4 and 5 are both forced on. The message that follows reports a
  // set bit as active low.
  if (!(tlmd_reg_read(USB_SETUP) & (1u << 4))) {
    printk(KERN_WARNING "USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
    reg_update(USB_SETUP, 0, 1u << 4);
    reg_update(USB_SETUP, 0, 1u << 5);
  }
  u32 setup = tlmd_reg_read(USB_SETUP);
  printk(KERN_INFO "USB%d: power enable is active %s; overcurrent is active %s\n", 0,
         (setup & (1u << 5)) ? "low" : "high", (setup & (1u << 4)) ? "low" : "high");
  reg_update(USB_CTRL4, 1, 0);
  reg_update(USB_CTRL3, 1, 0);
  reg_update(USB_CTRL3, 0x1Fu << 7, 0);
  reg_update(USB_CTRL3, 0, 1u << 10);
  reg_update(USB_CTRL1, 0, 1u << 27);
}

// A missing or empty value enables all 32 ports. Otherwise parsing starts one character in: "=0,2"
// gives ints[0] = 2, and the mask gains bits 0 and 2 (0x5).
int sata3_ssc_setup(char *str) {
  if (!str || !*str) {
    sata3_enable_ssc = ~0u;
    return 0;
  }
  int ints[32];
  get_options(str + 1, ARRAY_SIZE(ints), ints);
  u32 mask = sata3_enable_ssc;
  bool any = false;
  for (int i = 1; i <= ints[0]; i++) {
    // Numbers outside 0 to 31 are skipped. If none are valid the mask stays unchanged, and valid
    // ones are ORed onto earlier settings.
    if (ints[i] >= 0 && ints[i] < 32) {
      mask |= 1u << ints[i];
      any = true;
    }
  }
  if (any) sata3_enable_ssc = mask;
  return 0;
}
__setup("sata3_ssc", sata3_ssc_setup);

void tlchip_sata3_init() {
  u32 ports = tlmd_reg_read(AHCI_PORTS_IMPL);
  tlmd_reg_write(SATA_TOP_CTRL, 0);
  if (ports) {
    // n is one past the highest implemented port, so every lower port is programmed: ports 0x5
    // gives n = 3. The bank for port 2 is 0x1C0.
    int n = 32 - __builtin_clz(ports);
    for (int port = 0; port < n; port++) {
      u32 bank = 0x1A0 + 16 * port;
      // The bank is rewritten before each of the three PHY updates.
      tlmd_reg_write(SATA_PHY_BANK, bank);
      reg_update(0x180304, 0, 0x3);
      tlmd_reg_write(SATA_PHY_BANK, bank);
      reg_update(0x18030C, 0x3FF, 0x3DF);
      tlmd_reg_write(SATA_PHY_BANK, bank);
      u32 val = 0x3DF;
      if (sata3_enable_ssc & (1u << port)) {
        printk(KERN_INFO "SATA3: enabling SSC on port %d\n", port);
        val = 0x083;
      }
      reg_update(0x180310, 0x3FF, val);
    }
  }
  // The AHCI capability bit 30 is cleared while top-control bit 16 is set.
  reg_update(SATA_TOP_CTRL, 0, 1u << 16);
  reg_update(AHCI_HOST_CAP, 1u << 30, 0);
  reg_update(SATA_TOP_CTRL, 1u << 16, 0);
}

// Hands out the current address, then raises byte 4 only, so the next call gets the following
// value.
int tlmd_alloc_macaddr(u8 *buf) {
  memcpy(buf, tlmd_primary_macaddr, 6);
  tlmd_primary_macaddr[4]++;
  return 0;
}

// Adds index to byte 4 modulo 256 without changing the pool, so a byte 4 of 0xFE with index 2
// gives 0x00 and nothing carries into byte 3.
int tlmd_get_macaddr(u8 *buf, int index) {
  memcpy(buf, tlmd_primary_macaddr, 6);
  buf[4] = (u8)(buf[4] + index);
  return 0;
}
