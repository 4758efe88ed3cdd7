// The control layer of reclaim inside mm: scan targets, the node pass, and the hooks kswapd and
// direct reclaim share.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct lruvec;
struct mem_cgroup;
struct pglist_data;
struct scan_control;

// How a pass shares its scanning between the four evictable lists.
enum scan_balance {
  SCAN_EQUAL,  // by size alone
  SCAN_FRACT,  // by the anonymous and file fractions
  SCAN_ANON,   // anonymous lists only
  SCAN_FILE,   // file lists only
};

// Fills nr[0..3] with the pages to scan on each evictable list of `lruvec` for this pass, and
// *lru_pages with the pages of the lists that may be scanned. Takes the node's lru_lock.
void get_scan_count(struct lruvec *lruvec, struct mem_cgroup *memcg, struct scan_control *sc, unsigned long *nr,
                    unsigned long *lru_pages);
// One pass over the lists of `memcg` on the node; the pages reclaimed are added to the request.
void shrink_node_memcg(struct pglist_data *pgdat, struct mem_cgroup *memcg, struct scan_control *sc,
                       unsigned long *lru_pages);
// One pass over the node: every group below the target, then the shrinkers. True when it
// reclaimed anything.
bool shrink_node(struct pglist_data *pgdat, struct scan_control *sc);
// True when the normal zones' free pages exceed half their minimum watermarks; wakes kswapd
// otherwise.
bool pfmemalloc_watermark_ok(struct pglist_data *pgdat);
struct zone;
// kswapd's balance test: the zone meets its high watermark for the order (clearing the node's
// congested and dirty marks when it does).
bool zone_balanced(struct zone *zone, int order, int classzone_idx);
// Wakes throttled reclaimers; true when every managed zone up to classzone_idx is balanced.
bool prepare_kswapd_sleep(struct pglist_data *pgdat, int order, int classzone_idx);
// kswapd's balancing pass for `order` up to `classzone_idx`: the order it ended at (0 once a
// high order was given up).
int balance_pgdat(struct pglist_data *pgdat, int order, int classzone_idx);
