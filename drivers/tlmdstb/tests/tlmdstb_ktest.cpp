// In-kernel checks of the SoC's platform drivers: MAC addresses, the SSC option, the USB block,
// the reserved-memory look-ups, the platform devices and the flash chip selects.
#include <asm/addrspace.h>
#include <asm/bootinfo.h>
#include <asm/pgtable.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/errno.h>
#include <vorex/ioport.h>
#include <vorex/ktest.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/platform_device.h>
#include <vorex/serial_8250.h>
#include <vorex/string.h>
#include <vorex/tlmd_genet.h>

namespace {

// The platform devices of a name (and id, unless any_id), as the bus lists them: the last one
// added, and how many there are.
struct pdev_search {
  const char *name;
  int id;
  bool any_id;
  struct platform_device *last;
  int count;
};

int search_pdev(struct device *dev, void *data) {
  auto *s = static_cast<struct pdev_search *>(data);
  struct platform_device *p = to_platform_device(dev);
  if (strcmp(p->name, s->name) || (!s->any_id && p->id != s->id)) return 0;
  s->last = p;
  s->count++;
  return 0;
}

struct pdev_search search(const char *name, int id, bool any_id) {
  struct pdev_search s = {name, id, any_id, nullptr, 0};
  bus_for_each_dev(&platform_bus_type, nullptr, &s, search_pdev);
  return s;
}

// The device of that name and id on the platform bus.
struct platform_device *find_device(const char *name, int id) { return search(name, id, false).last; }

// The last added device of that name, whatever its id.
struct platform_device *find_last(const char *name) { return search(name, 0, true).last; }

// Devices of that name on the bus.
int count_boot_devices(const char *name) { return search(name, 0, true).count; }

// Takes the devices of that name off the bus again (those a set-up run by a test added).
int drop_devices(struct device *dev, void *data) {
  struct platform_device *p = to_platform_device(dev);
  if (!strcmp(p->name, static_cast<const char *>(data))) platform_device_unregister(p);
  return 0;
}
void drop_all(const char *name) { bus_for_each_dev(&platform_bus_type, nullptr, const_cast<char *>(name), drop_devices); }

}  // namespace

