// The memory model's tables: the node, the section table, the names of zones and migrate
// types, pageblock migrate types in the sections' usage maps, and the node and zone walks.
#include <vorex/bug.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/string.h>

struct pglist_data contig_page_data;
struct mem_section mem_section[NR_MEM_SECTIONS];
int page_group_by_mobility_disabled;
unsigned int gfp_allowed_mask = GFP_BOOT_MASK;

const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};

int gfpflags_to_migratetype(gfp_t flags) {
  if (page_group_by_mobility_disabled) return MIGRATE_UNMOVABLE;
  int mt = (int)((flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
  if (WARN_ON_ONCE(mt == MIGRATE_HIGHATOMIC)) return MIGRATE_MOVABLE;
  return mt;
}

void *page_address(const struct page *page) { return lowmem_page_address(page); }

void get_page(struct page *page) { atomic_inc(&compound_head(page)->_refcount); }

// The four bits of frame pfn's pageblock: word (pfn >> 13) & 7 of the section's map, counted
// from the word's most significant end.
static unsigned long *pfnblock_word(unsigned long pfn, unsigned long end_bitidx, unsigned *shift) {
  unsigned long *map = mem_section[pfn_to_section_nr(pfn)].pageblock_flags;
  unsigned bitidx = (unsigned)((pfn >> pageblock_order) & 7) * NR_PAGEBLOCK_BITS;
  *shift = 32 - 1 - (bitidx + (unsigned)end_bitidx);
  return &map[(pfn >> (pageblock_order + 3)) & 7];
}

unsigned long get_pfnblock_flags_mask(const struct page *, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask) {
  unsigned shift;
  unsigned long *word = pfnblock_word(pfn, end_bitidx, &shift);
  return ((u32)__atomic_load_n(word, __ATOMIC_RELAXED) >> shift) & mask;
}

// Neighbouring pageblocks share the word, so writers swap the whole word and retry when
// another writer got there first.
void set_pfnblock_flags_mask(struct page *, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask) {
  unsigned shift;
  unsigned long *word = pfnblock_word(pfn, end_bitidx, &shift);
  unsigned long old = __atomic_load_n(word, __ATOMIC_RELAXED);
  unsigned long set = (flags & mask) << shift, clear = mask << shift;
  while (!__atomic_compare_exchange_n(word, &old, (old & ~clear) | set, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
}

void set_pageblock_migratetype(struct page *page, int migratetype) {
  if (page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES) migratetype = MIGRATE_UNMOVABLE;
  set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK);
}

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
