// VM statistics: zone, node and event counters with per-CPU deltas folded at thresholds, the
// periodic and idle-time folding, "stat_refresh", and the texts of /proc/vmstat, zoneinfo,
// buddyinfo and pagetypeinfo.
#include <vorex/bitops.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/vmstat.h>
#include <vorex/workqueue.h>
#include <vorex/writeback.h>

#include "internal.h"

// Global totals of folded zone deltas. Each fold adds to the zone's own counter and to this array
// together, so a slot lags the true sum by whatever deltas still sit in the per-CPU diffs.
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
// The same for node items, fed by node_page_state_add and fold_diff.
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
// Event counts are kept only per CPU and are never folded into a global. Readers sum them with
// all_vm_events.
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
// HZ jiffies make one second.
int sysctl_stat_interval = HZ;

// The order must match the buffer vmstat_start builds: zone items, then node items, then the two
// writeback thresholds, then events. zoneinfo_show_print finds a node item's name at its index
// plus NR_VM_ZONE_STAT_ITEMS.
const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
    // zone items
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_slab_reclaimable",
    "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack", "nr_bounce", "nr_zspages", "nr_free_cma",
    // node items
    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_isolated_anon", "nr_isolated_file", "nr_pages_scanned", "workingset_refault", "workingset_activate",
    "workingset_nodereclaim", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback",
    "nr_writeback_temp", "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_anon_transparent_hugepages",
    "nr_unstable", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied", "nr_written",
    // writeback values
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    // events
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "allocstall_normal",
    "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pgfault",
    "pgmajfault", "pglazyfreed", "pgrefill", "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd", "pgscan_direct",
    "pgscan_direct_throttle", "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated", "drop_pagecache", "drop_slab",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded",
};

// ---- events ----

void count_vm_event(enum vm_event_item item) {
  // Interrupts are off so that an interrupt handler counting on this CPU cannot interleave with
  // the per-CPU read-modify-write.
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_event(item);
  local_irq_restore(flags);
}

// Same as count_vm_event but adds a whole delta. shrink_page_list uses it to add its activation
// count once per list.
void count_vm_events(enum vm_event_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __count_vm_events(item, delta);
  local_irq_restore(flags);
}

// ret is zeroed first because it accumulates across CPUs, and it must hold NR_VM_EVENT_ITEMS
// entries.
void all_vm_events(unsigned long *ret) {
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) ret[i] = 0;
  // Holds off CPU hotplug so that the online set stays fixed while it is walked.
  get_online_cpus();
  int cpu;
  for_each_online_cpu(cpu) {
    struct vm_event_state *this_st = &per_cpu(vm_event_states, cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) ret[i] += this_st->event[i];
  }
  put_online_cpus();
}

// all_vm_events sums online CPUs only, so this CPU's counts are added back through count_vm_events
// and then zeroed, which keeps them from being counted twice if the CPU comes back.
void vm_events_fold_cpu(int cpu) {
  struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);
  for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
    count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
    fold_state->event[i] = 0;
  }
}

// ---- counters ----

static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item) {
  // Zone and global move together, so the global stays the sum of the zones' folded parts.
  atomic_long_add(x, &zone->vm_stat[item]);
  atomic_long_add(x, &vm_zone_stat[item]);
}
static inline void node_page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item) {
  atomic_long_add(x, &pgdat->vm_stat[item]);
  atomic_long_add(x, &vm_node_stat[item]);
}

// Gives the value at this moment: the folded counter plus every online CPU's unfolded delta.
// Deltas are signed, so the sum can dip below zero, and it is clamped instead of wrapping to a
// huge unsigned value. Example: counter 5 with deltas -7 and +1 sums to -1, reported as 0.
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item) {
  long x = atomic_long_read(&zone->vm_stat[item]);
  int cpu;
  for_each_online_cpu(cpu) x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
  return x < 0 ? 0 : (unsigned long)x;
}

