// Architecture set-up: the CPU and firmware probe, the boot memory map, the command line.
#include <asm/addrspace.h>
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/cpu-probe.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <asm/smp-ops.h>
#include <asm/tlmd.h>
#include <vorex/cmdline.h>
#include <vorex/console.h>
#include <vorex/bootmem.h>
#include <vorex/init.h>
#include <vorex/ioport.h>
#include <vorex/memblock.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/pfn.h>
#include <vorex/cpumask.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/string.h>


// Frames above this (physical 0x50000000) are not used: there is no high memory.
#define MAX_LOW_PFN_LIMIT 0x50000ul
// The smallest memory the kernel runs in: the smallest size the platform's memory probe reports.
#define MIN_MEMORY_SIZE (4u << 20)

// Firmware arguments as kernel_entry found them (this platform reads qbl_* instead).
unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;

struct boot_mem_map boot_mem_map;
int usermem;
char builtin_cmdline[COMMAND_LINE_SIZE] __initdata =
    "libata.force=1:3.0G,2:3.0G,3:3.0G ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs "
    "tlmem=192M@64M";
char boot_command_line[COMMAND_LINE_SIZE] __initdata;
static char command_line[COMMAND_LINE_SIZE] __initdata;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
unsigned long min_low_pfn, max_low_pfn, max_pfn;
static char mips_machine_name[64] = "Unknown";

void add_memory_region(phys_addr_t start, phys_addr_t size, long type) {
  u64 end = (u64)start + size;
  if (end == (1ull << 32)) {
    size--;
  } else if (end > (1ull << 32)) {
    printk(KERN_WARNING "Trying to add an invalid memory region, skipped\n");
    return;
  }
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    boot_mem_map_entry *e = &boot_mem_map.map[i];
    if (e->type != type) continue;
    u64 e_start = e->addr, e_end = (u64)e->addr + e->size;
    u64 n_start = start, n_end = (u64)start + size;
    if (n_start > e_end || e_start > n_end) continue;
    u64 u_start = n_start < e_start ? n_start : e_start;
    u64 u_end = n_end > e_end ? n_end : e_end;
    e->addr = (u32)u_start;
    e->size = (u32)(u_end - u_start);
    return;
  }
  if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
    printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
    return;
  }
  boot_mem_map_entry *e = &boot_mem_map.map[boot_mem_map.nr_map++];
  e->addr = start;
  e->size = size;
  e->type = type;
}

// Probes by aliasing: the memory wraps where the word `size` bytes on reads back the probe word.
static u32 detect_magic = 0x4d656d53;  // "MemS"

void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max) {
  phys_addr_t size;
  for (size = sz_min; size < sz_max; size <<= 1)
    if (!memcmp(&detect_magic, (const char *)&detect_magic + size, sizeof(detect_magic))) break;
  add_memory_region(start, size, BOOT_MEM_RAM);
}

void arch_mem_addpart(phys_addr_t start, phys_addr_t end, int type) {
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    if (start >= e->addr && (u64)start < (u64)e->addr + e->size) return;
  }
  add_memory_region(start, end - start, type);
}

void print_memory_map() {
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    printk(KERN_INFO " memory: %0*Lx @ %0*Lx ", 8, (unsigned long long)e->size, 8,
           (unsigned long long)e->addr);
    switch (e->type) {
      case BOOT_MEM_RAM: printk(KERN_CONT "(usable)\n"); break;
      case BOOT_MEM_ROM_DATA: printk(KERN_CONT "(ROM data)\n"); break;
      case BOOT_MEM_RESERVED: printk(KERN_CONT "(reserved)\n"); break;
      case BOOT_MEM_INIT_RAM: printk(KERN_CONT "(usable after init)\n"); break;
      default: printk(KERN_CONT "type %lu\n", (unsigned long)e->type); break;
    }
  }
}

// The map the firmware reported, kept when the first "mem" option replaces it: a "mem" range
// only selects from that memory. Anything else in the physical space is the SoC's register
// window or nothing at all, and taken as RAM it is handed out as pages.
static struct boot_mem_map firmware_mem_map __initdata;

