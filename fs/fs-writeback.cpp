// Inode writeback, the inode side: the dirty-inode lists of a writeback record and the moves
// between them, marking an inode dirty, picking expired inodes for a pass, and writing one inode
// (its pages, then its metadata) with the waits that go with it.
//
// Each record keeps its dirty inodes newest first on b_dirty, so expiry is a scan from the tail
// that stops at the first young inode. Inodes whose only dirt is their time stamps wait on
// b_dirty_time for a much longer period. A pass takes its inodes from b_io; b_more_io holds what
// a pass could not finish. IST_SYNC marks an inode someone is writing: it pins the inode
// (eviction waits for the bit) and keeps it where it is on the lists.
#include "fs-writeback.h"

#include <vorex/bug.h>
#include <vorex/dcache.h>
#include <vorex/jiffies.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/wait.h>

int block_dump;
unsigned int dirtytime_expire_interval = 12 * 60 * 60;

static struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_io_list); }

// ---- The lists ----------------------------------------------------------------------------------

// The record just got inodes to write: it counts in the device's bandwidth total, which is how
// the device is seen to have dirty I/O. Whether the mark is new.
static bool wb_io_lists_populated(struct bdi_writeback *wb) {
  if (wb_has_dirty_io(wb)) return false;
  set_bit(WB_has_dirty_io, &wb->state);
  WARN_ON_ONCE(!wb->avg_write_bandwidth);
  atomic_long_add((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth);
  return true;
}

// Dirty-time inodes alone do not count as dirty I/O: they are written on their own, rarer clock.
static void wb_io_lists_depopulated(struct bdi_writeback *wb) {
  if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
    clear_bit(WB_has_dirty_io, &wb->state);
    WARN_ON_ONCE(atomic_long_add_return(-(long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth) < 0);
  }
}

bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head) {
  list_move(&inode->i_io_list, head);
  if (head != &wb->b_dirty_time) return wb_io_lists_populated(wb);
  wb_io_lists_depopulated(wb);
  return false;
}

void inode_io_list_del_locked(struct inode *inode, struct bdi_writeback *wb) {
  list_del_init(&inode->i_io_list);
  wb_io_lists_depopulated(wb);
}

void inode_io_list_del(struct inode *inode) {
  struct bdi_writeback *wb = inode_to_wb(inode);
  spin_lock(&wb->list_lock);
  inode_io_list_del_locked(inode, wb);
  spin_unlock(&wb->list_lock);
}

// Back to b_dirty. b_dirty stays in time order: an inode older than the newest one there is
// re-stamped, which delays its next write-out by one expiry period.
void redirty_tail(struct inode *inode, struct bdi_writeback *wb) {
  if (!list_empty(&wb->b_dirty)) {
    struct inode *newest = wb_inode(wb->b_dirty.next);
    if (time_before(inode->dirtied_when, newest->dirtied_when)) inode->dirtied_when = jiffies;
  }
  inode_io_list_move_locked(inode, wb, &wb->b_dirty);
}

void requeue_io(struct inode *inode, struct bdi_writeback *wb) { inode_io_list_move_locked(inode, wb, &wb->b_more_io); }

void sb_mark_inode_writeback(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  if (!list_empty(&inode->i_wb_list)) return;
  unsigned long flags;
  spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
  if (list_empty(&inode->i_wb_list)) list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
  spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
}

void sb_clear_inode_writeback(struct inode *inode) {
  struct super_block *sb = inode->i_sb;
  if (list_empty(&inode->i_wb_list)) return;
  unsigned long flags;
  spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
  list_del_init(&inode->i_wb_list);
  spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
}

// ---- Expiry -------------------------------------------------------------------------------------

// The block-device file system's inodes stand for devices, not for a file system that would be
// locked for them: they do not break a run of one super block's inodes.
static bool sb_is_blkdev_sb(struct super_block *sb) { return !strcmp(sb->s_id, "bdev"); }

// Dirtied after `t`? A stamp that is also after now was taken before jiffies wrapped: it is old.
static bool inode_dirtied_after(struct inode *inode, unsigned long t) {
  return time_after(inode->dirtied_when, t) && time_before_eq(inode->dirtied_when, jiffies);
}

