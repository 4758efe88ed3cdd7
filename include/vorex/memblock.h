// The memblock allocator's regions.
#pragma once

#include <vorex/types.h>

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
void reserve_memblock_reserved_regions();