// Node counterpart of zone_page_state_snapshot, clamped the same way.
unsigned long node_page_state_snapshot(struct pglist_data *pgdat, enum node_stat_item item) {
  long x = atomic_long_read(&pgdat->vm_stat[item]);
  int cpu;
  for_each_online_cpu(cpu) x += per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
  return x < 0 ? 0 : (unsigned long)x;
}

// The caller keeps interrupts off, as mod_zone_page_state does, because the delta lives in an
// 8-bit per-CPU diff that is updated in several steps.
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) {
  struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
  long x = pcp->vm_stat_diff[item] + delta;
  long t = pcp->stat_threshold;
  // Past the threshold the whole accumulated value is folded, so even a huge delta never reaches
  // the s8 store. Example: threshold 30, diff 20 and delta +15 make 35, which is folded, and the
  // diff returns to 0. Delta +10 makes 30, which stays local.
  if (x > t || x < -t) {
    zone_page_state_add(x, zone, item);
    x = 0;
  }
  // Here |x| is at most the threshold, which is at most 125, so the cast keeps the value.
  pcp->vm_stat_diff[item] = (s8)x;
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __mod_zone_page_state(zone, item, delta);
  local_irq_restore(flags);
}

// Increments and decrements overstep: the delta restarts half a threshold on the far side, so
// a steady stream in one direction folds less often.
void __inc_zone_state(struct zone *zone, enum zone_stat_item item) {
  // Computed in 8 bits: the diff is at most t before the increment, and t is at most 125, so t+1
  // still fits.
  struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
  s8 v = (s8)(pcp->vm_stat_diff[item] + 1), t = pcp->stat_threshold;
  if (v > t) {
    // Example with threshold 30: diff 30 plus one is 31, so 31+15=46 is folded and the diff
    // restarts at -15. The total (46-15=31) is unchanged, and 46 increments now pass before the
    // next fold instead of 31.
    s8 overstep = (s8)(t >> 1);
    zone_page_state_add(v + overstep, zone, item);
    v = (s8)-overstep;
  }
  pcp->vm_stat_diff[item] = v;
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item) {
  struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
  s8 v = (s8)(pcp->vm_stat_diff[item] - 1), t = pcp->stat_threshold;
  if (v < -t) {
    // Mirror of the increment: with threshold 30, a diff of -31 after the decrement folds -46 and
    // restarts at +15.
    s8 overstep = (s8)(t >> 1);
    zone_page_state_add(v - overstep, zone, item);
    v = overstep;
  }
  pcp->vm_stat_diff[item] = v;
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { __inc_zone_state(page_zone(page), item); }
void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { __dec_zone_state(page_zone(page), item); }

void inc_zone_page_state(struct page *page, enum zone_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __inc_zone_page_state(page, item);
  local_irq_restore(flags);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __dec_zone_page_state(page, item);
  local_irq_restore(flags);
}

// Node counterpart of __mod_zone_page_state. The node's threshold is the largest of its zones'
// thresholds, set by refresh_zone_stat_thresholds.
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta) {
  struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
  long x = pcp->vm_node_stat_diff[item] + delta;
  long t = pcp->stat_threshold;
  if (x > t || x < -t) {
    node_page_state_add(x, pgdat, item);
    x = 0;
  }
  pcp->vm_node_stat_diff[item] = (s8)x;
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta) {
  unsigned long flags;
  local_irq_save(flags);
  __mod_node_page_state(pgdat, item, delta);
  local_irq_restore(flags);
}