// Moves the expired inodes of `delaying_queue` (oldest first, from its tail) to the head of
// `dispatch_queue`, grouped per super block when they belong to several. The number moved.
static int move_expired_inodes(struct bdi_writeback *wb, struct list_head *delaying_queue,
                               struct list_head *dispatch_queue, struct wb_writeback_work *work)
    VX_REQUIRES(wb->list_lock) {
  bool dirty_time = delaying_queue == &wb->b_dirty_time;
  unsigned long expire_time;
  unsigned long *older_than_this = work->older_than_this;
  if (dirty_time) {
    expire_time = jiffies - dirtytime_expire_interval * HZ;
    older_than_this = (work->flags & WB_WORK_FOR_SYNC) ? nullptr : &expire_time;
  }

  LIST_HEAD(tmp);
  struct super_block *sb = nullptr;
  bool do_sb_sort = false;
  int moved = 0;
  while (!list_empty(delaying_queue)) {
    struct inode *inode = wb_inode(delaying_queue->prev);
    if (older_than_this && inode_dirtied_after(inode, *older_than_this)) break;
    list_move(&inode->i_io_list, &tmp);
    moved++;
    if (dirty_time) {
      spin_lock(&inode->i_lock);
      inode->i_state |= IST_DIRTY_TIME_EXPIRED;
      spin_unlock(&inode->i_lock);
    }
    if (sb_is_blkdev_sb(inode->i_sb)) continue;
    if (sb && sb != inode->i_sb) do_sb_sort = true;
    sb = inode->i_sb;
  }

  // tmp holds the oldest inode at its tail. One super block: keep the order as it is.
  if (!do_sb_sort) {
    list_splice(&tmp, dispatch_queue);
    return moved;
  }
  // Several: move the group of the oldest remaining inode, oldest first, until none is left, so
  // each group is written (from the dispatch queue's tail) together and in the order of its
  // oldest inode.
  while (!list_empty(&tmp)) {
    sb = wb_inode(tmp.prev)->i_sb;
    struct list_head *pos, *prev;
    for (pos = tmp.prev, prev = pos->prev; pos != &tmp; pos = prev, prev = pos->prev) {
      struct inode *inode = wb_inode(pos);
      if (inode->i_sb == sb) list_move(&inode->i_io_list, dispatch_queue);
    }
  }
  return moved;
}

// b_io then holds, from its tail: what the last pass left on b_more_io, the expired dirty inodes,
// the expired time-only inodes.
void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work) {
  list_splice_init(&wb->b_more_io, &wb->b_io);
  int moved = move_expired_inodes(wb, &wb->b_dirty, &wb->b_io, work);
  moved += move_expired_inodes(wb, &wb->b_dirty_time, &wb->b_io, work);
  if (moved) wb_io_lists_populated(wb);
}

// ---- Marking dirty ------------------------------------------------------------------------------

static void log_dirtied(struct inode *inode, const char *name) {
  printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, task_pid_nr(current), inode->i_ino,
         name, inode->i_sb->s_id);
}

static void block_dump___mark_inode_dirty(struct inode *inode) {
  if (!inode->i_ino && sb_is_blkdev_sb(inode->i_sb)) return;
  struct dentry *dentry = d_find_alias(inode);
  if (!dentry) {
    log_dirtied(inode, "?");
    return;
  }
  // The name is stable under d_lock.
  spin_lock(&dentry->d_lock);
  log_dirtied(inode, reinterpret_cast<const char *>(dentry->d_name.name));
  spin_unlock(&dentry->d_lock);
  dput(dentry);
}

