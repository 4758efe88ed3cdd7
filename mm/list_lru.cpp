// Object LRU lists. Each node record holds the node's own list and, for an LRU whose objects are
// charged to memory control groups, an array of per-group lists indexed by the group's cache
// index. The memory controller grows those arrays (and drains a dying group's lists) through
// list_lrus, the registry of every LRU, under list_lrus_mutex.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/list_lru.h>
#include <vorex/lock_assert.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/mutex.h>
#include <vorex/slab.h>


static LIST_HEAD(list_lrus);
static DEFINE_MUTEX(list_lrus_mutex);

// One node in this system.
static constexpr int lru_nr_nodes = 1;

static void list_lru_register(struct list_lru *lru) {
  mutex_guard g(&list_lrus_mutex);
  list_add(&lru->list, &list_lrus);
}

static void list_lru_unregister(struct list_lru *lru) {
  mutex_guard g(&list_lrus_mutex);
  list_del(&lru->list);
}

// The array is set once at initialisation and cleared only at destruction, so the answer holds
// after the lock is dropped; none of the callers holds it.
static bool list_lru_memcg_aware(struct list_lru *lru) {
  spin_guard_irqsave g(&lru->node[0].lock);
  return lru->node[0].memcg_lrus != nullptr;
}

// The list at cache index `idx` of the node, or the node's own list for a negative index or an
// unaware LRU.
static struct list_lru_one *list_lru_from_memcg_idx(struct list_lru_node *nlru, int idx)
    VX_REQUIRES(nlru->lock) {
  if (nlru->memcg_lrus && idx >= 0) return nlru->memcg_lrus[idx];
  return &nlru->lru;
}

// The group charged for the page that holds `ptr` (its compound head), if any.
static struct mem_cgroup *mem_cgroup_from_kmem(const void *ptr) {
  if (!memcg_kmem_enabled()) return nullptr;
  return compound_head(virt_to_page(ptr))->mem_cgroup;
}

// The list that owns `item`'s memory.
static struct list_lru_one *list_lru_from_kmem(struct list_lru_node *nlru, void *item)
    VX_REQUIRES(nlru->lock) {
  if (!nlru->memcg_lrus) return &nlru->lru;
  struct mem_cgroup *memcg = mem_cgroup_from_kmem(item);
  if (!memcg) return &nlru->lru;
  return list_lru_from_memcg_idx(nlru, memcg_cache_id(memcg));
}

bool list_lru_add(struct list_lru *lru, struct list_head *item) {
  struct list_lru_node *nlru = &lru->node[0];
  spin_guard g(&nlru->lock);
  if (!list_empty(item)) return false;
  struct list_lru_one *l = list_lru_from_kmem(nlru, item);
  list_add_tail(item, &l->list);
  l->nr_items++;
  return true;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item) {
  struct list_lru_node *nlru = &lru->node[0];
  spin_guard g(&nlru->lock);
  if (list_empty(item)) return false;
  struct list_lru_one *l = list_lru_from_kmem(nlru, item);
  list_del_init(item);
  l->nr_items--;
  return true;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item) {
  list_del_init(item);
  list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head) {
  list_move(item, head);
  list->nr_items--;
}

static unsigned long __list_lru_count_one(struct list_lru *lru, int nid, int memcg_idx) {
  struct list_lru_node *nlru = &lru->node[nid];
  spin_guard g(&nlru->lock);
  s32 n = list_lru_from_memcg_idx(nlru, memcg_idx)->nr_items;
  // A merge in progress may leave a count below zero for a moment.
  return n > 0 ? (unsigned long)n : 0;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg) {
  return __list_lru_count_one(lru, nid, memcg_cache_id(memcg));
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid) {
  unsigned long count = __list_lru_count_one(lru, nid, -1);
  if (list_lru_memcg_aware(lru))
    for (int i = 0; i < memcg_nr_cache_ids; i++) count += __list_lru_count_one(lru, nid, i);
  return count;
}

