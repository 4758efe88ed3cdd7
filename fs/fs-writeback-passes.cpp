// Inode writeback, the flusher: one delayed work item per writeback record on the "writeback"
// workqueue runs the queued requests, then the periodic write-out of old inodes and the
// background write-out above the dirty threshold. A request runs as passes over b_io, each
// writing a chunk of every inode and returning to the request's loop after a tenth of a second,
// so thresholds and waiting requests are looked at again.
#include "fs-writeback.h"

#include <vorex/blkdev.h>
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/jiffies.h>
#include <vorex/mmzone.h>
#include <vorex/pagemap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/vmstat.h>

#include <asm/page.h>

// The smallest chunk of one inode a pass writes: 4 MB.
#define MIN_WRITEBACK_PAGES (4096UL >> (PAGE_SHIFT - 10))
static_assert(MIN_WRITEBACK_PAGES == 1024);
// A pass that made progress returns to its request's loop after this many ticks.
#define PASS_TICKS (HZ / 10)
static_assert(PASS_TICKS == 100);

static struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_io_list); }

long get_nr_dirty_pages() {
  return (long)global_node_page_state(NR_FILE_DIRTY) + (long)global_node_page_state(NR_UNSTABLE_NFS) +
         get_nr_dirty_inodes();
}

// How much of one inode a pass writes before it moves on: all of it for integrity or tagged
// work (which must not leave pages behind), else half a second of the device's bandwidth,
// bounded by the dirty limit's eighth and the request, in whole 4 MB units.
static long writeback_chunk_size(struct bdi_writeback *wb, struct wb_writeback_work *work) {
  if (work->sync_mode == WB_SYNC_ALL || (work->flags & WB_WORK_TAGGED)) return LONG_MAX;
  unsigned long pages = wb->avg_write_bandwidth / 2;
  unsigned long limit = global_wb_domain.dirty_limit / 8;
  if (limit < pages) pages = limit;
  if (work->nr_pages >= 0 && (unsigned long)work->nr_pages < pages) pages = (unsigned long)work->nr_pages;
  pages = (pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES * MIN_WRITEBACK_PAGES;
  return (long)pages;
}

// Puts an inode a pass has written where its remaining dirt says. list_lock and i_lock held.
static void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
    VX_REQUIRES(wb->list_lock) VX_REQUIRES(inode->i_lock) {
  if (inode->i_state & IST_FREEING) return;  // eviction takes it off the lists
  // Integrity and tagged work wrote everything dirty when they began: what is dirty now is new.
  if ((inode->i_state & IST_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || (wbc->flags & WBC_TAGGED_WRITEPAGES)))
    inode->dirtied_when = jiffies;

  if (wbc->pages_skipped) {
    // Locked buffers: try again after the others.
    redirty_tail(inode, wb);
    return;
  }
  if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
    if (wbc->nr_to_write <= 0)
      requeue_io(inode, wb);  // its chunk ran out: the next pass goes on with it
    else
      redirty_tail(inode, wb);  // something else than the budget stopped it
  } else if (inode->i_state & IST_DIRTY) {
    redirty_tail(inode, wb);
  } else if (inode->i_state & IST_DIRTY_TIME) {
    inode->dirtied_when = jiffies;
    inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
  } else {
    inode_io_list_del_locked(inode, wb);
  }
}

static unsigned int wbc_flags_of(const struct wb_writeback_work *work) {
  unsigned int flags = 0;
  if (work->flags & WB_WORK_TAGGED) flags |= WBC_TAGGED_WRITEPAGES;
  if (work->flags & WB_WORK_PERIODIC) flags |= WBC_PERIODIC;
  if (work->flags & WB_WORK_BACKGROUND) flags |= WBC_BACKGROUND;
  if (work->flags & WB_WORK_CYCLIC) flags |= WBC_RANGE_CYCLIC;
  if (work->flags & WB_WORK_FOR_SYNC) flags |= WBC_FOR_SYNC;
  return flags;
}

