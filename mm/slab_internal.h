// The object allocator's records: the cache, its per-CPU and shared arrays, its node record, the
// registry of caches and the kmalloc size classes. Shared by the common layer, the SLAB
// allocator and its tuning.
#pragma once

#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/mutex.h>
#include <vorex/reciprocal_div.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

// Cache flags kept by kmem_cache_create, those that forbid merging, those that must match.
#define SLAB_CACHE_CREATE_MASK 0x49e6000ul
#define SLAB_NEVER_MERGE 0xa90c00ul
#define SLAB_MERGE_SAME 0x4024000ul
#define SLAB_CACHE_LINE 64

struct array_cache {
  unsigned int avail;
  unsigned int limit;
  unsigned int batchcount;
  unsigned int touched;
  void *entry[];
};
#define SHARED_ARRAY_MARK 0xbaadf00du

struct kmem_cache_node {
  spinlock_t list_lock;
  struct list_head slabs_partial VX_GUARDED_BY(list_lock);
  struct list_head slabs_full VX_GUARDED_BY(list_lock);
  struct list_head slabs_free VX_GUARDED_BY(list_lock);
  // Written under list_lock; the refill reads it without the lock for a quick "nothing here"
  // test and looks again under the lock.
  unsigned long free_objects;
  unsigned int free_limit VX_GUARDED_BY(list_lock);
  unsigned int colour_next;
  // Changed under list_lock (and slab_mutex); the refill looks at it without the lock first, as
  // at free_objects, and freeing an old array waits for that look to end.
  struct array_cache *shared VX_GUARDED_BY(list_lock);
  void *alien;
  unsigned long next_reap VX_GUARDED_BY(list_lock);
  int free_touched;
};

struct memcg_cache_params {
  bool is_root_cache;
  struct list_head children;
  union {
    void *memcg_caches;
    struct {
      struct mem_cgroup *memcg;
      struct kmem_cache *root_cache;
    };
  };
};

struct kmem_cache {
  struct array_cache *cpu_cache;  // per-CPU pointer
  unsigned int batchcount;
  unsigned int limit;
  unsigned int shared;
  unsigned int size;
  struct reciprocal_value reciprocal_size;
  unsigned int flags;
  unsigned int num;
  unsigned int gfporder;
  gfp_t allocflags;
  unsigned int colour;
  unsigned int colour_off;
  struct kmem_cache *freelist_cache;
  unsigned int freelist_size;
  void (*ctor)(void *obj);
  const char *name;
  struct list_head list;
  int refcount;
  int object_size;
  int align;
  struct memcg_cache_params memcg_params;
  struct kmem_cache_node *node;
};

enum slab_state { STATE_DOWN, STATE_PARTIAL, STATE_PARTIAL_NODE, STATE_UP, STATE_FULL };
extern enum slab_state slab_state;
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
extern struct kmem_cache *kmem_cache;
extern bool slab_nomerge;
extern int slab_max_order;

#define KMALLOC_SHIFT_LOW 7
#define KMALLOC_SHIFT_HIGH 22
#define KMALLOC_MAX_CACHE_SIZE (1ul << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MIN_SIZE (1u << KMALLOC_SHIFT_LOW)
#define ZERO_SIZE_MARKER ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_MARKER)
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
struct kmalloc_info_struct {
  const char *name;
  unsigned long size;
};
extern const struct kmalloc_info_struct kmalloc_info[27];
extern u8 size_index[24];

struct slab_usage {
  unsigned long active_objs, num_objs, active_slabs, num_slabs, shared_avail;
  unsigned int limit, batchcount, shared, objects_per_slab, cache_order;
};

// The layout rules (portable arithmetic).
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);
struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
                                  void (*ctor)(void *));
int slab_unmergeable(struct kmem_cache *s);
unsigned int kmalloc_index_of(size_t size);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void setup_kmalloc_cache_index_table();
// Objects per slab and the order for a cache of (aligned) `size`; the spare bytes.
#define CFLGS_IN_OBJECT 0x40000000u
#define CFLGS_OFF_SLAB 0x80000000u
size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, unsigned long flags);
// The page that holds a slab: its head page's slab words.
static inline bool is_root_cache(const struct kmem_cache *s) { return s->memcg_params.is_root_cache; }

// Allocator operations the common layer calls.
int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags);
struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, unsigned long flags,
                                      void (*ctor)(void *));
int __kmem_cache_shutdown(struct kmem_cache *cachep);
int __kmem_cache_shrink(struct kmem_cache *cachep, bool deactivate);
void __kmem_cache_release(struct kmem_cache *cachep);
// The generic bulk steps: objects one at a time (a NULL cache frees with kfree); the allocation
// frees what it took and returns 0 when one fails.
void __kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p);
int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t nr, void **p);
unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
                               void (*ctor)(void *));
void get_slabinfo(struct kmem_cache *s, struct slab_usage *sinfo);
struct seq_file;
void slabinfo_show_stats(struct seq_file *m, struct kmem_cache *s);
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);

// The SLAB paths that tuning uses.
// The node's list_lock held: returns objects to their slabs; free slabs beyond the node's limit
// move to `list` for slabs_destroy after the lock is dropped.
void free_block(struct kmem_cache *cachep, void **objpp, int nr_objects, struct list_head *list);
void slabs_destroy(struct kmem_cache *cachep, struct list_head *list);
void kmem_cache_node_init(struct kmem_cache_node *n);
// One of the two static node records the boot caches use until kmalloc can hold them.
bool is_boot_cache_node(const struct kmem_cache_node *n);

// Tuning: per-CPU arrays of `entries` pointers; the table sizes; given sizes (children too).
struct array_cache *alloc_kmem_cache_cpus(struct kmem_cache *cachep, int entries, int batchcount);
int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp);
int do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp);
int init_cache_node(struct kmem_cache *cachep, gfp_t gfp);
int setup_kmem_cache_node(struct kmem_cache *cachep, gfp_t gfp, bool force);
// Draining: part (or all, with free_all) of an array under list_lock; an untouched array; up to
// `tofree` free slabs (returns how many went).
void drain_array_locked(struct kmem_cache *cachep, struct array_cache *ac, bool free_all, struct list_head *list);
void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n, struct array_cache *ac);
int drain_freelist(struct kmem_cache *cachep, struct kmem_cache_node *n, int tofree);
// Reaping every 2 s per CPU, and the CPU-hotplug callback.
struct work_struct;
struct delayed_work;
struct notifier_block;
extern struct delayed_work slab_reap_work;  // per-CPU
void cache_reap(struct work_struct *w);
void start_cpu_timer(int cpu);
int cpuup_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
extern struct notifier_block cpucache_notifier;
// The write side of /proc/slabinfo: "name limit batchcount shared".
struct file;
ssize_t slabinfo_write(struct file *file, const char *buffer, size_t count, loff_t *ppos);

// The read side of /proc/slabinfo: one line per cache, newest first, after the header.
struct seq_operations;
extern const struct seq_operations slabinfo_op;
