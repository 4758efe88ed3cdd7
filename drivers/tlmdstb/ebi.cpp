// The flash chip selects of the external bus interface (EBI): what sits on each of the five
// chip selects, and one flash device per populated one. The primary device (the type the
// firmware's "FLASH_TYPE" names) gets the partition map from the firmware environment.
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/bug.h>
#include <vorex/cmdline.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/mtd/partitions.h>
#include <vorex/platform_device.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spi.h>
#include <vorex/string.h>

#define EBI_CS_BASE(j) (0x410800u + 8 * (j))
#define EBI_CS_CONFIG(j) (0x410804u + 8 * (j))
#define EBI_SPI_SELECT 0x410920u
#define NAND_CS_SELECT 0x412814u

#define EBI_CONFIG_ENABLE (1u << 0)
#define EBI_CONFIG_16BIT (1u << 4)

struct tlmd_cs_info cs_info[TLMD_EBI_CS_COUNT];

static const char flash_type_names[][8] = {"NONE", "NOR", "NAND", "SPI"};

int noflash;
u32 extra_spi_cs;
int nandcs[TLMD_EBI_CS_COUNT];

// Platform data of the NAND controller driver "tlmdnand".
struct tlmd_nand_pdata {
  int chip_select;
  int nr_parts;
  struct mtd_partition *parts;
};
static_assert(sizeof(void *) != 4 || sizeof(struct tlmd_nand_pdata) == 12, "o32 layout");

int noflash_setup(char *) {
  noflash = 1;
  return 0;
}
__setup("noflash", noflash_setup);

// "spics=MASK": chip selects wired to the SPI controller beyond what the EBI reports.
int spics_setup(char *str) {
  if (str && strlen(str) >= 2) {
    char *p = str + 1;
    int mask;
    if (get_option(&p, &mask)) extra_spi_cs = (u32)mask;
  }
  return 0;
}
__setup("spics", spics_setup);

// "nandcs=LIST": chip selects (up to four numbers or ranges) to treat as NAND.
int nandcs_setup(char *str) {
  if (str && *str) {
    int ints[5];
    get_options(str + 1, ARRAY_SIZE(ints), ints);
    for (int i = 1; i <= ints[0]; i++)
      if (ints[i] >= 0 && ints[i] < TLMD_EBI_CS_COUNT) nandcs[ints[i]] = 1;
  }
  return 0;
}
__setup("nandcs", nandcs_setup);

static void setup_nand(int cs, int nr_parts, struct mtd_partition *parts) {
  static int next_id;
  struct tlmd_nand_pdata pd = {cs, nr_parts, parts};
  struct platform_device *pdev = platform_device_alloc("tlmdnand", next_id);
  if (!pdev) return;
  next_id++;
  if (platform_device_add_data(pdev, &pd, sizeof(pd)) || platform_device_add(pdev))
    platform_device_put(pdev);
}

static void setup_nor(int cs, int nr_parts, struct mtd_partition *parts) {
  static int next_id;
  const struct tlmd_cs_info *c = &cs_info[cs];
  struct resource res = {.start = c->base, .end = c->base + c->size - 1, .name = nullptr,
                         .flags = IORESOURCE_MEM};
  struct physmap_flash_data pd = {};
  pd.width = c->width;
  pd.nr_parts = nr_parts;
  pd.parts = parts;
  struct platform_device *pdev = platform_device_alloc("physmap-flash", next_id);
  if (!pdev) return;
  next_id++;
  if (platform_device_add_resources(pdev, &res, 1) || platform_device_add_data(pdev, &pd, sizeof(pd)) ||
      platform_device_add(pdev))
    platform_device_put(pdev);
}

// The SPI controller: its register windows and interrupt, and the mask of its chip selects.
static int register_spi_master(u32 cs_mask) {
  static const struct resource res[] = {
      {.start = 0x10413200, .end = 0x10413387, .name = nullptr, .flags = IORESOURCE_MEM},
      {.start = 32, .end = 32, .name = nullptr, .flags = IORESOURCE_IRQ},
      {.start = 0x10413000, .end = 0x1041304f, .name = nullptr, .flags = IORESOURCE_MEM},
      {.start = 0x10413100, .end = 0x10413123, .name = nullptr, .flags = IORESOURCE_MEM},
  };
  struct platform_device *pdev = platform_device_alloc("spi_tlmdstb", 0);
  if (!pdev) return -ENODEV;
  if (platform_device_add_resources(pdev, res, ARRAY_SIZE(res)) ||
      platform_device_add_data(pdev, &cs_mask, sizeof(cs_mask)) || platform_device_add(pdev)) {
    platform_device_put(pdev);
    return -ENODEV;
  }
  return 0;
}

static int setup_spi_flash(int cs, int nr_parts, struct mtd_partition *parts) {
  struct spi_master *master = spi_busnum_to_master(0);
  if (!master) {
    printk(KERN_WARNING "%s: can't locate SPI master\n", "tlmd_setup_spi_flash");
    return -ENODEV;
  }
  auto *pd = static_cast<struct flash_platform_data *>(kzalloc(sizeof(struct flash_platform_data), GFP_KERNEL));
  if (!pd) return -ENOMEM;
  pd->parts = parts;
  pd->nr_parts = nr_parts;
  struct spi_board_info info = {};
  strscpy(info.modalias, "m25p80", sizeof(info.modalias));
  info.platform_data = pd;
  info.bus_num = 0;
  info.chip_select = (u16)cs;
  info.mode = SPI_MODE_3;
  if (!spi_new_device(master, &info)) {
    printk(KERN_WARNING "%s: can't add SPI device\n", "tlmd_setup_spi_flash");
    kfree(pd);
    return -ENODEV;
  }
  return 0;
}

