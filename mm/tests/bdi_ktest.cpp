// In-kernel checks of backing devices: registration and names, the class attribute files, the
// debugfs statistics text, the obsolete sysctl, the delayed flusher wake-up, and the congestion
// waits on the virtual clock.
#include <vorex/backing-dev.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/mmzone.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/writeback.h>

#include "cpu_thread.h"
#include "kernel/workqueue_internal.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

struct device_attribute *bdi_attr(const char *name) {
  for (struct attribute **a = bdi_dev_groups[0]->attrs; *a; a++)
    if (!strcmp((*a)->name, name)) return container_of(*a, struct device_attribute, attr);
  return nullptr;
}

// Writes text to the named attribute of a registered record: the store's result.
long attr_store(struct backing_dev_info *bdi, const char *name, const char *text) {
  struct device_attribute *attr = bdi_attr(name);
  if (!attr || !attr->store) return -ENOENT;
  return attr->store(bdi->dev, attr, text, strlen(text));
}

// Reads the named attribute into buf.
long attr_show(struct backing_dev_info *bdi, const char *name, char *buf) {
  struct device_attribute *attr = bdi_attr(name);
  if (!attr) return -ENOENT;
  return attr->show(bdi->dev, attr, buf);
}

bool on_bdi_list(struct backing_dev_info *bdi) {
  bool found = false;
  spin_lock_bh(&bdi_lock);
  struct backing_dev_info *b;
  list_for_each_entry(b, &bdi_list, bdi_list) found |= b == bdi;
  spin_unlock_bh(&bdi_lock);
  return found;
}

// A registered record named `name`; 0 or the error.
int make_bdi(struct backing_dev_info *bdi, const char *name) {
  memset(bdi, 0, sizeof(*bdi));
  bdi->name = name;
  int err = bdi_init(bdi);
  if (err) return err;
  err = bdi_register(bdi, nullptr, "%s", name);
  if (err) bdi_exit(bdi);
  return err;
}

// Tears a record down. The flusher's final run takes the writeback pool's idle worker, and the
// pool then starts a spare one: give it the few ticks it needs to become a worker, so the case's
// task accounting does not catch it half-made.
void destroy_bdi(struct backing_dev_info *bdi) {
  bdi_destroy(bdi);
  schedule_timeout_uninterruptible(5);
}

}  // namespace

KTEST_LATE(bdi, noop_and_writeback_queue) {
  KASSERT_TRUE(bdi_wq != nullptr);
  KEXPECT_EQ(0, strcmp(bdi_wq->name, "writeback"));
  unsigned int kinds = WQ_UNBOUND | WQ_FREEZABLE | WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_CPU_INTENSIVE | WQ_SYSFS;
  KEXPECT_EQ(WQ_UNBOUND | WQ_FREEZABLE | WQ_MEM_RECLAIM | WQ_SYSFS, bdi_wq->flags & kinds);
  KEXPECT_TRUE(bdi_wq->rescuer != nullptr);
  KEXPECT_EQ(WQ_DFL_ACTIVE, bdi_wq->saved_max_active);
  KEXPECT_EQ(0, strcmp(noop_backing_dev_info.name, "noop"));
  KEXPECT_EQ(0x7u, noop_backing_dev_info.capabilities);
  // Initialised at start-up, never registered.
  KEXPECT_TRUE(noop_backing_dev_info.wb.bdi == &noop_backing_dev_info);
  KEXPECT_TRUE(noop_backing_dev_info.wb_congested != nullptr);
  KEXPECT_EQ(1, atomic_read(&noop_backing_dev_info.wb_congested->refcnt));
  KEXPECT_EQ(100u, noop_backing_dev_info.max_ratio);
  KEXPECT_TRUE(noop_backing_dev_info.dev == nullptr);
  KEXPECT_EQ(0u, noop_backing_dev_info.wb.state);
  KEXPECT_TRUE(!on_bdi_list(&noop_backing_dev_info));
}

