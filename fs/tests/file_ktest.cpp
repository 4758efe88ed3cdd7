// Open-file objects on the running kernel: the file-max limit and its report, "file-nr", the
// deferred release of a kernel thread's last fput, the close events, write access given back,
// put_filp and filp_close.
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fsnotify.h>
#include <vorex/jiffies.h>
#include <vorex/kstrtox.h>
#include <vorex/percpu.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>
#include <vorex/timer.h>

#include "file_fixture.h"
#include "fs/mount.h"
#include "fs/notify/standin_events.h"
#include "log_scan.h"

namespace {

// Runs with the caller's credentials with or without CAP_SYS_ADMIN.
struct admin_scope {
  const struct cred *old = nullptr;
  struct cred *now = nullptr;
  explicit admin_scope(bool has) {
    now = prepare_creds();
    if (!now) return;
    if (has)
      now->cap_effective.cap[CAP_SYS_ADMIN / 32] |= 1u << (CAP_SYS_ADMIN % 32);
    else
      now->cap_effective.cap[CAP_SYS_ADMIN / 32] &= ~(1u << (CAP_SYS_ADMIN % 32));
    old = override_creds(now);
  }
  ~admin_scope() {
    if (!now) return;
    revert_creds(old);
    put_cred(now);
  }
};

// Releases seen, in order, with the tick each ran at.
struct release_log {
  int n;
  struct file *files[8];
  unsigned long ticks[8];
};
release_log releases;

int record_release(struct inode *, struct file *file) {
  if (releases.n < 8) {
    releases.files[releases.n] = file;
    releases.ticks[releases.n] = jiffies;
  }
  releases.n++;
  return 0;
}
ssize_t some_read(struct file *, char *, size_t, loff_t *) { return 0; }
constinit const struct file_operations recording_fops = {.read = some_read, .release = record_release};

// Waits (a bounded number of ticks) for `n` releases.
bool wait_releases(int n) {
  for (int i = 0; i < 10 && releases.n < n; i++) schedule_timeout_uninterruptible(1);
  return releases.n >= n;
}

// The mount's writer count, summed over its per-CPU counts.
unsigned int mount_writers(struct vfsmount *mnt) {
  unsigned int n = 0;
  unsigned int cpu;
  for_each_possible_cpu(cpu) n += (unsigned int)READ_ONCE(per_cpu_ptr(real_mount(mnt)->mnt_pcp, cpu)->mnt_writers);
  return n;
}

struct ctl_table *files_entry(const char *name) {
  for (struct ctl_table *p = files_sysctls; p->procname; p++)
    if (!strcmp(p->procname, name)) return p;
  return nullptr;
}

}  // namespace

KTEST_LATE(files, file_max_refuses_the_unprivileged_and_reports_once) {
  const unsigned long saved_max = files_stat.max_files;
  struct file *got[80];
  int n = 0;
  files_stat.max_files = get_nr_files_exact() + 2;
  u64 from = log_seq_now();
  {
    admin_scope user(false);
    // The limit looks at the per-CPU counter first, so allocations may pass until its shared
    // part catches up; the exact count has reached the limit by the first refusal.
    struct file *f;
    while (n < 80 && !IS_ERR(f = get_empty_filp())) got[n++] = f;
    KEXPECT_EQ(-ENFILE, PTR_ERR(f));
    KEXPECT_TRUE(n >= 2);
    KEXPECT_TRUE(get_nr_files_exact() >= files_stat.max_files);
    KEXPECT_EQ(1, log_count(from, "VFS: file-max limit"));
    char text[48];
    snprintf(text, sizeof(text), "VFS: file-max limit %lu reached", files_stat.max_files);
    KEXPECT_EQ(1, log_count(from, text));
    // The count has not risen since the report: the next refusal is silent.
    KEXPECT_EQ(-ENFILE, PTR_ERR(get_empty_filp()));
    KEXPECT_EQ(1, log_count(from, "VFS: file-max limit"));
  }
  {
    admin_scope admin(true);
    struct file *f = get_empty_filp();
    KEXPECT_TRUE(!IS_ERR(f));
    if (!IS_ERR(f)) got[n++] = f;
  }
  files_stat.max_files = saved_max;
  for (int i = 0; i < n; i++) put_filp(got[i]);
}

