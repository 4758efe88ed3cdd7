// General-purpose and per-type object allocation.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct kmem_cache;

#define SLAB_HWCACHE_ALIGN 0x2000u
#define SLAB_RECLAIM_ACCOUNT 0x20000u
#define SLAB_PANIC 0x40000u
#define SLAB_PANIC_ON_FAILURE SLAB_PANIC
#define SLAB_CACHELINE_ALIGN SLAB_HWCACHE_ALIGN
// Slab pages go back only after an RCU grace period: freed objects keep their type for readers.
#define SLAB_RCU_PAGES 0x80000u
// Objects are charged to the allocating task's memory control group.
#define SLAB_CHARGE_MEMCG 0x4000000u

void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void *obj);
size_t ksize(const void *obj);
void *krealloc(const void *obj, size_t new_size, gfp_t flags);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cache);
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);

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