KTEST_LATE(bdi, init_register_and_teardown) {
  static struct backing_dev_info a;
  u64 log_from = log_seq_now();
  KASSERT_EQ(0, make_bdi(&a, "bdi-test-a"));
  KEXPECT_EQ(0u, a.min_ratio);
  KEXPECT_EQ(100u, a.max_ratio);
  KEXPECT_EQ(1024u, a.max_prop_frac);
  KEXPECT_EQ(25600ul, a.wb.write_bandwidth);
  KEXPECT_EQ(25600ul, a.wb.avg_write_bandwidth);
  KEXPECT_EQ(25600ul, a.wb.dirty_ratelimit);
  KEXPECT_EQ(25600ul, a.wb.balanced_dirty_ratelimit);
  KEXPECT_TRUE(a.wb.congested == a.wb_congested);
  KEXPECT_TRUE(a.wb_list.next == &a.wb.bdi_node);
  KASSERT_TRUE(a.dev != nullptr);
  KEXPECT_EQ(0, strcmp(dev_name(a.dev), "bdi-test-a"));
  KEXPECT_EQ(0x1u, a.wb.state);
  KEXPECT_TRUE(on_bdi_list(&a));

  // A second registration changes nothing.
  struct device *dev = a.dev;
  KEXPECT_EQ(0, bdi_register(&a, nullptr, "other"));
  KEXPECT_TRUE(a.dev == dev);
  KEXPECT_EQ(0, strcmp(dev_name(a.dev), "bdi-test-a"));

  // Teardown takes it off the list and runs the flusher once more to drain it: the run's
  // periodic check stamps last_old_flush, which is made old enough here for it to be due.
  unsigned long start = jiffies;
  a.wb.last_old_flush = start - 100 * HZ;
  bdi_unregister(&a);
  KEXPECT_TRUE(!on_bdi_list(&a));
  KEXPECT_TRUE(a.dev == nullptr);
  KEXPECT_EQ(0u, a.wb.state);
  KEXPECT_TRUE(!time_before(a.wb.last_old_flush, start));
  // Unregistered: neither a second teardown nor a delayed wake-up runs the flusher.
  a.wb.last_old_flush = start - 100 * HZ;
  bdi_unregister(&a);
  wb_wakeup_delayed(&a.wb);
  KEXPECT_TRUE(!delayed_work_pending(&a.wb.dwork));
  schedule_timeout_uninterruptible(10);
  KEXPECT_TRUE(a.wb.last_old_flush == start - 100 * HZ);
  bdi_exit(&a);
  schedule_timeout_uninterruptible(5);  // as in destroy_bdi
  KEXPECT_TRUE(a.wb_congested == nullptr);
  KEXPECT_EQ(0, warnings_since(log_from));
}

namespace {
bool fail_step(void *data, void *args, long *) { return *static_cast<int *>(args) == *static_cast<int *>(data); }
}  // namespace

// A failed step gives -ENOMEM and takes back what the steps before it made: repeated often enough
// that anything kept would show as pages the case leaves behind.
KTEST_LATE(bdi, init_failure_takes_back_every_step) {
  static struct backing_dev_info a;
  for (int step = 0; step < 2 + NR_WB_STAT_ITEMS; step++) {
    fault_point_scope fail("bdi.init", fail_step, &step);
    KASSERT_EQ(0, fail.error());
    for (int round = 0; round < 1000; round++) {
      memset(&a, 0, sizeof(a));
      KASSERT_EQ(-ENOMEM, bdi_init(&a));
      KASSERT_TRUE(a.wb_congested == nullptr);
      // Counters left made would also stay linked on the global counter list.
      for (auto &c : a.wb.stat) KASSERT_TRUE(c.deltas == nullptr);
      KASSERT_TRUE(a.wb.completions.events.deltas == nullptr);
    }
  }
  // The same record then initialises and is set up fully.
  KASSERT_EQ(0, make_bdi(&a, "bdi-test-init"));
  KEXPECT_EQ(1, atomic_read(&a.wb_congested->refcnt));
  destroy_bdi(&a);
}