KTEST_LATE(files, sysctl_entries_and_file_nr_text) {
  static const struct { const char *name; unsigned short mode; } entries[] = {
      {"file-nr", 0444}, {"file-max", 0644}, {"nr_open", 0644}};
  for (const auto &e : entries) {
    struct ctl_table *t = files_entry(e.name);
    KASSERT_TRUE(t != nullptr);
    KEXPECT_EQ(e.mode, t->mode);
  }
  struct ctl_table *t = files_entry("file-nr");
  char buf[64] = {};
  size_t len = sizeof(buf) - 1;
  loff_t pos = 0;
  KASSERT_EQ(0, t->proc_handler(t, 0, buf, &len, &pos));
  char want[64];
  snprintf(want, sizeof(want), "%lu\t0\t%lu\n", files_stat.nr_files, get_max_files());
  KEXPECT_EQ(0, strcmp(want, buf));
  // The boot maximum: a tenth of the unreserved memory in KiB, never below 8192.
  KEXPECT_TRUE(get_max_files() >= 8192);

  // nr_open takes 32 to 1073741792 and nothing else.
  struct ctl_table *nr = files_entry("nr_open");
  const unsigned int saved = sysctl_nr_open;
  static const struct { const char *text; int ret; unsigned int value; } writes[] = {
      {"31\n", -EINVAL, saved}, {"1073741793\n", -EINVAL, saved}, {"32\n", 0, 32}, {"1073741792\n", 0, 1073741792}};
  for (const auto &w : writes) {
    size_t wl = strlen(w.text);
    loff_t wp = 0;
    KEXPECT_EQ(w.ret, nr->proc_handler(nr, 1, const_cast<char *>(w.text), &wl, &wp));
    KEXPECT_EQ(w.value, sysctl_nr_open);
  }
  sysctl_nr_open = saved;
}

KTEST_LATE(files, kernel_thread_releases_one_tick_later_latest_first) {
  KASSERT_TRUE(task_is_kthread(current));
  file_fixture::fs fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *d = fs.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  struct file *f[3];
  for (auto &x : f) {
    x = fs.open(d, FM_READ, &recording_fops);
    KASSERT_TRUE(!IS_ERR(x));
  }
  KEXPECT_EQ((fmode_t)(FM_READ | FM_CAN_READ), f[0]->f_mode);
  KEXPECT_TRUE(f[0]->f_inode == d->d_inode && f[0]->f_mapping == d->d_inode->i_mapping);
  releases = {};
  for (auto *x : f) fput(x);
  KEXPECT_EQ(0, releases.n);  // never in the dropping kernel thread
  KASSERT_TRUE(wait_releases(3));
  KEXPECT_EQ(3, releases.n);
  // One work run took the whole list: the latest queued first, all at one tick.
  KEXPECT_TRUE(releases.files[0] == f[2] && releases.files[1] == f[1] && releases.files[2] == f[0]);
  KEXPECT_EQ(releases.ticks[0], releases.ticks[2]);

  // __fput_sync releases at once.
  struct file *s = fs.open(d, FM_READ, &recording_fops);
  KASSERT_TRUE(!IS_ERR(s));
  releases = {};
  __fput_sync(s);
  KEXPECT_EQ(1, releases.n);
  dput(d);
  rcu_barrier();
}

