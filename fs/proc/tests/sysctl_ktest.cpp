// /proc/sys on the running system: registration faults and their messages, nested tables,
// unregistration while a handler or a listing is in use, poll, permanently empty directories,
// and the base entries through their files.
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/rcutree.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/utsname.h>

#include "fs/proc/internal.h"
#include "fs/proc/tests/proc_fixture.h"
#include "kernel/sched/sched.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

// Backing integers shared by the tests' entries; each test points its entries at them and
// overwrites them, so no test may rely on a value left by another.
int vals[4];

// Fills *e in place as a read-write integer entry handled by proc_dointvec and returns e; the
// caller's arrays are one element longer than the entries they fill, and that zeroed element ends
// the table like the explicit {} elsewhere.
struct ctl_table *int_entry(struct ctl_table *e, const char *name, int *data) {
  *e = {.procname = name, .data = data, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec};
  return e;
}

// Writes text to /proc/<name> at position 0: the handler's result.
long sys_write(const char *name, const char *text) {
  struct file file;
  int err = proc_test_open(name, &file);
  if (err) return err;
  loff_t pos = 0;
  ssize_t n = file.f_op->write(&file, text, strlen(text), &pos);
  testfs_close(&file);
  return n;
}

// The text of /proc/<name>, or "" when it cannot be read.
const char *sys_read(const char *name) {
  // The static buffer outlives the call, but each call overwrites the previous text, so compare a
  // result before reading again.
  static char buf[256];
  if (proc_test_read(name, buf, sizeof(buf)) < 0) buf[0] = 0;
  return buf;
}

}  // namespace

// A table with any fault registers nothing, so sys/vxchk never appears; no_data lacks both data
// and maxlen, and both messages are expected, so checking goes on past the first fault.
KTEST_LATE(sysctl, table_check_reports_every_fault) {
  static struct ctl_table bad_mode[] = {
      {.procname = "x", .data = &vals[0], .maxlen = sizeof(int), .mode = 0755, .proc_handler = proc_dointvec}, {}};
  static struct ctl_table no_data[] = {{.procname = "y", .mode = 0644, .proc_handler = proc_dointvec}, {}};
  // The log is searched only from this point on, so messages from earlier registrations cannot
  // satisfy the check.
  u64 from = log_seq_now();
  KEXPECT_TRUE(register_sysctl("vxchk", bad_mode) == nullptr);
  KEXPECT_TRUE(log_has(from, "sysctl table check failed: vxchk/x bogus .mode 0755"));
  from = log_seq_now();
  KEXPECT_TRUE(register_sysctl("vxchk", no_data) == nullptr);
  KEXPECT_TRUE(log_has(from, "sysctl table check failed: vxchk/y No data"));
  KEXPECT_TRUE(log_has(from, "sysctl table check failed: vxchk/y No maxlen"));
  KEXPECT_TRUE(!proc_test_exists("sys/vxchk"));
}

KTEST_LATE(sysctl, duplicate_and_file_in_the_path) {
  static struct ctl_table first[2], second[2], deeper[2];
  int_entry(&first[0], "x", &vals[0]);
  int_entry(&second[0], "x", &vals[1]);
  int_entry(&deeper[0], "z", &vals[2]);
  vals[0] = 11;
  struct ctl_table_header *h = register_sysctl("vxdup", first);
  KASSERT_TRUE(h != nullptr);

  u64 from = log_seq_now();
  // The refused duplicate must leave the first entry untouched: it still reads vals[0], which was
  // set to 11.
  KEXPECT_TRUE(register_sysctl("vxdup", second) == nullptr);
  KEXPECT_TRUE(log_has(from, "sysctl duplicate entry: /vxdup//x"));
  KEXPECT_EQ(0, strcmp("11\n", sys_read("sys/vxdup/x")));

  // "x" is a file: it cannot be a directory on the way.
  from = log_seq_now();
  // Both refusals must leave the existing entry readable with its old value.
  KEXPECT_TRUE(register_sysctl("vxdup/x/deeper", deeper) == nullptr);
  KEXPECT_TRUE(log_has(from, "sysctl could not get directory: /vxdup//x -20"));
  KEXPECT_EQ(0, strcmp("11\n", sys_read("sys/vxdup/x")));

  // The directory vxdup was created by this registration alone, so it goes with its last entry.
  unregister_sysctl_table(h);
  KEXPECT_TRUE(!proc_test_exists("sys/vxdup/x"));
  KEXPECT_TRUE(!proc_test_exists("sys/vxdup"));
}

