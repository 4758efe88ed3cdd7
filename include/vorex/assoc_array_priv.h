// The associative array's internal layout, for the array itself and for code that inspects a
// tree (tests, debugging).
#pragma once

#include <vorex/assoc_array.h>
#include <vorex/rcupdate.h>

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5

struct assoc_array_node {
  struct assoc_array_ptr *parent;  // node or shortcut; NULL for the root node
  u8 parent_slot;                  // 0 behind a shortcut
  struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
  unsigned long leaf_count;  // objects in this node and below
};

struct assoc_array_shortcut {
  struct assoc_array_ptr *parent;  // node, or NULL at the root
  int parent_slot;
  int skip_to_level;  // the level at which the target node's slots start
  struct assoc_array_ptr *next_node;
  u32 index_key[];  // key bits 0 .. skip_to_level - 1, higher bits of the last word clear
};

struct assoc_array_edit {
  struct rcu_head rcu;
  struct assoc_array *array;
  const struct assoc_array_ops *ops;
  const struct assoc_array_ops *excised_ops;  // frees the excised subtree's objects if set
  struct assoc_array_ptr *leaf;
  struct assoc_array_ptr **leaf_slot;
  struct assoc_array_ptr *dead_leaf;
  struct assoc_array_ptr *new_meta[3];
  struct assoc_array_ptr *excised_meta[1];
  struct assoc_array_ptr *excised_subtree;
  struct assoc_array_ptr **fix_parents[ASSOC_ARRAY_FAN_OUT];
  struct assoc_array_ptr *fix_parents_to;
  struct assoc_array_node *adjust_count_on;
  long adjust_count_by;
  struct {
    struct assoc_array_ptr **ptr;
    struct assoc_array_ptr *to;
  } set[2];
  struct {
    u8 *p;
    u8 to;
  } set_parent_slot[1];
  u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x) { return (uintptr_t)x & 1; }
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x) { return !assoc_array_ptr_is_meta(x); }
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x) { return ((uintptr_t)x & 3) == 3; }
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x) { return ((uintptr_t)x & 3) == 1; }
static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x) { return (void *)x; }
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x) {
  return (struct assoc_array_node *)((uintptr_t)x & ~(uintptr_t)3);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x) {
  return (struct assoc_array_shortcut *)((uintptr_t)x & ~(uintptr_t)3);
}
static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p) { return (struct assoc_array_ptr *)p; }
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p) {
  return (struct assoc_array_ptr *)((uintptr_t)p | 1);
}
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p) {
  return (struct assoc_array_ptr *)((uintptr_t)p | 3);
}