// Writes the inodes of `sb` from the tail of b_io. list_lock held (dropped around each inode).
// Returns the progress: pages written plus one for each inode left clean.
static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct wb_writeback_work *work)
    VX_REQUIRES(wb->list_lock) {
  struct writeback_control wbc = {
      .nr_to_write = 0,
      .pages_skipped = 0,
      .range_start = 0,
      .range_end = LLONG_MAX,
      .sync_mode = work->sync_mode,
      .flags = wbc_flags_of(work),
  };
  unsigned long start_time = jiffies;
  long wrote = 0;

  while (!list_empty(&wb->b_io)) {
    struct inode *inode = wb_inode(wb->b_io.prev);
    if (inode->i_sb != sb) {
      if (work->sb) {
        // Work for one super block: the others' inodes go back to b_dirty.
        redirty_tail(inode, wb);
        continue;
      }
      break;  // the caller moves on to that super block
    }

    spin_lock(&inode->i_lock);
    if (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
      spin_unlock(&inode->i_lock);
      redirty_tail(inode, wb);
      continue;
    }
    if ((inode->i_state & IST_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
      // Someone is writing it: try again in the next pass rather than wait here.
      spin_unlock(&inode->i_lock);
      requeue_io(inode, wb);
      continue;
    }
    spin_unlock(&wb->list_lock);
    if (inode->i_state & IST_SYNC) {
      // Integrity needs the other writer's result first; then the inode is picked again.
      inode_sleep_on_writeback(inode);
      spin_lock(&wb->list_lock);
      continue;
    }
    inode->i_state |= IST_SYNC;
    spin_unlock(&inode->i_lock);

    long write_chunk = writeback_chunk_size(wb, work);
    wbc.nr_to_write = write_chunk;
    wbc.pages_skipped = 0;
    // Errors stay with the inode's remaining dirt; nobody here could act on them.
    __writeback_single_inode(inode, &wbc);
    work->nr_pages -= write_chunk - wbc.nr_to_write;
    wrote += write_chunk - wbc.nr_to_write;

    if (need_resched()) {
      // Let writers throttled on these pages see them submitted before we sleep.
      if (current->plug) blk_flush_plug_list(current->plug, false);
      _cond_resched();
    }

    spin_lock(&wb->list_lock);
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & IST_DIRTY_ALL)) wrote++;
    requeue_inode(inode, wb, &wbc);
    inode_sync_complete(inode);
    spin_unlock(&inode->i_lock);

    if (wrote) {
      if (time_after(jiffies, start_time + PASS_TICKS)) break;
      if (work->nr_pages <= 0) break;
    }
  }
  return wrote;
}

// A pass over b_io across super blocks, each under s_umount taken for reading. list_lock held.
static long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
    VX_REQUIRES(wb->list_lock) {
  unsigned long start_time = jiffies;
  long wrote = 0;
  while (!list_empty(&wb->b_io)) {
    struct inode *inode = wb_inode(wb->b_io.prev);
    struct super_block *sb = inode->i_sb;
    if (!down_read_trylock(&sb->s_umount)) {
      // Mounting, remounting or unmounting: leave its inodes for later. Back to b_dirty, not
      // b_more_io, or the flusher would spin on them.
      redirty_tail(inode, wb);
      continue;
    }
    wrote += writeback_sb_inodes(sb, wb, work);
    up_read(&sb->s_umount);
    if (wrote) {
      if (time_after(jiffies, start_time + PASS_TICKS)) break;
      if (work->nr_pages <= 0) break;
    }
  }
  return wrote;
}

// Runs one request to its end: the pages written.
static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work) {
  unsigned long wb_start = jiffies;
  long nr_pages = work->nr_pages;
  unsigned long oldest_jif = jiffies;
  work->older_than_this = &oldest_jif;

  struct blk_plug plug;
  blk_start_plug(&plug);
  spin_lock(&wb->list_lock);
  for (;;) {
    if (work->nr_pages <= 0) break;
    // Old-data and background write-out could go on for ever; queued requests (sync among
    // them) go first, and the flusher starts these again afterwards.
    if ((work->flags & (WB_WORK_BACKGROUND | WB_WORK_PERIODIC)) && !list_empty(&wb->work_list)) break;
    if ((work->flags & WB_WORK_BACKGROUND) && !wb_over_bg_thresh(wb)) break;

    if (work->flags & WB_WORK_PERIODIC)
      oldest_jif = jiffies - __msecs_to_jiffies(dirty_expire_interval * 10);
    else if (work->flags & WB_WORK_BACKGROUND)
      oldest_jif = jiffies;

    if (list_empty(&wb->b_io)) queue_io(wb, work);
    long progress = work->sb ? writeback_sb_inodes(work->sb, wb, work) : __writeback_inodes_wb(wb, work);
    wb_update_bandwidth(wb, wb_start);
    if (progress) continue;

    // Nothing written. Done, unless an inode was skipped because someone was writing it: wait
    // for that writer rather than spin on the inode.
    if (list_empty(&wb->b_more_io)) break;
    struct inode *inode = wb_inode(wb->b_more_io.prev);
    spin_lock(&inode->i_lock);
    spin_unlock(&wb->list_lock);
    inode_sleep_on_writeback(inode);
    spin_lock(&wb->list_lock);
  }
  spin_unlock(&wb->list_lock);
  blk_finish_plug(&plug);
  return nr_pages - work->nr_pages;
}

