// Backing devices: the record the page cache and writeback keep for each device (or device-like
// file system) that holds file data, its writeback record, and the congestion bits reclaim waits on.
#pragma once

#include <vorex/atomic.h>
#include <vorex/bitops.h>
#include <vorex/flex_proportions.h>
#include <vorex/list.h>
#include <vorex/percpu_counter.h>
#include <vorex/spinlock.h>
#include <vorex/timer.h>
#include <vorex/types.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>

struct dentry;
struct device;
struct pglist_data;
struct seq_file;

// Capabilities. A device that does not write back has no flusher: marking its inodes dirty
// neither warns nor wakes one, and write_inode_now writes none of its pages.
#define BDI_CAP_NO_ACCT_DIRTY 0x1
#define BDI_CAP_NO_WRITEBACK 0x2
#define BDI_CAP_NO_ACCT_WB 0x4
#define BDI_CAP_STABLE_WRITES 0x8
#define BDI_CAP_NO_ACCT_AND_WRITEBACK (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)
static_assert(BDI_CAP_NO_WRITEBACK == 0x2 && BDI_CAP_STABLE_WRITES == 0x8 && BDI_CAP_NO_ACCT_AND_WRITEBACK == 0x7);

// Bit numbers of a writeback record's `state`.
enum wb_state {
  WB_registered,          // accepts work and re-arms its flusher
  WB_writeback_running,   // a write-out pass is running
  WB_has_dirty_io,        // one of its inode lists is not empty
};
static_assert(1u << WB_registered == 0x1 && 1u << WB_writeback_running == 0x2 && 1u << WB_has_dirty_io == 0x4);

// Bit numbers of a congestion record's `state`; also the indexes of the global congestion
// counters and wait queues (the `sync` argument of the congestion calls).
enum wb_congested_state {
  WB_async_congested,
  WB_sync_congested,
};
#define BLK_RW_ASYNC 0
#define BLK_RW_SYNC 1
static_assert(BLK_RW_ASYNC == WB_async_congested && BLK_RW_SYNC == WB_sync_congested);

// The per-CPU page counters of a writeback record.
enum wb_stat_item {
  WB_RECLAIMABLE,  // dirty
  WB_WRITEBACK,    // under writeback
  WB_DIRTIED,
  WB_WRITTEN,
  NR_WB_STAT_ITEMS
};

// A node whose reclaim met congested devices: bit number in the node's `flags`.
#define PGDAT_CONGESTED 0

// Congestion state shared by a device and its writeback record; freed when the last holder drops it.
struct bdi_writeback_congested {
  u32 state;
  atomic_t refcnt;
};

struct backing_dev_info;

// A device's writeback record: its dirty-inode lists, its flusher and its bandwidth estimates.
struct bdi_writeback {
  struct backing_dev_info *bdi;
  u32 state;
  unsigned long last_old_flush;  // jiffies of the last periodic write-out
  struct list_head b_dirty;      // dirty inodes, oldest first
  struct list_head b_io;         // inodes picked for the pass under way
  struct list_head b_more_io;    // inodes the pass could not finish
  struct list_head b_dirty_time; // inodes whose only dirt is their times
  spinlock_t list_lock;          // guards the four lists
  struct percpu_counter stat[NR_WB_STAT_ITEMS];
  struct bdi_writeback_congested *congested;
  // Bandwidth and rate-limit estimates of the dirty throttling, in pages a second.
  unsigned long bw_time_stamp;
  unsigned long dirtied_stamp;
  unsigned long written_stamp;
  unsigned long write_bandwidth;
  unsigned long avg_write_bandwidth;
  unsigned long dirty_ratelimit;
  unsigned long balanced_dirty_ratelimit;
  struct fprop_local_percpu completions;
  int dirty_exceeded;
  spinlock_t work_lock;          // guards work_list and, against queueing, WB_registered
  struct list_head work_list;    // queued write-out requests
  struct delayed_work dwork;     // the flusher, on bdi_wq
  struct list_head bdi_node;     // in the device's wb_list
};

typedef int(bdi_congested_fn)(void *data, int bdi_bits);

// A backing device.
struct backing_dev_info {
  struct list_head bdi_list;  // in bdi_list: changed under bdi_lock, walked under RCU
  unsigned long ra_pages;     // largest readahead, in pages
  unsigned int capabilities;
  bdi_congested_fn *congested_fn;
  void *congested_data;
  const char *name;
  unsigned int min_ratio;      // share of the dirty limit, in percent
  unsigned int max_ratio;
  unsigned int max_prop_frac;  // max_ratio on a base of 1024
  atomic_long_t tot_write_bandwidth;  // non-zero while the device has dirty I/O
  struct bdi_writeback wb;
  struct list_head wb_list;
  struct bdi_writeback_congested *wb_congested;
  wait_queue_head_t wb_waitq;
  struct device *dev;    // in class "bdi"; NULL while unregistered
  struct device *owner;  // the disk that owns the device, with a reference
  struct timer_list laptop_mode_wb_timer;
  struct dentry *debug_dir;
  struct dentry *debug_stats;
};
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct backing_dev_info, name) == 24);

extern struct backing_dev_info noop_backing_dev_info;
struct address_space;
// Whether the device behind mapping's host accounts dirty pages (BDI_CAP_NO_ACCT_DIRTY clear).
bool mapping_cap_account_dirty(struct address_space *mapping);
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;
extern struct workqueue_struct *bdi_wq;

// 0 or -ENOMEM.
int bdi_init(struct backing_dev_info *bdi);
// Creates the device in class "bdi" and the debugfs entries and publishes the record: 0 or the
// device-creation error. A record that already has a device is left alone.
__attribute__((format(printf, 3, 4))) int bdi_register(struct backing_dev_info *bdi, struct device *parent,
                                                       const char *fmt, ...);
// Named "major:minor".
int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
// Named after the owner's device number; keeps a reference on the owner.
int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner);
// Initialises and registers a record named "<name>-<n>" from a sequence starting at 1.
int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name);
// Unpublishes the record, drains its flusher and removes its device.
void bdi_unregister(struct backing_dev_info *bdi);
// Frees the counters and the congestion record.
void bdi_exit(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);

// The device's share of the dirty limit: 0, or -EINVAL when the value breaks the rules.
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);

void set_wb_congested(struct bdi_writeback_congested *congested, int sync);
void clear_wb_congested(struct bdi_writeback_congested *congested, int sync);
// Like congestion_wait, but sleeps only while some device is congested on that index and the
// node is marked congested; otherwise yields and returns the time left.
long wait_iff_congested(struct pglist_data *pgdat, int sync, long timeout);

// Queues the flusher after dirty_writeback_interval, if the record is registered; a pending
// flusher keeps its earlier expiry.
void wb_wakeup_delayed(struct bdi_writeback *wb);

static inline bool bdi_cap_writeback_dirty(const struct backing_dev_info *bdi) {
  return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool wb_has_dirty_io(struct bdi_writeback *wb) { return test_bit(WB_has_dirty_io, &wb->state); }

// The debugfs "stats" text of a record.
int bdi_debug_stats_show(struct seq_file *m, void *v);
extern const struct file_operations bdi_debug_stats_fops;
// The attribute files of the devices of class "bdi".
extern const struct attribute_group *bdi_dev_groups[];

struct ctl_table;
// Handler of the obsolete "nr_pdflush_threads".
int pdflush_proc_obsolete(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
