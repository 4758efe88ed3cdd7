// Inode writeback, the requests: queueing work for a record's flusher, the calls that start
// write-out on every device, the write-out and sync of one super block's inodes, and the
// periodic write-out of inodes whose only dirt is their time stamps.
#include "fs-writeback.h"

#include <vorex/bug.h>
#include <vorex/blkdev.h>
#include <vorex/fault_point.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/mutex.h>
#include <vorex/pagemap.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sysctl.h>
#include <vorex/wait.h>

// ---- Queueing work ------------------------------------------------------------------------------

// A record that is not registered (being torn down) takes no work: the item is dropped, and its
// waiter is not held up since its count was never raised.
static void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work) {
  spin_lock_bh(&wb->work_lock);
  if (test_bit(WB_registered, &wb->state)) {
    if (work->done) atomic_inc(&work->done->cnt);
    list_add_tail(&work->list, &wb->work_list);
    mod_delayed_work(bdi_wq, &wb->dwork, 0);
  } else if (work->flags & WB_WORK_AUTO_FREE) {
    kfree(work);
  }
  spin_unlock_bh(&wb->work_lock);
}

// Drops the owner's count and sleeps until every queued item of `done` has run.
static void wb_wait_for_completion(struct backing_dev_info *bdi, struct wb_completion *done) {
  atomic_dec(&done->cnt);
  DEFINE_WAIT(wait);
  for (;;) {
    prepare_to_wait(&bdi->wb_waitq, &wait, TASK_UNINTERRUPTIBLE);
    if (!atomic_read(&done->cnt)) break;
    schedule();
  }
  finish_wait(&bdi->wb_waitq, &wait);
}

static void wb_wakeup(struct bdi_writeback *wb) {
  spin_lock_bh(&wb->work_lock);
  if (test_bit(WB_registered, &wb->state)) mod_delayed_work(bdi_wq, &wb->dwork, 0);
  spin_unlock_bh(&wb->work_lock);
}

void wb_start_writeback(struct bdi_writeback *wb, long nr_pages, bool range_cyclic, enum wb_reason reason) {
  if (!wb_has_dirty_io(wb)) return;
  // Callers may be reclaiming memory: no waiting, no reserves, no warning. The flusher's own
  // periodic and background write-out covers the request if this fails.
  long answer;
  auto *work = fault_point("writeback.alloc_work", wb, &answer)
                   ? nullptr
                   : static_cast<struct wb_writeback_work *>(
                         kzalloc(sizeof(struct wb_writeback_work), GFP_NOWAIT | __GFP_NOMEMALLOC | __GFP_NOWARN));
  if (!work) {
    wb_wakeup(wb);
    return;
  }
  work->sync_mode = WB_SYNC_NONE;
  work->nr_pages = nr_pages;
  work->flags = WB_WORK_AUTO_FREE | (range_cyclic ? WB_WORK_CYCLIC : 0);
  work->reason = reason;
  wb_queue_work(wb, work);
}

void wb_start_background_writeback(struct bdi_writeback *wb) { wb_wakeup(wb); }

void wakeup_flusher_threads(long nr_pages, enum wb_reason reason) {
  // Our own plugged requests count among the dirty pages the flushers are asked for.
  if (current->plug) blk_flush_plug_list(current->plug, true);
  if (!nr_pages) nr_pages = get_nr_dirty_pages();

  rcu_read_lock();
  struct backing_dev_info *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    if (!atomic_long_read(&bdi->tot_write_bandwidth)) continue;  // no dirty I/O
    struct bdi_writeback *wb;
    list_for_each_entry(wb, &bdi->wb_list, bdi_node) wb_start_writeback(wb, nr_pages, false, reason);
  }
  rcu_read_unlock();
}

// ---- One super block ----------------------------------------------------------------------------

