// The object allocator's arithmetic: object alignment, the kmalloc size classes and their
// lookup, which existing cache a new one may share, and how many objects a slab of which order
// holds. Kept apart from the paths so that it can be checked on its own.
#include <vorex/bug.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/log2.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>

#include "slab_internal.h"

LIST_HEAD(slab_caches);
bool slab_nomerge;
int slab_max_order;
struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

const struct kmalloc_info_struct kmalloc_info[27] = {
    {nullptr, 0},
    {"kmalloc-96", 96},
    {"kmalloc-192", 192},
    {"kmalloc-8", 8},
    {"kmalloc-16", 16},
    {"kmalloc-32", 32},
    {"kmalloc-64", 64},
    {"kmalloc-128", 128},
    {"kmalloc-256", 256},
    {"kmalloc-512", 512},
    {"kmalloc-1024", 1024},
    {"kmalloc-2048", 2048},
    {"kmalloc-4096", 4096},
    {"kmalloc-8192", 8192},
    {"kmalloc-16384", 16384},
    {"kmalloc-32768", 32768},
    {"kmalloc-65536", 65536},
    {"kmalloc-131072", 131072},
    {"kmalloc-262144", 262144},
    {"kmalloc-524288", 524288},
    {"kmalloc-1048576", 1048576},
    {"kmalloc-2097152", 2097152},
    {"kmalloc-4194304", 4194304},
    {"kmalloc-8388608", 8388608},
    {"kmalloc-16777216", 16777216},
    {"kmalloc-33554432", 33554432},
    {"kmalloc-67108864", 67108864},
};

// Class index for sizes 1-192 at (size - 1) / 8.
u8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

// The smallest class and the minimum alignment are both 128 bytes: sizes up to 128 use it, and
// the 96- and 192-byte classes do not exist.
void setup_kmalloc_cache_index_table() {
  for (unsigned int i = 0; i <= 14; i++) size_index[i] = KMALLOC_SHIFT_LOW;
  for (unsigned int i = 8; i <= 11; i++) size_index[i] = KMALLOC_SHIFT_LOW;
  for (unsigned int i = 16; i <= 23; i++) size_index[i] = KMALLOC_SHIFT_LOW + 1;
}

unsigned int kmalloc_index_of(size_t size) {
  if (size <= 192) return size_index[(size - 1) / 8];
  return (unsigned int)fls((unsigned int)(size - 1));
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags) {
  if (size > KMALLOC_MAX_CACHE_SIZE) {
    WARN_ON_ONCE(!(flags & __GFP_NOWARN));
    return nullptr;
  }
  if (!size) return static_cast<struct kmem_cache *>(ZERO_SIZE_MARKER);
  return kmalloc_caches[kmalloc_index_of(size)];
}

unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size) {
  if (flags & SLAB_CACHELINE_ALIGN) {
    unsigned long ralign = SLAB_CACHE_LINE;
    while (size <= ralign / 2) ralign /= 2;
    align = max(align, ralign);
  }
  if (align < 8) align = 8;
  return (align + 3) & ~3ul;
}

int slab_unmergeable(struct kmem_cache *s) {
  if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE)) return 1;
  if (!is_root_cache(s)) return 1;
  if (s->ctor) return 1;
  // Boot caches are never merged into.
  if (s->refcount < 0) return 1;
  return 0;
}

struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
                                  void (*ctor)(void *)) {
  if (slab_nomerge || (flags & SLAB_NEVER_MERGE) || ctor) return nullptr;
  size = (size + 3) & ~(size_t)3;
  align = calculate_alignment(flags, align, size);
  size = (size + align - 1) & ~(align - 1);
  flags = kmem_cache_flags(size, flags, name, nullptr);
  // Oldest first.
  for (struct list_head *pos = slab_caches.prev; pos != &slab_caches; pos = pos->prev) {
    struct kmem_cache *s = container_of(pos, struct kmem_cache, list);
    if (slab_unmergeable(s)) continue;
    if (size > s->size) continue;
    if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME)) continue;
    if (s->size & (align - 1)) continue;
    if (s->size - size >= 4) continue;
    if ((unsigned long)s->align < align || ((unsigned long)s->align % align)) continue;
    return s;
  }
  return nullptr;
}

size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, unsigned long flags) {
  size_t left_over = 0;
  for (unsigned int gfporder = 0; gfporder <= MAX_ORDER - 1; gfporder++) {
    size_t slab_size = PAGE_SIZE << gfporder;
    unsigned int num;
    size_t remainder;
    if (flags & (CFLGS_IN_OBJECT | CFLGS_OFF_SLAB)) {
      num = (unsigned int)(slab_size / size);
      remainder = slab_size % size;
    } else {
      num = (unsigned int)(slab_size / (size + 1));
      remainder = slab_size % (size + 1);
    }
    if (!num) continue;
    // The freelist is one byte an object.
    if (num > 255) break;
    if (flags & CFLGS_OFF_SLAB) {
      struct kmem_cache *freelist_cache = kmalloc_slab(num, 0);
      if (!freelist_cache || ZERO_OR_NULL_PTR(freelist_cache)) continue;
      // A freelist cache that itself keeps its freelists off-slab would recurse.
      if (freelist_cache->flags & CFLGS_OFF_SLAB) continue;
      if (freelist_cache->size > cachep->size / 2) continue;
    }
    cachep->num = num;
    cachep->gfporder = gfporder;
    left_over = remainder;
    if (flags & SLAB_RECLAIMABLE) break;
    if (gfporder >= (unsigned int)slab_max_order) break;
    if (left_over * 8 <= slab_size) break;
  }
  return left_over;
}

unsigned long kmem_cache_flags(unsigned long, unsigned long flags, const char *, void (*)(void *)) { return flags; }