void __mark_inode_dirty(struct inode *inode, int flags) {
  struct super_block *sb = inode->i_sb;
  if (flags & (IST_DIRTY_INODE | IST_DIRTY_TIME)) {
    // The file system may log the change now; it sees the flags as asked.
    if (sb->s_op && sb->s_op->dirty_inode) sb->s_op->dirty_inode(inode, flags);
  }
  // Times written with the rest of the metadata need no dirty-time entry of their own.
  if (flags & IST_DIRTY_INODE) flags &= ~IST_DIRTY_TIME;
  bool dirtytime = flags & IST_DIRTY_TIME;

  // Pairs with the barrier in __writeback_single_inode: either we see the bits it cleared, or
  // it sees the dirt we are adding. Most calls end here, on an inode that is dirty already.
  smp_mb();
  unsigned long state = READ_ONCE(inode->i_state);
  if ((state & (unsigned long)flags) == (unsigned long)flags || (dirtytime && (state & IST_DIRTY_INODE))) return;

  if (block_dump) block_dump___mark_inode_dirty(inode);

  spin_lock(&inode->i_lock);
  if (dirtytime && (inode->i_state & IST_DIRTY_INODE)) goto out_unlock_inode;
  if ((inode->i_state & (unsigned long)flags) != (unsigned long)flags) {
    const bool was_dirty = inode->i_state & IST_DIRTY;
    if (flags & IST_DIRTY_INODE) inode->i_state &= ~(unsigned long)IST_DIRTY_TIME;
    inode->i_state |= (unsigned long)flags;

    // The writer requeues an inode under writeback by what is dirty when it is done.
    if (inode->i_state & IST_SYNC) goto out_unlock_inode;
    // Only hashed inodes are found by writeback's callers (block devices excepted).
    if (!S_ISBLK(inode->i_mode) && inode_unhashed(inode)) goto out_unlock_inode;
    if (inode->i_state & IST_FREEING) goto out_unlock_inode;

    // A dirty inode keeps its place, so b_dirty stays in the order inodes became dirty.
    if (!was_dirty) {
      struct bdi_writeback *wb = inode_to_wb(inode);
      spin_unlock(&inode->i_lock);
      spin_lock(&wb->list_lock);
      WARN(bdi_cap_writeback_dirty(wb->bdi) && !test_bit(WB_registered, &wb->state), "bdi-%s not registered\n",
           wb->bdi->name);
      inode->dirtied_when = jiffies;
      if (dirtytime) inode->dirtied_time_when = jiffies;
      struct list_head *dirty_list =
          (inode->i_state & (IST_DIRTY_INODE | IST_DIRTY_PAGES)) ? &wb->b_dirty : &wb->b_dirty_time;
      bool wakeup = inode_io_list_move_locked(inode, wb, dirty_list);
      spin_unlock(&wb->list_lock);
      // The first dirty inode of a record starts its flusher's periodic round.
      if (wakeup && bdi_cap_writeback_dirty(wb->bdi)) wb_wakeup_delayed(wb);
      return;
    }
  }
out_unlock_inode:
  spin_unlock(&inode->i_lock);
}

// ---- Waiting for an inode under writeback -------------------------------------------------------

static void init_sync_wait(struct wait_bit_queue *wait, struct inode *inode) {
  *wait = {__WAIT_BIT_KEY_INITIALIZER(&inode->i_state, __IST_SYNC), {}};
  wait->wait.priv = current;
  wait->wait.func = wake_bit_function;
  INIT_LIST_HEAD(&wait->wait.task_list);
}

// i_lock held; dropped while sleeping.
static void __inode_wait_for_writeback(struct inode *inode) VX_REQUIRES(inode->i_lock) {
  struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, __IST_SYNC);
  struct wait_bit_queue wait;
  init_sync_wait(&wait, inode);
  while (inode->i_state & IST_SYNC) {
    spin_unlock(&inode->i_lock);
    __wait_on_bit(wq, &wait, bit_wait, TASK_UNINTERRUPTIBLE);
    spin_lock(&inode->i_lock);
  }
}

void inode_wait_for_writeback(struct inode *inode) {
  spin_lock(&inode->i_lock);
  __inode_wait_for_writeback(inode);
  spin_unlock(&inode->i_lock);
}

// Queued before i_lock goes, so the writer's wake-up under i_lock cannot be missed.
void inode_sleep_on_writeback(struct inode *inode) {
  struct wait_queue_head *wq = bit_waitqueue(&inode->i_state, __IST_SYNC);
  struct wait_bit_queue wait;
  init_sync_wait(&wait, inode);
  prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
  bool sleep = inode->i_state & IST_SYNC;
  spin_unlock(&inode->i_lock);
  if (sleep) schedule();
  finish_wait(wq, &wait.wait);
}

void inode_sync_complete(struct inode *inode) {
  inode->i_state &= ~(unsigned long)IST_SYNC;
  // A clean, unused inode could not join the LRU while it was being written.
  inode_add_lru(inode);
  smp_mb();
  wake_up_bit(&inode->i_state, __IST_SYNC);
}

// ---- Writing one inode --------------------------------------------------------------------------

static int write_inode(struct inode *inode, struct writeback_control *wbc) {
  const struct super_operations *op = inode->i_sb->s_op;
  if (op && op->write_inode && !is_bad_inode(inode)) return op->write_inode(inode, wbc);
  return 0;
}