// Node counterpart of __inc_zone_state, overstepping by half the node threshold.
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) {
  struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
  s8 v = (s8)(pcp->vm_node_stat_diff[item] + 1), t = pcp->stat_threshold;
  if (v > t) {
    s8 overstep = (s8)(t >> 1);
    node_page_state_add(v + overstep, pgdat, item);
    v = (s8)-overstep;
  }
  pcp->vm_node_stat_diff[item] = v;
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item) {
  struct per_cpu_nodestat *pcp = this_cpu_ptr(pgdat->per_cpu_nodestats);
  s8 v = (s8)(pcp->vm_node_stat_diff[item] - 1), t = pcp->stat_threshold;
  if (v < -t) {
    s8 overstep = (s8)(t >> 1);
    node_page_state_add(v - overstep, pgdat, item);
    v = overstep;
  }
  pcp->vm_node_stat_diff[item] = v;
}

void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __inc_node_state(pgdat, item);
  local_irq_restore(flags);
}

void __inc_node_page_state(struct page *page, enum node_stat_item item) { __inc_node_state(page_pgdat(page), item); }
void __dec_node_page_state(struct page *page, enum node_stat_item item) { __dec_node_state(page_pgdat(page), item); }

void inc_node_page_state(struct page *page, enum node_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __inc_node_page_state(page, item);
  local_irq_restore(flags);
}

void dec_node_page_state(struct page *page, enum node_stat_item item) {
  unsigned long flags;
  local_irq_save(flags);
  __dec_node_page_state(page, item);
  local_irq_restore(flags);
}

// ---- thresholds ----

// Grows with the CPUs and the zone's memory (one step per 128 MB), at most 125 so a delta
// stays within 8 bits.
int calculate_normal_threshold(struct zone *zone) {
  // Shifting by 27 - PAGE_SHIFT turns pages into 128 MB units. A zone under 128 MB gives 0, and
  // fls(0) is 0, so the memory factor is then 1.
  int mem = (int)(zone->managed_pages >> (27 - PAGE_SHIFT));
  // Example: 4 online CPUs and a 1 GB zone of 4 KB pages give mem 8, so 2*fls(4)*(1+fls(8)) =
  // 2*3*5 = 30. 64 CPUs and 16 GB give 2*7*9 = 126, which is capped to 125.
  int threshold = 2 * fls((int)num_online_cpus()) * (1 + fls(mem));
  return min(125, threshold);
}

// Small enough that all CPUs' drift together cannot hide a breach of the min watermark.
int calculate_pressure_threshold(struct zone *zone) {
  int tolerate_drift = (int)(zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN]);
  // Example: 40 pages between low and min on 16 CPUs give 2 each. On 64 CPUs the share is 0, which
  // is raised to 1.
  int threshold = max(1, tolerate_drift / (int)num_online_cpus());
  return min(125, threshold);
}

void refresh_zone_stat_thresholds() {
  struct pglist_data *pgdat;
  struct zone *zone;
  int cpu;
  // Node thresholds are reset to 0 first, so the max below takes the largest current zone
  // threshold and not a stale value.
  for_each_online_pgdat(pgdat) {
    for_each_online_cpu(cpu) per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
  }
  for_each_populated_zone(zone) {
    struct pglist_data *zpgdat = zone->zone_pgdat;
    int threshold = calculate_normal_threshold(zone);
    for_each_online_cpu(cpu) {
      per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
      // The node uses the threshold of its largest zone.
      struct per_cpu_nodestat *ns = per_cpu_ptr(zpgdat->per_cpu_nodestats, cpu);
      ns->stat_threshold = (s8)max((int)ns->stat_threshold, threshold);
    }
    // If all CPUs drifting by the full threshold could hide more than the low-min headroom, the
    // zone gets a drift mark that far above the high watermark. Example: 8 CPUs at threshold 30
    // give max_drift 240, so with headroom 100 the mark becomes high + 240.
    unsigned long tolerate_drift = zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN];
    unsigned long max_drift = num_online_cpus() * (unsigned long)threshold;
    if (max_drift > tolerate_drift) zone->percpu_drift_mark = zone->watermark[WMARK_HIGH] + max_drift;
  }
}

