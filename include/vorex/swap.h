// Page reclaim as its callers see it: direct reclaim, the background reclaim thread, and the
// reclaim-state record a reclaiming task carries.
#pragma once

#include <vorex/atomic.h>
#include <vorex/gfp.h>
#include <vorex/types.h>

struct address_space;
struct list_lru;
struct lruvec;
struct page;
struct zone;
struct zonelist;
enum lru_list : int;

// Slab pages given back while the task reclaims.
struct reclaim_state {
  unsigned long reclaimed_slab;
};

// Reclaims for a request of `order`; the pages reclaimed (0: no progress).
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask);
// Memory-group reclaim: of the group's pages, and its soft-limit reclaim on one node (the
// pages scanned go to *nr_scanned). Both return the pages reclaimed.
struct mem_cgroup;
struct pglist_data;
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
                                           bool may_swap);
unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap, struct pglist_data *pgdat,
                                     unsigned long *nr_scanned);
// Reclaims up to nr_to_reclaim pages from everything (the hibernation image); the pages freed.
unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
// Anonymous against file reclaim, 0 to 100 (60 by default).
extern int vm_swappiness;
// Wakes the node's kswapd for a zone that fell below its low watermark.
void wakeup_kswapd(struct zone *zone, int order, int classzone_idx);
// Pages of the zone's LRU lists that reclaim could free.
unsigned long zone_reclaimable_pages(struct zone *zone);
// Pages on one list of an LRU vector.
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru);
// Takes a page the caller holds off its LRU list with an extra reference: 0, or -EBUSY when it
// is on no list.
int isolate_lru_page(struct page *page);
// Puts an isolated page back on the list it now belongs on and drops the isolation reference.
void putback_lru_page(struct page *page);
// False when the page's mapping is marked unevictable or the page is mlocked.
bool page_evictable(struct page *page);
// Moves the pages of the array that became evictable off the unevictable list.
void check_move_unevictable_pages(struct page **pages, int nr_pages);

// ---- Working-set detection ----
// An evicted file page leaves a shadow entry in its page-cache slot: bits 0-1 the value 2 (an
// exceptional entry), bits 2-17 the memory group's id, bits 18-31 the eviction time stamp (its
// LRU vector's inactive_age after the eviction, shifted right by bucket_order).
#define WORKINGSET_MEMCG_ID_SHIFT 16
#define WORKINGSET_EVICTION_SHIFT (2 + WORKINGSET_MEMCG_ID_SHIFT)
#define WORKINGSET_EVICTION_BITS (32 - WORKINGSET_EVICTION_SHIFT)
#define WORKINGSET_EVICTION_MASK ((1ul << WORKINGSET_EVICTION_BITS) - 1)
static_assert(WORKINGSET_EVICTION_BITS == 14, "14 time-stamp bits in a 32-bit slot");

// Coarsening of the time stamps, so that 14 bits cover all of memory; set at boot.
extern unsigned int bucket_order;
// The shadow entry for `page` (locked, off the LRU, unreferenced) leaving `mapping`.
void *workingset_eviction(struct address_space *mapping, struct page *page);
// True when the page that refaults over `shadow` should go straight to the active list.
bool workingset_refault(void *shadow);
// Counts an activation of `page` on its LRU vector.
void workingset_activation(struct page *page);
// Radix-tree nodes of page-cache mappings that hold only shadow entries.
extern struct list_lru workingset_shadow_nodes;
struct shrinker;
struct shrink_control;
// The shadow-node shrinker's operations: the nodes beyond one per 16 file pages, and their reclaim.
unsigned long count_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);
unsigned long scan_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);

// ---- LRU lists and the per-CPU vectors that batch their changes ----
struct kvec;
struct list_head;
struct pagevec;
struct vm_area_struct;

// Queues an off-list page for its LRU list through this CPU's add vector (one reference held by
// the vector until the flush).
void lru_cache_add(struct page *page);
void __lru_cache_add(struct page *page);
// Clear the active flag first; the two behave alike.
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
// A new anonymous page of a fault in `vma`: to the unevictable list in a locked area, else active.
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma);
// Puts an isolated page straight on the unevictable list.
void add_page_to_unevictable_list(struct page *page);
// The first access marks an inactive page referenced, the second queues its activation.
void mark_page_accessed(struct page *page);
void activate_page(struct page *page);
// Writeback ended on a page reclaim wants: to the tail of its inactive list.
void rotate_reclaimable_page(struct page *page);
// Demotes a page invalidation could not drop, or an active page, to its inactive list.
void deactivate_file_page(struct page *page);
void deactivate_page(struct page *page);
// Flushes a CPU's five vectors (another CPU's only once it is offline), this CPU's, or every
// online CPU's (process context; waits for them).
void lru_add_drain_cpu(int cpu);
void lru_add_drain();
// Free swap slots and all swap slots, in pages (the commit check's and its limit's share of swap).
extern atomic_long_t nr_swap_pages;
extern long total_swap_pages;
void lru_add_drain_all();
// Whether any of the CPU's five vectors holds a page.
bool lru_vectors_pending(int cpu);
// Applies `move_fn` to each page of the vector under its node's lru_lock, then releases the vector.
void pagevec_lru_move_fn(struct pagevec *pvec, void (*move_fn)(struct page *page, struct lruvec *lruvec, void *arg),
                         void *arg);
