// Cache maintenance hooks, installed by the cache set-up for the CPU's caches.
#pragma once

#include <vorex/mm_types.h>
#include <vorex/sched.h>
#include <vorex/types.h>

// Each hook is a pointer read at the moment of the call, so callers reach whichever routine the
// cache set-up last stored.
extern void (*flush_cache_all)();
extern void (*__flush_cache_all)();
extern void (*flush_cache_mm)(struct mm_struct *mm);
extern void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
// The range hooks take a start and an end address.
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
extern void (*__flush_cache_vmap)();
extern void (*__flush_cache_vunmap)();
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)();
extern void (*flush_data_cache_page)(unsigned long addr);
extern void (*local_flush_data_cache_page)(void *addr);
// The DMA hooks take a byte count instead. For example, a 256-byte buffer at 0x1000 is passed as
// (0x1000, 256), not (0x1000, 0x1100).
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);
// The page forms take one address; the whole-cache forms take none.
extern void (*r4k_blast_dcache)();
extern void (*r4k_blast_icache)();
extern void (*r4k_blast_dcache_page)(unsigned long addr);
extern void (*r4k_blast_icache_page)(unsigned long addr);
extern void (*r4k_blast_scache)();
extern void (*r4k_blast_scache_page)(unsigned long addr);

extern unsigned long icache_size, dcache_size, scache_size;
extern unsigned long shm_align_mask;
extern int cca;

void cpu_cache_init();
void r4k_cache_init();
int tlmd_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
// It has the same parameters as tlmd_cacheflush, and extern "C" keeps its symbol unmangled.
extern "C" int sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
void tlmd_inv_prefetch(unsigned long addr, unsigned long size);
void tlmd_get_cache_info(u32 *info);


// Page-colour protocol (called by the generic memory code).
void __flush_dcache_page(struct page *page);
void __flush_anon_page(struct page *page, unsigned long vmaddr);
// The entry is passed by value, so the hook gets a copy, not a pointer into the page table.
void __update_cache(unsigned long address, pte_t pte);