static void setup_spi(int cs, int nr_parts, struct mtd_partition *parts) {
  static bool master_registered;
  if (!master_registered) {
    int err = register_spi_master(extra_spi_cs | (1u << cs));
    if (err) {
      printk(KERN_WARNING "%s: can't register SPI master (error %d)\n", "tlmd_setup_cs", err);
      return;
    }
    master_registered = true;
  }
  int err = setup_spi_flash(cs, nr_parts, parts);
  if (err) printk(KERN_WARNING "%s: can't register SPI flash (error %d)\n", "tlmd_setup_cs", err);
}

// Registers the flash device of chip select cs, which must hold flash.
void tlmd_setup_cs(int cs, int nr_parts, struct mtd_partition *parts) {
  switch (cs_info[cs].type) {
    case TLMD_FLASH_NAND: setup_nand(cs, nr_parts, parts); break;
    case TLMD_FLASH_SPI: setup_spi(cs, nr_parts, parts); break;
    case TLMD_FLASH_NOR: setup_nor(cs, nr_parts, parts); break;
    default: BUG();
  }
}

static int wanted_flash_type() {
  for (int t = TLMD_FLASH_NOR; t <= TLMD_FLASH_SPI; t++)
    if (!strcmp(tlmd_mtd_flash_type, flash_type_names[t])) return t;
  return TLMD_FLASH_NAND;
}

// Reads chip select j's words into cs_info[j] and classifies it.
static void read_cs(int j, u32 spi_select, u32 nand_select) {
  struct tlmd_cs_info *c = &cs_info[j];
  c->raw_base = tlmd_reg_read(EBI_CS_BASE(j));
  c->raw_config = tlmd_reg_read(EBI_CS_CONFIG(j));
  u32 size_code = c->raw_base & 0xf;
  c->size = 8192u << size_code;
  c->base = c->raw_base & ~((1u << (13 + size_code)) - 1);
  c->width = (c->raw_config & EBI_CONFIG_16BIT) ? 2 : 1;
  c->type = (c->raw_config & EBI_CONFIG_ENABLE) ? TLMD_FLASH_NOR : TLMD_FLASH_NONE;
  if ((extra_spi_cs & (1u << j)) || (spi_select & ((1u << j) | (1u << (j + 8)))))
    c->type = TLMD_FLASH_SPI;
  if (nand_select & (1u << (8 + j))) c->type = TLMD_FLASH_NAND;
}

// Late level: after the flash drivers and the SPI core have registered.
int tlmdstb_mtd_setup() {
  if (noflash) return 0;

  struct mtd_partition *parts = nullptr;
  int nr_parts = board_get_partition_map(&parts);
  if (nr_parts <= 0) {
    struct map_info map = {};
    struct mtd_info *mtd = do_map_probe("map_absent", &map);
    if (mtd) mtd_device_parse_register(mtd, nullptr, nullptr, nullptr, 0);
    printk(KERN_WARNING "warning: unable to build a flash partition map, using entire device\n");
    nr_parts = 0;
    parts = nullptr;
  }

  int wanted = wanted_flash_type();
  u32 spi_select = tlmd_reg_read(EBI_SPI_SELECT);
  u32 nand_select = tlmd_reg_read(NAND_CS_SELECT);
  int primary = -1, first = -1;
  for (int j = 0; j < TLMD_EBI_CS_COUNT; j++) {
    read_cs(j, spi_select, nand_select);
    struct tlmd_cs_info *c = &cs_info[j];
    if (c->type != TLMD_FLASH_NAND && nandcs[j]) {
      // Forced to NAND: never the primary by type, only as the first typed chip select.
      c->type = TLMD_FLASH_NAND;
    } else if (primary < 0 && (int)c->type == wanted) {
      primary = j;
    }
    if (first < 0 && c->type != TLMD_FLASH_NONE) first = j;
  }

  if (primary < 0) {
    if (first < 0) {
      printk(KERN_INFO "EBI: No flash devices detected\n");
      return -ENODEV;
    }
    primary = first;
  }
  printk(KERN_INFO "EBI CS%d: setting up %s flash (primary)\n", primary,
         flash_type_names[cs_info[primary].type]);
  tlmd_setup_cs(primary, nr_parts, parts);
  for (int j = 0; j < TLMD_EBI_CS_COUNT; j++) {
    if (j == primary || cs_info[j].type == TLMD_FLASH_NONE) continue;
    printk(KERN_INFO "EBI CS%d: setting up %s flash\n", j, flash_type_names[cs_info[j].type]);
    tlmd_setup_cs(j, 0, nullptr);
  }
  return 0;
}
late_initcall(tlmdstb_mtd_setup);

// S3 resume: the EBI lost its settings; put back what the boot found.
void ebi_restore_settings() {
  for (int j = 0; j < TLMD_EBI_CS_COUNT; j++) {
    tlmd_reg_write(EBI_CS_BASE(j), cs_info[j].raw_base);
    tlmd_reg_write(EBI_CS_CONFIG(j), cs_info[j].raw_config);
  }
}