// A tree built through .child registers under one header, and unregistering that header removes
// the whole tree.
KTEST_LATE(sysctl, nested_tables_register_and_go_as_one) {
  static struct ctl_table leaf[2], mixed[4], top[2];
  int_entry(&leaf[0], "leaf", &vals[0]);
  int_entry(&mixed[0], "file1", &vals[1]);
  mixed[1] = {.procname = "sub", .mode = 0555, .child = leaf};
  int_entry(&mixed[2], "file2", &vals[2]);
  top[0] = {.procname = "vxnest", .mode = 0555, .child = mixed};
  struct ctl_table_header *h = register_sysctl_table(top);
  KASSERT_TRUE(h != nullptr);
  KEXPECT_TRUE(proc_test_exists("sys/vxnest/file1"));
  KEXPECT_TRUE(proc_test_exists("sys/vxnest/file2"));
  KEXPECT_TRUE(proc_test_exists("sys/vxnest/sub/leaf"));
  // The write goes through leaf, so vals[0] receives 42 and the result is the 3 bytes written.
  KEXPECT_EQ(3, sys_write("sys/vxnest/sub/leaf", "42\n"));
  KEXPECT_EQ(42, vals[0]);
  unregister_sysctl_table(h);
  KEXPECT_TRUE(!proc_test_exists("sys/vxnest"));

  // Path components go before the table; the same names register again afterwards.
  static const struct ctl_path path[] = {{"vxpath"}, {"inner"}, {}};
  // mixed and leaf are reused after the first unregister, so registration must not consume or
  // alter them.
  h = register_sysctl_paths(path, mixed);
  KASSERT_TRUE(h != nullptr);
  KEXPECT_TRUE(proc_test_exists("sys/vxpath/inner/sub/leaf"));
  unregister_sysctl_table(h);
  KEXPECT_TRUE(!proc_test_exists("sys/vxpath"));
}

namespace {

// Gates for slow_handler: one reports a reader inside the handler, the other lets it continue;
// both are reinitialised at the start of the test that uses them.
struct completion handler_entered, handler_go;
int slow_value = 5;

// Holds the caller inside the handler until the test releases it, then behaves as a plain integer
// entry.
int slow_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  complete(&handler_entered);
  wait_for_completion(&handler_go);
  return proc_dointvec(table, write, buffer, lenp, ppos);
}

// done is set to 1 only after result is stored, and the test reads result only after seeing done.
struct reader_job {
  struct file *file;
  ssize_t result;
  atomic_t done;
};
int reader_fn(void *p) {
  auto *job = static_cast<struct reader_job *>(p);
  char buf[16];
  loff_t pos = 0;
  job->result = job->file->f_op->read(job->file, buf, sizeof(buf), &pos);
  atomic_set(&job->done, 1);
  return 0;
}

struct unreg_job {
  struct ctl_table_header *h;
  atomic_t done;
};
// Runs the unregister on its own thread so the test can see it blocked while a handler is in use.
int unreg_fn(void *p) {
  auto *job = static_cast<struct unreg_job *>(p);
  unregister_sysctl_table(job->h);
  atomic_set(&job->done, 1);
  return 0;
}

}  // namespace

