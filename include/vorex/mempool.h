// Memory pools: a reserve of pre-allocated elements that lets code on the memory-freeing path
// (block I/O, network file-system requests) always make progress. An allocation tries the
// underlying allocator first and falls back on the reserve; freed elements refill the reserve
// before they go back to the allocator.
#pragma once

#include <vorex/gfp.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct kmem_cache;

typedef void *mempool_alloc_t(gfp_t gfp_mask, void *pool_data);
typedef void mempool_free_t(void *element, void *pool_data);

struct mempool {
  spinlock_t lock;      // counts and the element array; taken with interrupts off
  int min_nr;           // elements the reserve holds when full
  // Elements in the reserve now, 0 <= curr_nr <= min_nr. mempool_free tests it without the
  // lock first (a stale answer only delays a refill).
  int curr_nr VX_GUARDED_BY(lock);
  void **elements;      // the reserve, a stack of min_nr slots
  void *pool_data;      // the callbacks' argument
  mempool_alloc_t *alloc;
  mempool_free_t *free;
  struct wait_queue_head wait;  // tasks waiting for an element to come back
};
typedef struct mempool mempool_t;

// A pool with a full reserve of min_nr elements, or NULL. May sleep (GFP_KERNEL).
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
                               gfp_t gfp_mask, int node_id);
// Frees the reserve and the pool; every element must have come back. NULL does nothing.
void mempool_destroy(mempool_t *pool);
// Changes the reserve size (new_min_nr > 0): 0 or -ENOMEM. May sleep.
int mempool_resize(mempool_t *pool, int new_min_nr);
// An element; NULL only when gfp_mask forbids direct reclaim and neither the allocator nor the
// reserve has one. With direct reclaim allowed it waits and never fails.
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
// Returns an element (NULL does nothing). Any context.
void mempool_free(void *element, mempool_t *pool);

// Ready-made callback pairs: objects of a slab cache (pool_data the cache), general-purpose
// allocations of one size (pool_data the size) and page blocks of one order (pool_data the order).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

static inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *cache) {
  return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
static inline mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size) {
  return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}
static inline mempool_t *mempool_create_page_pool(int min_nr, int order) {
  return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)order);
}
