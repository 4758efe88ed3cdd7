// Backing devices: initialising a record, publishing it in class "bdi", debugfs and bdi_list,
// taking it down again, the delayed wake-up of its flusher, and the "writeback" workqueue.
#include <vorex/backing-dev.h>
#include <vorex/bug.h>
#include <vorex/debugfs.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/rcupdate.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/writeback.h>

#include <asm/page.h>

// File systems without a device of their own write nothing back and account nothing dirty.
struct backing_dev_info noop_backing_dev_info = {
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
    .name = "noop",
};

LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_lock);
struct workqueue_struct *bdi_wq;

static struct class_ *bdi_class;
static struct dentry *bdi_debug_root;
static atomic_long_t bdi_seq = ATOMIC_LONG_INIT(0);

// 100 MB/s in pages: the first guess of a device's bandwidth until it is measured.
#define INIT_BW (100 << (20 - PAGE_SHIFT))
static_assert(INIT_BW == 25600);

// bdi_list and wb_list are walked under RCU: an entry is complete before it becomes reachable,
// and a removed entry keeps its forward link for walkers still on it.
static void list_add_tail_rcu(struct list_head *entry, struct list_head *head) {
  struct list_head *prev = head->prev;
  entry->next = head;
  entry->prev = prev;
  __atomic_store_n(&prev->next, entry, __ATOMIC_RELEASE);
  head->prev = entry;
}
static void list_del_rcu(struct list_head *entry) {
  entry->next->prev = entry->prev;
  __atomic_store_n(&entry->prev->next, entry->next, __ATOMIC_RELAXED);
  entry->prev = nullptr;
}

// Test image: "bdi.init" may fail a step of bdi_init; args point at the step (0 the congestion
// record, 1 the completion proportion, 2 to 5 the statistics counters).
static bool bdi_init_fails(int step) {
  long answer;
  return fault_point("bdi.init", &step, &answer);
}

static int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi) {
  memset(wb, 0, sizeof(*wb));
  wb->bdi = bdi;
  wb->last_old_flush = jiffies;
  INIT_LIST_HEAD(&wb->b_dirty);
  INIT_LIST_HEAD(&wb->b_io);
  INIT_LIST_HEAD(&wb->b_more_io);
  INIT_LIST_HEAD(&wb->b_dirty_time);
  spin_lock_init(&wb->list_lock);
  wb->bw_time_stamp = jiffies;
  wb->write_bandwidth = INIT_BW;
  wb->avg_write_bandwidth = INIT_BW;
  wb->dirty_ratelimit = INIT_BW;
  wb->balanced_dirty_ratelimit = INIT_BW;
  spin_lock_init(&wb->work_lock);
  INIT_LIST_HEAD(&wb->work_list);
  INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
  // The flusher may be re-armed from the timer's own path, so its timer must not defer.
  wb->dwork.timer.flags |= TIMER_IRQSAFE;

  wb->congested = bdi->wb_congested;
  atomic_inc(&wb->congested->refcnt);

  int err = bdi_init_fails(1) ? -ENOMEM : fprop_local_init_percpu(&wb->completions, GFP_KERNEL);
  if (err) goto out_put_cong;
  int i;
  for (i = 0; i < NR_WB_STAT_ITEMS; i++) {
    err = bdi_init_fails(2 + i) ? -ENOMEM : percpu_counter_init(&wb->stat[i], 0, GFP_KERNEL);
    if (err) goto out_destroy_stat;
  }
  return 0;

out_destroy_stat:
  while (i--) percpu_counter_destroy(&wb->stat[i]);
  fprop_local_destroy_percpu(&wb->completions);
out_put_cong:
  // The caller frees the record it allocated; only the reference taken here is dropped.
  atomic_dec(&wb->congested->refcnt);
  return err;
}

static void wb_exit(struct bdi_writeback *wb) {
  WARN_ON(delayed_work_pending(&wb->dwork));
  for (int i = 0; i < NR_WB_STAT_ITEMS; i++) percpu_counter_destroy(&wb->stat[i]);
  fprop_local_destroy_percpu(&wb->completions);
}

int bdi_init(struct backing_dev_info *bdi) {
  bdi->dev = nullptr;
  bdi->min_ratio = 0;
  bdi->max_ratio = 100;
  bdi->max_prop_frac = 1024;  // FPROP_FRAC_BASE
  INIT_LIST_HEAD(&bdi->bdi_list);
  INIT_LIST_HEAD(&bdi->wb_list);
  init_waitqueue_head(&bdi->wb_waitq);

  bdi->wb_congested = bdi_init_fails(0) ? nullptr
                                         : static_cast<struct bdi_writeback_congested *>(
                                               kzalloc(sizeof(*bdi->wb_congested), GFP_KERNEL));
  if (!bdi->wb_congested) return -ENOMEM;
  int err = wb_init(&bdi->wb, bdi);
  if (err) {
    kfree(bdi->wb_congested);
    bdi->wb_congested = nullptr;
    return err;
  }
  list_add_tail_rcu(&bdi->wb.bdi_node, &bdi->wb_list);
  return 0;
}