static void __writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason,
                                     bool skip_if_busy) {
  struct backing_dev_info *bdi = sb->s_bdi;
  if (!atomic_long_read(&bdi->tot_write_bandwidth) || bdi == &noop_backing_dev_info) return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));

  DEFINE_WB_COMPLETION_ONSTACK(done);
  struct wb_writeback_work work = {
      .nr_pages = (long)nr,
      .sb = sb,
      .older_than_this = nullptr,
      .sync_mode = WB_SYNC_NONE,
      .flags = WB_WORK_TAGGED,
      .reason = reason,
      .list = {},
      .done = &done,
  };
  if (!skip_if_busy || !test_bit(WB_writeback_running, &bdi->wb.state)) wb_queue_work(&bdi->wb, &work);
  wb_wait_for_completion(bdi, &done);
}

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason) {
  __writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason) {
  writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

bool try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason) {
  if (!down_read_trylock(&sb->s_umount)) return false;
  __writeback_inodes_sb_nr(sb, nr, reason, true);
  up_read(&sb->s_umount);
  return true;
}

bool try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason) {
  return try_to_writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

// Waits for every page of the super block under writeback, keeping write errors for fsync.
static void wait_sb_inodes(struct super_block *sb) {
  LIST_HEAD(sync_list);
  // One waiter at a time: a second would find the list spliced away and return too early.
  mutex_lock(&sb->s_sync_lock);
  spin_lock_irq(&sb->s_inode_wblist_lock);
  list_splice_init(&sb->s_inodes_wb, &sync_list);
  // Each inode goes back to the super block's list before it is waited for: the end of its
  // writeback takes it off again, which the list lock orders against us.
  while (!list_empty(&sync_list)) {
    struct inode *inode = list_first_entry(&sync_list, struct inode, i_wb_list);
    struct address_space *mapping = inode->i_mapping;
    list_move_tail(&inode->i_wb_list, &sb->s_inodes_wb);
    if (!mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK)) continue;
    spin_unlock_irq(&sb->s_inode_wblist_lock);

    spin_lock(&inode->i_lock);
    if (inode->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW)) {
      spin_unlock(&inode->i_lock);
      spin_lock_irq(&sb->s_inode_wblist_lock);
      continue;
    }
    __iget(inode);
    spin_unlock(&inode->i_lock);
    filemap_fdatawait_keep_errors(mapping);
    _cond_resched();
    iput(inode);
    spin_lock_irq(&sb->s_inode_wblist_lock);
  }
  spin_unlock_irq(&sb->s_inode_wblist_lock);
  mutex_unlock(&sb->s_sync_lock);
}

void sync_inodes_sb(struct super_block *sb) {
  struct backing_dev_info *bdi = sb->s_bdi;
  if (bdi == &noop_backing_dev_info) return;
  WARN_ON(!rwsem_is_locked(&sb->s_umount));

  // Queued even without dirty I/O: dirty-time inodes are written, and inodes under writeback
  // are waited for.
  DEFINE_WB_COMPLETION_ONSTACK(done);
  struct wb_writeback_work work = {
      .nr_pages = LONG_MAX,
      .sb = sb,
      .older_than_this = nullptr,
      .sync_mode = WB_SYNC_ALL,
      .flags = WB_WORK_FOR_SYNC,
      .reason = WB_REASON_SYNC,
      .list = {},
      .done = &done,
  };
  wb_queue_work(&bdi->wb, &work);
  wb_wait_for_completion(bdi, &done);
  wait_sb_inodes(sb);
}

// ---- Dirty time stamps --------------------------------------------------------------------------

static struct delayed_work dirtytime_work;

// Wakes the flusher of every record holding time-only inodes; their expiry is its own business.
static void wakeup_dirtytime_writeback(struct work_struct *) {
  rcu_read_lock();
  struct backing_dev_info *bdi;
  list_for_each_entry(bdi, &bdi_list, bdi_list) {
    struct bdi_writeback *wb;
    list_for_each_entry(wb, &bdi->wb_list, bdi_node) {
      if (!list_empty(&wb->b_dirty_time)) wb_wakeup(wb);
    }
  }
  rcu_read_unlock();
  schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
}

int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  // The new period starts now.
  if (ret == 0 && write) mod_delayed_work(system_wq, &dirtytime_work, 0);
  return ret;
}

static int __init start_dirtytime_writeback() {
  INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
  schedule_delayed_work(&dirtytime_work, dirtytime_expire_interval * HZ);
  return 0;
}
device_initcall(start_dirtytime_writeback);
