// In-kernel checks of inode writeback on testfs instances whose super blocks write back to a
// registered test device, with super-block operations that record dirty_inode and write_inode:
// marking dirty and the lists, the flusher's timing on the virtual clock, the grouping and
// length of its passes, and the calls that write or wait for inodes.
#include <vorex/backing-dev.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/pagemap.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/writeback.h>

#include "fs/fs-writeback.h"
#include "fs/tests/testfs.h"
#include "log_scan.h"
#include "mm/standin_records.h"
#include "wait_until.h"

namespace {

// What the file system was asked.
struct write_record {
  struct inode *inode;
  unsigned long when;
  int sync_mode;
};
struct fs_record {
  struct write_record writes[64];
  atomic_t nr_writes;
  atomic_t dirty_inode_calls;
  int last_dirty_flags;
  long write_sleep;  // ticks each write_inode sleeps
  atomic_t evicted;
  atomic_t writepages_calls;
  long writepages_budget;
  int writepages_mode;
};
struct fs_record rec;

int rec_write_inode(struct inode *inode, struct writeback_control *wbc) {
  int n = atomic_inc_return(&rec.nr_writes) - 1;
  if (n < 64) rec.writes[n] = {inode, jiffies, (int)wbc->sync_mode};
  if (rec.write_sleep) schedule_timeout_uninterruptible(rec.write_sleep);
  return 0;
}
void rec_dirty_inode(struct inode *, int flags) {
  atomic_inc(&rec.dirty_inode_calls);
  rec.last_dirty_flags = flags;
}
void rec_evict_inode(struct inode *inode) {
  atomic_inc(&rec.evicted);
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
}
constinit const struct super_operations rec_sops = {
    .dirty_inode = rec_dirty_inode,
    .write_inode = rec_write_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = rec_evict_inode,
    .statfs = simple_statfs,
};

int rec_writepages(struct address_space *, struct writeback_control *wbc) {
  atomic_inc(&rec.writepages_calls);
  rec.writepages_budget = wbc->nr_to_write;
  rec.writepages_mode = wbc->sync_mode;
  return 0;
}
constinit const struct address_space_operations rec_aops = {.writepages = rec_writepages};

int nr_writes() { return atomic_read(&rec.nr_writes); }

// The first write of `inode` recorded from index `from` on, or null.
struct write_record *write_of(struct inode *inode, int from = 0) {
  int n = nr_writes() < 64 ? nr_writes() : 64;
  for (int i = from; i < n; i++)
    if (rec.writes[i].inode == inode) return &rec.writes[i];
  return nullptr;
}

// A registered test device and testfs instances writing back to it with the recording operations.
struct wb_env {
  struct backing_dev_info bdi;
  struct vfsmount *mnt[3];
  int nr_mnt;
  unsigned int saved_expire, saved_writeback;
};

int env_mount(struct wb_env *e, struct backing_dev_info *bdi) {
  struct vfsmount *mnt = testfs_mount(nullptr);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  mnt->mnt_sb->s_op = &rec_sops;
  if (bdi) mnt->mnt_sb->s_bdi = bdi;
  e->mnt[e->nr_mnt++] = mnt;
  return 0;
}

int env_setup(struct wb_env *e, int mounts, const char *name) {
  memset(e, 0, sizeof(*e));
  memset(&rec, 0, sizeof(rec));
  e->saved_expire = dirty_expire_interval;
  e->saved_writeback = dirty_writeback_interval;
  testfs_register();
  // Named directly: the bdi suite counts the generated names from 1.
  e->bdi.name = name;
  int err = bdi_init(&e->bdi);
  if (err) return err;
  err = bdi_register(&e->bdi, nullptr, "%s", name);
  if (err) {
    bdi_exit(&e->bdi);
    e->bdi.wb_congested = nullptr;
    return err;
  }
  for (int i = 0; i < mounts && !err; i++) err = env_mount(e, &e->bdi);
  return err;
}

// Unmounts (evicting what is left on the lists), then takes the device down.
void env_teardown(struct wb_env *e) {
  for (int i = 0; i < e->nr_mnt; i++) mntput(e->mnt[i]);
  if (e->bdi.wb_congested) bdi_destroy(&e->bdi);
  dirty_expire_interval = e->saved_expire;
  dirty_writeback_interval = e->saved_writeback;
  rec.write_sleep = 0;
  schedule_timeout_uninterruptible(5);  // the drained flusher's pool settles
}

// A regular inode of `sb`, referenced; hashed unless asked otherwise, as writeback queues only
// inodes that lookups can find.
struct inode *make_inode(struct super_block *sb, bool hashed = true) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode->i_mode = S_IFREG | 0644;
  if (hashed) inode_fake_hash(inode);
  return inode;
}

