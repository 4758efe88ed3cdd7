// The memory report of the oops, out-of-memory and SysRq paths: the free areas, then the page
// totals over every online node and zone.
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>

void show_mem(unsigned int filter) {
  unsigned long total = 0, reserved = 0;
  printk("Mem-Info:\n");
  show_free_areas(filter);
  struct pglist_data *pgdat;
  for_each_online_pgdat(pgdat) {
    for (int z = 0; z < MAX_NR_ZONES; z++) {
      const struct zone *zone = &pgdat->node_zones[z];
      if (!populated_zone(zone)) continue;
      total += zone->present_pages;
      reserved += zone->present_pages - zone->managed_pages;
    }
  }
  printk("%lu pages RAM\n", total);
  printk("%lu pages HighMem/MovableOnly\n", 0ul);  // no high memory on this system
  printk("%lu pages reserved\n", reserved);
}
