// ID maps: small non-negative integer IDs, each mapped to a pointer (idr) or merely allocated
// (ida). Both sit on one layered tree of 256-slot layers; lookups may run under RCU, and every
// modification of one map is serialised by its caller.
#pragma once

#include <vorex/compiler.h>
#include <vorex/gfp.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK (IDR_SIZE - 1)
#define MAX_IDR_SHIFT 31
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
// 8 + 8 + 8 + 7 bits.
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
// Layers kept in a reserve, per map or per CPU.
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)
#define IDR_BITMAP_WORDS (IDR_SIZE / 32)

struct idr_layer {
  int prefix;  // the ID bits above this layer's span
  int level;   // 0 for a leaf layer
  struct idr_layer *slots[IDR_SIZE];
  int count;   // non-NULL slots
  union {
    // Leaf: slot i in use. Above: the subtree under slot i has no free ID.
    u32 full[IDR_BITMAP_WORDS];
    struct rcu_head rcu_head;
  };
};

struct idr {
  struct idr_layer *hint;  // leaf that received the last allocation
  struct idr_layer *top;
  int layers;
  int cyclic_next;
  spinlock_t lock;  // guards the reserve below
  int free_count VX_GUARDED_BY(lock);
  struct idr_layer *free_list VX_GUARDED_BY(lock);  // zeroed layers chained through slot 0
};

#define IDR_INIT(name) {nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock), 0, nullptr}
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

static_assert(MAX_IDR_LEVEL == 4 && MAX_IDR_FREE == 8);
static_assert(sizeof(struct rcu_head) <= sizeof(u32) * IDR_BITMAP_WORDS);

void idr_init_cache();
void idr_init(struct idr *idp);
[[nodiscard]] int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
[[nodiscard]] int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void idr_preload(gfp_t gfp_mask);
void *idr_find_slowpath(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextid);
bool idr_is_empty(struct idr *idp);
void idr_destroy(struct idr *idp);

// The end of an idr_preload section. The kernel does not count preemption, so the section only
// has to not sleep; this keeps the compiler from moving the allocations past its end.
static inline void idr_preload_end() { barrier(); }

// Looks an ID up, under RCU or the writer's lock. The leaf of the last allocation answers
// nearby IDs with one comparison.
static inline void *idr_find(struct idr *idp, int id) {
  struct idr_layer *hint = rcu_dereference_raw(idp->hint);
  if (hint && (id & ~IDR_MASK) == hint->prefix) return rcu_dereference_raw(hint->slots[id & IDR_MASK]);
  return idr_find_slowpath(idp, id);
}

#define idr_for_each_entry(idp, entry, id) \
  for ((id) = 0; ((entry) = (__typeof__(entry))idr_get_next((idp), &(id))) != nullptr; ++(id))

// IDA: one ID-map slot k holds a leaf whose bit b stands for ID k * IDA_BITMAP_BITS + b.
#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_WORDS (IDA_CHUNK_SIZE / 4 - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_WORDS * 32)

struct ida_leaf {
  int busy;  // set bits
  u32 bits[IDA_BITMAP_WORDS];
};
static_assert(sizeof(struct ida_leaf) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992);

struct ida {
  struct idr idr;
  struct ida_leaf *spare_leaf VX_GUARDED_BY(idr.lock);
};

#define IDA_INIT(name) {IDR_INIT(name.idr), nullptr}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

void ida_init(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
[[nodiscard]] int ida_get_new_above(struct ida *ida, int start, int *p_id);
void ida_remove(struct ida *ida, int id);
void ida_destroy(struct ida *ida);
[[nodiscard]] int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);

static inline int ida_get_new(struct ida *ida, int *p_id) { return ida_get_new_above(ida, 0, p_id); }