int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc) {
  struct address_space *mapping = inode->i_mapping;
  WARN_ON(!(inode->i_state & IST_SYNC));

  int ret = do_writepages(mapping, wbc);
  // A sync call waits for all pages at once afterwards; everyone else asking for integrity
  // waits for this mapping's pages before the metadata that describes them is written.
  if (wbc->sync_mode == WB_SYNC_ALL && !(wbc->flags & WBC_FOR_SYNC)) {
    int err = filemap_fdatawait(mapping);
    if (ret == 0) ret = err;
  }

  spin_lock(&inode->i_lock);
  unsigned long dirty = inode->i_state & IST_DIRTY;
  if (inode->i_state & IST_DIRTY_TIME) {
    if ((dirty & IST_DIRTY_INODE) || wbc->sync_mode == WB_SYNC_ALL || (inode->i_state & IST_DIRTY_TIME_EXPIRED) ||
        time_after(jiffies, inode->dirtied_time_when + dirtytime_expire_interval * HZ)) {
      dirty |= IST_DIRTY_TIME | IST_DIRTY_TIME_EXPIRED;
    }
  } else {
    inode->i_state &= ~(unsigned long)IST_DIRTY_TIME_EXPIRED;
  }
  inode->i_state &= ~dirty;
  // Pairs with the barrier in __mark_inode_dirty: a page dirtied while its bits were taken is
  // seen here, or its marker sees the bits cleared and queues the inode again.
  smp_mb();
  if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) inode->i_state |= IST_DIRTY_PAGES;
  spin_unlock(&inode->i_lock);

  // The time stamps go out as ordinary metadata: let the file system copy them in.
  if (dirty & IST_DIRTY_TIME) mark_inode_dirty_sync(inode);
  if (dirty & ~(unsigned long)IST_DIRTY_PAGES) {
    int err = write_inode(inode, wbc);
    if (ret == 0) ret = err;
  }
  return ret;
}

// Writes an inode outside the flusher's passes. It stays on the lists unless it ends up clean,
// so a pass running at the same time does not lose it.
static int writeback_single_inode(struct inode *inode, struct writeback_control *wbc) {
  int ret = 0;
  spin_lock(&inode->i_lock);
  if (!atomic_read(&inode->i_count))
    WARN_ON(!(inode->i_state & (IST_WILL_FREE | IST_FREEING)));
  else
    WARN_ON(inode->i_state & IST_WILL_FREE);

  if (inode->i_state & IST_SYNC) {
    // Someone else is writing it. Without integrity that is enough; with it, the other writer
    // may have started before the caller's changes, so wait and write again.
    if (wbc->sync_mode != WB_SYNC_ALL) goto out;
    __inode_wait_for_writeback(inode);
  }
  WARN_ON(inode->i_state & IST_SYNC);
  // A clean inode may still have pages under writeback an integrity caller must wait for.
  if (!(inode->i_state & IST_DIRTY_ALL) &&
      (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
    goto out;
  inode->i_state |= IST_SYNC;
  spin_unlock(&inode->i_lock);

  ret = __writeback_single_inode(inode, wbc);

  {
    struct bdi_writeback *wb = inode_to_wb(inode);
    spin_lock(&wb->list_lock);
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & IST_DIRTY_ALL)) inode_io_list_del_locked(inode, wb);
    spin_unlock(&wb->list_lock);
    inode_sync_complete(inode);
  }
out:
  spin_unlock(&inode->i_lock);
  return ret;
}

int write_inode_now(struct inode *inode, int sync) {
  struct writeback_control wbc = {
      .nr_to_write = LONG_MAX,
      .pages_skipped = 0,
      .range_start = 0,
      .range_end = LLONG_MAX,
      .sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE,
      .flags = 0,
  };
  // A device that does not write back keeps its pages: only the metadata is written.
  if (!bdi_cap_writeback_dirty(inode_to_bdi(inode))) wbc.nr_to_write = 0;
  return writeback_single_inode(inode, &wbc);
}

int sync_inode(struct inode *inode, struct writeback_control *wbc) { return writeback_single_inode(inode, wbc); }

int sync_inode_metadata(struct inode *inode, int wait) {
  struct writeback_control wbc = {
      .nr_to_write = 0,  // metadata only
      .pages_skipped = 0,
      .range_start = 0,
      .range_end = 0,
      .sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE,
      .flags = 0,
  };
  return sync_inode(inode, &wbc);
}