KTEST_LATE(sysctl, unregister_waits_for_a_handler) {
  static struct ctl_table table[] = {
      {.procname = "slow", .data = &slow_value, .maxlen = sizeof(int), .mode = 0644, .proc_handler = slow_handler},
      {}};
  init_completion(&handler_entered);
  init_completion(&handler_go);
  struct ctl_table_header *h = register_sysctl("vxslow", table);
  KASSERT_TRUE(h != nullptr);
  struct file file;
  KASSERT_EQ(0, proc_test_open("sys/vxslow/slow", &file));

  struct reader_job rj = {.file = &file};
  struct task_struct *reader = kthread_run(reader_fn, &rj, "vxsysrd");
  KASSERT_TRUE(!IS_ERR(reader));
  // The unregister starts only once the reader is inside the handler; otherwise it could finish
  // before there is a use to wait for.
  wait_for_completion(&handler_entered);
  struct unreg_job uj = {.h = h};
  struct task_struct *unreg = kthread_run(unreg_fn, &uj, "vxsysun");
  KASSERT_TRUE(!IS_ERR(unreg));
  // Gives the unregister time to finish if it were not waiting.
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(0, atomic_read(&uj.done));  // held up by the reader inside the handler
  // Once released, the read completes with "5\n", 2 bytes, and only then can the unregister
  // return.
  complete(&handler_go);
  KEXPECT_WITHIN(200, atomic_read(&uj.done) == 1);
  KEXPECT_WITHIN(200, atomic_read(&rj.done) == 1);
  KEXPECT_EQ(2, rj.result);  // "5\n"

  // The open file outlives the table; its header stays until the inode goes.
  char buf[8];
  loff_t pos = 0;
  // After unregistration, the open file still exists but its entry is gone: reads fail with
  // -ENOENT and poll reports an error and hang-up.
  KEXPECT_EQ(-ENOENT, file.f_op->read(&file, buf, sizeof(buf), &pos));
  KEXPECT_EQ((unsigned int)(POLLERR | POLLHUP), file.f_op->poll(&file, nullptr));
  testfs_close(&file);
  KEXPECT_TRUE(!proc_test_exists("sys/vxslow"));
}

namespace {

// Rejects every name, so the listing stops before emitting anything.
int refuse_all(struct dir_context *, const char *, int, loff_t, u64, unsigned int) { return 1; }

// ctx comes first so collect can cast the dir_context pointer back; up to 8 names of at most 7
// bytes each.
struct names_seen {
  struct dir_context ctx;
  char names[8][8];
  int n;
};
// Stops the listing when all 8 slots are used or the name has no room for its terminator; "ab",
// with length 2, is copied and then terminated at index 2.
int collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int) {
  auto *s = reinterpret_cast<struct names_seen *>(ctx);
  if (s->n == 8 || len >= 8) return 1;
  memcpy(s->names[s->n], name, (size_t)len);
  s->names[s->n++][len] = 0;
  return 0;
}

}  // namespace

// Registered as b, ab, a, the entries list as a, ab, b after the dot entries: "a" is a prefix of
// "ab" and sorts first.
KTEST_LATE(sysctl, listing_in_byte_order_and_refused_dots) {
  static struct ctl_table table[4];
  int_entry(&table[0], "b", &vals[0]);
  int_entry(&table[1], "ab", &vals[1]);
  int_entry(&table[2], "a", &vals[2]);
  struct ctl_table_header *h = register_sysctl("vxlist", table);
  KASSERT_TRUE(h != nullptr);

  struct file file;
  KASSERT_EQ(0, proc_test_open("sys/vxlist", &file));
  struct names_seen seen = {};
  seen.ctx.actor = collect;
  KEXPECT_EQ(0, iterate_dir(&file, &seen.ctx));
  static const char *const listed[] = {".", "..", "a", "ab", "b"};
  KEXPECT_EQ(5, seen.n);
  for (int i = 0; i < seen.n && i < 5; i++) KEXPECT_EQ(0, strcmp(listed[i], seen.names[i]));

  // A caller whose buffer takes nothing, not even ".", leaves no use of the table behind.
  struct dir_context none = {.actor = refuse_all, .pos = 0};
  KEXPECT_EQ(0, iterate_dir(&file, &none));
  testfs_close(&file);

  // If the refused listing had kept a use of the table, this unregister would not finish within
  // the limit.
  struct unreg_job uj = {.h = h};
  struct task_struct *unreg = kthread_run(unreg_fn, &uj, "vxsysun");
  KASSERT_TRUE(!IS_ERR(unreg));
  KEXPECT_WITHIN(200, atomic_read(&uj.done) == 1);
}

