// Working-set detection. When a file page is evicted, its slot in the page cache keeps a shadow
// entry with the eviction's time stamp on the LRU vector's clock (inactive_age, which counts
// evictions and activations). When the page is read back, the distance between that stamp and
// the clock now is the number of pages that would have needed to fit: if it is no more than the
// active file list, a larger inactive list would have kept the page, and it is activated at once.
// Radix-tree nodes left holding only shadow entries are kept on workingset_shadow_nodes and
// trimmed by a shrinker to one per 16 file pages.
#include <vorex/atomic.h>
#include <vorex/bitops.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/list_lru.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/rcupdate.h>
#include <vorex/shrinker.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>

static_assert(WORKINGSET_EVICTION_SHIFT == 18 && RADIX_TREE_EXCEPTIONAL_SHIFT == 2 &&
              RADIX_TREE_EXCEPTIONAL_ENTRY == 2, "id in bits 2-17, stamp in bits 18-31, 2 in bits 0-1");

unsigned int bucket_order;

// The entry is a 32-bit word on this machine; the masks keep it one wherever longs are wider.
static void *pack_shadow(unsigned short memcgid, unsigned long eviction) {
  eviction = (eviction >> bucket_order) & WORKINGSET_EVICTION_MASK;
  unsigned long entry = (eviction << WORKINGSET_MEMCG_ID_SHIFT) | memcgid;
  entry = (entry << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY;
  return (void *)entry;
}

static void unpack_shadow(void *shadow, unsigned short *memcgid, unsigned long *eviction) {
  unsigned long entry = (unsigned long)shadow >> RADIX_TREE_EXCEPTIONAL_SHIFT;
  *memcgid = (unsigned short)(entry & ((1ul << WORKINGSET_MEMCG_ID_SHIFT) - 1));
  entry >>= WORKINGSET_MEMCG_ID_SHIFT;
  *eviction = (entry & WORKINGSET_EVICTION_MASK) << bucket_order;
}

void *workingset_eviction(struct address_space *, struct page *page) {
  struct mem_cgroup *memcg = page->mem_cgroup;
  struct lruvec *lruvec = mem_cgroup_lruvec(page_pgdat(page), memcg);
  unsigned long eviction = (unsigned long)atomic_long_add_return(1, &lruvec->inactive_age);
  return pack_shadow(mem_cgroup_id(memcg), eviction);
}

bool workingset_refault(void *shadow) {
  unsigned short memcgid;
  unsigned long eviction;
  unpack_shadow(shadow, &memcgid, &eviction);
  struct pglist_data *pgdat = NODE_DATA(0);
  rcu_read_lock();
  // The group the page was evicted from may be gone: its distance means nothing any more.
  struct mem_cgroup *memcg = mem_cgroup_from_id(memcgid);
  if (!mem_cgroup_disabled() && !memcg) {
    rcu_read_unlock();
    return false;
  }
  struct lruvec *lruvec = mem_cgroup_lruvec(pgdat, memcg);
  unsigned long refault = (unsigned long)atomic_long_read(&lruvec->inactive_age);
  unsigned long active_file = lruvec_lru_size(lruvec, LRU_ACTIVE_FILE);
  rcu_read_unlock();
  // The clock wraps within the stamp's bits: the distance is taken modulo them.
  unsigned long refault_distance = (refault - eviction) & WORKINGSET_EVICTION_MASK;
  inc_node_state(pgdat, WORKINGSET_REFAULT);
  if (refault_distance <= active_file) {
    inc_node_state(pgdat, WORKINGSET_ACTIVATE);
    return true;
  }
  return false;
}

void workingset_activation(struct page *page) {
  // Without the controller every page ages the node's vector; with it, only a page whose group
  // is known can be charged to one.
  struct mem_cgroup *memcg = page->mem_cgroup;
  if (!mem_cgroup_disabled() && !memcg) return;
  atomic_long_add(1, &mem_cgroup_lruvec(page_pgdat(page), memcg)->inactive_age);
}

// ---- Shadow nodes ----

struct list_lru workingset_shadow_nodes;

unsigned long count_shadow_nodes(struct shrinker *, struct shrink_control *sc) {
  unsigned long flags;
  // The page cache adds and removes nodes under its tree lock, taken with interrupts off.
  local_irq_save(flags);
  unsigned long shadow_nodes = list_lru_count_one(&workingset_shadow_nodes, sc->nid, sc->memcg);
  local_irq_restore(flags);

  unsigned long pages;
  if (memcg_kmem_enabled()) {
    pages = mem_cgroup_node_nr_lru_pages(sc->memcg, sc->nid, (1u << LRU_ACTIVE_FILE) | (1u << LRU_INACTIVE_FILE));
  } else {
    // node_page_state reads a counter that is below zero for a moment as 0.
    struct pglist_data *pgdat = NODE_DATA(sc->nid);
    pages = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_FILE);
  }
  // One shadow node per 16 file pages is a reasonable cost for the refault information.
  unsigned long max_nodes = pages >> (RADIX_TREE_MAP_SHIFT - 2);
  return shadow_nodes > max_nodes ? shadow_nodes - max_nodes : 0;
}

// VX_STANDIN(mm): reclaiming a shadow node takes its mapping's tree lock, clears its shadow entries
// against the mapping's count of them and deletes the node from the mapping's tree: that comes with
// the page cache, which also puts the nodes on workingset_shadow_nodes. Until then no node can be
// listed, and the answer is that nothing can be done now.
unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_control *) { return SHRINK_STOP; }

static struct shrinker workingset_shadow_shrinker = {
    .count_objects = count_shadow_nodes,
    .scan_objects = scan_shadow_nodes,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE,
};

static int __init workingset_init() {
  unsigned int timestamp_bits = WORKINGSET_EVICTION_BITS;
  unsigned int max_order = (unsigned int)fls((u32)(totalram_pages - 1));
  if (max_order > timestamp_bits) bucket_order = max_order - timestamp_bits;
  pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", timestamp_bits, max_order,
          bucket_order);
  int ret = list_lru_init(&workingset_shadow_nodes);
  if (ret) return ret;
  ret = register_shrinker(&workingset_shadow_shrinker);
  if (ret) list_lru_destroy(&workingset_shadow_nodes);
  return ret;
}
device_initcall(workingset_init);