int __init early_parse_mem(char *p) {
  if (!p) return 0;
  const char *arg = p;
  // 64-bit arithmetic: a size or start past 4 GB must not wrap into low memory.
  u64 size = memparse(p, &p);
  u64 start = 0;
  if (*p == '@') start = memparse(p + 1, &p);
  u64 end = start + size < start ? ~0ull : start + size;

  const struct boot_mem_map &fw = usermem ? firmware_mem_map : boot_mem_map;
  struct { u64 start, end; } pieces[BOOT_MEM_MAP_MAX];
  int nr_pieces = 0;
  u64 taken = 0;
  for (int i = 0; i < fw.nr_map; i++) {
    const boot_mem_map_entry *e = &fw.map[i];
    if (e->type != BOOT_MEM_RAM) continue;
    u64 s = start > e->addr ? start : e->addr;
    u64 t = (u64)e->addr + e->size;
    if (end < t) t = end;
    if (s >= t) continue;
    pieces[nr_pieces++] = {s, t};
    taken += t - s;
  }
  if (!taken) {
    printk(KERN_WARNING "mem=%s: no memory reported by the firmware in that range, ignored\n", arg);
    return 0;
  }
  if (taken < end - start)
    printk(KERN_WARNING "mem=%s: %lluK outside the memory reported by the firmware, ignored\n", arg,
           (end - start - taken) >> 10);
  if (!usermem) {
    firmware_mem_map = boot_mem_map;
    boot_mem_map.nr_map = 0;
    usermem = 1;
  }
  for (int i = 0; i < nr_pieces; i++)
    add_memory_region((phys_addr_t)pieces[i].start, (phys_addr_t)(pieces[i].end - pieces[i].start),
                      BOOT_MEM_RAM);
  return 0;
}
early_param("mem", early_parse_mem);

int __init rd_start_early(char *p) {
  if (!p) return 0;
  unsigned long start = (unsigned long)memparse(p, &p);
  initrd_start = start;
  initrd_end += start;
  return 0;
}
early_param("rd_start", rd_start_early);

int __init rd_size_early(char *p) {
  if (!p) return 0;
  initrd_end += (unsigned long)memparse(p, &p);
  return 0;
}
early_param("rd_size", rd_size_early);

const char *mips_get_machine_name() { return mips_machine_name; }

void mips_set_machine_name(const char *name) {
  if (!name) return;
  strlcpy(mips_machine_name, name, sizeof(mips_machine_name));
  printk(KERN_INFO "MIPS: machine is %s\n", mips_machine_name);
}

