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
