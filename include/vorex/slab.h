// General-purpose and per-type object allocation.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct kmem_cache;

// Cache flags of kmem_cache_create.
#define SLAB_VERIFY 0x100u                // on free, check the object belongs to the cache
#define SLAB_REDZONE 0x400u               // guard words around objects (dropped)
#define SLAB_POISON_OBJECTS 0x800u        // pattern-fill freed objects (dropped)
#define SLAB_CACHELINE_ALIGN 0x2000u      // align objects to the cache line
#define SLAB_DMA_PAGES 0x4000u            // slab pages taken with GFP_DMA
#define SLAB_TRACK_CALLER 0x10000u        // record the last user (dropped)
#define SLAB_RECLAIMABLE 0x20000u         // slab pages count as reclaimable
#define SLAB_PANIC_ON_FAILURE 0x40000u    // creation failure panics
#define SLAB_RCU_PAGES 0x80000u           // slab pages freed after an RCU grace period
#define SLAB_SPREAD_MEMORY 0x100000u      // spread over memory nodes (no effect with one)
#define SLAB_TRACE_CALLS 0x200000u        // call tracing (dropped)
#define SLAB_NO_LEAK_TRACE 0x800000u      // never leak-traced; freelist never off-slab
#define SLAB_CHARGE_MEMCG 0x4000000u      // objects charged to the allocating task's cgroup
#define SLAB_HWCACHE_ALIGN SLAB_CACHELINE_ALIGN
#define SLAB_RECLAIM_ACCOUNT SLAB_RECLAIMABLE
#define SLAB_PANIC SLAB_PANIC_ON_FAILURE

void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void *obj);
size_t ksize(const void *obj);
void *krealloc(const void *obj, size_t new_size, gfp_t flags);
// krealloc that never frees the old buffer.
void *__krealloc(const void *obj, size_t new_size, gfp_t flags);
// Zeroes the whole usable size, then frees.
void kzfree(const void *obj);
// A block of 2^order pages for sizes above the largest class (not a slab object).
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
// True once the kmalloc classes exist.
bool slab_is_available();

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cache);
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);
// Gives free slabs back; 0 when no slab holds objects afterwards.
int kmem_cache_shrink(struct kmem_cache *cache);
unsigned int kmem_cache_size(struct kmem_cache *cache);
// count objects into `p` (count, or 0 with nothing kept); frees count objects of `p`.
int kmem_cache_alloc_bulk(struct kmem_cache *cache, gfp_t flags, size_t count, void **p);
void kmem_cache_free_bulk(struct kmem_cache *cache, size_t count, void **p);

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) {
  if (size && n > (size_t)-1 / size) return nullptr;
  return __kmalloc(n * size, flags | __GFP_ZERO);
}
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
  if (size && n > (size_t)-1 / size) return nullptr;
  return __kmalloc(n * size, flags);
}
static inline void *kmem_cache_zalloc(struct kmem_cache *c, gfp_t flags) {
  return kmem_cache_alloc(c, flags | __GFP_ZERO);
}

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void vfree(const void *addr);
void kvfree(const void *addr);

// Start-up of the slab allocator, and its late part once every CPU is known.
void kmem_cache_init();
void kmem_cache_init_late();