bool on_list(struct bdi_writeback *wb, struct list_head *head, struct inode *inode) {
  bool found = false;
  spin_lock(&wb->list_lock);
  struct inode *i;
  list_for_each_entry(i, head, i_io_list) found |= i == inode;
  spin_unlock(&wb->list_lock);
  return found;
}

struct inode *list_tail(struct list_head *head) { return list_entry(head->prev, struct inode, i_io_list); }

// Writes "dirtytime_expire_seconds" as a write to the file would: the handler's result.
int write_dirtytime(const char *text) {
  static int zero;
  struct ctl_table table = {};
  table.procname = "dirtytime_expire_seconds";
  table.data = &dirtytime_expire_interval;
  table.maxlen = sizeof(dirtytime_expire_interval);
  table.mode = 0644;
  table.proc_handler = dirtytime_interval_handler;
  table.extra1 = &zero;
  char buf[16];
  strscpy(buf, text, sizeof(buf));
  size_t len = strlen(buf);
  loff_t pos = 0;
  return table.proc_handler(&table, 1, buf, &len, &pos);
}

}  // namespace

KTEST_LATE(writeback, marking_dirty) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest"));
  struct super_block *sb = e.mnt[0]->mnt_sb;
  struct bdi_writeback *wb = &e.bdi.wb;
  // The inode cache hands out the object of a freed inode again: one that was hashed before
  // must not still count as hashed.
  struct inode *old = make_inode(sb);
  KASSERT_TRUE(old != nullptr);
  iput(old);
  rcu_barrier();  // freed after a grace period
  struct inode *unhashed = make_inode(sb, false);
  KASSERT_TRUE(unhashed != nullptr);
  KEXPECT_TRUE(inode_unhashed(unhashed));
  struct inode *a = make_inode(sb), *b = make_inode(sb), *c = make_inode(sb), *d = make_inode(sb);
  struct inode *busy = make_inode(sb);
  KASSERT_TRUE(a && b && c && d && busy);
  KEXPECT_TRUE(!wb_has_dirty_io(wb));

  // The first dirty inode gives the record dirty I/O, counts its bandwidth for the device and
  // arms the flusher; the file system hears of metadata dirt, not of page dirt.
  __mark_inode_dirty(a, IST_DIRTY_SYNC);
  KEXPECT_EQ(1, atomic_read(&rec.dirty_inode_calls));
  KEXPECT_EQ(IST_DIRTY_SYNC, rec.last_dirty_flags);
  KEXPECT_TRUE(on_list(wb, &wb->b_dirty, a));
  KEXPECT_TRUE(wb_has_dirty_io(wb));
  KEXPECT_EQ(25600l, atomic_long_read(&e.bdi.tot_write_bandwidth));
  KEXPECT_TRUE(delayed_work_pending(&wb->dwork));
  unsigned long a_when = a->dirtied_when;
  schedule_timeout_uninterruptible(2);
  __mark_inode_dirty(b, IST_DIRTY_PAGES);
  KEXPECT_EQ(1, atomic_read(&rec.dirty_inode_calls));

  // Dirtied again, a keeps its place (the oldest, at the tail) and its time.
  __mark_inode_dirty(a, IST_DIRTY_PAGES);
  KEXPECT_TRUE(list_tail(&wb->b_dirty) == a);
  KEXPECT_EQ(a_when, a->dirtied_when);
  KEXPECT_EQ((unsigned long)(IST_DIRTY_SYNC | IST_DIRTY_PAGES), a->i_state);

  // Time stamps only: b_dirty_time, which is not dirty I/O of its own. Time-only dirt on an
  // inode with dirty metadata adds nothing.
  __mark_inode_dirty(c, IST_DIRTY_TIME);
  KEXPECT_TRUE(on_list(wb, &wb->b_dirty_time, c));
  KEXPECT_EQ((unsigned long)IST_DIRTY_TIME, c->i_state);
  KEXPECT_EQ(c->dirtied_when, c->dirtied_time_when);
  __mark_inode_dirty(a, IST_DIRTY_TIME);
  KEXPECT_EQ(0ul, a->i_state & IST_DIRTY_TIME);
  mark_inode_dirty(d);

  // The device's statistics count the lists: three dirty, one time-only.
  static char text[1024];
  struct seq_file m = {};
  m.buf = text;
  m.size = sizeof(text) - 1;
  m.priv = &e.bdi;
  KEXPECT_EQ(0, bdi_debug_stats_show(&m, nullptr));
  text[m.count] = 0;
  KEXPECT_TRUE(strstr(text, "b_dirty:                     3\nb_io:                        0\n"
                            "b_more_io:                   0\nb_dirty_time:                1\n"
                            "bdi_list:                    1\nstate:                       5\n") != nullptr);

  // A later dirty-sync moves the time-only inode to b_dirty without its dirty-time bit.
  mark_inode_dirty_sync(c);
  KEXPECT_TRUE(on_list(wb, &wb->b_dirty, c));
  KEXPECT_EQ((unsigned long)IST_DIRTY_SYNC, c->i_state);

  // Under writeback: the bits are set, the writer requeues it. Unhashed: never queued.
  spin_lock(&busy->i_lock);
  busy->i_state |= IST_SYNC;
  spin_unlock(&busy->i_lock);
  mark_inode_dirty(busy);
  mark_inode_dirty(unhashed);
  KEXPECT_EQ((unsigned long)(IST_SYNC | IST_DIRTY), busy->i_state);
  KEXPECT_EQ((unsigned long)IST_DIRTY, unhashed->i_state);
  KEXPECT_TRUE(list_empty(&busy->i_io_list) && list_empty(&unhashed->i_io_list));
  spin_lock(&busy->i_lock);
  busy->i_state &= ~(unsigned long)IST_SYNC;
  spin_unlock(&busy->i_lock);

  // Eviction takes them off the lists, and the last one takes the record's dirty I/O.
  struct inode *all[] = {a, b, c, d, busy, unhashed};
  for (struct inode *i : all) iput(i);
  KEXPECT_TRUE(!wb_has_dirty_io(wb));
  KEXPECT_EQ(0l, atomic_long_read(&e.bdi.tot_write_bandwidth));
  KEXPECT_EQ(0, nr_writes());
  env_teardown(&e);
}