// Sets the thresholds of a node's zones to what calculate returns, e.g.
// calculate_pressure_threshold or calculate_normal_threshold. Node thresholds are left untouched.
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *)) {
  for (int i = 0; i < pgdat->nr_zones; i++) {
    struct zone *zone = &pgdat->node_zones[i];
    // Zones without a drift mark keep their threshold unchanged.
    if (!zone->percpu_drift_mark) continue;
    int threshold = calculate(zone);
    int cpu;
    for_each_online_cpu(cpu) per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
  }
}

// ---- folding ----

static s8 xchg_diff(s8 *p) {
  // Reading and clearing with interrupts off keeps an interrupt's update from landing between the
  // two steps and being wiped out.
  unsigned long flags;
  local_irq_save(flags);
  s8 v = *p;
  *p = 0;
  local_irq_restore(flags);
  return v;
}

// Adds the per-item sums to the global totals and skips zeros. The count of changed items tells
// the caller whether folding found anything.
static int fold_diff(const int *zone_diff, const int *node_diff) {
  int changes = 0;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    if (zone_diff[i]) {
      atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
      changes++;
    }
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
    if (node_diff[i]) {
      atomic_long_add(node_diff[i], &vm_node_stat[i]);
      changes++;
    }
  return changes;
}

// Folds this CPU's deltas into the zones, the node and the global counters; returns how many
// global items changed.
int refresh_cpu_vm_stats(bool) {
  // int sums are used because several zones' 8-bit deltas for one item can add up beyond the s8
  // range.
  int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
  int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
  struct zone *zone;
  struct pglist_data *pgdat;
  for_each_populated_zone(zone) {
    struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
      // Each diff is cleared as it is read. The zone's counter takes it at once, while the global
      // waits for a single add per item in fold_diff.
      int v = xchg_diff(&p->vm_stat_diff[i]);
      if (v) {
        atomic_long_add(v, &zone->vm_stat[i]);
        global_zone_diff[i] += v;
      }
    }
  }
  for_each_online_pgdat(pgdat) {
    struct per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
      int v = xchg_diff(&p->vm_node_stat_diff[i]);
      if (v) {
        atomic_long_add(v, &pgdat->vm_stat[i]);
        global_node_diff[i] += v;
      }
    }
  }
  // The bool argument is not used.
  return fold_diff(global_zone_diff, global_node_diff);
}

// A dead CPU's deltas: nobody else touches them any more.
void cpu_vm_stats_fold(int cpu) {
  // Reaches the CPU through per_cpu_ptr, not this_cpu_ptr, and clears each diff with a plain
  // store. The changed-item count from fold_diff is dropped.
  int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
  int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
  struct zone *zone;
  struct pglist_data *pgdat;
  for_each_populated_zone(zone) {
    struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
      if (p->vm_stat_diff[i]) {
        int v = p->vm_stat_diff[i];
        p->vm_stat_diff[i] = 0;
        atomic_long_add(v, &zone->vm_stat[i]);
        global_zone_diff[i] += v;
      }
  }
  for_each_online_pgdat(pgdat) {
    struct per_cpu_nodestat *p = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
      if (p->vm_node_stat_diff[i]) {
        int v = p->vm_node_stat_diff[i];
        p->vm_node_stat_diff[i] = 0;
        atomic_long_add(v, &pgdat->vm_stat[i]);
        global_node_diff[i] += v;
      }
  }
  fold_diff(global_zone_diff, global_node_diff);
}

// Folds one pageset's zone deltas straight into the zone and global counters and zeroes them, so
// the pageset holds nothing unfolded afterwards.
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset) {
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    if (pset->vm_stat_diff[i]) {
      int v = pset->vm_stat_diff[i];
      pset->vm_stat_diff[i] = 0;
      atomic_long_add(v, &zone->vm_stat[i]);
      atomic_long_add(v, &vm_zone_stat[i]);
    }
}

