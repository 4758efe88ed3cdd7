// Watermarks and reserves: each zone's min, low and high free-page thresholds and the pages it
// keeps back from requests that could use a higher zone, computed from the memory size and the
// tunables "min_free_kbytes", "watermark_scale_factor" and "lowmem_reserve_ratio"; the
// watermark test the allocation path and reclaim apply; and the memory figures and the
// free-area report that read them.
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/int_sqrt.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/sysctl.h>
#include <vorex/vmstat.h>

#include "internal.h"

// Replaced at boot by init_per_zone_wmark_min; __setup_per_zone_wmarks turns it into pages and
// splits it over the zones by their share of managed pages.
int min_free_kbytes = 1024;
// Stays -1 until a sysctl write copies min_free_kbytes here; any computed boot value is
// non-negative and so exceeds -1.
int user_min_free_kbytes = -1;
// Counted in ten-thousandths of a zone's managed pages: the default of 10 sets the gap between
// watermarks to at least 0.1% of the zone.
int watermark_scale_factor = 10;
// Normal keeps Movable's managed pages divided by this ratio back from requests that could use
// Movable; for example, 32768 Movable pages with a ratio of 32 reserve 1024 pages.
int sysctl_lowmem_reserve_ratio[1] = {32};
// The sum, over all zones, of each zone's largest reserve plus its high watermark, each capped at
// the zone's size; si_mem_available subtracts it from free memory.
unsigned long totalreserve_pages;
// Serialises watermark computations (and zonelist rebuilds).
static DEFINE_MUTEX(zonelists_mutex);

// ---- the watermark test ----

bool __zone_watermark_ok(struct zone *z, unsigned int o, unsigned long mark, int classzone_idx,
                         unsigned int alloc_flags, long free_pages) {
  // Worked example: a mark of 1000 becomes 500 under AF_HIGH, then 375 if AF_HARDER is also set;
  // an order-2 request with 1400 free pages tests 1397.
  long min = (long)mark;
  free_pages -= (1l << o) - 1;
  if (alloc_flags & AF_HIGH) min -= min / 2;
  // Requests without the atomic privilege may not use the HighAtomic reserve.
  if (!(alloc_flags & AF_HARDER))
    free_pages -= (long)z->highatomic_reserved;
  else
    min -= min / 4;
  // The comparison is strict, so free pages exactly equal to the mark plus the reserve fail the
  // test.
  if (free_pages <= min + z->lowmem_reserve[classzone_idx]) return false;
  // For a single page, the count alone decides.
  if (!o) return true;
  // Without the zone lock: the answer is a hint; the allocation rechecks under the lock.
  for (unsigned int order = o; order < MAX_ORDER; order++) {
    // A non-empty area at any order at or above the request is enough for an AF_HARDER request;
    // others need a block on one of the lists below MIGRATE_PCPTYPES.
    const struct free_area *area = zone_free_area_racy(z, order);
    if (!area->nr_free) continue;
    if (alloc_flags & AF_HARDER) return true;
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
      if (!list_empty(&area->free_list[mt])) return true;
  }
  // The count passed, but no order large enough holds a usable block.
  return false;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       unsigned int alloc_flags) {
  return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, (long)zone_page_state(z, NR_FREE_PAGES));
}

// Passes no allocation flags, so neither mark relief applies and the HighAtomic reserve is never
// counted as free.
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx) {
  long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
  // Below the drift mark the unfolded per-CPU deltas could hide the real figure.
  if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
    free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
  return __zone_watermark_ok(z, order, mark, classzone_idx, 0, free_pages);
}

// ---- computing the watermarks and reserves ----