KTEST_LATE(writeback, marking_dirty_logs) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 0, "wbtest-log"));
  // A device that writes back but was never registered: the inode is queued with a warning,
  // and no flusher is armed for it.
  static struct backing_dev_info unreg;
  memset(&unreg, 0, sizeof(unreg));
  unreg.name = "wbtest-unreg";
  KASSERT_EQ(0, bdi_init(&unreg));
  KASSERT_EQ(0, env_mount(&e, &unreg));
  struct super_block *sb = e.mnt[0]->mnt_sb;
  struct inode *inode = make_inode(sb);
  KASSERT_TRUE(inode != nullptr);
  u64 from = log_seq_now();
  mark_inode_dirty(inode);
  KEXPECT_TRUE(log_has(from, "bdi-wbtest-unreg not registered"));
  KEXPECT_EQ(1, warnings_since(from));
  KEXPECT_TRUE(on_list(&unreg.wb, &unreg.wb.b_dirty, inode));
  KEXPECT_TRUE(!delayed_work_pending(&unreg.wb.dwork));
  iput(inode);

  // With block_dump set, each dirtying is logged with the task, the inode and a name of it.
  struct dentry *f = testfs_create(sb->s_root, "wbdump", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  char want[128];
  snprintf(want, sizeof(want), "%s(%d): dirtied inode %lu (wbdump) on %s", current->comm, task_pid_nr(current),
           f->d_inode->i_ino, sb->s_id);
  from = log_seq_now();
  block_dump = 1;
  mark_inode_dirty(f->d_inode);
  KEXPECT_TRUE(log_has(from, want));
  if (!log_has(from, want)) pr_err("ktest: wanted \"%s\"\n", want);
  // Dirt the inode has already is not logged again.
  from = log_seq_now();
  mark_inode_dirty_sync(f->d_inode);
  __mark_inode_dirty(f->d_inode, IST_DIRTY_TIME);
  block_dump = 0;
  KEXPECT_TRUE(!log_has(from, "dirtied inode"));
  testfs_remove(f);

  mntput(e.mnt[0]);
  e.nr_mnt = 0;
  bdi_exit(&unreg);
  env_teardown(&e);
}

