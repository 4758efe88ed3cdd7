// Page reclaim inside mm: the request record of one pass, and the list layer that isolates
// pages from the LRU tails, decides page by page, frees what it can and puts the rest back. The
// control layer (scan targets, priorities, direct reclaim, kswapd) builds a scan_control on its
// stack and calls down into the functions here.
#pragma once

#include <vorex/gfp.h>
#include <vorex/mmzone.h>
#include <vorex/sched.h>
#include <stddef.h>
#include <vorex/types.h>

struct address_space;
struct list_head;
struct lruvec;
struct mem_cgroup;
struct page;
struct pglist_data;
struct zone;

// One reclaim pass.
struct scan_control {
  unsigned long nr_to_reclaim;  // pages to reclaim before the pass may stop
  gfp_t gfp_mask;               // of the allocation that caused reclaim: __GFP_IO/__GFP_FS allow I/O
  int order;                    // allocation order reclaimed for
  void *nodemask;               // allowed nodes, or null for all
  struct mem_cgroup *target_mem_cgroup;  // null for global reclaim
  int priority;                 // lists are scanned by their size >> priority
  unsigned int reclaim_idx;     // highest zone whose pages may be taken
  unsigned int may_writepage : 1;
  unsigned int may_unmap : 1;
  unsigned int may_swap : 1;
  unsigned int may_thrash : 1;  // groups under their low limit may be reclaimed too
  unsigned int hibernation_mode : 1;  // no congestion waits
  unsigned long nr_scanned;     // at the current priority
  unsigned long nr_reclaimed;
};
static_assert(offsetof(scan_control, nr_to_reclaim) < offsetof(scan_control, gfp_mask) &&
                  offsetof(scan_control, gfp_mask) < offsetof(scan_control, order) &&
                  offsetof(scan_control, order) < offsetof(scan_control, nodemask) &&
                  offsetof(scan_control, nodemask) < offsetof(scan_control, target_mem_cgroup) &&
                  offsetof(scan_control, target_mem_cgroup) < offsetof(scan_control, priority) &&
                  offsetof(scan_control, priority) < offsetof(scan_control, reclaim_idx) &&
                  offsetof(scan_control, reclaim_idx) + sizeof(unsigned int) < offsetof(scan_control, nr_scanned) &&
                  offsetof(scan_control, nr_scanned) < offsetof(scan_control, nr_reclaimed),
              "the pass's fields in their documented order, the flag bits between reclaim_idx and nr_scanned");

static inline bool global_reclaim(const struct scan_control *sc) { return !sc->target_mem_cgroup; }

// The reclaim batch: no list is scanned more than this at a time; small requests are raised to it.
#define SWAP_CLUSTER_MAX 32ul
// The first scan depth; passes count it down to 0.
#define DEF_PRIORITY 12
static_assert(SWAP_CLUSTER_MAX == 32 && DEF_PRIORITY == 12);

// What an isolation may take (a bit set).
typedef unsigned int isolate_mode_t;
#define ISOLATE_CLEAN 0x1u           // dirty and writeback pages refused
#define ISOLATE_UNMAPPED 0x2u        // mapped pages refused
#define ISOLATE_ASYNC_MIGRATE 0x4u   // writeback refused, dirty refused without a migrate operation
#define ISOLATE_UNEVICTABLE 0x8u     // unevictable pages allowed
static_assert(ISOLATE_CLEAN == 1 && ISOLATE_UNMAPPED == 2 && ISOLATE_ASYNC_MIGRATE == 4 && ISOLATE_UNEVICTABLE == 8);

// Bits of the node's flags word that reclaim sets (PGDAT_CONGESTED is bit 0, backing-dev.h).
#define PGDAT_DIRTY 1      // dirty pages reach the LRU tail without having been queued for writeback
#define PGDAT_WRITEBACK 2  // a whole isolated batch was under writeback

static inline bool pgdat_flag_test(struct pglist_data *pgdat, int bit) {
  return (__atomic_load_n(&pgdat->flags, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void pgdat_flag_set(struct pglist_data *pgdat, int bit) {
  __atomic_fetch_or(&pgdat->flags, 1ul << bit, __ATOMIC_SEQ_CST);
}
static inline void pgdat_flag_clear(struct pglist_data *pgdat, int bit) {
  __atomic_fetch_and(&pgdat->flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}

// Task flags of reclaimers.
#define PF_KSWAPD 0x00040000u         // the background reclaim thread
#define PF_LESS_THROTTLE 0x00100000u  // writes for others (a loop device, the NFS server)
static_assert(PF_KSWAPD == 0x40000 && PF_LESS_THROTTLE == 0x100000);

// try_to_unmap flags reclaim passes (the unmap action bit, and batched TLB flushes).
#define RECLAIM_TTU_UNMAP 0x1
#define TTU_BATCH_FLUSH 0x800
static_assert(TTU_BATCH_FLUSH == 0x800);

// ---- The list layer ----

// Takes a page off consideration for isolation: 0 (a reference added, PG_lru cleared), -EINVAL
// when not on a list or unevictable without ISOLATE_UNEVICTABLE, -EBUSY otherwise.
int __isolate_lru_page(struct page *page, isolate_mode_t mode);
// Node lru_lock held: up to nr_to_scan pages from the tail of list `lru` onto `dst`; the pages
// looked at go to *nr_scanned. The number taken.
unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
                                unsigned long *nr_scanned, struct scan_control *sc, isolate_mode_t mode,
                                enum lru_list lru);
// Reclaims an isolated list: the pages freed. The five counters are added to the caller's.
unsigned long shrink_page_list(struct list_head *page_list, struct pglist_data *pgdat, struct scan_control *sc,
                               int ttu_flags, unsigned long *ret_nr_dirty, unsigned long *ret_nr_unqueued_dirty,
                               unsigned long *ret_nr_congested, unsigned long *ret_nr_writeback,
                               unsigned long *ret_nr_immediate, bool force_reclaim);
// Scans an inactive list: the pages reclaimed.
unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                                   enum lru_list lru);
// Ages an active list, moving unreferenced pages to the inactive one.
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc, enum lru_list lru);
// True when the active list of the type should be aged.
bool inactive_list_is_low(struct lruvec *lruvec, bool file, struct scan_control *sc);
// Node counters exactly: the pages reclaim could still free on the node.
unsigned long pgdat_reclaimable_pages(struct pglist_data *pgdat);
// False for a writer for others (PF_LESS_THROTTLE) whose own device is not write-congested.
bool current_may_throttle();
// Page locked, in `mapping`: detaches it when only the caller and the cache hold it and it is
// clean, leaving the count at 0; `reclaimed` leaves a shadow entry for a file page. 1 or 0.
int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed);

// Zone `zone`'s clean file pages of an isolated list are reclaimed at once (for contiguous
// allocations): the number freed.
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list);

static inline bool current_is_kswapd() { return current_flags() & PF_KSWAPD; }
