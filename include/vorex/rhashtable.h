// Resizable hash tables: readers search under RCU without locks, writers lock one bucket, and a
// work item grows, shrinks or re-seeds the table by moving entries one at a time into a new
// table while lookups keep working.
#pragma once

#include <vorex/compiler.h>
#include <vorex/err.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/mutex.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/workqueue.h>

// A chain ends not in NULL but in an odd "nulls" value naming its bucket.
struct rhash_head {
  struct rhash_head *next;
};

#define RHT_HASH_RESERVED_SPACE 5  // low hash bits not used for the bucket index
#define RHT_BASE_BITS 4
#define RHT_BASE_SHIFT RHT_BASE_BITS
#define RHT_DEFAULT_SIZE 64u
#define RHT_MIN_SIZE 4u
#define RHT_MIN_NULLS_BASE (1u << 27)
#define RHT_ELASTICITY 16u
#define RHT_DEFAULT_LOCKS_MUL 32u
#define RHT_MAX_LOCK_CPUS 64u
#define RHT_MAX_KMALLOC_TABLE 32768u

struct bucket_table {
  u32 size;
  u32 rehashed;  // buckets already moved to next_table
  u32 seed;
  u32 locks_mask;
  spinlock_t *locks;
  struct list_head walkers;
  struct rcu_head rcu;
  struct bucket_table *next_table;
  struct rhash_head *buckets[];
};

struct rhashtable;

// What obj_cmpfn compares an entry with.
struct rhashtable_compare_arg {
  struct rhashtable *ht;
  const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
  size_t size_hint;
  size_t key_len;
  size_t key_offset;
  size_t head_offset;
  u32 max_entries;
  u32 max_size;
  u32 min_size;
  u32 nulls_base;
  bool no_chain_limit;
  bool auto_shrink;
  size_t locks_mul;
  rht_hashfn_t hashfn;
  rht_obj_hashfn_t obj_hashfn;
  rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
  struct bucket_table *table;  // RCU-published
  u32 element_count;           // atomic
  u32 hash_key_len;
  u32 max_chain;
  struct rhashtable_params params;
  struct work_struct resize_work;
  struct mutex mutex;
  spinlock_t walker_lock;
};

struct rhashtable_walker {
  struct list_head link;
  struct bucket_table *table;  // NULL once a rehash retired the table it was parked on
};

struct rhashtable_iter {
  struct rhashtable *ht;
  struct rhash_head *pos;
  struct rhashtable_walker *walker;
  u32 slot;
  u32 skip;
};

static inline bool rht_is_a_nulls(const struct rhash_head *p) { return (uintptr_t)p & 1; }
static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he) {
  return (char *)he - ht->params.head_offset;
}
static inline u32 rht_element_count(const struct rhashtable *ht) {
  return __atomic_load_n(&ht->element_count, __ATOMIC_RELAXED);
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
u32 rhashtable_jhash(const void *key, u32 length, u32 seed);

[[nodiscard]] int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
void rhashtable_destroy(struct rhashtable *ht);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);

// Slow insertion path: NULL on success, the table that must be rehashed first, or ERR_PTR
// (-EEXIST, -E2BIG).
struct bucket_table *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj,
                                            struct bucket_table *tbl);
// Attaches a bigger (or re-seeded) table behind tbl; 0, -EBUSY, -ENOMEM.
int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl);

// Lookup, insertion and removal. Lookup runs in an RCU read-side section of the caller's;
// insertion and removal take the bucket lock themselves. After a successful removal the entry
// may be freed only after an RCU grace period.
void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key);
// Links obj without looking for duplicates: 0, -E2BIG, -ENOMEM, -EBUSY.
[[nodiscard]] int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj);
// Links obj unless an entry with its key (key_len bytes at key_offset) is present: 0, -EEXIST...
[[nodiscard]] int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj);
// The same with an explicit key, for tables that hash entries with obj_hashfn.
[[nodiscard]] int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key, struct rhash_head *obj);
[[nodiscard]] int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj);

// Walks: every entry is returned at least once unless a resize intervenes, which is reported
// with -EAGAIN (from walk_start, or as ERR_PTR from walk_next); the walk may then repeat or miss
// entries.
[[nodiscard]] int rhashtable_walk_init(struct rhashtable *ht, struct rhashtable_iter *iter, gfp_t gfp);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
