// Radix tree: an unsigned 32-bit index mapped to one pointer-sized entry, with three tags per
// entry summarised up to the root. One writer at a time (serialised by the caller's lock);
// readers may walk it under RCU.
#pragma once

#include <vorex/bug.h>
#include <vorex/compiler.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/percpu.h>
#include <vorex/rcupdate.h>
#include <vorex/types.h>

// The low two bits of a slot value: 00 an entry (or NULL), 01 an internal pointer (node + 1;
// the value 1 alone is the retry marker), 10 an exceptional entry (a non-pointer value).
#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 1UL
#define RADIX_TREE_EXCEPTIONAL_ENTRY 2
#define RADIX_TREE_EXCEPTIONAL_SHIFT 2

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1U << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
#define RADIX_TREE_TAG_WORDS (RADIX_TREE_MAP_SIZE / 32)
#define RADIX_TREE_INDEX_BITS 32
#define RADIX_TREE_MAX_PATH ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)
// Two full paths that share their top node.
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

// The root's tag summary lives above the allocation flags in `alloc_flags`.
#define ROOT_TAG_SHIFT 26

static_assert(RADIX_TREE_MAX_PATH == 6 && RADIX_TREE_PRELOAD_SIZE == 11);

struct radix_tree_node {
  u8 shift;   // index bits below this node's slots
  u8 offset;  // slot number in the parent
  unsigned int count;  // non-NULL slots
  union {
    struct {
      struct radix_tree_node *parent;
      void *private_data;  // also links the per-CPU preload chain
    };
    struct rcu_head rcu_head;
  };
  struct list_head private_list;  // for the tree's user
  void *slots[RADIX_TREE_MAP_SIZE];
  u32 tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_WORDS];
};
static_assert(sizeof(struct rcu_head) == 2 * sizeof(void *));

struct radix_tree_root {
  gfp_t alloc_flags;  // node allocation flags, and the root tag bits from ROOT_TAG_SHIFT up
  void *top;          // NULL, the entry of index 0, or an internal pointer to the top node
};

#define RADIX_TREE_INIT(mask) {(mask), nullptr}
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)
static inline void INIT_RADIX_TREE(struct radix_tree_root *root, gfp_t mask) {
  root->alloc_flags = mask;
  root->top = nullptr;
}

static inline bool radix_tree_is_internal_node(const void *ptr) {
  return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
static inline void *radix_tree_retry_marker() { return (void *)RADIX_TREE_INTERNAL_NODE; }
static inline bool radix_tree_exceptional_entry(const void *arg) {
  return (unsigned long)arg & RADIX_TREE_EXCEPTIONAL_ENTRY;
}
// True for exceptional entries and internal pointers alike.
static inline bool radix_tree_exception(const void *arg) {
  return unlikely((unsigned long)arg & RADIX_TREE_ENTRY_MASK);
}
// A value read under RCU that is an internal pointer means the tree changed underneath.
static inline bool radix_tree_deref_retry(const void *arg) { return unlikely(radix_tree_is_internal_node(arg)); }
static inline bool radix_tree_empty(const struct radix_tree_root *root) { return root->top == nullptr; }
static inline void *radix_tree_deref_slot(void **slot) { return rcu_dereference(*slot); }
static inline void *radix_tree_deref_slot_protected(void **slot) { return *slot; }

void radix_tree_init();
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order);
// The end of a preload section. The kernel does not count preemption, so the section only has
// to not sleep; this keeps the compiler from moving the insertions past its end.
static inline void radix_tree_preload_end() { barrier(); }

[[nodiscard]] int __radix_tree_create(struct radix_tree_root *root, u32 index, unsigned int order,
                                      struct radix_tree_node **nodep, void ***slotp);