// Whether a CPU holds a zone delta (the node deltas are not looked at).
bool vmstat_need_update(int cpu) {
  // Returns at the first nonzero delta. It also returns false when no zone is populated.
  struct zone *zone;
  for_each_populated_zone(zone) {
    struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
      if (p->vm_stat_diff[i]) return true;
  }
  return false;
}

// Each CPU folds its own deltas, from a work item on that CPU.
static void refresh_vm_stats(struct work_struct *) { refresh_cpu_vm_stats(true); }
// Runs refresh_vm_stats on every CPU, so each CPU folds through this_cpu_ptr on itself. Any error
// from schedule_on_each_cpu is returned.
static int refresh_vm_stats_everywhere() { return schedule_on_each_cpu(refresh_vm_stats); }

// Handler for "stat_refresh": any access first folds every CPU's deltas, so the global zone totals
// read below include them.
int vmstat_refresh(struct ctl_table *, int write, void *, size_t *lenp, loff_t *ppos) {
  int err = refresh_vm_stats_everywhere();
  if (err) return err;
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
    long val = atomic_long_read(&vm_zone_stat[i]);
    // Each folded total below zero is logged and makes the call fail with -EINVAL. NR_MLOCK is
    // exempt from this check.
    if (val < 0 && i != NR_MLOCK) {
      printk(KERN_WARNING "%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
      err = -EINVAL;
    }
  }
  if (err) return err;
  // Nothing is read or stored: a write consumes all its input by advancing *ppos, and a read
  // returns zero bytes.
  if (write)
    *ppos += (loff_t)*lenp;
  else
    *lenp = 0;
  return 0;
}

// ---- /proc/vmstat ----

static void *vmstat_start(struct seq_file *m, loff_t *pos) {
  // A start at or past the end returns nullptr without allocating, which ends the sequence.
  if (*pos >= NR_VMSTAT_ITEMS) return nullptr;
  unsigned long *v = (unsigned long *)kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL);
  // priv is set even when allocation fails, so vmstat_stop always frees what this call left there.
  m->priv = v;
  if (!v) return ERR_PTR(-ENOMEM);
  // Every item is gathered here at once, in vmstat_text order. Later show calls read from this
  // buffer instead of reading the counters line by line.
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) v[i] = global_page_state((enum zone_stat_item)i);
  v += NR_VM_ZONE_STAT_ITEMS;
  for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) v[i] = global_node_page_state((enum node_stat_item)i);
  v += NR_VM_NODE_STAT_ITEMS;
  // v now points at the writeback block, so the two thresholds land at their NR_DIRTY_* offsets
  // within it.
  global_dirty_limits(v + NR_DIRTY_BG_THRESHOLD, v + NR_DIRTY_THRESHOLD);
  v += NR_VM_WRITEBACK_STAT_ITEMS;
  all_vm_events(v);
  v[PGPGIN] /= 2;  // counted in 512-byte sectors, shown in kilobytes
  v[PGPGOUT] /= 2;
  // Returns the slot of item *pos. vmstat_show derives the item's name from the slot's distance to
  // the start of the buffer.
  return (unsigned long *)m->priv + *pos;
}

// Advances one item and returns nullptr once *pos passes the last.
static void *vmstat_next(struct seq_file *m, void *, loff_t *pos) {
  (*pos)++;
  if (*pos >= NR_VMSTAT_ITEMS) return nullptr;
  return (unsigned long *)m->priv + *pos;
}

static int vmstat_show(struct seq_file *m, void *arg) {
  unsigned long *l = (unsigned long *)arg;
  // Example: the third slot gives off 2, so vmstat_text[2] is printed with that slot's value.
  unsigned long off = (unsigned long)(l - (unsigned long *)m->priv);
  seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
  return 0;
}

// Frees the buffer, so the next start gathers a fresh set of values.
static void vmstat_stop(struct seq_file *m, void *) {
  kfree(m->priv);
  m->priv = nullptr;
}

const struct seq_operations vmstat_op = {vmstat_start, vmstat_stop, vmstat_next, vmstat_show};

// ---- the per-node files ----

