// DMA pools: small equally sized blocks of coherent DMA memory for one device, each with its CPU
// address and its bus address, carved from whole coherent allocations.
#pragma once

#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct device;

struct dma_pool {
  struct list_head page_list VX_GUARDED_BY(lock);  // the pool's pages, newest first
  spinlock_t lock;             // the page list and the pages' counters; interrupts off
  size_t size;                 // block size
  struct device *dev;
  size_t allocation;           // bytes of one coherent allocation: max(size, 4096)
  size_t boundary;             // no block crosses a multiple of this (from the allocation's start)
  char name[32];
  struct list_head pools;      // link in the device's list of pools
};

// A pool, or NULL (alignment not a power of two, size 0, bad boundary, no memory). May sleep.
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary);
// Frees the pool; NULL does nothing. Pages with blocks in use are reported and left allocated.
void dma_pool_destroy(struct dma_pool *pool);
// A block's CPU address, its bus address in *handle; NULL on failure. Sleeps only if mem_flags
// allow.
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
static inline void *dma_pool_zalloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle) {
  return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
// Returns a block given by its CPU and bus addresses. Any context.
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);

// A pool destroyed with the device's managed resources when its driver detaches.
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);
