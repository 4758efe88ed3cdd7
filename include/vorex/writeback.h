// Writeback: the dirty limits.
#pragma once

#include <vorex/backing-dev.h>

// The background and the throttling thresholds of dirty pages, in pages.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);

struct pglist_data;
// False when the node holds more dirty pages than its share of the dirty limit.
bool node_dirty_ok(struct pglist_data *pgdat);
// Sleeps up to `timeout` jiffies for a congested device to clear on that index (BLK_RW_ASYNC or
// BLK_RW_SYNC): the jiffies left.
long congestion_wait(int sync, long timeout);

struct inode;
// Writes a dirty inode (not its pages), waiting when asked: 0 or the write's error.
int sync_inode_metadata(struct inode *inode, int wait);

struct address_space;
struct backing_dev_info;
struct page;
// A dirty page left the cache without being written: the dirty counts of its node, zone and
// device are taken back.
void account_page_cleaned(struct page *page, struct address_space *mapping, struct backing_dev_info *bdi);
// Waits until the page may be changed, on devices that need pages stable while they are written.
void wait_for_stable_page(struct page *page);
// Clears the page's writeback flag and its tree tag: whether the flag was set.
int test_clear_page_writeback(struct page *page);

// The global dirty-limit domain and the per-task dirtying rate limit.
struct notifier_block;
struct wb_domain {
  unsigned long dirty_limit;
};
extern struct wb_domain global_wb_domain;
int wb_domain_init(struct wb_domain *dom, unsigned int gfp);
// Pages a task may dirty between two balance checks; recomputed as CPUs come and go.
extern unsigned long ratelimit_pages;
void writeback_set_ratelimit();
int ratelimit_handler(struct notifier_block *self, unsigned long action, void *hcpu);

struct work_struct;
// The flusher of a writeback record (its `dwork`): drains the queued work, then writes out what
// is old or over the background threshold.
void wb_workfn(struct work_struct *work);
// How long an inode may stay dirty, and how often the flusher wakes, in centiseconds.
extern unsigned int dirty_expire_interval;
extern unsigned int dirty_writeback_interval;
// The device's share of a dirty threshold, in pages.
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);

// ---- Inode writeback ----------------------------------------------------------------------------

struct super_block;

// How a write-out waits: not at all, or for every page and inode it started (data integrity).
enum writeback_sync_modes {
  WB_SYNC_NONE,
  WB_SYNC_ALL,
};
static_assert(WB_SYNC_NONE == 0 && WB_SYNC_ALL == 1);

// Why a write-out was started.
enum wb_reason {
  WB_REASON_BACKGROUND,
  WB_REASON_VMSCAN,          // reclaim trying to free pages
  WB_REASON_SYNC,
  WB_REASON_PERIODIC,        // old data
  WB_REASON_LAPTOP_TIMER,
  WB_REASON_FREE_MORE_MEM,   // buffers
  WB_REASON_FS_FREE_SPACE,   // a file system short of free space
  WB_REASON_FORKER_THREAD,   // the workqueue's emergency worker
  WB_REASON_MAX,
};
static_assert(WB_REASON_BACKGROUND == 0 && WB_REASON_PERIODIC == 3 && WB_REASON_FORKER_THREAD == 7);

// Flags of a writeback control.
#define WBC_PERIODIC 0x1           // old-data write-out
#define WBC_BACKGROUND 0x2         // write-out above the background threshold
#define WBC_TAGGED_WRITEPAGES 0x4  // tag the dirty pages first and write exactly those
#define WBC_FOR_RECLAIM 0x8
#define WBC_RANGE_CYCLIC 0x10      // go on from where the last pass over the mapping stopped
#define WBC_FOR_SYNC 0x20
static_assert(WBC_PERIODIC == 0x1 && WBC_BACKGROUND == 0x2 && WBC_TAGGED_WRITEPAGES == 0x4 &&
              WBC_FOR_RECLAIM == 0x8 && WBC_RANGE_CYCLIC == 0x10 && WBC_FOR_SYNC == 0x20);

// What a caller asks of one write-out of a mapping or an inode.
struct writeback_control {
  long nr_to_write;    // page budget, lowered by the pages written
  long pages_skipped;  // pages that could not be written (locked buffers)
  loff_t range_start;  // byte range of the mapping
  loff_t range_end;
  enum writeback_sync_modes sync_mode;
  unsigned int flags;  // WBC_*
};

// Clears a locked page's dirty flag before it is written (and its dirty accounting): whether it
// was dirty.
int clear_page_dirty_for_io(struct page *page);
// Writes the mapping's dirty pages within the control's budget: 0 or the first error.
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
// True when the record, or the system, holds more dirty pages than the background threshold.
bool wb_over_bg_thresh(struct bdi_writeback *wb);
// Brings the record's bandwidth estimates up to date after a write-out that began at `start_time`.
void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time);

// Writes one inode with the caller's control: 0 or the first error. May sleep.
int sync_inode(struct inode *inode, struct writeback_control *wbc);
// The super block's list of inodes whose mapping has pages under writeback (page writeback calls
// these as the first page of a mapping starts and the last one ends; safe in interrupts).
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);

// Queues a write-out of `nr_pages` on the record (freed when done); with no memory for the
// request, only wakes the flusher.
void wb_start_writeback(struct bdi_writeback *wb, long nr_pages, bool range_cyclic, enum wb_reason reason);
// Wakes the flusher, which writes while the record is over the background threshold.
void wb_start_background_writeback(struct bdi_writeback *wb);
// Starts a write-out of `nr_pages` (0: all dirty pages) on every device with dirty inodes.
void wakeup_flusher_threads(long nr_pages, enum wb_reason reason);
// Laptop mode: write-out is batched, and reclaim does not write pages itself.
extern int laptop_mode;
// A sync finished: laptop mode's pending write-out timers have nothing left to do.
void laptop_sync_completion();
// Waits while too many pages are under writeback for reclaim to make progress.
void throttle_vm_writeout(gfp_t gfp_mask);

// Write-out of a super block's inodes through its device's flusher, waited for. The caller holds
// s_umount; the try forms take it for reading themselves and answer 0 when they cannot.
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
bool try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
bool try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
// Data-integrity write-out of all the super block's inodes, then waits for their pages.
void sync_inodes_sb(struct super_block *sb);

// Inodes with only dirty time stamps are written after this many seconds (default 12 hours).
extern unsigned int dirtytime_expire_interval;
// Non-zero: every inode dirtying is logged.
extern int block_dump;
struct ctl_table;
// "dirtytime_expire_seconds": a successful write runs the dirty-time write-out at once.
int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