void calculate_totalreserve_pages() {
  struct pglist_data *pgdat = &contig_page_data;
  unsigned long reserve_pages = 0;
  pgdat->totalreserve_pages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    long max = 0;
    // A zone's own entry is kept at 0 by setup_per_zone_lowmem_reserve, so only reserves held
    // against higher zones raise the maximum.
    for (int j = i; j < MAX_NR_ZONES; j++)
      if (zone->lowmem_reserve[j] > max) max = zone->lowmem_reserve[j];
    // For example, a Normal zone with a reserve of 1024 and a high mark of 600 adds 1624 pages,
    // unless its size is smaller.
    unsigned long r = (unsigned long)max + zone->watermark[WMARK_HIGH];
    if (r > zone->managed_pages) r = zone->managed_pages;
    pgdat->totalreserve_pages += r;
    reserve_pages += r;
  }
  totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve() {
  struct pglist_data *pgdat = &contig_page_data;
  struct zone *normal = &pgdat->node_zones[ZONE_NORMAL];
  struct zone *movable = &pgdat->node_zones[ZONE_MOVABLE];
  normal->lowmem_reserve[ZONE_NORMAL] = 0;
  movable->lowmem_reserve[ZONE_NORMAL] = 0;
  movable->lowmem_reserve[ZONE_MOVABLE] = 0;
  // A ratio below 1 is written back as 1, which also keeps the division below from dividing by
  // zero.
  if (sysctl_lowmem_reserve_ratio[0] < 1) sysctl_lowmem_reserve_ratio[0] = 1;
  normal->lowmem_reserve[ZONE_MOVABLE] = (long)(movable->managed_pages / (unsigned long)sysctl_lowmem_reserve_ratio[0]);
  // The totals depend on the reserves, so they are recomputed on every change.
  calculate_totalreserve_pages();
}

void __setup_per_zone_wmarks() {
  // Converts kB to pages: with 4 KB pages, 1024 kB gives 256 pages.
  unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
  unsigned long lowmem_pages = 0;
  struct zone *zone;
  for_each_zone(zone) lowmem_pages += zone->managed_pages;
  for_each_zone(zone) {
    spin_guard_irqsave g(&zone->lock);
    // With no managed pages anywhere, every min stays 0 and nothing is divided. The 64-bit product
    // keeps the count times the zone size from overflowing.
    unsigned long min = lowmem_pages ? (unsigned long)((u64)pages_min * zone->managed_pages / lowmem_pages) : 0;
    unsigned long m = zone->managed_pages, f = (unsigned long)watermark_scale_factor;
    // Computes m·f/10000 in two halves so the product cannot overflow. For example, with m =
    // 262144 and f = 10 this gives 260 + 2 = 262. Against min 256 (min/4 = 64), the step is 262,
    // so low is 518 and high is 780.
    unsigned long scaled = (m / 10000) * f + ((m % 10000) * f) / 10000;
    unsigned long step = max(min / 4, scaled);
    zone->watermark[WMARK_MIN] = min;
    zone->watermark[WMARK_LOW] = min + step;
    zone->watermark[WMARK_HIGH] = min + 2 * step;
  }
  calculate_totalreserve_pages();
}

void setup_per_zone_wmarks() {
  // Serialises boot-time and sysctl recomputations, so no two of them interleave their per-zone
  // writes.
  mutex_lock(&zonelists_mutex);
  __setup_per_zone_wmarks();
  mutex_unlock(&zonelists_mutex);
}

int init_per_zone_wmark_min() {
  unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
  // Four times the square root of the low-memory size in kB; for example, 1048576 kB gives 4096
  // kB.
  int new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);
  if (new_min_free_kbytes > user_min_free_kbytes) {
    min_free_kbytes = new_min_free_kbytes;
    if (min_free_kbytes < 128) min_free_kbytes = 128;
    if (min_free_kbytes > 65536) min_free_kbytes = 65536;
  } else {
    printk(KERN_WARNING "min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
           new_min_free_kbytes, user_min_free_kbytes);
  }
  // Order matters: the reserves are set last, and their closing call to
  // calculate_totalreserve_pages uses the high watermarks just written.
  setup_per_zone_wmarks();
  refresh_zone_stat_thresholds();
  setup_per_zone_lowmem_reserve();
  return 0;
}

int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  // A failed parse returns at once and recomputes nothing.
  int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (rc) return rc;
  if (write) {
    // Recorded as the user's value, so a later init_per_zone_wmark_min keeps it unless its own
    // figure is larger.
    user_min_free_kbytes = min_free_kbytes;
    setup_per_zone_wmarks();
  }
  return 0;
}

