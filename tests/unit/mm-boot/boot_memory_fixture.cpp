/*
 * Builds the test machine behind BootMemory: a 1 GB anonymous host mapping serves as physical RAM
 * from address 0 at the direct-map base, and the kernel globals the allocators read are defined
 * here. SetUp calls reset(), which empties memblock, the section table, the node and the counters.
 * A test then calls boot() to run the boot sequence over its ranges. The query helpers read the
 * buddy free lists or the boot bitmap afterwards, so frame_reserved only works once boot() or
 * init_bootmem_node has installed a bitmap.
 */
#include "boot_memory_fixture.h"

#include <sys/mman.h>

#include <cstring>

#include "kernel_fixture.h"
#include <asm/tlmd.h>
#include <vorex/bitops.h>
#include <vorex/page-flags.h>
#include <vorex/percpu.h>
#include <vorex/vmstat.h>
#include "internal.h"

// 1 GB of address space for physical 0 to 0x40000000; only touched pages take memory.
static uintptr_t map_ram() {
  // MAP_NORESERVE with an anonymous private mapping commits host memory only for touched pages;
  // abort because this runs during static initialisation, before any test can report a failure.
  void *p = mmap(nullptr, 1ul << 30, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) abort();
  return (uintptr_t)p;
}
uintptr_t vx_direct_map_base = map_ram();

// What the code under test reads from the rest of the kernel.
unsigned long min_low_pfn, max_low_pfn, max_pfn;
unsigned int tlmd_dram0_size_mb = 512;

namespace bootmem_world {
bool slab_up;
}  // namespace bootmem_world

bool slab_is_available() { return bootmem_world::slab_up; }

namespace bootmem_world {

// nr_free counts blocks, so shifting by the order turns them into pages: 3 free order-5 blocks add
// 3 << 5 = 96.
unsigned long pages_in_buddy_lists() {
  unsigned long sum = 0;
  for (const struct zone &zone : contig_page_data.node_zones)
    for (unsigned order = 0; order < MAX_ORDER; order++) sum += zone.free_area[order].nr_free << order;
  return sum;
}

bool frame_in_free_block(unsigned long pfn, unsigned int min_order) {
  for (unsigned order = min_order; order < MAX_ORDER; order++) {
    // Rounds pfn down to the head a block of this order would have, e.g. pfn 0x605 at order 5
    // gives 0x600; it matches only if that head is a buddy page whose private_ holds exactly this
    // order.
    const struct page *head = pfn_to_page(pfn & ~((1ul << order) - 1));
    if (PageBuddy(head) && head->private_ == order) return true;
  }
  return false;
}

void reset() {
  // A single zero-size region is how an empty array looks, so the count is 1, not 0.
  memblock.memory.cnt = memblock.reserved.cnt = 1;
  memblock.memory.total_size = memblock.reserved.total_size = 0;
  memblock.memory.regions[0] = {0, 0, 0, 0};
  memblock.reserved.regions[0] = {0, 0, 0, 0};
  memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
  memblock_debug = 0;
  bootmem_debug = 0;
  memset(mem_section, 0, sizeof(mem_section));
  // The node's bdata pointer is saved across the memset, which would otherwise clear it.
  struct bootmem_data *bdata = contig_page_data.bdata;
  memset(&contig_page_data, 0, sizeof(contig_page_data));
  contig_page_data.bdata = bdata;
  nr_kernel_pages = nr_all_pages = totalram_pages = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) pageset_init(&per_cpu(boot_pageset, cpu));
  for (auto &v : vm_zone_stat) atomic_long_set(&v, 0);
  for (auto &v : vm_node_stat) atomic_long_set(&v, 0);
  slab_up = false;
  // The parsers take a writable char *, hence an array rather than a literal.
  char zero[] = "0";
  cmdline_parse_kernelcore(zero);
  cmdline_parse_movablecore(zero);
  mirrored_kernelcore = false;
  fixture::reset();
}

void boot(std::initializer_list<range> ranges, phys_addr_t reserved_end, unsigned long mapstart_pfn) {
  unsigned long end_pfn = 0;
  for (const range &r : ranges) end_pfn = std::max(end_pfn, (unsigned long)PFN_DOWN((u64)r.second));
  min_low_pfn = 0;
  max_low_pfn = max_pfn = end_pfn;
  // The bitmap starts at mapstart_pfn and covers frames 0 to end_pfn; mapsize is its length in
  // bytes.
  unsigned long mapsize = init_bootmem_node(0, mapstart_pfn, 0, end_pfn);
  for (const range &r : ranges) memblock_add_node(r.first, r.second - r.first, 0);
  for (const range &r : ranges) {
    // Only the part above reserved_end is freed: with the defaults and {0, 0x800000}, [0x100000,
    // 0x800000) is freed and ranges wholly below are skipped.
    phys_addr_t start = std::max(r.first, reserved_end);
    if (start < r.second) free_bootmem(start, r.second - start);
  }
  // Reserved after the frees, because the default bitmap at frame 0x100 lies inside the span just
  // freed.
  reserve_bootmem(PFN_PHYS(mapstart_pfn), mapsize, 0);
  // Start rounds up and end rounds down, so partial pages at range edges mark no section.
  for (const range &r : ranges) memory_present(0, PFN_UP(r.first), PFN_DOWN((u64)r.second));
}

bool frame_reserved(unsigned long pfn) {
  const struct bootmem_data *bdata = &bootmem_node_data[0];
  // The bit index is relative to the node's first frame, which boot() sets to 0.
  return test_bit(pfn - bdata->node_min_pfn, static_cast<const u32 *>(bdata->node_bootmem_map));
}

}  // namespace bootmem_world

void BootMemory::SetUp() { bootmem_world::reset(); }
