// The uncached window for coherent DMA buffers: virtual 0xff400000-0xff7fffff, one page table.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

#define CONSISTENT_BASE 0xFF400000u
#define CONSISTENT_END 0xFF800000u

// The window's page table (1,024 entries), set up by consistent_init.
extern u32 *consistent_pte;

// Maps `size` bytes (a multiple of 4,096) of physical memory at `phys` uncached into the window,
// first fit from the bottom. 0 and the window address in *va, or -EINVAL (no room, no memory).
int tlmd_map_coherent(dma_addr_t cpu_addr, phys_addr_t phys, unsigned long size, void **va, gfp_t gfp);
// Unmaps the region that starts at `va`; its physical address, or 0 (with a message) when there
// is no such region.
phys_addr_t tlmd_unmap_coherent(void *va);
int consistent_init();

// Whether a /dev/mem mapping of `phys` for a file opened with `f_flags` must be uncached.
struct file;
bool __uncached_access(struct file *file, phys_addr_t phys);