KTEST_LATE(tlmdstb, mac_addresses) {
  u8 saved[6], a[6], b[6];
  memcpy(saved, tlmd_primary_macaddr, 6);
  static const u8 base[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
  static const u8 next[6] = {0x00, 0x00, 0xde, 0xad, 0xbf, 0xef};
  memcpy(tlmd_primary_macaddr, base, 6);
  KEXPECT_EQ(0, tlmd_alloc_macaddr(a));
  KEXPECT_EQ(0, tlmd_alloc_macaddr(b));
  KEXPECT_EQ(0, memcmp(a, base, 6));
  KEXPECT_EQ(0, memcmp(b, next, 6));
  // Byte 4 wraps without carrying into byte 3.
  tlmd_primary_macaddr[4] = 0xff;
  KEXPECT_EQ(0, tlmd_alloc_macaddr(a));
  KEXPECT_EQ(0x00, (int)tlmd_primary_macaddr[4]);
  KEXPECT_EQ(0xad, (int)tlmd_primary_macaddr[3]);
  // The indexed copy changes only the copy.
  memcpy(tlmd_primary_macaddr, base, 6);
  KEXPECT_EQ(0, tlmd_get_macaddr(a, 1));
  KEXPECT_EQ(0xbf, (int)a[4]);
  KEXPECT_EQ(0, memcmp(tlmd_primary_macaddr, base, 6));
  memcpy(tlmd_primary_macaddr, saved, 6);
}

KTEST_LATE(tlmdstb, sata3_ssc_option) {
  static const struct {
    const char *text;
    u32 before, after;
  } cases[] = {
      {"", 0, ~0u},
      {"=1,40", 0, 1u << 1},
      {"=40", 0x10, 0x10},
      {"=0-40", 0, 0x7fffffffu},  // at most 31 numbers are read
  };
  u32 saved = sata3_enable_ssc;
  for (const auto &c : cases) {
    char buf[16];
    strscpy(buf, c.text, sizeof(buf));
    sata3_enable_ssc = c.before;
    KEXPECT_EQ(0, sata3_ssc_setup(buf));
    KEXPECT_EQ(c.after, sata3_enable_ssc);
  }
  sata3_enable_ssc = saved;
}

// The USB block: bits 4-5 as the firmware left them give no warning; bit 4 clear gives the
// warning and the default polarities. The control words end the same either way.
KTEST_LATE(tlmdstb, usb_control_block) {
  static const u32 setups[] = {0x30u, 0x00u};
  for (u32 setup : setups) {
    tlmd_reg_write(0x480200, setup);
    tlmd_reg_write(0x48020c, 0xffffffffu);
    tlmd_reg_write(0x480210, 0xffffffffu);
    tlmd_reg_write(0x480204, 0);
    tlchip_usb_init();
    KEXPECT_EQ(0x33u, tlmd_reg_read(0x480200) & 0x3f);
    KEXPECT_EQ(1u << 27, tlmd_reg_read(0x480204) & (1u << 27));
    KEXPECT_EQ(0u, tlmd_reg_read(0x48020c) & 1);
    KEXPECT_EQ(0x8u, (tlmd_reg_read(0x48020c) >> 7) & 0x1f);
    KEXPECT_EQ(0u, tlmd_reg_read(0x480210) & 1);
  }
}

KTEST_LATE(tlmdstb, tlmem_lookups_skip_invalid_regions) {
  unsigned long start = 0, size = 0;
  KASSERT_EQ(0, tlmem_region_info(0, &start, &size));
  KEXPECT_EQ(0x04000000ul, start);
  KEXPECT_EQ(0x0c000000ul, size);
  KEXPECT_EQ(0, tlmem_find_region(0x04000000, 0x0c000000));
  KEXPECT_EQ(-ENOENT, tlmem_find_region(0x0ffff000, 0x2000));  // runs past the end
  // An invalid record ahead of a valid one: it is not counted.
  int saved_n = n_tlmem_regions;
  struct tlmem_region saved[TLMEM_MAX_REGIONS];
  memcpy(saved, tlmem_regions, sizeof(saved));
  tlmem_regions[0] = {0x30000000, 0x1000000, 0};
  tlmem_regions[1] = saved[0];
  n_tlmem_regions = 2;
  KEXPECT_EQ(-ENOENT, tlmem_find_region(0x30000000, 0x1000));
  KEXPECT_EQ(0, tlmem_find_region(0x04001000, 0x1000));
  KEXPECT_EQ(0, tlmem_region_info(0, &start, &size));
  KEXPECT_EQ(0x04000000ul, start);
  KEXPECT_EQ(-ENOENT, tlmem_region_info(1, &start, &size));
  KEXPECT_EQ(-ENOENT, tlmem_region_info(-1, &start, &size));
  memcpy(tlmem_regions, saved, sizeof(saved));
  n_tlmem_regions = saved_n;
}

// The extra region of the second controller is never published over the kernel's RAM.
KTEST_LATE(tlmdstb, memc1_region_stays_off_kernel_ram) {
  int saved_n = n_tlmem_regions;
  unsigned int s_start = tlmd_dram1_start, s_size = tlmd_dram1_size_mb, s_vorex = tlmd_dram1_vorex_mb;
  tlmd_dram1_vorex_mb = 0;
  tlmd_dram1_size_mb = 64;
  tlmd_dram1_start = 0x00000000;  // lower RAM
  KEXPECT_EQ(0, tlmd_memc1_tlmem());
  KEXPECT_EQ(saved_n, n_tlmem_regions);
  tlmd_dram1_start = 0x60000000;
  KEXPECT_EQ(0, tlmd_memc1_tlmem());
  KASSERT_EQ(saved_n + 1, n_tlmem_regions);
  KEXPECT_EQ(0x60000000u, tlmem_regions[saved_n].start);
  KEXPECT_EQ(64u << 20, tlmem_regions[saved_n].size);
  KEXPECT_EQ(1, tlmem_regions[saved_n].valid);
  n_tlmem_regions = saved_n;
  tlmd_dram1_start = s_start;
  tlmd_dram1_size_mb = s_size;
  tlmd_dram1_vorex_mb = s_vorex;
}

// The same refusal against memory maps of other shapes. The board sizes the kernel's RAM so the
// rest of DRAM0 lies right above it, and "mem=" only selects from that RAM, so a boot cannot
// produce these maps any more; the first is the one "mem=256M mem=1024M@512M" once gave a
// 2048 MB DRAM0, whose rest is the region 0x40000000@0x50000000.
KTEST_LATE(tlmdstb, memc1_region_against_crafted_maps) {
  struct entry {
    u32 addr, size;
    long type;
  };
  static const struct {
    u32 start, size_mb;
    struct entry map[2];
    bool refused;
  } cases[] = {
      // RAM from 512 MB to 1.5 GB: the region's first 256 MB.
      {0x50000000, 1024, {{0, 0x10000000, BOOT_MEM_RAM}, {0x20000000, 0x40000000, BOOT_MEM_RAM}}, true},
      // The board's own map: the upper RAM ends where the region starts.
      {0x50000000, 1024, {{0, 0x10000000, BOOT_MEM_RAM}, {0x20000000, 0x30000000, BOOT_MEM_RAM}}, false},
      // One page of RAM at the region's last page, and right after it.
      {0x50000000, 1024, {{0, 0x10000000, BOOT_MEM_RAM}, {0x8ffff000, 0x1000, BOOT_MEM_RAM}}, true},
      {0x50000000, 1024, {{0, 0x10000000, BOOT_MEM_RAM}, {0x90000000, 0x1000, BOOT_MEM_RAM}}, false},
      // Memory freed after init is the kernel's too; a reserved entry is not.
      {0x50000000, 1024, {{0, 0x10000000, BOOT_MEM_RAM}, {0x60000000, 0x1000, BOOT_MEM_INIT_RAM}}, true},
      {0x50000000, 1024, {{0, 0x10000000, BOOT_MEM_RAM}, {0x60000000, 0x1000000, BOOT_MEM_RESERVED}}, false},
      // A region running past 4 GB is refused whatever the map.
      {0x60000000, 2561, {{0, 0x10000000, BOOT_MEM_RAM}, {0x20000000, 0x10000000, BOOT_MEM_RAM}}, true},
  };
  const struct boot_mem_map saved_map = boot_mem_map;
  int saved_n = n_tlmem_regions;
  unsigned int s_start = tlmd_dram1_start, s_size = tlmd_dram1_size_mb, s_vorex = tlmd_dram1_vorex_mb;
  tlmd_dram1_vorex_mb = 0;
  for (const auto &c : cases) {
    boot_mem_map.nr_map = 2;
    for (int i = 0; i < 2; i++) boot_mem_map.map[i] = {c.map[i].addr, c.map[i].size, c.map[i].type};
    tlmd_dram1_start = c.start;
    tlmd_dram1_size_mb = c.size_mb;
    KEXPECT_EQ(0, tlmd_memc1_tlmem());
    KEXPECT_EQ(saved_n + (c.refused ? 0 : 1), n_tlmem_regions);
    if (!c.refused && n_tlmem_regions == saved_n + 1) {
      KEXPECT_EQ(c.start, tlmem_regions[saved_n].start);
      KEXPECT_EQ(c.size_mb << 20, tlmem_regions[saved_n].size);
    }
    n_tlmem_regions = saved_n;
  }
  boot_mem_map = saved_map;
  tlmd_dram1_start = s_start;
  tlmd_dram1_size_mb = s_size;
  tlmd_dram1_vorex_mb = s_vorex;
}

// A user page table over one reserved page and one ordinary kernel page.
KTEST_LATE(tlmdstb, tlmem_get_page_honours_the_mapping) {
  alignas(4096) static pgd_t pgd[PTRS_PER_PGD];
  alignas(4096) static pte_t ptes[PTRS_PER_PTE];
  for (auto &e : pgd) e = (pgd_t)invalid_pte_table;
  memset(ptes, 0, sizeof(ptes));
  const unsigned long va = 0x00400000;
  pgd[pgd_index(va)] = (pgd_t)ptes;
  unsigned long ordinary = __pa(&ptes) & ~0xffful;
  ptes[0] = (0x04000000u >> 12 << _PFN_SHIFT) | _PAGE_PRESENT | _PAGE_VALID | _PAGE_GLOBAL;
  ptes[1] = (u32)(ordinary >> 12 << _PFN_SHIFT) | _PAGE_PRESENT | _PAGE_VALID;
  ptes[2] = _PAGE_GLOBAL;  // empty but for the global bit
  struct mm_struct mm = {};
  mm.pgd = pgd;
  struct vm_area_struct ro = {};
  ro.vm_mm = &mm;
  ro.vm_start = va;
  ro.vm_end = va + 0x400000;
  ro.vm_flags = VM_READ;
  struct vm_area_struct rw = ro;
  rw.vm_flags = VM_READ | VM_WRITE;

  struct page *page = nullptr;
  KEXPECT_EQ(-EFAULT, tlmem_get_page(&mm, &ro, va, &page, 1));  // write pin, read-only area
  KEXPECT_TRUE(page == nullptr);
  struct page *tl = pfn_to_page(0x04000000 >> 12);
  int before = page_count(tl);
  KEXPECT_EQ(0, tlmem_get_page(&mm, &ro, va, &page, 0));
  KEXPECT_TRUE(page == tl);
  KEXPECT_EQ(before + 1, page_count(tl));
  KEXPECT_EQ(0, tlmem_get_page(&mm, &rw, va, nullptr, 1));
  KEXPECT_EQ(before + 1, page_count(tl));
  set_page_count(tl, before);
  KEXPECT_EQ(-EFAULT, tlmem_get_page(&mm, &rw, va + 0x1000, nullptr, 0));  // not reserved
  KEXPECT_EQ(-EFAULT, tlmem_get_page(&mm, &rw, va + 0x2000, nullptr, 0));  // empty entry
  KEXPECT_EQ(-EFAULT, tlmem_get_page(&mm, &rw, 0x00800000, nullptr, 0));   // no table
}

KTEST_LATE(tlmdstb, boot_devices) {
  struct platform_device *uart = find_device("serial8250", 0);
  KASSERT_TRUE(uart != nullptr);
  KEXPECT_EQ(0u, uart->num_resources);
  auto *ports = static_cast<const struct plat_serial8250_port *>(uart->dev.platform_data);
  static const u32 bases[] = {0x10406800, 0x10406840, 0x10406880};
  for (int i = 0; i < 3; i++) {
    KEXPECT_EQ(bases[i], ports[i].mapbase);
    KEXPECT_EQ(62u + i, ports[i].irq);
    KEXPECT_EQ(81000000u, ports[i].uartclk);
    KEXPECT_EQ(2, (int)ports[i].regshift);
    KEXPECT_EQ((unsigned)PORT_16550A, ports[i].type);
    KEXPECT_EQ((u32)(UPF_IOREMAP | UPF_FIXED_TYPE | UPF_SKIP_TEST), ports[i].flags);
  }
  static const struct plat_serial8250_port zero = {};
  KEXPECT_EQ(0, memcmp(&ports[3], &zero, sizeof(zero)));

  struct platform_device *eth = find_device("tlxgenet", 0);
  KASSERT_TRUE(eth != nullptr);
  KASSERT_EQ(3u, eth->num_resources);
  KEXPECT_EQ(0x10430000u, eth->resource[0].start);
  KEXPECT_EQ(0x10434fffu, eth->resource[0].end);
  KEXPECT_EQ((unsigned long)IORESOURCE_MEM, eth->resource[0].flags);
  KEXPECT_EQ(25u, eth->resource[1].start);
  KEXPECT_EQ(26u, eth->resource[2].start);
  KEXPECT_EQ((unsigned long)IORESOURCE_IRQ, eth->resource[2].flags);
  auto *pd = static_cast<const struct tlmd_genet_pdata *>(eth->dev.platform_data);
  u8 mac[6];
  tlmd_get_macaddr(mac, 0);
  KEXPECT_EQ(0, memcmp(pd->macaddr, mac, 6));
  KEXPECT_EQ(TLMD_GENET_PHY_ID_NO_MDIO, pd->phy_id);  // the firmware's ETH0_MDIO_MODE "boot"
  // The default straps: neither USB nor SATA.
  KEXPECT_EQ(0, count_boot_devices("ehci-tlmd") + count_boot_devices("ohci-tlmd") +
                    count_boot_devices("ahci"));
  KEXPECT_EQ(1, count_boot_devices("tlxgenet"));
}

// The firmware's PHY settings: the interface by its exact name, the address 0-31, "probe", and
// no MDIO at all; a malformed address is reported and address 1 kept.
KTEST_LATE(tlmdstb, ethernet_phy_settings) {
  static const struct {
    const char *phy, *addr;
    int no_mdio;
    u32 type;
    int id;
  } cases[] = {
      {"RGMII", "5", 0, TLMD_GENET_PHY_RGMII, 5},
      {"rgmii", "5", 0, TLMD_GENET_PHY_INTERNAL, 1},  // case matters; internal keeps address 1
      {"RGMII_NO_ID", "31", 0, TLMD_GENET_PHY_RGMII_NO_ID, 31},
      {"MII", "32", 0, TLMD_GENET_PHY_MII, 1},
      {"RVMII", "abc", 0, TLMD_GENET_PHY_RVMII, 1},
      {"RGMII", "probe", 0, TLMD_GENET_PHY_RGMII, -1},
      {"RGMII", "probe", 1, TLMD_GENET_PHY_RGMII, -2},
  };
  char s_phy[64], s_addr[64];
  memcpy(s_phy, tlmd_eth0_phy, 64);
  memcpy(s_addr, tlmd_eth0_phyaddr, 64);
  int s_mdio = tlmd_eth0_no_mdio;
  for (const auto &c : cases) {
    strscpy(tlmd_eth0_phy, c.phy, 64);
    strscpy(tlmd_eth0_phyaddr, c.addr, 64);
    tlmd_eth0_no_mdio = c.no_mdio;
    struct tlmd_genet_pdata pd = genet_pdata[0];
    pd.phy_type = TLMD_GENET_PHY_INTERNAL;
    pd.phy_id = 1;
    genet_apply_phy_settings(&pd);
    KEXPECT_EQ(c.type, pd.phy_type);
    KEXPECT_EQ(c.id, pd.phy_id);
  }
  memcpy(tlmd_eth0_phy, s_phy, 64);
  memcpy(tlmd_eth0_phyaddr, s_addr, 64);
  tlmd_eth0_no_mdio = s_mdio;
}

// The devices are on the platform bus in the order the set-up added them: the UART first, the
// Ethernet MAC after it. (Running the set-up again would register the static UART, which the
// console uses, a second time; the PHY settings are checked on their own above.)
KTEST_LATE(tlmdstb, devices_on_the_bus_in_order) {
  struct pdev_order {
    int uart, eth, n;
  } o = {-1, -1, 0};
  bus_for_each_dev(&platform_bus_type, nullptr, &o, [](struct device *dev, void *data) {
    auto *o = static_cast<struct pdev_order *>(data);
    struct platform_device *p = to_platform_device(dev);
    if (!strcmp(p->name, "serial8250") && p->id == 0) o->uart = o->n;
    if (!strcmp(p->name, "tlxgenet") && p->id == 0) o->eth = o->n;
    o->n++;
    return 0;
  });
  KEXPECT_TRUE(o.uart >= 0 && o.eth > o.uart);
  struct platform_device *uart = find_device("serial8250", 0);
  KASSERT_TRUE(uart != nullptr);
  KEXPECT_TRUE(uart->dev.driver != nullptr && !strcmp("serial8250", uart->dev.driver->name));
}

namespace {

struct ebi_words {
  u32 w[10];
  u32 spi;
};

void ebi_write(const ebi_words &e) {
  for (int i = 0; i < 10; i++) tlmd_reg_write(0x410800 + 4 * i, e.w[i]);
  tlmd_reg_write(0x410920, e.spi);
}

ebi_words ebi_read() {
  ebi_words e;
  for (int i = 0; i < 10; i++) e.w[i] = tlmd_reg_read(0x410800 + 4 * i);
  e.spi = tlmd_reg_read(0x410920);
  return e;
}

struct ebi_state {
  ebi_words words = ebi_read();
  char type[64];
  int s_noflash = noflash, s_nandcs[TLMD_EBI_CS_COUNT];
  u32 s_extra = extra_spi_cs;
  ebi_state() {
    memcpy(type, tlmd_mtd_flash_type, 64);
    memcpy(s_nandcs, nandcs, sizeof(s_nandcs));
  }
  ~ebi_state() {
    ebi_write(words);
    memcpy(tlmd_mtd_flash_type, type, 64);
    memcpy(nandcs, s_nandcs, sizeof(s_nandcs));
    noflash = s_noflash;
    extra_spi_cs = s_extra;
  }
};

}  // namespace

KTEST_LATE(tlmdstb, ebi_chip_selects) {
  ebi_state keep;
  drop_all("physmap-flash");
  drop_all("spi_tlmdstb");
  ebi_write({});
  KEXPECT_EQ(-ENODEV, tlmdstb_mtd_setup());

  // CS0 NOR (16-bit, 64 KB window from size code 3), CS1 on the SPI controller; SPI wanted.
  strscpy(tlmd_mtd_flash_type, "SPI", 64);
  ebi_write({{0x1c012343, 0x11, 0, 0, 0, 0, 0, 0, 0, 0}, 1u << 9});
  KEXPECT_EQ(0, tlmdstb_mtd_setup());
  KEXPECT_EQ((u32)TLMD_FLASH_NOR, cs_info[0].type);
  KEXPECT_EQ(0x1c010000u, cs_info[0].base);
  KEXPECT_EQ(0x10000u, cs_info[0].size);
  KEXPECT_EQ(2u, cs_info[0].width);
  KEXPECT_EQ((u32)TLMD_FLASH_SPI, cs_info[1].type);
  KEXPECT_EQ((u32)TLMD_FLASH_NONE, cs_info[2].type);
  struct platform_device *nor = find_last("physmap-flash");
  KASSERT_TRUE(nor != nullptr);
  KEXPECT_EQ(0x1c010000u, nor->resource[0].start);
  KEXPECT_EQ(0x1c01ffffu, nor->resource[0].end);
  struct platform_device *spi = find_last("spi_tlmdstb");
  KASSERT_TRUE(spi != nullptr);
  KEXPECT_EQ(4u, spi->num_resources);
  KEXPECT_EQ(1u << 1, *static_cast<const u32 *>(spi->dev.platform_data));

  // "nandcs=0" with CS0 reported NOR: NAND, but primary only for want of a NAND chip select.
  strscpy(tlmd_mtd_flash_type, "NAND", 64);
  char opt[] = "=0";
  nandcs_setup(opt);
  ebi_write({{0x1c000000, 0x1, 0, 0, 0, 0, 0, 0, 0, 0}, 0});
  KEXPECT_EQ(0, tlmdstb_mtd_setup());
  KEXPECT_EQ((u32)TLMD_FLASH_NAND, cs_info[0].type);

  // The list is bounded: a long range gives at most four numbers and never writes past them.
  memset(nandcs, 0, sizeof(nandcs));
  char range[] = "=0-1000";
  nandcs_setup(range);
  for (int j = 0; j < 4; j++) KEXPECT_EQ(1, nandcs[j]);
  KEXPECT_EQ(0, nandcs[4]);

  // "noflash" returns before anything is read.
  noflash_setup(nullptr);
  cs_info[0].type = 0xee;
  KEXPECT_EQ(0, tlmdstb_mtd_setup());
  KEXPECT_EQ(0xeeu, cs_info[0].type);
  cs_info[0].type = TLMD_FLASH_NONE;

  // "spics=0x4" adds chip select 2 to the SPI ones.
  char spics[] = "=0x4";
  spics_setup(spics);
  KEXPECT_EQ(4u, extra_spi_cs);
}

// S3 resume puts back the words the boot found.
KTEST_LATE(tlmdstb, ebi_restore_settings) {
  ebi_state keep;
  ebi_words w = {{0x1c000003, 0x11, 0x2000, 0x1, 0, 0, 0, 0, 0x3000, 0x10}, 0};
  ebi_write(w);
  noflash = 0;
  (void)tlmdstb_mtd_setup();
  ebi_write({});
  ebi_restore_settings();
  ebi_words back = ebi_read();
  for (int i = 0; i < 10; i++) KEXPECT_EQ(w.w[i], back.w[i]);
}
