// zsmalloc: dense storage of many small objects (1 to 4096 bytes) in ordinary pages, reached
// through opaque handles that must be mapped for a short time to touch the data.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

enum zs_mapmode {
  ZS_MM_RW,  // copies in on map and out on unmap
  ZS_MM_RO,  // copies in only
  ZS_MM_WO,  // copies out only
};

struct zs_pool_stats {
  unsigned long pages_compacted;  // pages freed or emptied by compaction, ever
};

struct zs_pool;

struct zs_pool *zs_create_pool(const char *name);
void zs_destroy_pool(struct zs_pool *pool);
// A handle for `size` bytes, or 0 (size 0 or above 4096, or no memory). May sleep if gfp allows.
unsigned long zs_malloc(struct zs_pool *pool, size_t size, gfp_t gfp);
void zs_free(struct zs_pool *pool, unsigned long handle);
// The object's data, until zs_unmap_object. One mapping per CPU at a time; no sleeping while it
// lasts.
void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm);
void zs_unmap_object(struct zs_pool *pool, unsigned long handle);
unsigned long zs_get_total_pages(struct zs_pool *pool);
// Compacts every class; the pool's pages-compacted total.
unsigned long zs_compact(struct zs_pool *pool);
void zs_pool_stats(struct zs_pool *pool, struct zs_pool_stats *stats);