// Shortened intervals: inodes expire after 3 s, the flusher wakes every half second.
KTEST_LATE(writeback, flusher_timing) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-timing"));
  struct super_block *sb = e.mnt[0]->mnt_sb;
  struct bdi_writeback *wb = &e.bdi.wb;
  dirty_expire_interval = 300;
  dirty_writeback_interval = 50;

  struct inode *a = make_inode(sb);
  KASSERT_TRUE(a != nullptr);
  unsigned long t0 = jiffies;
  mark_inode_dirty(a);
  KASSERT_WITHIN(5000, nr_writes() >= 1);
  long waited = (long)(rec.writes[0].when - t0);
  KEXPECT_TRUE(waited >= 3000 && waited <= 3500);
  if (waited < 3000 || waited > 3500) pr_err("ktest: written after %ld ticks\n", waited);
  KEXPECT_EQ((int)WB_SYNC_NONE, rec.writes[0].sync_mode);
  KEXPECT_EQ(1, nr_writes());
  // Clean again: off the lists, and nothing re-arms the flusher.
  KEXPECT_WITHIN(10, !wb_has_dirty_io(wb) && !test_bit(WB_writeback_running, &wb->state));
  KEXPECT_TRUE(list_empty(&a->i_io_list));
  KEXPECT_TRUE(!delayed_work_pending(&wb->dwork));

  // Periodic write-out off: the wake-up runs the flusher at once, which writes nothing old and
  // does not come back.
  dirty_writeback_interval = 0;
  struct inode *b = make_inode(sb);
  KASSERT_TRUE(b != nullptr);
  mark_inode_dirty(b);
  schedule_timeout_uninterruptible(4000);
  KEXPECT_EQ(1, nr_writes());
  KEXPECT_TRUE(on_list(wb, &wb->b_dirty, b));
  KEXPECT_TRUE(!delayed_work_pending(&wb->dwork));
  iput(a);
  iput(b);
  env_teardown(&e);
}

// Time-only inodes: written after the dirty-time period, and at once when a write of the period
// finds them older than the new one.
KTEST_LATE(writeback, dirty_time_period) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-dirtytime"));
  struct super_block *sb = e.mnt[0]->mnt_sb;
  dirty_expire_interval = 300;
  dirty_writeback_interval = 50;
  KEXPECT_EQ(43200u, dirtytime_expire_interval);
  KEXPECT_EQ(-EINVAL, write_dirtytime("-1"));
  KEXPECT_EQ(43200u, dirtytime_expire_interval);

  KASSERT_EQ(0, write_dirtytime("2"));
  struct inode *a = make_inode(sb), *r = make_inode(sb);
  KASSERT_TRUE(a && r);
  unsigned long t0 = jiffies;
  __mark_inode_dirty(a, IST_DIRTY_TIME);
  // A dirty inode beside it keeps the flusher's periodic passes going: they leave a alone.
  mark_inode_dirty(r);
  KEXPECT_WITHIN(6000, write_of(a) != nullptr);
  if (struct write_record *w = write_of(a)) {
    long waited = (long)(w->when - t0);
    KEXPECT_TRUE(waited >= 2000 && waited <= 4500);
    if (waited < 2000 || waited > 4500) pr_err("ktest: written after %ld ticks\n", waited);
  }
  iput(a);
  iput(r);

  KASSERT_EQ(0, write_dirtytime("43200"));
  struct inode *b = make_inode(sb);
  KASSERT_TRUE(b != nullptr);
  __mark_inode_dirty(b, IST_DIRTY_TIME);
  schedule_timeout_uninterruptible(1100);
  KEXPECT_TRUE(write_of(b) == nullptr);
  int from = nr_writes();
  unsigned long t1 = jiffies;
  KASSERT_EQ(0, write_dirtytime("1"));
  KEXPECT_WITHIN(100, write_of(b, from) != nullptr);
  if (struct write_record *w = write_of(b, from)) KEXPECT_TRUE((long)(w->when - t1) < 100);
  KEXPECT_EQ(0, write_dirtytime("43200"));
  iput(b);
  env_teardown(&e);
}

