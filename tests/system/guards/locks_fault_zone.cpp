// Planted faults on a real record: a zone's free-block count read, and a block put on its buddy
// lists, without the zone lock held.
#include <vorex/mmzone.h>

#include "mm/internal.h"

unsigned long planted_free_blocks(struct zone *zone) { return zone->free_area[0].nr_free; }

void planted_free_block(struct zone *zone, struct page *page) {
  __free_one_page(page, page_to_pfn(page), zone, 0, MIGRATE_MOVABLE);
}