// The built-in line, then the firmware's after one blank; both bounded to the buffer.
static void __init assemble_command_line() {
  if (builtin_cmdline[0]) {
    if (boot_command_line[0]) strlcat(boot_command_line, " ", COMMAND_LINE_SIZE);
    strlcat(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
  }
  if (arcs_cmdline[0]) {
    if (boot_command_line[0]) strlcat(boot_command_line, " ", COMMAND_LINE_SIZE);
    strlcat(boot_command_line, arcs_cmdline, COMMAND_LINE_SIZE);
  }
  strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
}

static void __init check_initrd() {
  if (!initrd_start || initrd_end <= initrd_start) {
    initrd_start = initrd_end = 0;
    return;
  }
  if (initrd_start & (PAGE_SIZE - 1)) {
    printk(KERN_ERR "initrd start must be page aligned\n");
    initrd_start = initrd_end = 0;
    return;
  }
  if (initrd_start < PAGE_OFFSET) {
    printk(KERN_ERR "initrd start < PAGE_OFFSET\n");
    initrd_start = initrd_end = 0;
    return;
  }
  ROOT_DEV = MKDEV(1, 0);
}

// Frame bounds of usable RAM and the start of the boot allocator's bitmap.
static unsigned long __init compute_bounds() {
  unsigned long reserved_end = PFN_UP(__pa(_end));
  unsigned long mapstart = ~0ul, mapstart_without_initrd = ~0ul;
  bool any = false;
  min_low_pfn = ~0ul;
  max_low_pfn = 0;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    if (e->type != BOOT_MEM_RAM) continue;
    unsigned long start = PFN_UP(e->addr);
    unsigned long end = PFN_DOWN((u64)e->addr + e->size);
    any = true;
    if (end > max_low_pfn) max_low_pfn = end;
    if (start < min_low_pfn) min_low_pfn = start;
    if (end <= reserved_end) continue;
    unsigned long s = start > reserved_end ? start : reserved_end;
    if (s < mapstart_without_initrd) mapstart_without_initrd = s;
    if (initrd_end && end <= PFN_UP(__pa(initrd_end))) continue;
    if (s < mapstart) mapstart = s;
  }
  // An initrd that ends beyond every RAM entry is dropped later ("Initrd extends beyond end of
  // memory"); the bitmap must still go into RAM, not after it.
  bool initrd_in_ram = mapstart != ~0ul;
  if (!initrd_in_ram) mapstart = mapstart_without_initrd;
  if (!any || min_low_pfn >= max_low_pfn) panic("Incorrect memory mapping !!!");
  if (min_low_pfn > 0)
    printk(KERN_INFO "Wasting %lu bytes for tracking %lu unused pages\n", min_low_pfn * 36,
           min_low_pfn);
  min_low_pfn = 0;
  max_pfn = max_low_pfn;
  if (max_low_pfn > MAX_LOW_PFN_LIMIT) max_low_pfn = MAX_LOW_PFN_LIMIT;
  if (initrd_end && initrd_in_ram && PFN_UP(__pa(initrd_end)) > mapstart) {
    // The bitmap's pages are freed with the boot allocator; after an initrd that ends where the
    // engines' reserved memory starts they would hand that memory to the page allocator. Below
    // the initrd, behind the kernel, there is room for it.
    unsigned long bitmap_bytes = PFN_PHYS(bootmem_bootmap_pages(max_low_pfn - min_low_pfn));
    unsigned long after = PFN_UP(__pa(initrd_end));
    if (!tlmd_range_kept(PFN_PHYS(after), bitmap_bytes) ||
        PFN_PHYS(mapstart_without_initrd) + bitmap_bytes > __pa(initrd_start))
      mapstart = after;
    else
      mapstart = mapstart_without_initrd;
  }
  return mapstart;
}

static struct resource code_resource = {0, 0, "Kernel code", IORESOURCE_MEM | IORESOURCE_BUSY};
static struct resource data_resource = {0, 0, "Kernel data", IORESOURCE_MEM | IORESOURCE_BUSY};

// Hands low memory to the boot allocator and the memory models, then places the initrd.
static void __init bootmem_init(unsigned long mapstart) {
  unsigned long reserved_end = PFN_UP(__pa(_end));
  unsigned long bootmap_size = init_bootmem_node(0, mapstart, min_low_pfn, max_low_pfn);

  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    unsigned long start = PFN_UP(e->addr), end = PFN_DOWN((u64)e->addr + e->size);
    if (start < min_low_pfn) start = min_low_pfn;
    if (end > max_low_pfn) end = max_low_pfn;
    if (end > start) memblock_add_node(PFN_PHYS(start), PFN_PHYS(end - start), 0);
  }

  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    unsigned long start = PFN_UP(e->addr), end = PFN_DOWN((u64)e->addr + e->size);
    if (e->type == BOOT_MEM_INIT_RAM) {
      memory_present(0, start, end);
      continue;
    }
    if (e->type != BOOT_MEM_RAM || start >= max_low_pfn) continue;
    if (start < reserved_end) start = reserved_end;
    if (end > max_low_pfn) end = max_low_pfn;
    if (end <= start) continue;
    tlmd_free_bootmem(PFN_PHYS(start), PFN_PHYS(end - start));
  }

  reserve_bootmem(PFN_PHYS(mapstart), bootmap_size, 0);

  if (initrd_start) {
    unsigned long size = initrd_end - initrd_start;
    if (size == 0) {
      printk(KERN_INFO "Initrd not found or empty");
      printk(KERN_CONT " - disabling initrd\n");
      initrd_start = initrd_end = 0;
    } else if (PFN_UP(__pa(initrd_end)) > max_low_pfn || initrd_end < initrd_start) {
      printk(KERN_ERR "Initrd extends beyond end of memory");
      printk(KERN_CONT " - disabling initrd\n");
      initrd_start = initrd_end = 0;
    } else {
      reserve_bootmem(__pa(initrd_start), size, 0);
      initrd_below_start_ok = 1;
      printk(KERN_INFO "Initial ramdisk at: 0x%lx (%lu bytes)\n", initrd_start, size);
    }
  }

  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    if (e->type == BOOT_MEM_RAM)
      memory_present(0, PFN_UP(e->addr), PFN_DOWN((u64)e->addr + e->size));
  }
  sparse_init();
  reserve_memblock_reserved_regions();
}