KTEST_LATE(sysctl, poll_sees_each_notification_once) {
  // Tied to the entry through .poll; proc_sys_poll_notify on it changes what the file's poll
  // reports, once per notification.
  static DEFINE_CTL_TABLE_POLL(vx_poll);
  static struct ctl_table table[2];
  int_entry(&table[0], "polled", &vals[3]);
  table[0].poll = &vx_poll;
  struct ctl_table_header *h = register_sysctl("vxpoll", table);
  KASSERT_TRUE(h != nullptr);
  struct file file;
  KASSERT_EQ(0, proc_test_open("sys/vxpoll/polled", &file));
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  proc_sys_poll_notify(&vx_poll);
  KEXPECT_EQ(0x4Bu, file.f_op->poll(&file, nullptr));
  // The second poll returns to the value before the notification, since the change was already
  // reported.
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  proc_sys_poll_notify(nullptr);  // ignored
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  testfs_close(&file);
  unregister_sysctl_table(h);
}

KTEST_LATE(sysctl, mount_point_stays_empty) {
  static struct ctl_table table[2];
  int_entry(&table[0], "x", &vals[0]);
  // sysctl_mount_point makes vxmp/empty a directory that stays empty: entries are refused both
  // inside it and below it.
  struct ctl_table_header *mp = register_sysctl("vxmp/empty", sysctl_mount_point);
  KASSERT_TRUE(mp != nullptr);
  KEXPECT_TRUE(register_sysctl("vxmp/empty", table) == nullptr);
  u64 from = log_seq_now();
  KEXPECT_TRUE(register_sysctl("vxmp/empty/below", table) == nullptr);
  KEXPECT_TRUE(log_has(from, "sysctl could not get directory: /vxmp/empty//below -30"));
  struct dentry *d = proc_test_lookup("sys/vxmp/empty");
  // The directory's inode must be an empty-directory inode, not an ordinary sysctl directory.
  KEXPECT_TRUE(d && is_empty_dir_inode(d->d_inode));
  if (d) dput(d);
  unregister_sysctl_table(mp);
  KEXPECT_TRUE(!proc_test_exists("sys/vxmp"));
}

KTEST_LATE(sysctl, permission_follows_the_callers_ids) {
  // Root takes the owner bits: a 0444 entry is not writable even for root.
  struct dentry *d = proc_test_lookup("sys/kernel/ngroups_max");
  KASSERT_TRUE(d);
  KEXPECT_EQ(-EACCES, d->d_inode->i_op->permission(d->d_inode, MAY_WRITE));
  KEXPECT_EQ(0, d->d_inode->i_op->permission(d->d_inode, MAY_READ));
  KEXPECT_EQ(-EACCES, d->d_inode->i_op->permission(d->d_inode, MAY_EXEC));
  dput(d);

  d = proc_test_lookup("sys/kernel/panic");
  KASSERT_TRUE(d);
  // A copy of the current credentials with uid and gid 1000 is made current for the checks, then
  // the old credentials are restored and the copy's reference dropped.
  struct cred *c = prepare_creds();
  KASSERT_TRUE(c);
  c->euid.val = 1000;
  c->egid.val = 1000;
  const struct cred *old = override_creds(c);
  // For a caller that is not the owner, the 0644 entry is readable but not writable.
  KEXPECT_EQ(-EACCES, d->d_inode->i_op->permission(d->d_inode, MAY_WRITE));
  KEXPECT_EQ(0, d->d_inode->i_op->permission(d->d_inode, MAY_READ));
  revert_creds(old);
  put_cred(c);

  // Mode and owner stay the table's; times may change.
  struct iattr chmod = {.ia_valid = ATTR_MODE, .ia_mode = S_IFREG | 0600};
  // The mode change is refused, and the check after the time change shows the mode is still 0644.
  KEXPECT_EQ(-EPERM, d->d_inode->i_op->setattr(d, &chmod));
  struct iattr touch = {.ia_valid = ATTR_MTIME};
  KEXPECT_EQ(0, d->d_inode->i_op->setattr(d, &touch));
  KEXPECT_EQ((umode_t)(S_IFREG | 0644), d->d_inode->i_mode);
  dput(d);
}

