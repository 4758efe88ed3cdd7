// Object LRU lists: the list type caches of objects (dentries, inodes, shadow nodes) keep their
// unused objects on, oldest first, per memory node and, for caches charged to memory control
// groups, per group. Shrinkers read the counts and drive the walks.
#pragma once

#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct mem_cgroup;

// What a walk callback did with the item it was given.
enum lru_status {
  LRU_REMOVED = 0,        // taken off the list; counts as isolated
  LRU_REMOVED_RETRY = 1,  // taken off, and the node lock was dropped and retaken: restart
  LRU_ROTATE = 2,         // move to the tail (most recently used end)
  LRU_SKIP = 3,           // leave where it is
  LRU_RETRY = 4,          // the lock was dropped and retaken, item still listed: restart
};

// One list and its count. The count is signed: merging lists may take it below zero for a while.
struct list_lru_one {
  struct list_head list;
  s32 nr_items;
};

struct list_lru_node {
  spinlock_t lock;  // guards everything of the node
  struct list_lru_one lru VX_GUARDED_BY(lock);
  // The per-group lists, indexed by the group's cache index (memcg_nr_cache_ids of them); NULL
  // unless the LRU is control-group aware. Readers hold the lock; a resize swaps the array under it.
  struct list_lru_one **memcg_lrus VX_GUARDED_BY(lock);
} __aligned(64);
static_assert(sizeof(struct list_lru_node) == 64, "one node record a cache line");

struct list_lru {
  struct list_lru_node *node;  // one record per node; NULL until initialised
  struct list_head list;       // on list_lrus, under list_lrus_mutex
};

struct lock_class_key;

// Allocates the node array (and, when `memcg_aware`, the per-group lists of every current cache
// index) and registers the LRU. 0 or -ENOMEM. May sleep.
[[nodiscard]] int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *key);
static inline int list_lru_init(struct list_lru *lru) { return __list_lru_init(lru, false, nullptr); }
static inline int list_lru_init_memcg(struct list_lru *lru) { return __list_lru_init(lru, true, nullptr); }
// Unregisters and frees everything; nothing for an LRU never initialised. May sleep.
void list_lru_destroy(struct list_lru *lru);

// Appends `item` to the tail of the list that owns its memory if it is on no list: true if added.
bool list_lru_add(struct list_lru *lru, struct list_head *item);
// Removes `item` if it is on a list: true if removed.
bool list_lru_del(struct list_lru *lru, struct list_head *item);

// For walk callbacks (node lock held): unlink `item` from `list`, or move it to the head of `head`.
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head);

// Items of the group's list on node `nid` (the node list for no group or an unaware LRU).
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
// Items of the node list plus, for an aware LRU, of every group's list.
unsigned long list_lru_count_node(struct list_lru *lru, int nid);

// Called for each item with the node lock held; may drop the lock only when it answers one of
// the two retry results, and must hold it again on return.
typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
                                            spinlock_t *lock, void *cb_arg);

// Walks one list oldest first, charging `*nr_to_walk` before each callback. The number isolated.
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
                                list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
// The node list, then while budget remains every group's list in index order.
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);

// The memory controller's calls when the number of cache indexes grows (0 or -ENOMEM) and when
// a group goes away (its items move to the destination index's lists).
[[nodiscard]] int memcg_update_all_list_lrus(int num_memcgs);
void memcg_drain_all_list_lrus(int src_idx, int dst_idx);
