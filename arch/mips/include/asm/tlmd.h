// The Talmerid platform's boot-time variables and hooks shared by the platform code.
#pragma once

#include <vorex/types.h>

#define COMMAND_LINE_SIZE 4096

// SoC register offsets the early platform code uses.
#define TLMD_UART0 0x406800u
#define TLMD_UART1 0x406840u
#define TLMD_UART2 0x406880u
#define TLMD_CHIP_ID_REG 0x404000u
#define TLMD_STRAP_REG 0x404030u

// Imported from the firmware environment at boot.
extern u8 tlmd_primary_macaddr[6];
extern int tlmd_eth0_no_mdio;
extern char tlmd_eth0_phy[64];
extern char tlmd_eth0_phyaddr[64];
extern unsigned int tlmd_eth0_speed;
extern unsigned int tlmd_dram0_size_mb, tlmd_dram1_size_mb;
extern char tlmd_qbl_boardname[64];
extern char arcs_cmdline[COMMAND_LINE_SIZE];
extern unsigned int tlmd_mtd_rootfs_start, tlmd_mtd_rootfs_len;
extern unsigned int tlmd_mtd_kernel_start, tlmd_mtd_kernel_len;
extern unsigned int tlmd_mtd_macaddr_start, tlmd_mtd_macaddr_len;
extern unsigned int tlmd_mtd_macadr_start, tlmd_mtd_macadr_len;
extern unsigned int tlmd_mtd_ocap_start, tlmd_mtd_ocap_len;
extern unsigned int tlmd_mtd_flash_size_mb;
extern char tlmd_mtd_flash_type[64];
extern unsigned int tlmd_dram1_vorex_mb;
extern unsigned int tlmd_dram1_start;
extern unsigned int tlmd_early_uart;
extern unsigned int tlmd_base_baud0, tlmd_base_baud;

// Chip features (set once at boot by the chip set-up).
extern u32 tlmips_smp_enabled, tlmd_sata_enabled, tlmd_usb_enabled, tlmd_pm_enabled;
extern u32 tlmd_moca_enabled, tlmd_pcie_enabled;

// The firmware values kernel_entry saved before clearing the zero-initialised data.
extern u32 qbl_handle, qbl_entry, qbl_seal;

void prom_init();
void expand_ubiroot();
void plat_mem_setup();
void prom_free_prom_memory();
void prom_putchar(char c);
const char *get_system_type();
int hex(char c);

// Chip set-up.
void tlchip_check_compat();
void tlchip_set_features();
void tlchip_early_setup();
void tlchip_usb_init();
void tlchip_sata3_init();
int tlmd_alloc_macaddr(u8 *buf);
int tlmd_get_macaddr(u8 *buf, int index);
int sata3_ssc_setup(char *str);

// Memory windows and sizing.
void board_get_ram_size(unsigned int *dram0_mb, unsigned int *dram1_mb);
void plat_wired_tlb_setup();
void tlmd_tlb_init();
void tlmd_wraparound_check();
// The uncached TLB pair through which sizing and the wrap-around check touch physical memory:
// `a` at tlmd_probe_va, `b` at tlmd_probe_va + 4 KB, in the first unwired slot.
extern const u32 tlmd_probe_va;
void tlmd_probe_map(phys_addr_t a, phys_addr_t b);
void tlmd_probe_unmap();

// Reserved-memory regions for the SoC's engines ("tlmem"): up to four records; a record is
// valid once the kernel actually reserved it (or it was added for the second controller).
#define TLMEM_MAX_REGIONS 4
struct tlmem_region {
  u32 start;
  u32 size;
  int valid;
};
static_assert(sizeof(struct tlmem_region) == 12);
extern struct tlmem_region tlmem_regions[TLMEM_MAX_REGIONS];
extern int n_tlmem_regions;
extern int tlmem_disabled;
extern int tlmem_defaults_set;
int tlmem_setup(char *str);
// Whether a physical range touches one of the regions above.
bool tlmd_range_kept(phys_addr_t start, phys_addr_t size);

// Flash partition map from the firmware variables: the number of records (2 to 4) stored in a
// new array the caller owns, -ENODEV without a root area, -ENOMEM.
struct mtd_partition;
int board_get_partition_map(struct mtd_partition **p);
struct tlmd_ocap_info {
  u32 start;
  u32 len;
  int docsis_platform;
};
void tlmd_get_ocap_info(struct tlmd_ocap_info *info);
void board_pinmux_setup();

// Platform devices and the flash chip selects of the external bus interface.
#define TLMD_EBI_CS_COUNT 5
enum { TLMD_FLASH_NONE = 0, TLMD_FLASH_NOR = 1, TLMD_FLASH_NAND = 2, TLMD_FLASH_SPI = 3 };
struct tlmd_cs_info {
  u32 type;
  u32 base;
  u32 size;
  u32 width;
  u32 raw_base;
  u32 raw_config;
};
static_assert(sizeof(struct tlmd_cs_info) == 24);
extern struct tlmd_cs_info cs_info[TLMD_EBI_CS_COUNT];
int platform_devices_setup();
int tlmdstb_mtd_setup();
void tlmd_setup_cs(int cs, int nr_parts, struct mtd_partition *parts);
void ebi_restore_settings();
// Boot-option state: "noflash", "spics=MASK", "nandcs=LIST".
extern int noflash;
extern u32 extra_spi_cs;
extern int nandcs[TLMD_EBI_CS_COUNT];
int noflash_setup(char *str);
int spics_setup(char *str);
int nandcs_setup(char *str);

// Reserved-memory look-ups for drivers.
struct mm_struct;
struct vm_area_struct;
struct page;
int tlmd_memc1_tlmem();
int tlmem_region_setup();
int tlmem_find_region(unsigned long addr, unsigned long size);
int tlmem_region_info(int idx, unsigned long *addr, unsigned long *size);
int tlmem_get_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
                   struct page **page, int write);

// Power management: 1 (the default) lets halt and power-off enter the S3 cold-boot state.
extern int tlmd_pm_halt_mode;
void tlmd_pm_s3_cold_boot();