static void *frag_start(struct seq_file *, loff_t *pos) {
  // Maps *pos to the *pos-th online node by walking from the first. Example: *pos 2 with only
  // nodes 0 and 1 online walks past both and returns nullptr, which ends the sequence.
  struct pglist_data *pgdat;
  loff_t node = *pos;
  for (pgdat = first_online_pgdat(); pgdat && node; pgdat = next_online_pgdat(pgdat)) --node;
  return pgdat;
}
// One node per step.
static void *frag_next(struct seq_file *, void *arg, loff_t *pos) {
  (*pos)++;
  return next_online_pgdat((struct pglist_data *)arg);
}
// Nothing to release, since frag_start allocates nothing.
static void frag_stop(struct seq_file *, void *) {}

// Calls print for every populated zone of the node, with the zone's lock held.
static void walk_zones_in_node(struct seq_file *m, struct pglist_data *pgdat,
                               void (*print)(struct seq_file *m, struct pglist_data *, struct zone *)) {
  // Walks all MAX_NR_ZONES slots of the node and skips unpopulated ones.
  for (struct zone *zone = pgdat->node_zones; zone < pgdat->node_zones + MAX_NR_ZONES; zone++) {
    if (!populated_zone(zone)) continue;
    // The guard takes zone->lock with interrupts off and drops it at the end of each iteration, so
    // only one zone lock is held, and only while print runs.
    spin_guard_irqsave g(&zone->lock);
    print(m, pgdat, zone);
  }
}

// Called by walk_zones_in_node, which holds the zone lock.
static void frag_show_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
    VX_REQUIRES(zone->lock) {
  // One line per zone, giving the free block count at each order from 0 to MAX_ORDER-1.
  seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
  for (int order = 0; order < MAX_ORDER; order++) seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
  seq_putc(m, '\n');
}

static int frag_show(struct seq_file *m, void *arg) {
  walk_zones_in_node(m, (struct pglist_data *)arg, frag_show_print);
  return 0;
}

const struct seq_operations fragmentation_op = {frag_start, frag_stop, frag_next, frag_show};

// Called by walk_zones_in_node, which holds the zone lock.
static void pagetypeinfo_showfree_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone)
    VX_REQUIRES(zone->lock) {
  // One row per migrate type, with a column per order.
  for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
    seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name, migratetype_names[mtype]);
    for (int order = 0; order < MAX_ORDER; order++) {
      unsigned long freecount = 0;
      struct list_head *curr, *head = &zone->free_area[order].free_list[mtype];
      // Counts by walking the free list, so the cost grows with the number of free blocks. The
      // held zone lock keeps the list from changing mid-walk.
      for (curr = head->next; curr != head; curr = curr->next) freecount++;
      seq_printf(m, "%6lu ", freecount);
    }
    seq_putc(m, '\n');
  }
}

// Also called with the zone lock held, by walk_zones_in_node.
static void pagetypeinfo_showblockcount_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone) {
  unsigned long count[MIGRATE_TYPES] = {};
  unsigned long end_pfn = zone->zone_start_pfn + zone->spanned_pages;
  // Steps one pageblock at a time over the zone's span and skips holes without a valid pfn.
  for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
    if (!pfn_valid(pfn)) continue;
    struct page *page = pfn_to_page(pfn);
    // A zone's span can include pages of another zone, and those blocks are not counted here.
    if (page_zone(page) != zone) continue;
    int mtype = get_pageblock_migratetype(page);
    // A migrate type at or beyond MIGRATE_TYPES has no column and is not counted.
    if (mtype < MIGRATE_TYPES) count[mtype]++;
  }
  seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
  for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) seq_printf(m, "%12lu ", count[mtype]);
  seq_putc(m, '\n');
}

