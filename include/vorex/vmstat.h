// VM statistics: zone and node counters kept as shared atomic values plus small per-CPU deltas
// folded at a threshold, and per-CPU event counters.
#pragma once

#include <vorex/mmzone.h>
#include <vorex/percpu.h>

// Each name indexes one slot of a CPU's vm_event_states.event array and is counted with the event
// functions below; NR_VM_EVENT_ITEMS, the last entry, is the array length.
enum vm_event_item {
  PGPGIN,
  PGPGOUT,
  PSWPIN,
  PSWPOUT,
  PGALLOC_NORMAL,
  PGALLOC_MOVABLE,
  ALLOCSTALL_NORMAL,
  ALLOCSTALL_MOVABLE,
  PGSKIP_NORMAL,
  PGSKIP_MOVABLE,
  PGFREE,
  PGACTIVATE,
  PGDEACTIVATE,
  PGFAULT,
  PGMAJFAULT,
  PGLAZYFREED,
  PGREFILL,
  PGSTEAL_KSWAPD,
  PGSTEAL_DIRECT,
  PGSCAN_KSWAPD,
  PGSCAN_DIRECT,
  PGSCAN_DIRECT_THROTTLE,
  PGINODESTEAL,
  SLABS_SCANNED,
  KSWAPD_INODESTEAL,
  KSWAPD_LOW_WMARK_HIT_QUICKLY,
  KSWAPD_HIGH_WMARK_HIT_QUICKLY,
  PAGEOUTRUN,
  PGROTATED,
  DROP_PAGECACHE,
  DROP_SLAB,
  UNEVICTABLE_PGCULLED,
  UNEVICTABLE_PGSCANNED,
  UNEVICTABLE_PGRESCUED,
  UNEVICTABLE_PGMLOCKED,
  UNEVICTABLE_PGMUNLOCKED,
  UNEVICTABLE_PGCLEARED,
  UNEVICTABLE_PGSTRANDED,
  NR_VM_EVENT_ITEMS,
};
// Fails the build when an event is added or removed, so the count (and with it NR_VMSTAT_ITEMS and
// vmstat_text) has to be updated together.
static_assert(NR_VM_EVENT_ITEMS == 38);

// Two thresholds reported next to the counters; NR_VM_WRITEBACK_STAT_ITEMS is 2 and only sizes the
// combined count.
enum writeback_stat_item { NR_DIRTY_THRESHOLD, NR_DIRTY_BG_THRESHOLD, NR_VM_WRITEBACK_STAT_ITEMS };
#define NR_VMSTAT_ITEMS ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + (int)NR_VM_WRITEBACK_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS)
// With 38 events and 2 writeback items, the zone and node items must together number 81 - 38 - 2 =
// 41; a change to any of the four enums breaks this assertion.
static_assert(NR_VMSTAT_ITEMS == 81);
// One name per item of all four groups, its length pinned to 81 by the assertion above.
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];

// Each CPU owns its copy, so increments are plain non-atomic adds on the local slot.
struct vm_event_state {
  unsigned long event[NR_VM_EVENT_ITEMS];
};
DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

// Events: the caller has interrupts off (or does not care about a lost count from one).
static inline void __count_vm_event(enum vm_event_item item) { this_cpu_ptr(&vm_event_states)->event[item]++; }
// A negative delta wraps the unsigned slot, which nets out as a subtraction; the same interrupt
// rule as __count_vm_event applies.
static inline void __count_vm_events(enum vm_event_item item, long delta) {
  this_cpu_ptr(&vm_event_states)->event[item] += delta;
}
void count_vm_event(enum vm_event_item item);
void count_vm_events(enum vm_event_item item, long delta);
void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

// The shared totals, one per item. CPU deltas not yet folded are missing from them, so a total can
// lag and even drop below zero for a while.
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

// Ordinary reads: the shared value, a negative one shown as 0.
static inline unsigned long global_page_state(enum zone_stat_item item) {
  // A transiently negative total such as -3 reads as 0 rather than as a huge unsigned value; the
  // three reads below clamp the same way.
  long x = atomic_long_read(&vm_zone_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item) {
  long x = atomic_long_read(&vm_node_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item) {
  long x = atomic_long_read(&zone->vm_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}
static inline unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item) {
  long x = atomic_long_read(&pgdat->vm_stat[item]);
  return x < 0 ? 0 : (unsigned long)x;
}
// Precise reads add every online CPU's delta.
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);
unsigned long node_page_state_snapshot(struct pglist_data *pgdat, enum node_stat_item item);

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
// The third argument is ignored; nr_pages is widened to long and applied to NR_FREE_PAGES, so a
// negative nr_pages lowers the free count.
static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int) {
  __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

// Thresholds and folding.
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds();
// calculate is applied per zone of pgdat and has the signature of calculate_normal_threshold and
// calculate_pressure_threshold, so either can be passed.
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *));
int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void quiet_vmstat();
// The "vmstat" workqueue and each CPU's counter work on it (set up by setup_vmstat).
struct delayed_work;
extern struct workqueue_struct *vmstat_wq;
DECLARE_PER_CPU(struct delayed_work, vmstat_work);
extern int sysctl_stat_interval;
struct ctl_table;
// The handler of /proc/sys/vm/stat_refresh: folds every CPU, then -EINVAL if a zone counter
// (other than nr_mlock) is negative.
int vmstat_refresh(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// The /proc files' sequence operations.
struct seq_operations;
// Iterators for the /proc statistics files; vmstat_op walks the names in vmstat_text.
extern const struct seq_operations vmstat_op;
extern const struct seq_operations zoneinfo_op;
extern const struct seq_operations fragmentation_op;
extern const struct seq_operations pagetypeinfo_op;