static struct wb_writeback_work *get_next_work_item(struct bdi_writeback *wb) {
  struct wb_writeback_work *work = nullptr;
  spin_lock_bh(&wb->work_lock);
  if (!list_empty(&wb->work_list)) {
    work = list_first_entry(&wb->work_list, struct wb_writeback_work, list);
    list_del_init(&work->list);
  }
  spin_unlock_bh(&wb->work_lock);
  return work;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb) {
  if (!dirty_writeback_interval) return 0;  // periodic write-out is off
  unsigned long expired = wb->last_old_flush + __msecs_to_jiffies(dirty_writeback_interval * 10);
  if (time_before(jiffies, expired)) return 0;
  wb->last_old_flush = jiffies;
  long nr_pages = get_nr_dirty_pages();
  if (!nr_pages) return 0;
  struct wb_writeback_work work = {
      .nr_pages = nr_pages,
      .sb = nullptr,
      .older_than_this = nullptr,
      .sync_mode = WB_SYNC_NONE,
      .flags = WB_WORK_PERIODIC | WB_WORK_CYCLIC,
      .reason = WB_REASON_PERIODIC,
      .list = {},
      .done = nullptr,
  };
  return wb_writeback(wb, &work);
}

static long wb_check_background_flush(struct bdi_writeback *wb) {
  if (!wb_over_bg_thresh(wb)) return 0;
  struct wb_writeback_work work = {
      .nr_pages = LONG_MAX,
      .sb = nullptr,
      .older_than_this = nullptr,
      .sync_mode = WB_SYNC_NONE,
      .flags = WB_WORK_BACKGROUND | WB_WORK_CYCLIC,
      .reason = WB_REASON_BACKGROUND,
      .list = {},
      .done = nullptr,
  };
  return wb_writeback(wb, &work);
}

static long wb_do_writeback(struct bdi_writeback *wb) {
  long wrote = 0;
  set_bit(WB_writeback_running, &wb->state);
  struct wb_writeback_work *work;
  while ((work = get_next_work_item(wb)) != nullptr) {
    struct wb_completion *done = work->done;
    wrote += wb_writeback(wb, work);
    if (work->flags & WB_WORK_AUTO_FREE) kfree(work);
    if (done && atomic_dec_and_test(&done->cnt)) wake_up_all(&wb->bdi->wb_waitq);
  }
  wrote += wb_check_old_data_flush(wb);
  wrote += wb_check_background_flush(wb);
  clear_bit(WB_writeback_running, &wb->state);
  return wrote;
}

// The rescuer's share: one bounded pass, so it is soon free for the next workqueue in need.
static long writeback_inodes_wb(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason) {
  struct wb_writeback_work work = {
      .nr_pages = nr_pages,
      .sb = nullptr,
      .older_than_this = nullptr,
      .sync_mode = WB_SYNC_NONE,
      .flags = WB_WORK_CYCLIC,
      .reason = reason,
      .list = {},
      .done = nullptr,
  };
  struct blk_plug plug;
  blk_start_plug(&plug);
  spin_lock(&wb->list_lock);
  if (list_empty(&wb->b_io)) queue_io(wb, &work);
  __writeback_inodes_wb(wb, &work);
  spin_unlock(&wb->list_lock);
  blk_finish_plug(&plug);
  return nr_pages - work.nr_pages;
}

void wb_workfn(struct work_struct *w) {
  struct bdi_writeback *wb = container_of(to_delayed_work(w), struct bdi_writeback, dwork);
  struct backing_dev_info *bdi = wb->bdi;
  set_worker_desc("flush-%s", bdi->dev ? dev_name(bdi->dev) : bdi->name);
  // Writing out dirty pages is how memory gets freed: it may write to swap.
  current->flags |= PF_SWAPWRITE;

  if (!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state)) {
    // Teardown drains the list even from the rescuer.
    do {
      wb_do_writeback(wb);
    } while (!list_empty(&wb->work_list));
  } else {
    // Short of workers: write a little and give the emergency worker back.
    writeback_inodes_wb(wb, MIN_WRITEBACK_PAGES, WB_REASON_FORKER_THREAD);
  }

  if (!list_empty(&wb->work_list))
    mod_delayed_work(bdi_wq, &wb->dwork, 0);
  else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
    wb_wakeup_delayed(wb);
  current->flags &= ~PF_SWAPWRITE;
}