KTEST_LATE(files, close_events_and_write_access) {
  file_fixture::fs fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *reg = fs.node(S_IFREG | 0644), *dir = fs.node(S_IFDIR | 0755);
  KASSERT_TRUE(reg && dir);
  static const struct {
    bool dir;
    fmode_t mode;
    u32 mask;  // 0: no event
  } cases[] = {
      {false, FM_WRITE, FS_CLOSE_WRITE},
      {false, FM_READ, FS_CLOSE_NOWRITE},
      {false, FM_READ | FM_WRITE, FS_CLOSE_WRITE},
      {true, FM_READ, FS_CLOSE_NOWRITE | FS_ISDIR},
      {false, FM_READ | FM_NONOTIFY, 0},
  };
  for (const auto &c : cases) {
    struct dentry *d = c.dir ? dir : reg;
    struct inode *inode = d->d_inode;
    struct file *f = fs.open(d, c.mode, &recording_fops);
    KASSERT_TRUE(!IS_ERR(f));
    const bool writer = (c.mode & FM_WRITE) && !c.dir;
    KEXPECT_EQ(writer ? FM_WRITER : 0u, f->f_mode & FM_WRITER);
    KEXPECT_EQ(writer ? 1u : 0u, mount_writers(fs.mnt));
    unsigned long before = fsnotify_standin_count();
    __fput_sync(f);
    KEXPECT_EQ(0u, mount_writers(fs.mnt));
    KEXPECT_EQ(0, atomic_read(&inode->i_writecount));
    if (!c.mask) {
      KEXPECT_EQ(before, fsnotify_standin_count());
      continue;
    }
    KASSERT_EQ(before + 2, fsnotify_standin_count());
    struct fsnotify_standin_event parent = fsnotify_standin_event(1), self = fsnotify_standin_event(0);
    KEXPECT_EQ(c.mask, parent.mask);
    KEXPECT_TRUE(parent.dentry == d);
    KEXPECT_EQ(c.mask, self.mask);
    KEXPECT_TRUE(self.inode == inode);
  }

  // A kernel thread's last fput leaves the write access held until the deferred release runs.
  releases = {};
  struct file *w = fs.open(reg, FM_WRITE, &recording_fops);
  KASSERT_TRUE(!IS_ERR(w));
  KEXPECT_EQ(1u, mount_writers(fs.mnt));
  fput(w);
  KEXPECT_EQ(0, releases.n);
  KEXPECT_EQ(1u, mount_writers(fs.mnt));
  KEXPECT_TRUE(wait_releases(1));
  KEXPECT_EQ(0u, mount_writers(fs.mnt));
  KEXPECT_EQ(0, atomic_read(&reg->d_inode->i_writecount));
  dput(reg);
  dput(dir);
  rcu_barrier();
}

KTEST_LATE(files, put_filp_and_filp_close) {
  // A never-opened file goes without release steps and gives its count back.
  releases = {};
  unsigned long before = get_nr_files_exact();
  struct file *e = get_empty_filp();
  KASSERT_TRUE(!IS_ERR(e));
  KEXPECT_EQ(before + 1, get_nr_files_exact());
  KEXPECT_EQ(1L, atomic_long_read(&e->f_count));
  KEXPECT_TRUE(e->f_cred == current_cred());
  e->f_op = &recording_fops;  // must not be called
  put_filp(e);
  KEXPECT_EQ(before, get_nr_files_exact());
  KEXPECT_EQ(0, releases.n);

  // filp_close answers flush's result and drops the reference.
  file_fixture::fs fs;
  KASSERT_TRUE(fs.ok);
  struct dentry *d = fs.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  static const struct file_operations flushing = {
      .flush = [](struct file *, void *) { return -EIO; }, .release = record_release};
  struct file *f = fs.open(d, FM_READ, &flushing);
  KASSERT_TRUE(!IS_ERR(f));
  get_file(f);
  KEXPECT_EQ(-EIO, filp_close(f, nullptr));
  KEXPECT_EQ(1L, atomic_long_read(&f->f_count));
  KEXPECT_EQ(0, releases.n);

  // A dead file is reported and left alone.
  u64 from = log_seq_now();
  atomic_long_set(&f->f_count, 0);
  KEXPECT_EQ(0, filp_close(f, nullptr));
  KEXPECT_EQ(1, log_count(from, "VFS: Close: file count is 0"));
  atomic_long_set(&f->f_count, 1);
  __fput_sync(f);
  KEXPECT_EQ(1, releases.n);
  dput(d);
  rcu_barrier();
}