int watermark_scale_factor_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                          loff_t *ppos) {
  int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (rc) return rc;
  // Unlike min_free_kbytes, nothing is recorded here, so boot recomputation is unaffected.
  if (write) setup_per_zone_wmarks();
  return 0;
}

// A malformed write is reported to the writer (the reserves are still recomputed on every call,
// from whatever the ratio holds).
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                        loff_t *ppos) {
  int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  setup_per_zone_lowmem_reserve();
  return rc < 0 ? rc : 0;
}

// ---- memory figures ----

void si_meminfo(struct sysinfo *val) {
  val->totalram = totalram_pages;
  val->sharedram = global_node_page_state(NR_SHMEM);
  val->freeram = global_page_state(NR_FREE_PAGES);
  val->bufferram = nr_blockdev_pages();
  // There are no highmem zones, so both highmem figures are 0; mem_unit makes every count a page
  // count.
  val->totalhigh = 0;
  val->freehigh = 0;
  val->mem_unit = PAGE_SIZE;
}

long si_mem_available() {
  unsigned long wmark_low = 0;
  struct zone *zone;
  for_each_zone(zone) wmark_low += zone->watermark[WMARK_LOW];
  // Can go negative when free pages are below the reserves; the clamp at the end then returns 0.
  long available = (long)global_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
  unsigned long pagecache = global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
  // For example, free 10000, reserves 2000, page cache 6000 and low marks summing to 1000 give
  // 8000 + 5000 = 13000. Reclaimable slab of 1000 then adds 1000 − 500 = 500, for 13500 in total.
  pagecache -= min(pagecache / 2, wmark_low);
  available += (long)pagecache;
  unsigned long slab = global_page_state(NR_SLAB_RECLAIMABLE);
  available += (long)(slab - min(slab / 2, wmark_low));
  return available < 0 ? 0 : available;
}

// ---- the free-area report ----

#define K(x) ((x) << (PAGE_SHIFT - 10))

// Indexed by migrate type number: one letter is printed for each type that has a non-empty free
// list at an order.
static const char *const migrate_letters = "UMEH";