// Expired inodes of three super blocks, dirtied in turn, are written one super block at a time,
// the groups in the order of their oldest inodes.
KTEST_LATE(writeback, passes_group_by_super_block) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 3, "wbtest-groups"));
  dirty_writeback_interval = 0;  // only the request below writes
  struct inode *inodes[6];
  for (int i = 0; i < 6; i++) {
    inodes[i] = make_inode(e.mnt[i % 3]->mnt_sb);
    KASSERT_TRUE(inodes[i] != nullptr);
    mark_inode_dirty(inodes[i]);
    schedule_timeout_uninterruptible(1);
  }
  flush_delayed_work(&e.bdi.wb.dwork);
  KEXPECT_EQ(0, nr_writes());
  wb_start_writeback(&e.bdi.wb, LONG_MAX, true, WB_REASON_FS_FREE_SPACE);
  KASSERT_WITHIN(200, nr_writes() == 6);
  static const int order[6] = {0, 3, 1, 4, 2, 5};
  for (int i = 0; i < 6; i++) KEXPECT_TRUE(rec.writes[i].inode == inodes[order[i]]);
  for (struct inode *i : inodes) iput(i);
  env_teardown(&e);
}

namespace {
bool fail_alloc(void *, void *, long *) { return true; }
}  // namespace

// With no memory for the request, wb_start_writeback only wakes the flusher, which then writes
// what is old (nothing here) rather than what was asked for.
KTEST_LATE(writeback, start_without_memory_wakes_the_flusher) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-nomem"));
  struct bdi_writeback *wb = &e.bdi.wb;
  dirty_expire_interval = 300;
  dirty_writeback_interval = 50;
  struct inode *inode = make_inode(e.mnt[0]->mnt_sb);
  KASSERT_TRUE(inode != nullptr);
  mark_inode_dirty(inode);
  unsigned long start = jiffies;
  wb->last_old_flush = start - 100 * HZ;  // the flusher's periodic check is due: it stamps this
  {
    fault_point_scope fail("writeback.alloc_work", fail_alloc, nullptr);
    KASSERT_EQ(0, fail.error());
    wb_start_writeback(wb, LONG_MAX, true, WB_REASON_VMSCAN);
    KEXPECT_TRUE(list_empty(&wb->work_list));
    KEXPECT_WITHIN(20, !time_before(wb->last_old_flush, start));
  }
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(0, nr_writes());
  // With memory, the request writes the inode at once.
  wb_start_writeback(wb, LONG_MAX, true, WB_REASON_VMSCAN);
  KEXPECT_WITHIN(20, nr_writes() == 1);
  iput(inode);
  env_teardown(&e);
}

