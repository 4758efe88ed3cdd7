// The kernel services the buddy core and the VM counters call, reduced to what the native mm
// suites need: no taint or module list, no stack dump, and an allocation path that takes the
// zonelist's first zone with a block (single pages still leave through the real per-CPU lists when
// freed).
#include <vorex/cpu.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>
#include "internal.h"

enum system_states system_state = SYSTEM_RUNNING;

void add_taint(unsigned, int) {}
void print_modules() { printk("Modules linked in:\n"); }
void dump_stack() {}
void get_online_cpus() {}
void put_online_cpus() {}
void global_dirty_limits(unsigned long *bg, unsigned long *dirty) { *bg = 100, *dirty = 200; }
bool pgdat_reclaimable(struct pglist_data *) { return true; }

// The allocation path, reduced to what the buddy core needs from it: the zonelist's first zone
// that has a block.
struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, struct zonelist *zl, void *) {
  int mt = gfpflags_to_migratetype(gfp);
  for (struct zoneref *z = __next_zones_zonelist(zl->_zonerefs, (enum zone_type)gfp_zone(gfp), nullptr); z->zone;
       z = __next_zones_zonelist(z + 1, (enum zone_type)gfp_zone(gfp), nullptr)) {
    spin_lock(&z->zone->lock);
    struct page *page = __rmqueue(z->zone, order, mt);
    if (page) __mod_zone_page_state(z->zone, NR_FREE_PAGES, -(1l << order));
    spin_unlock(&z->zone->lock);
    if (page) {
      prep_new_page(page, order, gfp, 0);
      return page;
    }
  }
  return nullptr;
}
struct page *alloc_pages(gfp_t gfp, unsigned int order) {
  return __alloc_pages_nodemask(gfp, order, contig_page_data.node_zonelists, nullptr);
}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
  struct page *p = alloc_pages(gfp, order);
  return p ? (unsigned long)page_address(p) : 0;
}


// ---- What the LRU lists and the page cache call beyond the allocator ----
// The memory controller is off: nothing is charged, every page ages on the node's vector.
#include <vorex/fs.h>
#include <vorex/memcontrol.h>
#include <vorex/swap.h>
int mem_cgroup_try_charge(struct page *, struct mm_struct *, unsigned int, struct mem_cgroup **memcgp, bool) {
  *memcgp = nullptr;
  return 0;
}
void mem_cgroup_commit_charge(struct page *, struct mem_cgroup *, bool, bool) {}
void mem_cgroup_cancel_charge(struct page *, struct mem_cgroup *, bool) {}
void mem_cgroup_uncharge(struct page *) {}
void mem_cgroup_uncharge_list(struct list_head *) {}
void mem_cgroup_migrate(struct page *, struct page *) {}
struct lruvec *mem_cgroup_page_lruvec(struct page *, struct pglist_data *pgdat) { return &pgdat->lruvec; }
void mem_cgroup_update_lru_size(struct lruvec *, enum lru_list, int) {}
// No dirty accounting, buffer heads, stable-page devices or block devices natively.
void account_page_cleaned(struct page *, struct address_space *, struct backing_dev_info *) {}
int try_to_free_buffers(struct page *) { return 1; }
void wait_for_stable_page(struct page *) {}
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *) { return &noop_backing_dev_info; }
struct address_space swapper_spaces[MAX_SWAPFILES];
struct backing_dev_info noop_backing_dev_info = [] {
  struct backing_dev_info bdi = {};
  bdi.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
  bdi.name = "noop";
  return bdi;
}();
