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