// "Kernel code" and "Kernel data" settle inside the RAM resource that holds them.
static void __init resource_init() {
  code_resource.start = __pa(_text);
  code_resource.end = __pa(_etext) - 1;
  data_resource.start = __pa(_etext);
  data_resource.end = __pa(_edata) - 1;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    if (e->addr >= 0x50000000u) continue;
    u64 end = (u64)e->addr + e->size - 1;
    if (end > 0x4FFFFFFFu) end = 0x4FFFFFFFu;
    auto *res = (struct resource *)alloc_bootmem(sizeof(struct resource));
    res->start = e->addr;
    res->end = (u32)end;
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    bool ram = e->type == BOOT_MEM_RAM || e->type == BOOT_MEM_ROM_DATA || e->type == BOOT_MEM_INIT_RAM;
    res->name = ram ? "System RAM" : "reserved";
    if (ram) res->flags |= IORESOURCE_SYSTEM_RAM;
    request_resource(&iomem_resource, res);
    request_resource(res, &code_resource);
    request_resource(res, &data_resource);
  }
}

// The kernel's own image is always part of the map.
static void __init add_kernel_image_to_map() {
  arch_mem_addpart(__pa(_text) & ~(PAGE_SIZE - 1), (__pa(_edata) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1),
                   BOOT_MEM_RAM);
  arch_mem_addpart(__pa(__init_begin), __pa(__init_end), BOOT_MEM_INIT_RAM);
}

// Below the smallest memory the platform sizes, the boot allocations (the memory map, the
// per-CPU areas, the log) no longer fit and the allocators would be set up over nothing: stop
// with a message instead.
static u64 __init usable_memory() {
  u64 usable = 0;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry *e = &boot_mem_map.map[i];
    if (e->type == BOOT_MEM_RAM || e->type == BOOT_MEM_INIT_RAM) usable += e->size;
  }
  return usable;
}

static void __init check_memory_size() {
  u64 usable = usable_memory();
  if (usable < MIN_MEMORY_SIZE)
    panic("Not enough memory: %lluK usable, Vorex needs at least %uK", usable >> 10,
          MIN_MEMORY_SIZE >> 10);
}

// Possible CPUs: as many as the possible mask's two lowest bits say, at most nr_cpu_ids.
static void __init prefill_possible_map() {
  unsigned int possible = __builtin_popcount(possible_cpu_bits() & 3u);
  if (possible > nr_cpu_ids) possible = nr_cpu_ids;
  for (unsigned int cpu = 0; cpu < 2; cpu++) set_cpu_possible(cpu, cpu < possible);
  nr_cpu_ids = possible;
}

void __init setup_arch(char **cmdline_p) {
  cpu_probe();
  prom_init();
  cpu_report();
  setup_dummy_console();
  plat_mem_setup();

  add_kernel_image_to_map();

  printk(KERN_INFO "Determined physical RAM map:\n");
  print_memory_map();

  assemble_command_line();
  *cmdline_p = command_line;
  parse_early_param();

  if (usermem) {
    // The kernel runs from its image whatever the options chose.
    add_kernel_image_to_map();
    // Ranges too small to run in lose nothing: the firmware's map stays.
    if (usable_memory() < MIN_MEMORY_SIZE) {
      printk(KERN_WARNING "mem=: %lluK is less than the %uK Vorex needs, ignored\n",
             usable_memory() >> 10, MIN_MEMORY_SIZE >> 10);
      boot_mem_map = firmware_mem_map;
      usermem = 0;
    }
  }
  if (usermem) {
    printk(KERN_INFO "User-defined physical RAM map:\n");
    print_memory_map();
  }
  check_memory_size();

  check_initrd();
  unsigned long mapstart = compute_bounds();
  bootmem_init(mapstart);
  resource_init();
  plat_smp_setup();
  prefill_possible_map();
  cpu_cache_init();
  paging_init();
}
