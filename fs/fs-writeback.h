// Inode writeback, shared between the inode side (lists, marking dirty, writing one inode) and the
// flusher side (work items, passes over the lists, the super-block calls).
#pragma once

#include <vorex/backing-dev.h>
#include <vorex/fs.h>
#include <vorex/writeback.h>

// Dirty in data or metadata (dirty-time apart), and the bit number of IST_SYNC for bit waits.
#define IST_DIRTY (IST_DIRTY_INODE | IST_DIRTY_PAGES)
#define __IST_SYNC 7
static_assert(IST_DIRTY == 0x7 && (1 << __IST_SYNC) == IST_SYNC);

// Work-item flags.
#define WB_WORK_TAGGED 0x1      // tag pages first, write exactly the tagged ones
#define WB_WORK_PERIODIC 0x2    // old-data write-out
#define WB_WORK_CYCLIC 0x4      // write mappings on from where the last pass stopped
#define WB_WORK_BACKGROUND 0x8  // until the record is under its background threshold
#define WB_WORK_FOR_SYNC 0x10   // for a sync call: every dirty-time inode counts as expired
#define WB_WORK_AUTO_FREE 0x20  // allocated by the queuer, freed by the flusher
static_assert(WB_WORK_TAGGED == 0x1 && WB_WORK_PERIODIC == 0x2 && WB_WORK_CYCLIC == 0x4 &&
              WB_WORK_BACKGROUND == 0x8 && WB_WORK_FOR_SYNC == 0x10 && WB_WORK_AUTO_FREE == 0x20);

// A queued request's waiter count: 1 for its owner, 1 for each queued work item.
struct wb_completion {
  atomic_t cnt;
};
#define DEFINE_WB_COMPLETION_ONSTACK(name) struct wb_completion name = {ATOMIC_INIT(1)}

// One write-out request.
struct wb_writeback_work {
  long nr_pages;                   // pages still to write; done at 0 or below
  struct super_block *sb;          // only this super block's inodes; null: all
  unsigned long *older_than_this;  // only inodes dirtied at or before this; null: no limit
  enum writeback_sync_modes sync_mode;
  unsigned int flags;              // WB_WORK_*
  enum wb_reason reason;
  struct list_head list;           // in the record's work_list
  struct wb_completion *done;
};

// The device an inode's data goes to: its super block's (the no-op device without one).
static inline struct backing_dev_info *inode_to_bdi(struct inode *inode) {
  if (!inode || !inode->i_sb || !inode->i_sb->s_bdi) return &noop_backing_dev_info;
  return inode->i_sb->s_bdi;
}
static inline struct bdi_writeback *inode_to_wb(struct inode *inode) { return &inode_to_bdi(inode)->wb; }

// Puts the inode at the head of `head`, keeping the record's dirty-I/O mark: whether the lists
// just became non-empty.
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head)
    VX_REQUIRES(wb->list_lock);
// The requeue rules of a pass: back to b_dirty in time order, or on to b_more_io.
void redirty_tail(struct inode *inode, struct bdi_writeback *wb) VX_REQUIRES(wb->list_lock);
void requeue_io(struct inode *inode, struct bdi_writeback *wb) VX_REQUIRES(wb->list_lock);
void inode_io_list_del_locked(struct inode *inode, struct bdi_writeback *wb) VX_REQUIRES(wb->list_lock);
// Moves b_more_io and the expired inodes of b_dirty and b_dirty_time to b_io.
void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work) VX_REQUIRES(wb->list_lock);
// Writes one inode marked IST_SYNC: its pages, then its metadata. 0 or the first error.
int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc);
// Clears IST_SYNC of an inode the caller wrote, puts it on the LRU when unused, wakes waiters.
void inode_sync_complete(struct inode *inode) VX_REQUIRES(inode->i_lock);
// Entered with i_lock held on an inode under writeback: sleeps once until its write ends (or
// not, if it already has), with i_lock dropped on return.
void inode_sleep_on_writeback(struct inode *inode) VX_RELEASE(inode->i_lock);
// Pages a write-out of "everything dirty" asks for: dirty and unstable pages, plus dirty inodes.
long get_nr_dirty_pages();
