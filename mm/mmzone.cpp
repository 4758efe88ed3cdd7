// The memory model's tables and small services: the names of migrate types, the request's
// migrate type, the boot mask of honoured allocation flags, page addresses and references, and
// the node and zone walks. The node, the section table and the pageblock maps are set up by
// page_alloc.cpp and sparse.cpp.
#include <vorex/bug.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/string.h>

unsigned int gfp_allowed_mask = GFP_BOOT_MASK;

const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

int gfpflags_to_migratetype(gfp_t flags) {
  if (page_group_by_mobility_disabled) return MIGRATE_UNMOVABLE;
  int mt = (int)((flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
  if (WARN_ON_ONCE(mt == MIGRATE_HIGHATOMIC)) return MIGRATE_MOVABLE;
  return mt;
}

void *page_address(const struct page *page) { return lowmem_page_address(page); }

void get_page(struct page *page) { atomic_inc(&compound_head(page)->_refcount); }

struct pglist_data *first_online_pgdat() { return &contig_page_data; }
struct pglist_data *next_online_pgdat(struct pglist_data *) { return nullptr; }

struct zone *next_zone(struct zone *zone) {
  struct pglist_data *pgdat = zone->zone_pgdat ? zone->zone_pgdat : &contig_page_data;
  return zone < pgdat->node_zones + MAX_NR_ZONES - 1 ? zone + 1 : nullptr;
}

// One node: the node mask cannot exclude anything.
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *) {
  while (z->zone && z->zone_idx > highest_zoneidx) z++;
  return z;
}

void lruvec_init(struct lruvec *lruvec) {
  memset(lruvec, 0, sizeof(*lruvec));
  for (auto &l : lruvec->lists) INIT_LIST_HEAD(&l);
}
