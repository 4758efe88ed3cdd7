// Memory start-up on the architecture side: the kernel page directory, the zone sizes, the
// hand-over of boot memory, the zero page, the release of init memory, and the RAM tests.
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/tlmd.h>
#include <vorex/bootmem.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/printk.h>
#include <vorex/string.h>

// The kernel's directory (also the one in use until a task brings its own) and the table
// every absent directory entry points at. Both are page aligned: the refill handler indexes them.
alignas(4096) pgd_t swapper_pg_dir[PTRS_PER_PGD];
alignas(4096) pte_t invalid_pte_table[PTRS_PER_PTE];

void *high_memory;
unsigned long max_mapnr;
unsigned long empty_zero_page;
unsigned long zero_page_mask;

void pgd_init(pgd_t *pgd) {
  // Half a directory: 512 entries, eight per round.
  pgd_t table = (pgd_t)invalid_pte_table;
  for (pgd_t *p = pgd, *end = pgd + PTRS_PER_PGD / 2; p < end; p += 8)
    p[0] = p[1] = p[2] = p[3] = p[4] = p[5] = p[6] = p[7] = table;
}

// The fixed-address range 0xFF000000..0xFF011000 needs no tables in this build.
static void fixrange_init(unsigned long, unsigned long, pgd_t *) {}

static void __init pagetable_init() {
  pgd_init(swapper_pg_dir);
  pgd_init(swapper_pg_dir + PTRS_PER_PGD / 2);
  fixrange_init(0xFF000000ul, 0xFF011000ul, swapper_pg_dir);
}

void __init paging_init() {
  pagetable_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
  max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
  free_area_init_nodes(max_zone_pfns);
}

// The core has no memory accessibility attribute registers; a CPU that has them is not one
// this kernel runs on, so there is nothing to program.
void maar_init() {
  if (!cpu_opt(CPU_OPT_MAAR)) return;
  printk(KERN_WARNING "MAAR registers present but not supported\n");
}

static void __init setup_zero_pages() {
  unsigned int order = cpu_opt(CPU_OPT_VCE) ? 3 : 0;
  empty_zero_page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
  if (!empty_zero_page) panic("Oh boy, that early out of memory?");
  struct page *page = virt_to_page((void *)empty_zero_page);
  split_page(page, order);
  for (unsigned int i = 0; i < (1u << order); i++, page++) {
    SetPageReserved(page);
    adjust_managed_page_count(page, -1);
  }
  zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
}

void __init mem_init() {
  max_mapnr = max_low_pfn;
  high_memory = (void *)(0x80000000ul + (max_low_pfn << PAGE_SHIFT));
  maar_init();
  free_all_bootmem();
  setup_zero_pages();
  mem_init_print_info(nullptr);
}

// Frees the kernel's init sections once every initcall has run; runs from init code itself,
// which is why it is not marked init.
void free_initmem() {
  prom_free_prom_memory();
  free_reserved_area(__init_begin, __init_end, 0xCC, "unused kernel");
}

void free_initrd_mem(unsigned long start, unsigned long end) {
  free_reserved_area((void *)start, (void *)end, 0xCC, "initrd");
}

// Only whole frames count: a frame that a RAM entry covers in part is not RAM.
int page_is_ram(unsigned long pfn) {
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const struct boot_mem_map_entry &e = boot_mem_map.map[i];
    if (e.type != BOOT_MEM_RAM && e.type != BOOT_MEM_INIT_RAM) continue;
    unsigned long long start = ((unsigned long long)e.addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long long end = ((unsigned long long)e.addr + e.size) >> PAGE_SHIFT;
    if (pfn >= start && pfn < end) return 1;
  }
  return 0;
}

bool __virt_addr_valid(const volatile void *kaddr) {
  return pfn_valid(((unsigned long)kaddr - 0x80000000ul) >> PAGE_SHIFT);
}

// A zeroed page from the page allocator for a kernel PTE table (the consistent window's).
pte_t *pte_alloc_kernel_table() {
  unsigned long page = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
  return (pte_t *)page;
}