KTEST_LATE(bdi, generated_names) {
  static struct backing_dev_info a, b, c;
  static const char forty[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  static_assert(sizeof(forty) == 41);
  // The first records set up this boot: the sequence starts at 1.
  KASSERT_EQ(0, bdi_setup_and_register(&a, forty));
  KASSERT_EQ(0, bdi_setup_and_register(&b, forty));
  KEXPECT_EQ(0, strcmp(dev_name(a.dev), "abcdefghijklmnopqrstuvwxyz01-1"));
  KEXPECT_EQ(0, strcmp(dev_name(b.dev), "abcdefghijklmnopqrstuvwxyz01-2"));
  KEXPECT_EQ(0u, a.capabilities);
  KEXPECT_TRUE(a.name == forty);
  destroy_bdi(&a);
  destroy_bdi(&b);

  memset(&c, 0, sizeof(c));
  KASSERT_EQ(0, bdi_init(&c));
  KASSERT_EQ(0, bdi_register_dev(&c, MKDEV(254, 3)));
  KEXPECT_EQ(0, strcmp(dev_name(c.dev), "254:3"));
  destroy_bdi(&c);

  // An owning disk: named after its number, kept referenced until teardown.
  struct class_ *disks = class_create(nullptr, "bdi-test-disk");
  KASSERT_TRUE(!IS_ERR(disks));
  struct device *disk = device_create_with_groups(disks, nullptr, MKDEV(8, 16), nullptr, nullptr, "sdb");
  KASSERT_TRUE(!IS_ERR(disk));
  memset(&c, 0, sizeof(c));
  KASSERT_EQ(0, bdi_init(&c));
  KASSERT_EQ(0, bdi_register_owner(&c, disk));
  KEXPECT_EQ(0, strcmp(dev_name(c.dev), "8:16"));
  KEXPECT_TRUE(c.owner == disk);
  destroy_bdi(&c);
  KEXPECT_TRUE(c.owner == nullptr);
  device_destroy(disks, MKDEV(8, 16));
  class_destroy(disks);
}

KTEST_LATE(bdi, attribute_files) {
  static struct backing_dev_info a, b;
  char buf[32];
  KASSERT_EQ(0, make_bdi(&a, "bdi-test-attr-a"));
  KASSERT_EQ(0, make_bdi(&b, "bdi-test-attr-b"));

  KEXPECT_EQ(5, attr_store(&a, "read_ahead_kb", "4096\n"));
  KEXPECT_EQ(1024ul, a.ra_pages);
  KEXPECT_EQ(1, attr_store(&a, "read_ahead_kb", "6"));
  KEXPECT_EQ(1ul, a.ra_pages);
  KEXPECT_EQ(2, attr_show(&a, "read_ahead_kb", buf));
  KEXPECT_EQ(0, strcmp(buf, "4\n"));
  KEXPECT_EQ(-EINVAL, attr_store(&a, "read_ahead_kb", "12k"));
  KEXPECT_EQ(-EINVAL, attr_store(&a, "read_ahead_kb", "-4"));
  KEXPECT_EQ(1ul, a.ra_pages);

  // The minimum ratios of all devices add up to at most 99.
  KEXPECT_EQ(2, attr_store(&a, "min_ratio", "60"));
  KEXPECT_EQ(-EINVAL, attr_store(&b, "min_ratio", "40"));
  KEXPECT_EQ(0u, b.min_ratio);
  KEXPECT_EQ(2, attr_store(&b, "min_ratio", "39"));
  KEXPECT_EQ(39u, b.min_ratio);
  KEXPECT_EQ(3, attr_show(&b, "min_ratio", buf));
  KEXPECT_EQ(0, strcmp(buf, "39\n"));
  // Lowering gives the share back.
  KEXPECT_EQ(1, attr_store(&a, "min_ratio", "0"));
  KEXPECT_EQ(2, attr_store(&b, "min_ratio", "99"));
  KEXPECT_EQ(2, attr_store(&b, "min_ratio", "10"));

  static const struct {
    const char *file, *text;
    long ret;
    unsigned int min, max, frac;
  } ratio_cases[] = {
      {"max_ratio", "101", -EINVAL, 10, 100, 1024},
      {"max_ratio", "9", -EINVAL, 10, 100, 1024},      // below the minimum
      {"max_ratio", "50", 2, 10, 50, 512},
      {"min_ratio", "51", -EINVAL, 10, 50, 512},       // above the maximum
      {"max_ratio", "10", 2, 10, 10, 102},
      {"max_ratio", "ten", -EINVAL, 10, 10, 102},
      {"max_ratio", "100", 3, 10, 100, 1024},
  };
  for (const auto &c : ratio_cases) {
    KEXPECT_EQ(c.ret, attr_store(&b, c.file, c.text));
    KEXPECT_EQ(c.min, b.min_ratio);
    KEXPECT_EQ(c.max, b.max_ratio);
    KEXPECT_EQ(c.frac, b.max_prop_frac);
  }
  KEXPECT_EQ(4, attr_show(&b, "max_ratio", buf));
  KEXPECT_EQ(0, strcmp(buf, "100\n"));

  KEXPECT_EQ(-ENOENT, attr_store(&a, "stable_pages_required", "1"));
  KEXPECT_EQ(2, attr_show(&a, "stable_pages_required", buf));
  KEXPECT_EQ(0, strcmp(buf, "0\n"));
  a.capabilities = BDI_CAP_STABLE_WRITES;
  attr_show(&a, "stable_pages_required", buf);
  KEXPECT_EQ(0, strcmp(buf, "1\n"));
  a.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
  attr_show(&a, "stable_pages_required", buf);
  KEXPECT_EQ(0, strcmp(buf, "0\n"));

  KEXPECT_EQ(1, attr_store(&b, "min_ratio", "0"));
  destroy_bdi(&a);
  destroy_bdi(&b);
}

namespace {
// The whole text of a record's "stats", read through its file in small chunks.
long read_stats(struct backing_dev_info *bdi, char *out, size_t cap) {
  static struct inode inode;
  struct file file = {};
  inode.i_private = bdi;
  int err = bdi_debug_stats_fops.open(&inode, &file);
  if (err) return err;
  long total = 0;
  for (;;) {
    if ((size_t)total + 64 >= cap) break;
    ssize_t n = bdi_debug_stats_fops.read(&file, out + total, 64, &file.f_pos);
    if (n <= 0) {
      if (n < 0) total = n;
      break;
    }
    total += n;
  }
  if (total >= 0) out[total] = '\0';
  bdi_debug_stats_fops.release(&inode, &file);
  return total;
}
}  // namespace

KTEST_LATE(bdi, stats_text) {
  static struct backing_dev_info a;
  static struct inode inodes[6];
  static char text[1024];
  KASSERT_EQ(0, make_bdi(&a, "bdi-test-stats"));
  struct bdi_writeback *wb = &a.wb;
  // Three dirty, one picked for a pass, one dirty-time, and one whose times were written since.
  struct list_head *lists[] = {&wb->b_dirty, &wb->b_dirty, &wb->b_dirty, &wb->b_io, &wb->b_dirty_time, &wb->b_dirty_time};
  unsigned long states[] = {IST_DIRTY_SYNC, IST_DIRTY_PAGES, IST_DIRTY_SYNC, IST_DIRTY_SYNC, IST_DIRTY_TIME, 0};
  spin_lock(&wb->list_lock);
  for (int i = 0; i < 6; i++) {
    inodes[i].i_state = states[i];
    list_add_tail(&inodes[i].i_io_list, lists[i]);
  }
  spin_unlock(&wb->list_lock);
  percpu_counter_add(&wb->stat[WB_WRITEBACK], 3);
  percpu_counter_add(&wb->stat[WB_RECLAIMABLE], -5);  // shown as 0
  percpu_counter_add(&wb->stat[WB_DIRTIED], 1000);
  percpu_counter_add(&wb->stat[WB_WRITTEN], 7);

  static const char want[] =
      "BdiWriteback:               12 kB\n"
      "BdiReclaimable:              0 kB\n"
      "BdiDirtyThresh:              0 kB\n"
      "DirtyThresh:                 0 kB\n"
      "BackgroundThresh:            0 kB\n"
      "BdiDirtied:               4000 kB\n"
      "BdiWritten:                 28 kB\n"
      "BdiWriteBandwidth:      102400 kBps\n"
      "b_dirty:                     3\n"
      "b_io:                        1\n"
      "b_more_io:                   0\n"
      "b_dirty_time:                1\n"
      "bdi_list:                    1\n"
      "state:                       1\n";
  KEXPECT_EQ((long)sizeof(want) - 1, read_stats(&a, text, sizeof(text)));
  KEXPECT_EQ(0, strcmp(text, want));
  if (strcmp(text, want)) printk(KERN_ERR "ktest: stats read:\n%s", text);

  // Off the list, the record says so.
  bdi_unregister(&a);
  KEXPECT_TRUE(read_stats(&a, text, sizeof(text)) > 0);
  KEXPECT_TRUE(strstr(text, "bdi_list:                    0\nstate:                       0\n") != nullptr);

  for (auto &inode : inodes) list_del_init(&inode.i_io_list);
  bdi_exit(&a);
  schedule_timeout_uninterruptible(5);  // as in destroy_bdi
}

KTEST_LATE(bdi, nr_pdflush_threads) {
  struct ctl_table table = {};
  table.procname = "nr_pdflush_threads";
  table.mode = 0444;
  table.proc_handler = pdflush_proc_obsolete;
  static const char warning[] = "nr_pdflush_threads exported in /proc is scheduled for removal";
  u64 from = log_seq_now();
  // Nothing else reads the file; when the log still holds the whole boot, that can be checked.
  if (log_holds_all()) KASSERT_EQ(0, log_count(0, warning));

  static const struct {
    size_t room;
    loff_t pos;
    int ret;
    size_t len;
    loff_t pos_after;
  } cases[] = {
      {16, 0, 2, 2, 2},
      {16, 0, 2, 2, 2},  // the warning is not repeated
      {16, 2, 0, 0, 2},
      {2, 0, 0, 0, 0},   // no room for the text and its NUL
      {3, 0, 2, 2, 2},
  };
  for (const auto &c : cases) {
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    size_t len = c.room;
    loff_t pos = c.pos;
    KEXPECT_EQ(c.ret, table.proc_handler(&table, 0, buf, &len, &pos));
    KEXPECT_EQ(c.len, len);
    KEXPECT_EQ(c.pos_after, pos);
    if (c.ret == 2) KEXPECT_EQ(0, memcmp(buf, "0\n\0x", 4));  // three bytes copied
    if (c.ret == 0) KEXPECT_EQ('x', buf[0]);
  }
  KEXPECT_EQ(1, log_count(from, warning));
}

namespace {
struct clear_req {
  struct bdi_writeback_congested *congested;
  int sync;
  long after;
  volatile bool done;
};

int clear_later(void *arg) {
  auto *r = static_cast<struct clear_req *>(arg);
  schedule_timeout_uninterruptible(r->after);
  clear_wb_congested(r->congested, r->sync);
  r->done = true;
  return 0;
}
}  // namespace

KTEST_LATE(bdi, delayed_wakeup) {
  static struct backing_dev_info a;
  KASSERT_EQ(0, make_bdi(&a, "bdi-test-wakeup"));
  unsigned int saved = dirty_writeback_interval;
  dirty_writeback_interval = 5;  // 50 ms
  // A flusher run stamps last_old_flush (its periodic check is due once the interval passed).
  unsigned long start = jiffies;
  a.wb.last_old_flush = start - 100 * HZ;
  wb_wakeup_delayed(&a.wb);
  KEXPECT_TRUE(delayed_work_pending(&a.wb.dwork));
  schedule_timeout_uninterruptible(20);
  // A second wake-up keeps the earlier expiry.
  wb_wakeup_delayed(&a.wb);
  KEXPECT_WITHIN(200, !time_before(a.wb.last_old_flush, start));
  long waited = (long)(a.wb.last_old_flush - start);
  KEXPECT_TRUE(waited >= 50 && waited < 65);
  // With nothing dirty on the record, the flusher does not re-arm itself.
  KEXPECT_TRUE(!delayed_work_pending(&a.wb.dwork));
  dirty_writeback_interval = saved;
  destroy_bdi(&a);
}

KTEST_LATE(bdi, congestion_waits) {
  static struct backing_dev_info a;
  KASSERT_EQ(0, make_bdi(&a, "bdi-test-congestion"));
  struct bdi_writeback_congested *cong = a.wb_congested;
  struct pglist_data *pgdat = &contig_page_data;

  // Nothing congested: the full timeout is slept, and nothing is left.
  unsigned long start = jiffies;
  KEXPECT_EQ(0, congestion_wait(BLK_RW_ASYNC, 100));
  KEXPECT_TRUE((long)(jiffies - start) >= 100);

  // Nothing congested: wait_iff_congested only yields.
  start = jiffies;
  long left = wait_iff_congested(pgdat, BLK_RW_ASYNC, 100);
  long spent = (long)(jiffies - start);
  KEXPECT_TRUE(spent <= 2);
  KEXPECT_TRUE(left >= 98 && left <= 100);

  // Congested but the node is not marked: still only a yield.
  set_wb_congested(cong, BLK_RW_SYNC);
  set_wb_congested(cong, BLK_RW_SYNC);  // counted once
  KEXPECT_EQ(0x2u, cong->state);
  start = jiffies;
  left = wait_iff_congested(pgdat, BLK_RW_SYNC, 100);
  KEXPECT_TRUE((long)(jiffies - start) <= 2 && left >= 98);

  // A clear from the other CPU after 10 ticks ends the waits with about 90 left.
  static const bool iff[] = {false, true};
  for (bool use_iff : iff) {
    set_wb_congested(cong, BLK_RW_SYNC);
    if (use_iff) set_bit(PGDAT_CONGESTED, (u32 *)&pgdat->flags);
    struct clear_req req = {cong, BLK_RW_SYNC, 10, false};
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), clear_later, &req, "bdi-clear")));
    left = use_iff ? wait_iff_congested(pgdat, BLK_RW_SYNC, 100) : congestion_wait(BLK_RW_SYNC, 100);
    if (use_iff) clear_bit(PGDAT_CONGESTED, (u32 *)&pgdat->flags);
    KEXPECT_TRUE(left >= 85 && left <= 91);
    KEXPECT_EQ(0u, cong->state);
    KEXPECT_WITHIN(100, req.done);
  }
  // A clear of a bit that is not set changes no count: an asynchronous wait still sleeps through.
  clear_wb_congested(cong, BLK_RW_ASYNC);
  set_bit(PGDAT_CONGESTED, (u32 *)&pgdat->flags);
  start = jiffies;
  left = wait_iff_congested(pgdat, BLK_RW_ASYNC, 20);
  KEXPECT_TRUE((long)(jiffies - start) <= 2 && left >= 18);
  clear_bit(PGDAT_CONGESTED, (u32 *)&pgdat->flags);
  destroy_bdi(&a);
}