void show_free_areas(unsigned int) {
  // One node, which every task may use: the node filter never leaves anything out.
  unsigned long free_pcp = 0;
  unsigned int cpu;
  struct zone *zone;
  // rmqueue_bulk subtracts the pages it moves onto per-CPU lists from NR_FREE_PAGES, so those
  // cached pages are summed separately here.
  for_each_populated_zone(zone) for_each_online_cpu(cpu) free_pcp += (unsigned long)per_cpu_ptr(zone->pageset, cpu)->pcp.count;

  printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n active_file:%lu inactive_file:%lu isolated_file:%lu\n"
         " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n slab_reclaimable:%lu slab_unreclaimable:%lu\n"
         " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n free:%lu free_pcp:%lu free_cma:%lu\n",
         global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
         global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
         global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
         global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
         global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_UNSTABLE_NFS),
         global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
         global_node_page_state(NR_FILE_MAPPED), global_node_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE),
         global_page_state(NR_BOUNCE), global_page_state(NR_FREE_PAGES), free_pcp,
         global_page_state(NR_FREE_CMA_PAGES));

  struct pglist_data *pgdat = &contig_page_data;
  // Figures pass through K into kB, except pages_scanned, which stays a page count.
  printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
         "isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB writeback:%lukB shmem:%lukB "
         "writeback_tmp:%lukB unstable:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
         pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)), K(node_page_state(pgdat, NR_INACTIVE_ANON)),
         K(node_page_state(pgdat, NR_ACTIVE_FILE)), K(node_page_state(pgdat, NR_INACTIVE_FILE)),
         K(node_page_state(pgdat, NR_UNEVICTABLE)), K(node_page_state(pgdat, NR_ISOLATED_ANON)),
         K(node_page_state(pgdat, NR_ISOLATED_FILE)), K(node_page_state(pgdat, NR_FILE_MAPPED)),
         K(node_page_state(pgdat, NR_FILE_DIRTY)), K(node_page_state(pgdat, NR_WRITEBACK)),
         K(node_page_state(pgdat, NR_SHMEM)), K(node_page_state(pgdat, NR_WRITEBACK_TEMP)),
         K(node_page_state(pgdat, NR_UNSTABLE_NFS)), node_page_state(pgdat, NR_PAGES_SCANNED),
         !pgdat_reclaimable(pgdat) ? "yes" : "no");

  for_each_populated_zone(zone) {
    unsigned long zone_pcp = 0;
    for_each_online_cpu(cpu) zone_pcp += (unsigned long)per_cpu_ptr(zone->pageset, cpu)->pcp.count;
    // local_pcp reads only the cache of the CPU running the report. kernel_stack is already
    // counted in kB and so skips K.
    printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
           "active_file:%lukB inactive_file:%lukB unevictable:%lukB writepending:%lukB present:%lukB "
           "managed:%lukB mlocked:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB "
           "pagetables:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB\n",
           zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(zone->watermark[WMARK_MIN]),
           K(zone->watermark[WMARK_LOW]), K(zone->watermark[WMARK_HIGH]),
           K(zone_page_state(zone, NR_ZONE_ACTIVE_ANON)), K(zone_page_state(zone, NR_ZONE_INACTIVE_ANON)),
           K(zone_page_state(zone, NR_ZONE_ACTIVE_FILE)), K(zone_page_state(zone, NR_ZONE_INACTIVE_FILE)),
           K(zone_page_state(zone, NR_ZONE_UNEVICTABLE)), K(zone_page_state(zone, NR_ZONE_WRITE_PENDING)),
           K(zone->present_pages), K(zone->managed_pages), K(zone_page_state(zone, NR_MLOCK)),
           K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)), K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
           zone_page_state(zone, NR_KERNEL_STACK_KB), K(zone_page_state(zone, NR_PAGETABLE)),
           K(zone_page_state(zone, NR_BOUNCE)), K(zone_pcp),
           (unsigned int)K((unsigned long)this_cpu_ptr(zone->pageset)->pcp.count),
           K(zone_page_state(zone, NR_FREE_CMA_PAGES)));
    printk("lowmem_reserve[]:");
    // One entry per class zone index: the pages this zone keeps back from requests whose class is
    // that zone.
    for (int i = 0; i < MAX_NR_ZONES; i++) printk(KERN_CONT " %ld", zone->lowmem_reserve[i]);
    printk(KERN_CONT "\n");
  }

  for_each_populated_zone(zone) {
    unsigned long nr[MAX_ORDER], total = 0;
    unsigned char types[MAX_ORDER];
    printk("%s: ", zone->name);
    {
      // Counts and a bitmask of non-empty lists are copied under the zone lock with interrupts
      // off, and printed only after the lock is released.
      spin_guard_irqsave g(&zone->lock);
      for (unsigned int order = 0; order < MAX_ORDER; order++) {
        struct free_area *area = &zone->free_area[order];
        nr[order] = area->nr_free;
        // Pages, not blocks: for example, three order-2 blocks add 12 pages, which is 48 kB with 4
        // KB pages.
        total += nr[order] << order;
        types[order] = 0;
        for (int type = 0; type < MIGRATE_TYPES; type++)
          if (!list_empty(&area->free_list[type])) types[order] |= (unsigned char)(1u << type);
      }
    }
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
      // Each order is printed as a count times the block size; the type letters appear only for
      // orders that have free blocks.
      printk(KERN_CONT "%lu*%lukB ", nr[order], K(1ul << order));
      if (nr[order]) {
        char letters[MIGRATE_TYPES + 1];
        int n = 0;
        for (int type = 0; type < MIGRATE_TYPES; type++)
          if (types[order] & (1u << type)) letters[n++] = migrate_letters[type];
        letters[n] = 0;
        printk(KERN_CONT "(%s) ", letters);
      }
    }
    printk(KERN_CONT "= %lukB\n", K(total));
  }

  printk("%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));
  show_swap_cache_info();
}
