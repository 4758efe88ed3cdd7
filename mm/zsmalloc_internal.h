// zsmalloc's records, shared with its tests.
#pragma once

#include <vorex/list.h>
#include <vorex/shrinker.h>
#include <vorex/spinlock.h>
#include <vorex/zsmalloc.h>

struct notifier_block;

#define ZS_HANDLE_SIZE 4u
#define ZS_MIN_ALLOC_SIZE 64
#define ZS_MAX_ALLOC_SIZE 4096
#define ZS_SIZE_CLASS_DELTA (4096 >> 8)
// With 16-byte steps (4096 >> 8), (4096 − 64) / 16 + 1 = 253 classes cover 64 through 4096 bytes,
// and the assertion below stops the build if the bounds or the step change that count.
#define ZS_SIZE_CLASSES ((ZS_MAX_ALLOC_SIZE - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA + 1)
#define ZS_MAX_PAGES_PER_ZSPAGE 4
#define ZSPAGE_MAGIC 0x58
static_assert(ZS_SIZE_CLASSES == 253);

// Four groups fit the 2-bit fullness field of a zspage; NR_ZS_FULLNESS itself (4) would not fit
// there and here only sizes fullness_list.
enum fullness_group { ZS_EMPTY, ZS_ALMOST_EMPTY, ZS_ALMOST_FULL, ZS_FULL, NR_ZS_FULLNESS };
// The first four statistics share the numeric values of the fullness groups, 0 to 3.
enum zs_stat_type { CLASS_EMPTY, CLASS_ALMOST_EMPTY, CLASS_ALMOST_FULL, CLASS_FULL, OBJ_ALLOCATED, OBJ_USED,
                    NR_ZS_STAT_TYPE };

struct zs_size_stat {
  unsigned long objs[NR_ZS_STAT_TYPE];
};

struct size_class {
  spinlock_t lock;
  // One list per fullness group, indexed by enum fullness_group.
  struct list_head fullness_list[NR_ZS_FULLNESS] VX_GUARDED_BY(lock);
  int size;
  int objs_per_zspage;
  int pages_per_zspage;
  unsigned int index;  // the highest class index served by this record
  struct zs_size_stat stats VX_GUARDED_BY(lock);
};

struct zspage {
  unsigned int fullness : 2;
  // Eight bits hold 0 to 255, enough for class indices 0 to 252.
  unsigned int class_idx : 8;
  unsigned int isolated : 3;
  // Eight bits, wide enough for ZSPAGE_MAGIC (0x58).
  unsigned int magic : 8;
  unsigned int inuse;
  unsigned int freeobj;
  struct page *first_page;
  struct list_head list;
};

struct zs_pool {
  const char *name;
  struct size_class **size_class;  // ZS_SIZE_CLASSES pointers; neighbours may share a record
  struct kmem_cache *handle_cachep;
  struct kmem_cache *zspage_cachep;
  atomic_long_t pages_allocated;
  struct zs_pool_stats stats;
  struct shrinker shrinker;
  bool shrinker_enabled;
};

// The class index serving an allocation of `size` bytes (header included by the caller).
int get_size_class_index(int size);
unsigned long zs_shrinker_count(struct shrinker *shrinker, struct shrink_control *sc);
unsigned long zs_shrinker_scan(struct shrinker *shrinker, struct shrink_control *sc);
int zs_cpu_notifier(struct notifier_block *nb, unsigned long action, void *pcpu);
int zs_init();
void zs_exit();