static int pagetypeinfo_show(struct seq_file *m, void *arg) {
  struct pglist_data *pgdat = (struct pglist_data *)arg;
  if (pgdat->node_id != 0) return 0;
  // Prints the header lines, then the free-list table and the block-count table, each covering all
  // zones of the node.
  seq_printf(m, "Page block order: %d\n", pageblock_order);
  seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
  seq_putc(m, '\n');
  seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
  for (int order = 0; order < MAX_ORDER; order++) seq_printf(m, "%6d ", order);
  seq_putc(m, '\n');
  walk_zones_in_node(m, pgdat, pagetypeinfo_showfree_print);
  seq_printf(m, "\n%-23s", "Number of blocks type ");
  for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) seq_printf(m, "%12s ", migratetype_names[mtype]);
  seq_putc(m, '\n');
  walk_zones_in_node(m, pgdat, pagetypeinfo_showblockcount_print);
  return 0;
}

const struct seq_operations pagetypeinfo_op = {frag_start, frag_stop, frag_next, pagetypeinfo_show};

// True only for the node's lowest-indexed populated zone, and false if no zone is populated.
static bool is_zone_first_populated(struct pglist_data *pgdat, struct zone *zone) {
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    struct zone *compare = &pgdat->node_zones[i];
    if (populated_zone(compare)) return zone == compare;
  }
  return false;
}

static void zoneinfo_show_print(struct seq_file *m, struct pglist_data *pgdat, struct zone *zone) {
  seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
  // Node-wide items are printed once per node, under its first populated zone. Their names sit
  // after the zone items in vmstat_text.
  if (is_zone_first_populated(pgdat, zone)) {
    seq_printf(m, "\n  per-node stats");
    for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
      seq_printf(m, "\n      %-12s %lu", vmstat_text[i + (int)NR_VM_ZONE_STAT_ITEMS],
                 node_page_state(pgdat, (enum node_stat_item)i));
  }
  seq_printf(m,
             "\n  pages free     %lu"
             "\n        min      %lu"
             "\n        low      %lu"
             "\n        high     %lu"
             "\n   node_scanned  %lu"
             "\n        spanned  %lu"
             "\n        present  %lu"
             "\n        managed  %lu",
             zone_page_state(zone, NR_FREE_PAGES), zone->watermark[WMARK_MIN], zone->watermark[WMARK_LOW],
             zone->watermark[WMARK_HIGH], global_node_page_state(NR_PAGES_SCANNED), zone->spanned_pages,
             zone->present_pages, zone->managed_pages);
  for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
    seq_printf(m, "\n      %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));
  // lowmem_reserve has one entry per zone index and is printed as a parenthesised list.
  seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
  for (int i = 1; i < MAX_NR_ZONES; i++) seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
  seq_printf(m, ")\n  pagesets");
  int cpu;
  // Prints each online CPU's pageset fields and its current stat threshold for this zone.
  for_each_online_cpu(cpu) {
    struct per_cpu_pageset *pageset = per_cpu_ptr(zone->pageset, cpu);
    seq_printf(m,
               "\n    cpu: %i"
               "\n              count: %i"
               "\n              high:  %i"
               "\n              batch: %i",
               cpu, pageset->pcp.count, pageset->pcp.high, pageset->pcp.batch);
    seq_printf(m, "\n  vm stats threshold: %d", pageset->stat_threshold);
  }
  // node_unreclaimable prints 1 when pgdat_reclaimable returns false.
  seq_printf(m,
             "\n  node_unreclaimable:  %u"
             "\n  start_pfn:           %lu"
             "\n  node_inactive_ratio: %u",
             !pgdat_reclaimable(pgdat), zone->zone_start_pfn, pgdat->inactive_ratio);
  seq_putc(m, '\n');
}

// One node per step, with all its populated zones.
static int zoneinfo_show(struct seq_file *m, void *arg) {
  walk_zones_in_node(m, (struct pglist_data *)arg, zoneinfo_show_print);
  return 0;
}

const struct seq_operations zoneinfo_op = {frag_start, frag_stop, frag_next, zoneinfo_show};