// A pass returns to its request's loop once more than 100 ticks went by: with 30 ticks an inode,
// after the fourth. Background write-out, which rechecks its threshold there, shows it.
KTEST_LATE(writeback, pass_length) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-pass"));
  struct bdi_writeback *wb = &e.bdi.wb;
  dirty_writeback_interval = 0;
  struct inode *inodes[6];
  for (auto &inode : inodes) {
    inode = make_inode(e.mnt[0]->mnt_sb);
    KASSERT_TRUE(inode != nullptr);
    mark_inode_dirty(inode);
  }
  flush_delayed_work(&wb->dwork);
  rec.write_sleep = 30;
  standin_wb_over_bg_thresh = true;
  wb_start_background_writeback(wb);
  KEXPECT_WITHIN(100, nr_writes() >= 1);
  standin_wb_over_bg_thresh = false;
  flush_delayed_work(&wb->dwork);
  KEXPECT_EQ(4, nr_writes());
  rec.write_sleep = 0;
  for (struct inode *i : inodes) iput(i);
  env_teardown(&e);
}

KTEST_LATE(writeback, super_block_calls) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-sb"));
  struct super_block *sb = e.mnt[0]->mnt_sb;
  struct bdi_writeback *wb = &e.bdi.wb;
  struct inode *a = make_inode(sb), *b = make_inode(sb), *t = make_inode(sb);
  KASSERT_TRUE(a && b && t);
  mark_inode_dirty(a);
  mark_inode_dirty(b);
  __mark_inode_dirty(t, IST_DIRTY_TIME);

  // Someone holds s_umount for writing: the try form gives up and queues nothing.
  down_write(&sb->s_umount);
  KEXPECT_TRUE(!try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE));
  up_write(&sb->s_umount);
  KEXPECT_TRUE(list_empty(&wb->work_list));
  schedule_timeout_uninterruptible(5);
  KEXPECT_EQ(0, nr_writes());

  // A record being torn down takes no work, and the caller is not left waiting for it.
  spin_lock_bh(&wb->work_lock);
  clear_bit(WB_registered, &wb->state);
  spin_unlock_bh(&wb->work_lock);
  down_read(&sb->s_umount);
  writeback_inodes_sb_nr(sb, 100, WB_REASON_FS_FREE_SPACE);
  up_read(&sb->s_umount);
  set_bit(WB_registered, &wb->state);
  KEXPECT_EQ(0, nr_writes());

  // The try form writes the dirty inodes (not the time-only one) and waits for that.
  KEXPECT_TRUE(try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE));
  KEXPECT_EQ(2, nr_writes());
  KEXPECT_TRUE(write_of(a) && write_of(b) && !write_of(t));
  KEXPECT_EQ((int)WB_SYNC_NONE, rec.writes[0].sync_mode);

  // sync_inodes_sb writes every dirty inode, time-only ones too, for data integrity.
  mark_inode_dirty(a);
  int from = nr_writes();
  u64 log_from = log_seq_now();
  down_read(&sb->s_umount);
  sync_inodes_sb(sb);
  up_read(&sb->s_umount);
  KEXPECT_EQ(0, warnings_since(log_from));
  struct write_record *wa = write_of(a, from), *wt = write_of(t, from);
  KEXPECT_TRUE(wa && wt);
  if (wa && wt) KEXPECT_TRUE(wa->sync_mode == WB_SYNC_ALL && wt->sync_mode == WB_SYNC_ALL);
  KEXPECT_TRUE(!write_of(b, from));
  // ... and says so when the caller does not hold s_umount.
  sync_inodes_sb(sb);
  KEXPECT_EQ(1, warnings_since(log_from));
  iput(a);
  iput(b);
  iput(t);
  env_teardown(&e);
}

namespace {
struct evict_req {
  struct inode *inode;
  volatile bool done;
};
int evict_later(void *arg) {
  auto *r = static_cast<struct evict_req *>(arg);
  iput(r->inode);
  r->done = true;
  ktest_park();
}
}  // namespace