static void bdi_debug_register(struct backing_dev_info *bdi, const char *name) {
  bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
  bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
}

static void bdi_debug_unregister(struct backing_dev_info *bdi) {
  debugfs_remove(bdi->debug_stats);
  debugfs_remove(bdi->debug_dir);
  bdi->debug_stats = nullptr;
  bdi->debug_dir = nullptr;
}

static int bdi_register_va(struct backing_dev_info *bdi, struct device *parent, const char *fmt, va_list args) {
  if (bdi->dev) return 0;  // registered already
  struct device *dev = device_create_vargs(bdi_class, parent, MKDEV(0, 0), bdi, fmt, args);
  if (IS_ERR(dev)) return (int)PTR_ERR(dev);
  bdi->dev = dev;
  bdi_debug_register(bdi, dev_name(dev));
  set_bit(WB_registered, &bdi->wb.state);

  spin_lock_bh(&bdi_lock);
  list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
  spin_unlock_bh(&bdi_lock);
  return 0;
}

int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int ret = bdi_register_va(bdi, parent, fmt, args);
  va_end(args);
  return ret;
}

int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev) {
  return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev));
}

int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner) {
  int rc = bdi_register_dev(bdi, owner->devt);
  if (rc) return rc;
  bdi->owner = owner;
  get_device(owner);
  return 0;
}

int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name) {
  bdi->name = name;
  bdi->capabilities = 0;
  int err = bdi_init(bdi);
  if (err) return err;
  err = bdi_register(bdi, nullptr, "%.28s-%ld", name, atomic_long_add_return(1, &bdi_seq));
  if (err) {
    bdi_destroy(bdi);
    return err;
  }
  return 0;
}

// Takes the record off bdi_list; once the grace period has passed no flusher walk sees it.
static void bdi_remove_from_list(struct backing_dev_info *bdi) {
  spin_lock_bh(&bdi_lock);
  list_del_rcu(&bdi->bdi_list);
  spin_unlock_bh(&bdi_lock);
  synchronize_rcu_expedited();
  INIT_LIST_HEAD(&bdi->bdi_list);  // no walker is left on it
}

// Stops the record taking work, then runs the flusher once more to drain what was queued.
static void wb_shutdown(struct bdi_writeback *wb) {
  spin_lock_bh(&wb->work_lock);
  bool was_registered = test_and_clear_bit(WB_registered, &wb->state);
  spin_unlock_bh(&wb->work_lock);
  if (!was_registered) return;
  // From here on nothing re-arms the flusher; on the rescuer too it drains the whole list.
  mod_delayed_work(bdi_wq, &wb->dwork, 0);
  flush_delayed_work(&wb->dwork);
  WARN_ON(!list_empty(&wb->work_list));
}

void bdi_unregister(struct backing_dev_info *bdi) {
  bdi_remove_from_list(bdi);
  wb_shutdown(&bdi->wb);
  if (bdi->dev) {
    bdi_debug_unregister(bdi);
    device_unregister(bdi->dev);
    bdi->dev = nullptr;
  }
  if (bdi->owner) {
    put_device(bdi->owner);
    bdi->owner = nullptr;
  }
}

void bdi_exit(struct backing_dev_info *bdi) {
  WARN_ON_ONCE(bdi->dev);
  wb_exit(&bdi->wb);
  if (bdi->wb_congested && atomic_dec_and_test(&bdi->wb_congested->refcnt)) kfree(bdi->wb_congested);
  bdi->wb_congested = nullptr;
  bdi->wb.congested = nullptr;
}

void bdi_destroy(struct backing_dev_info *bdi) {
  bdi_unregister(bdi);
  bdi_exit(bdi);
}

void wb_wakeup_delayed(struct bdi_writeback *wb) {
  unsigned long timeout = __msecs_to_jiffies(dirty_writeback_interval * 10);
  spin_lock_bh(&wb->work_lock);
  if (test_bit(WB_registered, &wb->state)) queue_delayed_work(bdi_wq, &wb->dwork, timeout);
  spin_unlock_bh(&wb->work_lock);
}

static int __init bdi_class_init() {
  bdi_class = class_create(nullptr, "bdi");
  if (IS_ERR(bdi_class)) return (int)PTR_ERR(bdi_class);
  bdi_debug_root = debugfs_create_dir("bdi", nullptr);
  return 0;
}
postcore_initcall(bdi_class_init);

// Flushers run wherever there is a free CPU, stop while the system freezes, must make progress
// under memory pressure (a rescuer) and can be tuned from sysfs.
#define BDI_WQ_FLAGS (WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS)
static_assert(BDI_WQ_FLAGS == (0x2 | 0x4 | 0x8 | 0x40));

static int __init default_bdi_init() {
  bdi_wq = alloc_workqueue("writeback", BDI_WQ_FLAGS, 0);
  if (!bdi_wq) return -ENOMEM;
  return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);