// The base tables through their files: a selection of entries with their initial text.
KTEST_LATE(sysctl, base_entries_read_their_initial_values) {
  // Expected initial texts; a mismatch is printed with the actual text before the expectation
  // fails.
  static const struct {
    const char *name;
    const char *text;
  } cases[] = {
      {"sys/kernel/printk_ratelimit", "5\n"},
      {"sys/kernel/sched_rt_period_us", "1000000\n"},
      {"sys/kernel/sched_rt_runtime_us", "950000\n"},
      {"sys/kernel/sched_rr_timeslice_ms", "100\n"},
      {"sys/kernel/sysctl_writes_strict", "1\n"},
      {"sys/kernel/cap_last_cap", "37\n"},
      {"sys/kernel/ngroups_max", "65536\n"},
      {"sys/kernel/modprobe", "/sbin/modprobe\n"},
      {"sys/kernel/core_pattern", "core\n"},
      {"sys/kernel/printk_devkmsg", "ratelimit\n"},
      {"sys/kernel/osrelease", "4.8.3\n"},
      {"sys/kernel/keys/maxkeys", "200\n"},
      {"sys/kernel/random/poolsize", "4096\n"},
      {"sys/vm/lowmem_reserve_ratio", "32\n"},
      {"sys/vm/stat_interval", "1\n"},
      {"sys/vm/swappiness", "60\n"},
      {"sys/vm/legacy_va_layout", "0\n"},
      {"sys/fs/nr_open", "1048576\n"},
      {"sys/fs/lease-break-time", "45\n"},
      {"sys/fs/inotify/max_user_watches", "8192\n"},
      {"sys/debug/exception-trace", "1\n"},
  };
  for (const auto &c : cases) {
    const char *got = sys_read(c.name);
    if (strcmp(c.text, got)) printk("ktest: %s reads \"%s\"\n", c.name, got);
    KEXPECT_EQ(0, strcmp(c.text, got));
  }
  // kernel/printk shows the four levels as they are now (other cases and "loglevel=" move the
  // first): the last three keep their initial values.
  char levels[48];
  // The first level is read at run time, so only the other three are fixed.
  snprintf(levels, sizeof(levels), "%d\t4\t1\t7\n", console_printk[0]);
  KEXPECT_EQ(0, strcmp(levels, sys_read("sys/kernel/printk")));
  // "set at boot": the watermark code's value, not the image's.
  char want[16];
  snprintf(want, sizeof(want), "%d\n", min_free_kbytes);
  KEXPECT_EQ(0, strcmp(want, sys_read("sys/vm/min_free_kbytes")));
  KEXPECT_TRUE(proc_test_exists("sys/dev"));
}

namespace {

// This CPU's real-time runtime, read under its queue's lock.
u64 this_rt_runtime() {
  struct rq *rq = this_rq();
  unsigned long flags;
  // The queue's lock, taken with interrupts saved, keeps the read consistent with scheduler
  // updates of the same field.
  raw_spin_lock_irqsave(&rq->lock, flags);
  u64 runtime = rq->rt.rt_runtime;
  raw_spin_unlock_irqrestore(&rq->lock, flags);
  return runtime;
}

}  // namespace