[[nodiscard]] int __radix_tree_insert(struct radix_tree_root *root, u32 index, unsigned int order, void *entry);
[[nodiscard]] static inline int radix_tree_insert(struct radix_tree_root *root, u32 index, void *entry) {
  return __radix_tree_insert(root, index, 0, entry);
}
void *__radix_tree_lookup(struct radix_tree_root *root, u32 index, struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_lookup(struct radix_tree_root *root, u32 index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, u32 index);
void *radix_tree_tag_set(struct radix_tree_root *root, u32 index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, u32 index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree_root *root, u32 index, unsigned int tag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results, u32 first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results, u32 *indices,
                                         u32 first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results, u32 first_index,
                                        unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results, u32 first_index,
                                             unsigned int max_items, unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root, u32 *first_indexp, u32 last_index,
                                             unsigned long nr_to_tag, unsigned int iftag, unsigned int settag);
u32 radix_tree_locate_item(struct radix_tree_root *root, void *item);

void *radix_tree_delete_item(struct radix_tree_root *root, u32 index, void *item);
void *radix_tree_delete(struct radix_tree_root *root, u32 index);
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node);
struct radix_tree_node *radix_tree_replace_clear_tags(struct radix_tree_root *root, u32 index, void *entry);

// Replaces the entry in a slot found by a lookup (under the writer's lock).
static inline void radix_tree_replace_slot(void **slot, void *item) {
  BUG_ON(radix_tree_is_internal_node(item));
  rcu_assign_pointer(*slot, item);
}

// Each CPU's reserve of nodes for insertions that must not sleep, chained through private_data.
struct radix_tree_preload {
  unsigned int nr;
  struct radix_tree_node *nodes;
};
DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

// CPU hot-unplug: a dead CPU's preload chain goes back to the node cache.
struct notifier_block;
extern struct notifier_block radix_tree_callback_nb;
int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu);

// Iteration. A chunk is a run of slots of one node: [index, next_index) with, in tagged mode,
// `tags` bit 0 standing for the current slot. `shift` is the node's: each slot of the chunk
// covers 1 << shift indices, so a walk over wide entries steps by that much.
struct radix_tree_iter {
  u32 index;
  u32 next_index;
  u32 tags;
  u8 shift;
};

#define RADIX_TREE_ITER_TAG_MASK 0x00FFu
#define RADIX_TREE_ITER_TAGGED 0x0100u
#define RADIX_TREE_ITER_CONTIG 0x0200u

void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned int flags);

static __always_inline void **radix_tree_iter_init(struct radix_tree_iter *iter, u32 start) {
  // index 0 tells radix_tree_next_chunk that no chunk has been handed out yet.
  iter->index = 0;
  iter->next_index = start;
  iter->shift = 0;
  return nullptr;
}

// After reading an internal pointer from a slot: look the current index up again.
static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter) {
  iter->next_index = iter->index;
  iter->tags = 0;
  return nullptr;
}

// Slots left in the current chunk, the current one included.
static __always_inline u32 radix_tree_chunk_size(const struct radix_tree_iter *iter) {
  return (iter->next_index - iter->index) >> iter->shift;
}

// The next slot of the current chunk, or NULL when the chunk is used up.
static __always_inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter, unsigned int flags) {
  if (flags & RADIX_TREE_ITER_TAGGED) {
    iter->tags >>= 1;
    if (unlikely(!iter->tags)) return nullptr;
    unsigned int skip = 0;
    if (unlikely(!(iter->tags & 1u))) {
      if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
      skip = __builtin_ctz(iter->tags);
      iter->tags >>= skip;
    }
    slot += skip + 1;
    iter->index += (skip + 1) << iter->shift;
  } else {
    u32 count = radix_tree_chunk_size(iter);
    for (;;) {
      if (count-- <= 1) return nullptr;
      slot++;
      iter->index += 1u << iter->shift;
      if (likely(*slot)) break;
      if (flags & RADIX_TREE_ITER_CONTIG) {
        iter->next_index = 0;  // a hole ends a contiguous walk
        return nullptr;
      }
    }
  }
  // Above the bottom level a slot may hold a subtree as well as a wide entry: end the chunk
  // there, and radix_tree_next_chunk goes down into it from this slot's first index.
  if (unlikely(iter->shift && radix_tree_is_internal_node(*slot))) return radix_tree_iter_retry(iter);
  return slot;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                   \
  for (slot = radix_tree_iter_init(iter, start); slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
       slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                                  \
  for (slot = radix_tree_iter_init(iter, start);                                             \
       slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));           \
       slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                            \
  for (slot = radix_tree_iter_init(iter, start);                                             \
       slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag)));   \
       slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