// Eviction of an inode under writeback waits for the writer to finish with it.
KTEST_LATE(writeback, eviction_waits_for_writeback) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-evict"));
  static struct evict_req req;
  req.inode = make_inode(e.mnt[0]->mnt_sb);
  req.done = false;
  KASSERT_TRUE(req.inode != nullptr);
  spin_lock(&req.inode->i_lock);
  req.inode->i_state |= IST_SYNC;
  spin_unlock(&req.inode->i_lock);
  struct task_struct *k = kthread_run(evict_later, &req, "wbtest-evict");
  KASSERT_TRUE(!IS_ERR(k));
  schedule_timeout_uninterruptible(20);
  KEXPECT_TRUE(!req.done);
  KEXPECT_EQ(0, atomic_read(&rec.evicted));
  spin_lock(&req.inode->i_lock);
  inode_sync_complete(req.inode);
  spin_unlock(&req.inode->i_lock);
  KEXPECT_WITHIN(50, req.done);
  KEXPECT_EQ(1, atomic_read(&rec.evicted));
  env_teardown(&e);
}

// Writing one inode: pages, then metadata, on a device that writes back; metadata only on one
// that does not, or when only the metadata is asked for.
KTEST_LATE(writeback, write_one_inode) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-one"));
  KASSERT_EQ(0, env_mount(&e, nullptr));  // the no-op device of a device-less file system
  static const struct {
    int mnt;
    bool metadata_only;
    int writepages;
    long budget;
  } cases[] = {
      {0, false, 1, LONG_MAX},
      {1, false, 0, 0},
      {0, true, 0, 0},
  };
  for (const auto &c : cases) {
    struct inode *inode = make_inode(e.mnt[c.mnt]->mnt_sb);
    KASSERT_TRUE(inode != nullptr);
    inode->i_mapping->a_ops = &rec_aops;
    mark_inode_dirty(inode);
    atomic_set(&rec.writepages_calls, 0);
    int writes = nr_writes();
    KEXPECT_EQ(0, c.metadata_only ? sync_inode_metadata(inode, 1) : write_inode_now(inode, 1));
    KEXPECT_EQ(c.writepages, atomic_read(&rec.writepages_calls));
    if (c.writepages) {
      KEXPECT_EQ(c.budget, rec.writepages_budget);
      KEXPECT_EQ((int)WB_SYNC_ALL, rec.writepages_mode);
    }
    KEXPECT_EQ(writes + 1, nr_writes());
    KEXPECT_EQ((int)WB_SYNC_ALL, rec.writes[writes].sync_mode);
    // No page is tagged dirty, so the inode is clean afterwards and off the lists.
    KEXPECT_EQ(0ul, inode->i_state);
    KEXPECT_TRUE(list_empty(&inode->i_io_list));
    iput(inode);
  }
  env_teardown(&e);
}

namespace {
int write_now_sync(void *arg) {
  auto *r = static_cast<struct evict_req *>(arg);
  write_inode_now(r->inode, 1);
  r->done = true;
  ktest_park();
}
}  // namespace

// An inode someone else is writing: a caller without integrity leaves it to them; one with
// integrity waits for them (they may have started before its changes) and writes it again.
KTEST_LATE(writeback, write_one_inode_being_written) {
  static struct wb_env e;
  KASSERT_EQ(0, env_setup(&e, 1, "wbtest-busy"));
  static struct evict_req req;
  req.inode = make_inode(e.mnt[0]->mnt_sb);
  req.done = false;
  KASSERT_TRUE(req.inode != nullptr);
  mark_inode_dirty(req.inode);
  spin_lock(&req.inode->i_lock);
  req.inode->i_state |= IST_SYNC;
  spin_unlock(&req.inode->i_lock);
  KEXPECT_EQ(0, write_inode_now(req.inode, 0));
  KEXPECT_EQ(0, nr_writes());
  struct task_struct *k = kthread_run(write_now_sync, &req, "wbtest-sync");
  KASSERT_TRUE(!IS_ERR(k));
  schedule_timeout_uninterruptible(20);
  KEXPECT_TRUE(!req.done);
  KEXPECT_EQ(0, nr_writes());
  spin_lock(&req.inode->i_lock);
  inode_sync_complete(req.inode);
  spin_unlock(&req.inode->i_lock);
  KEXPECT_WITHIN(50, req.done);
  KEXPECT_EQ(1, nr_writes());
  KEXPECT_EQ((int)WB_SYNC_ALL, rec.writes[0].sync_mode);
  KEXPECT_EQ(0ul, req.inode->i_state);
  iput(req.inode);
  env_teardown(&e);
}