// Entries that existed without a file before: their handlers through /proc/sys.
KTEST_LATE(sysctl, scheduler_rcu_and_vm_entries) {
  // A runtime above the period, 1000001 against 1000000, is refused, and the value stays 950000.
  KEXPECT_EQ(-EINVAL, sys_write("sys/kernel/sched_rt_runtime_us", "1000001"));
  KEXPECT_EQ(950000, sysctl_sched_rt_runtime);
  KEXPECT_EQ(-EINVAL, sys_write("sys/kernel/sched_rt_period_us", "0"));
  KEXPECT_EQ(1000000u, sysctl_sched_rt_period);
  // "-1" means unlimited: both the default bandwidth and this CPU's queue become RUNTIME_INF.
  KEXPECT_EQ(2, sys_write("sys/kernel/sched_rt_runtime_us", "-1"));
  KEXPECT_EQ(RUNTIME_INF, def_rt_bandwidth.rt_runtime);
  KEXPECT_EQ(RUNTIME_INF, this_rt_runtime());
  KEXPECT_EQ(-EINVAL, sys_write("sys/kernel/sched_rt_runtime_us", "-2"));
  // Microseconds become nanoseconds in both places: 950000 × 1000 = 950000000.
  KEXPECT_EQ(6, sys_write("sys/kernel/sched_rt_runtime_us", "950000"));
  KEXPECT_EQ(950000000ull, def_rt_bandwidth.rt_runtime);
  KEXPECT_EQ(950000000ull, this_rt_runtime());

  // Writing 0 is accepted (1 byte) but reads back 100, so 0 selects the default; 100 is written
  // back at the end.
  KEXPECT_EQ(1, sys_write("sys/kernel/sched_rr_timeslice_ms", "0"));
  KEXPECT_EQ(0, strcmp("100\n", sys_read("sys/kernel/sched_rr_timeslice_ms")));
  KEXPECT_EQ(2, sys_write("sys/kernel/sched_rr_timeslice_ms", "30"));
  KEXPECT_EQ(30, sched_rr_timeslice);
  KEXPECT_EQ(3, sys_write("sys/kernel/sched_rr_timeslice_ms", "100"));

  // Only 0 and 1 are accepted; the entry is set back to 0 afterwards.
  KEXPECT_EQ(-EINVAL, sys_write("sys/kernel/panic_on_rcu_stall", "2"));
  KEXPECT_EQ(1, sys_write("sys/kernel/panic_on_rcu_stall", "1"));
  KEXPECT_EQ(1, sysctl_panic_on_rcu_stall);
  KEXPECT_EQ(1, sys_write("sys/kernel/panic_on_rcu_stall", "0"));

  KEXPECT_EQ(1, sys_write("sys/vm/stat_refresh", "1"));
  // Writing 0 to modules_disabled is refused with -EINVAL.
  KEXPECT_EQ(-EINVAL, sys_write("sys/kernel/modules_disabled", "0"));
}

KTEST_LATE(sysctl, hostname_write_wakes_its_pollers) {
  struct file file;
  KASSERT_EQ(0, proc_test_open("sys/kernel/hostname", &file));
  char old[65];
  // The old name is kept so the test can restore it at the end for later tests.
  strscpy(old, init_uts_ns.name.nodename, sizeof(old));
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  KEXPECT_EQ(3, sys_write("sys/kernel/hostname", "box"));
  // The write changes what poll reports on the file opened before it.
  KEXPECT_EQ(0x4Bu, file.f_op->poll(&file, nullptr));
  KEXPECT_EQ(0, strcmp("box", utsname()->nodename));
  testfs_close(&file);
  KEXPECT_TRUE(sys_write("sys/kernel/hostname", old) > 0);
}
