// Writeback: the dirty limits.
#pragma once

// The background and the throttling thresholds of dirty pages, in pages.
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);

struct pglist_data;
// False when the node holds more dirty pages than its share of the dirty limit.
bool node_dirty_ok(struct pglist_data *pgdat);
// Waits up to `timeout` jiffies for a write-congested device to clear (sync or async queue).
long congestion_wait(int sync, long timeout);
#define BLK_RW_ASYNC 0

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