static unsigned long __list_lru_walk_one(struct list_lru *lru, int nid, int memcg_idx, list_lru_walk_cb isolate,
                                         void *cb_arg, unsigned long *nr_to_walk) {
  struct list_lru_node *nlru = &lru->node[nid];
  unsigned long isolated = 0;
  spin_guard g(&nlru->lock);
  struct list_lru_one *l = list_lru_from_memcg_idx(nlru, memcg_idx);
restart:
  for (struct list_head *item = l->list.next, *next = item->next; item != &l->list;
       item = next, next = item->next) {
    if (!*nr_to_walk) break;
    // Charged before the call, so that items answering "retry" cannot keep the walk going.
    --*nr_to_walk;
    enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
    switch (ret) {
      case LRU_REMOVED_RETRY:
        VX_ASSERT(spin_is_locked(&nlru->lock));
        isolated++;
        goto restart;
      case LRU_REMOVED:
        isolated++;
        break;
      case LRU_ROTATE:
        list_move_tail(item, &l->list);
        break;
      case LRU_SKIP:
        break;
      case LRU_RETRY:
        VX_ASSERT(spin_is_locked(&nlru->lock));
        goto restart;
      default:
        BUG();
    }
  }
  return isolated;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
                                list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk) {
  return __list_lru_walk_one(lru, nid, memcg_cache_id(memcg), isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk) {
  unsigned long isolated = __list_lru_walk_one(lru, nid, -1, isolate, cb_arg, nr_to_walk);
  if (list_lru_memcg_aware(lru))
    for (int i = 0; i < memcg_nr_cache_ids && *nr_to_walk > 0; i++)
      isolated += __list_lru_walk_one(lru, nid, i, isolate, cb_arg, nr_to_walk);
  return isolated;
}

static void init_one_lru(struct list_lru_one *l) {
  INIT_LIST_HEAD(&l->list);
  l->nr_items = 0;
}

// ---- Per-group arrays ----

static void free_lists(struct list_lru_one **lists, int begin, int end) {
  for (int i = begin; i < end; i++) kfree(lists[i]);
}

// Fills lists[begin, end) with empty lists; on failure frees those it made. 0 or -ENOMEM.
static int alloc_lists(struct list_lru_one **lists, int begin, int end) {
  for (int i = begin; i < end; i++) {
    auto *l = static_cast<struct list_lru_one *>(kmalloc(sizeof(struct list_lru_one), GFP_KERNEL));
    if (!l) {
      free_lists(lists, begin, i);
      return -ENOMEM;
    }
    init_one_lru(l);
    lists[i] = l;
  }
  return 0;
}

// An array for `size` indexes; at least one slot, so that an aware LRU has a non-NULL array
// even before any group has a cache index.
static struct list_lru_one **alloc_memcg_array(int size) {
  return static_cast<struct list_lru_one **>(
      kmalloc_array(size > 0 ? size : 1, sizeof(struct list_lru_one *), GFP_KERNEL));
}

// The node is not yet published; the array is still stored under its lock, as every reader
// expects.
static int memcg_init_list_lru_node(struct list_lru_node *nlru) {
  int size = memcg_nr_cache_ids;
  struct list_lru_one **lists = alloc_memcg_array(size);
  if (!lists) return -ENOMEM;
  if (alloc_lists(lists, 0, size)) {
    kfree(lists);
    return -ENOMEM;
  }
  spin_guard g(&nlru->lock);
  nlru->memcg_lrus = lists;
  return 0;
}

// Frees the node's per-group lists and array; the LRU is unregistered and unused. The array is
// taken off the node under its lock and freed after.
static void memcg_destroy_list_lru_node(struct list_lru_node *nlru) {
  struct list_lru_one **lists;
  {
    spin_guard g(&nlru->lock);
    lists = nlru->memcg_lrus;
    nlru->memcg_lrus = nullptr;
  }
  if (!lists) return;
  free_lists(lists, 0, memcg_nr_cache_ids);
  kfree(lists);
}

// With one node, a failure leaves no other node of the LRU to undo.
static_assert(lru_nr_nodes == 1);

static int memcg_init_list_lru(struct list_lru *lru, bool memcg_aware) {
  if (!memcg_aware) return 0;
  return memcg_init_list_lru_node(&lru->node[0]);
}

static void memcg_destroy_list_lru(struct list_lru *lru) {
  if (!list_lru_memcg_aware(lru)) return;
  for (int i = 0; i < lru_nr_nodes; i++) memcg_destroy_list_lru_node(&lru->node[i]);
}

// Grows the node's array from old_size to new_size indexes (list_lrus_mutex held, so nothing
// else resizes it). Everything this call allocated is freed again on failure.
static int memcg_update_list_lru_node(struct list_lru_node *nlru, int old_size, int new_size) {
  VX_ASSERT(old_size <= new_size);
  struct list_lru_one **old;
  {
    spin_guard g(&nlru->lock);
    old = nlru->memcg_lrus;
  }
  struct list_lru_one **lists = alloc_memcg_array(new_size);
  if (!lists) return -ENOMEM;
  if (alloc_lists(lists, old_size, new_size)) {
    kfree(lists);
    return -ENOMEM;
  }
  for (int i = 0; i < old_size; i++) lists[i] = old[i];
  // Shrinkers may be walking the lists from interrupt-safe contexts of their callers: swap the
  // array with interrupts off.
  {
    spin_guard_irq g(&nlru->lock);
    nlru->memcg_lrus = lists;
  }
  kfree(old);
  return 0;
}

// Frees again the lists of the new indexes, keeping the larger array.
static void memcg_cancel_update_list_lru_node(struct list_lru_node *nlru, int old_size, int new_size) {
  spin_guard_irq g(&nlru->lock);
  free_lists(nlru->memcg_lrus, old_size, new_size);
}

static int memcg_update_list_lru(struct list_lru *lru, int old_size, int new_size) {
  if (!list_lru_memcg_aware(lru)) return 0;
  return memcg_update_list_lru_node(&lru->node[0], old_size, new_size);
}

static void memcg_cancel_update_list_lru(struct list_lru *lru, int old_size, int new_size) {
  if (!list_lru_memcg_aware(lru)) return;
  for (int i = 0; i < lru_nr_nodes; i++) memcg_cancel_update_list_lru_node(&lru->node[i], old_size, new_size);
}

// Called by the memory controller before it raises memcg_nr_cache_ids to `new_size`.
int memcg_update_all_list_lrus(int new_size) {
  int old_size = memcg_nr_cache_ids;
  mutex_guard g(&list_lrus_mutex);
  struct list_lru *lru;
  list_for_each_entry(lru, &list_lrus, list) {
    if (memcg_update_list_lru(lru, old_size, new_size)) {
      // The LRUs grown so far keep their arrays but lose the new lists again.
      for (lru = list_prev_entry(lru, list); &lru->list != &list_lrus; lru = list_prev_entry(lru, list))
        memcg_cancel_update_list_lru(lru, old_size, new_size);
      return -ENOMEM;
    }
  }
  return 0;
}

static void memcg_drain_list_lru_node(struct list_lru_node *nlru, int src_idx, int dst_idx) {
  // Items may be added from interrupt-safe contexts of their callers.
  spin_guard_irq g(&nlru->lock);
  struct list_lru_one *src = list_lru_from_memcg_idx(nlru, src_idx);
  struct list_lru_one *dst = list_lru_from_memcg_idx(nlru, dst_idx);
  list_splice_init(&src->list, &dst->list);
  dst->nr_items += src->nr_items;
  src->nr_items = 0;
}

void memcg_drain_all_list_lrus(int src_idx, int dst_idx) {
  mutex_guard g(&list_lrus_mutex);
  struct list_lru *lru;
  list_for_each_entry(lru, &list_lrus, list) {
    if (!list_lru_memcg_aware(lru)) continue;
    for (int i = 0; i < lru_nr_nodes; i++) memcg_drain_list_lru_node(&lru->node[i], src_idx, dst_idx);
  }
}

// ---- Set-up and tear-down ----

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *) {
  // The number of cache indexes must not change between sizing the arrays and registering.
  memcg_get_cache_ids();
  int err = -ENOMEM;
  lru->node = static_cast<struct list_lru_node *>(kcalloc(lru_nr_nodes, sizeof(*lru->node), GFP_KERNEL));
  if (!lru->node) goto out;
  for (int i = 0; i < lru_nr_nodes; i++) {
    spin_lock_init(&lru->node[i].lock);
    spin_guard g(&lru->node[i].lock);
    init_one_lru(&lru->node[i].lru);
  }
  err = memcg_init_list_lru(lru, memcg_aware);
  if (err) {
    kfree(lru->node);
    lru->node = nullptr;
    goto out;
  }
  list_lru_register(lru);
out:
  memcg_put_cache_ids();
  return err;
}

void list_lru_destroy(struct list_lru *lru) {
  if (!lru->node) return;
  memcg_get_cache_ids();
  list_lru_unregister(lru);
  memcg_destroy_list_lru(lru);
  kfree(lru->node);
  lru->node = nullptr;
  memcg_put_cache_ids();
}
