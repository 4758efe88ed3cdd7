// The memory controller as the object LRUs and working-set detection see it: its two switches,
// the cache indexes of groups whose kernel memory is accounted, group ids and each group's LRU
// vector on a node.
#pragma once

#include <vorex/gfp.h>
#include <vorex/jump_label.h>
#include <vorex/vmstat.h>

struct lruvec;
struct mem_cgroup;
struct page;
struct pglist_data;

// On while the memory controller runs; on while it accounts kernel memory to groups.
extern struct static_key memory_cgrp_subsys_enabled_key;
extern struct static_key memcg_kmem_enabled_key;
static inline bool mem_cgroup_disabled() { return !static_key_enabled(&memory_cgrp_subsys_enabled_key); }
static inline bool memcg_kmem_enabled() { return static_key_enabled(&memcg_kmem_enabled_key); }
struct mm_struct;
// Counts an event against the memory group of mm's owner.
void mem_cgroup_count_vm_event(struct mm_struct *mm, enum vm_event_item idx);

// Size of every per-group array indexed by cache index; stable while the read side is held.
extern int memcg_nr_cache_ids;
void memcg_get_cache_ids();
void memcg_put_cache_ids();
// The group's cache index, -1 when it has none (or for no group).
int memcg_cache_id(struct mem_cgroup *memcg);

// The group's 16-bit id (0 for none); the live group with an id, or NULL once it is gone.
unsigned short mem_cgroup_id(struct mem_cgroup *memcg);
struct mem_cgroup *mem_cgroup_from_id(unsigned short id);
// Pages of the group's LRU lists in `lru_mask` (bits by enum lru_list) on node `nid`.
unsigned long mem_cgroup_node_nr_lru_pages(struct mem_cgroup *memcg, int nid, unsigned int lru_mask);
// The LRU vector of a group on a node: the node's own while the controller is off.
struct lruvec *mem_cgroup_lruvec(struct pglist_data *pgdat, struct mem_cgroup *memcg);

// ---- What the OOM killer asks of a group ----
// A group's limits in pages (LONG_MAX / PAGE_SIZE when unlimited), and whether its reclaim swaps
// (its effective swappiness is not 0).
struct mem_cgroup_limits {
  unsigned long memory;
  unsigned long swap;
  unsigned long memsw;
  bool swaps;
};
void mem_cgroup_get_limits(struct mem_cgroup *memcg, struct mem_cgroup_limits *limits);
// The group's css, whose tasks css_task_iter walks.
struct cgroup_subsys_state;
struct cgroup_subsys_state *mem_cgroup_css(struct mem_cgroup *memcg);

// ---- Page charges and the page's LRU vector ----
struct list_head;
struct mm_struct;
enum lru_list : int;
// Charges a page about to be used to the group of `mm`; 0 or a negative errno. Commit makes it
// final (lrucare: the page may already be on a list), cancel takes it back.
int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, unsigned int gfp_mask, struct mem_cgroup **memcgp,
                          bool compound);
void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare, bool compound);
void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg, bool compound);
// Takes a freed page (or a list of them, linked through lru) off its group.
void mem_cgroup_uncharge(struct page *page);
void mem_cgroup_uncharge_list(struct list_head *page_list);
// Moves the charge of a page being replaced to its replacement.
void mem_cgroup_migrate(struct page *oldpage, struct page *newpage);
// The page's LRU vector (lru_lock held), and the group's count of pages on one list.
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct pglist_data *pgdat);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages);

// ---- Reclaim's view of the groups ----
// Where a reclaim walk over the groups stands on a node at a priority.
struct mem_cgroup_reclaim_cookie {
  struct pglist_data *pgdat;
  int priority;
  unsigned int generation;
};
// The next group of the subtree below `root` after `prev` (the first for null), or null at the
// end; null for the whole system while the controller is off.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                                   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
// True when the group is below its low limit (protected from reclaim unless it may thrash).
bool mem_cgroup_low(struct mem_cgroup *root, struct mem_cgroup *memcg);
bool mem_cgroup_online(struct mem_cgroup *memcg);
enum memcg_event_item { MEMCG_LOW, MEMCG_HIGH, MEMCG_MAX, MEMCG_OOM };
void mem_cgroup_events(struct mem_cgroup *memcg, enum memcg_event_item idx, unsigned int nr);
// Reclaim from the groups over their soft limits on the node: the pages reclaimed.
unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp_mask,
                                            unsigned long *total_scanned);
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg);
// Reports reclaim efficiency to the group's pressure listeners.
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
// The OOM killer's questions: whether the task is in memcg or below it; whether a pending
// memory-cgroup OOM of the current task was handled (handle: finish it now); and the group's part
// of the OOM report, with the victim or without.
bool task_in_mem_cgroup(struct task_struct *task, struct mem_cgroup *memcg);
bool mem_cgroup_oom_synchronize(bool handle);
void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p);
