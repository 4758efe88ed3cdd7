// A small machine for the boot-memory allocators: RAM is a host mapping that stands for physical
// addresses from 0, reached through the kernel's direct-map rule (__va/__pa), and every global
// of the memblock map, the boot allocator, the section table and the node starts empty.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include <vorex/bootmem.h>
#include <vorex/memblock.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>

namespace bootmem_world {

// Pages on the zones' buddy lists: Σ nr_free × 2^order.
unsigned long pages_in_buddy_lists();
// Whether frame `pfn` lies inside a free buddy block of order `min_order` or more.
bool frame_in_free_block(unsigned long pfn, unsigned int min_order = 0);
// Single pages freed since reset() (they enter through the per-CPU entry point).
// Whether the slab allocator counts as up.
extern bool slab_up;

// Empties the memblock map, the section table, the node and the counters.
void reset();

// Physical ranges as [start, end) byte addresses.
using range = std::pair<phys_addr_t, phys_addr_t>;

// The architecture's boot sequence over `ranges` (node 0): memblock, a bitmap at `mapstart`
// covering frames 0 to the end of the last range, every range freed above `reserved_end`
// (bytes; the "kernel image" below it stays reserved), the bitmap reserved, sections marked.
void boot(std::initializer_list<range> ranges, phys_addr_t reserved_end = 0x100000,
          unsigned long mapstart_pfn = 0x100);

// Whether the boot allocator's bit for `pfn` is set (reserved or allocated).
bool frame_reserved(unsigned long pfn);

}  // namespace bootmem_world

class BootMemory : public ::testing::Test {
 protected:
  void SetUp() override;
};
