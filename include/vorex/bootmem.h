// Boot-time memory: the bitmap allocator and the memblock allocator's boot allocations.
#pragma once

#include <vorex/types.h>

unsigned long init_bootmem_node(int node, unsigned long mapstart, unsigned long start_pfn,
                                unsigned long end_pfn);
int reserve_bootmem(phys_addr_t addr, unsigned long size, int flags);
// Zeroed boot memory; panics when none is left.
void *alloc_bootmem(unsigned long size);
// Boot memory that is never freed (the blacklist, the command-line copies): zeroed, or NULL.
void *memblock_virt_alloc(size_t size, size_t align);
