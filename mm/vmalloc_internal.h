// Shared between the vmalloc window's range allocator, its block allocator and its front end.
#pragma once

#include <asm/cacheflush.h>
#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/vmalloc.h>

// Flags a nested allocation (records, page arrays) keeps from its caller's: the reclaim-behaviour
// bits only, never zone or placement bits.
#define GFP_RECLAIM_MASK 0x2493ee0u

extern spinlock_t vmap_area_lock;
// Every reserved range, in address order, as a list and as a tree.
extern struct list_head vmap_area_list VX_GUARDED_BY(vmap_area_lock);
extern struct rb_root vmap_area_root VX_GUARDED_BY(vmap_area_lock);
extern unsigned long vmap_area_pcpu_hole;
extern atomic_t vmap_lazy_nr;
extern bool vmap_initialized;

// Reserves [start, start + size) inside [vstart, vend) with start a multiple of align: the new
// area, ERR_PTR(-ENOMEM) without a record, ERR_PTR(-EBUSY) without a hole.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, int node, gfp_t gfp_mask);
struct vmap_area *find_vmap_area(unsigned long addr);
void __insert_vmap_area(struct vmap_area *va) VX_REQUIRES(vmap_area_lock);
void __free_vmap_area(struct vmap_area *va) VX_REQUIRES(vmap_area_lock);
// The range's page tables are already cleared; its address space comes back with a purge.
void free_vmap_area_noflush(struct vmap_area *va);
// Releases lazily freed ranges and flushes the TLB once for [*start, *end) widened by them.
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, int sync, int force_flush);
void purge_vmap_area_lazy();
unsigned long lazy_max_pages();
// The common body of the reservations: size rounded to pages, plus the guard page.
struct vm_struct *vmalloc_get_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                        unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
                                        const void *caller);
void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags, const void *caller);
// Creates the areas of the ranges registered before the allocator was up.
void vmap_areas_init();

// Blocks: per-CPU queue set-up, and the release of fragmented blocks before a synchronous purge.
void vmap_block_queues_init();
void purge_fragmented_blocks_allcpus();
// For checks of readers walking a queue: a CPU's queue of blocks with room, and the queue link of
// the block holding addr (null when no block holds it). Neither takes a lock.
struct list_head *vmap_block_queue_of(int cpu);
struct list_head *vmap_block_link_of(unsigned long addr);

// Cache maintenance around mapping and unmapping a range (the whole data cache on this CPU).
static inline void flush_cache_vmap(unsigned long, unsigned long) {
  if (__flush_cache_vmap) __flush_cache_vmap();
}
static inline void flush_cache_vunmap(unsigned long, unsigned long) {
  if (__flush_cache_vunmap) __flush_cache_vunmap();
}