// Drops one reference on each page, taking the freed ones off their lists.
void release_pages(struct page **pages, int nr, bool cold);
// The last reference of `page` is gone: off its list and back to the allocator.
void __put_page(struct page *page);
// Page locked, `mapping` its cache: removes it when the cache and the caller hold the only
// references and it is clean. 1 when removed (the caller's reference is the last), else 0.
int remove_mapping(struct address_space *mapping, struct page *page);
// Drops one reference on each page of a list linked through page->lru.
void put_pages_list(struct list_head *pages);
// Pins the page behind each kernel segment of exactly one page; the number pinned.
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);

// The workqueue of the whole-system drain, created by lru_init (null before, or if that failed).
extern struct workqueue_struct *lru_add_drain_wq;
int lru_init();

// log2 of the pages read around a swap fault.
extern int page_cluster;
// Swap-cache trees and the readaround size; run by kswapd_init.
void swap_setup();
int kswapd_init();
#define MAX_SWAPFILES 32
extern struct address_space swapper_spaces[MAX_SWAPFILES];
// Starts the node's background reclaim thread "kswapd%d"; its CPU hot-plug handler.
struct notifier_block;
int kswapd_run(int nid);
void kswapd_stop(int nid);
int kswapd_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu);

// ---- Swap slots as page tables see them ----
#include <asm/pgtable.h>
// Swap space: pages in all, and pages free.
long get_nr_swap_pages();
// Gives a locked anonymous page a swap slot and puts it in the swap cache: 1, or 0 when no slot.
int add_to_swap(struct page *page, struct list_head *list);
// Frees the slot of a swap-cache page nothing else needs: 1 when freed.
int try_to_free_swap(struct page *page);
// Tree lock held: takes a page out of the swap cache; then the slot's cache reference goes.
void __delete_from_swap_cache(struct page *page);
void swapcache_free(swp_entry_t entry);
// One more page-table reference on a slot: 0, -ENOMEM when its count needs a continuation page
// (add_swap_count_continuation then, with a sleeping allocation), or another negative errno.
int swap_duplicate(swp_entry_t entry);
int add_swap_count_continuation(swp_entry_t entry, gfp_t gfp_mask);
// Drops a page table's reference on a slot (and its cached page when unused): 1, or 0 when the
// entry is invalid.
int free_swap_and_cache(swp_entry_t entry);
// Frees the pages a teardown gathered (and their swap-cache copies when unused).
void free_pages_and_swap_cache(struct page **pages, int nr);
// Whether a write fault may reuse the locked page in place: it has one user in total. The total
// map count goes to *total_mapcount when given.
bool reuse_swap_page(struct page *page, int *total_mapcount);

// The swap summary (totalswap, freeswap) of the memory report, and the pages in the swap cache.
struct sysinfo;
void si_swapinfo(struct sysinfo *val);
unsigned long total_swapcache_pages();

// ---- The swap cache and slots as tmpfs uses them ----
struct writeback_control;
// A free slot, or entry 0 when there is none.
swp_entry_t get_swap_page();
// The swap cache's address space for an entry.
#define swap_address_space(entry) (&swapper_spaces[swp_type(entry)])
// The swap-cache page of an entry with a reference, or null.
struct page *lookup_swap_cache(swp_entry_t entry);
// Reads the page of an entry and its neighbours by `vma`'s offsets: the page, referenced, or null.
struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr);
// Starts reading the page of an entry into the swap cache: the page, referenced, or null.
struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma, unsigned long addr);
// A locked page enters the swap cache under `entry`: 0 or a negative errno.
int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask);
// A locked swap-cache page leaves it, with the cache's reference and the slot's cache count.
void delete_from_swap_cache(struct page *page);
// Marks a slot as held by a tmpfs page-cache slot; swap_free drops one holder.
void swap_shmem_alloc(swp_entry_t entry);
void swap_free(swp_entry_t entry);
// The users of the swap slot of a swap-cache page.
int page_swapcount(struct page *page);
// Starts writing a locked swap-cache page to its slot: 0 or a negative errno.
int swap_writepage(struct page *page, struct writeback_control *wbc);
