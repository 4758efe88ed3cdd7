// The /proc entry tree and the proxy on the running system: name rules, duplicates and number
// reuse, listings and link counts, subtree removal, and removal while a reader is inside a file
// on the other CPU.
#include <vorex/completion.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/proc_fs.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "fs/proc/internal.h"
#include "fs/proc/tests/proc_fixture.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

// A file whose read can be held inside, counting opens and releases.
struct blocker {
  struct completion entered, go;
  bool hold;
  atomic_t opens, releases, reads_done;
};
struct blocker blk;

int blk_open(struct inode *, struct file *) {
  atomic_inc(&blk.opens);
  return 0;
}
int blk_release(struct inode *, struct file *) {
  atomic_inc(&blk.releases);
  return 0;
}
ssize_t blk_read(struct file *, char *buf, size_t count, loff_t *) {
  if (blk.hold) {
    complete(&blk.entered);
    wait_for_completion(&blk.go);
  }
  memcpy(buf, "x", 1);
  atomic_inc(&blk.reads_done);
  return count ? 1 : 0;
}
constinit const struct file_operations blk_fops = {.read = blk_read, .open = blk_open, .release = blk_release};

ssize_t plain_read(struct file *, char *, size_t, loff_t *) { return 0; }
constinit const struct file_operations plain_fops = {.read = plain_read};

void reset_blocker() {
  init_completion(&blk.entered);
  init_completion(&blk.go);
  blk.hold = false;
  atomic_set(&blk.opens, 0);
  atomic_set(&blk.releases, 0);
  atomic_set(&blk.reads_done, 0);
}

}  // namespace

KTEST_LATE(proc, names_duplicates_and_numbers) {
  struct proc_dir_entry *dir = proc_mkdir("vxktest", nullptr);
  KASSERT_TRUE(dir);
  u64 from = log_seq_now();

  // Numbers belong to the processes at the root only.
  KEXPECT_TRUE(proc_create("42", 0, nullptr, &plain_fops) == nullptr);
  KEXPECT_TRUE(log_has(from, "create '/proc/42' by hand"));
  struct proc_dir_entry *pad = proc_create("042", 0, nullptr, &plain_fops);
  KEXPECT_TRUE(pad != nullptr);
  remove_proc_entry("042", nullptr);
  KEXPECT_TRUE(proc_create("42", 0, dir, &plain_fops) != nullptr);

  // A duplicate warns, is refused, leaves the first, and gives its number back.
  struct proc_dir_entry *first = proc_create("dup", 0, dir, &plain_fops);
  KASSERT_TRUE(first);
  unsigned int lowest;
  KASSERT_EQ(0, proc_alloc_inum(&lowest));
  proc_free_inum(lowest);
  KEXPECT_TRUE(proc_create("dup", 0, dir, &plain_fops) == nullptr);
  KEXPECT_TRUE(log_has(from, "proc_dir_entry 'vxktest/dup' already registered"));
  struct dentry *d = proc_test_lookup("vxktest/dup");
  KEXPECT_TRUE(d && d->d_inode->i_ino == first->low_ino);
  if (d) dput(d);
  struct proc_dir_entry *next = proc_create("next", 0, dir, &plain_fops);
  KASSERT_TRUE(next);
  KEXPECT_EQ(lowest, next->low_ino);
  KEXPECT_TRUE(next->low_ino >= 0xF0000000u);

  // A mount point takes no children; a missing directory on the way is named in full.
  KEXPECT_TRUE(proc_create("fs/nfsd/x", 0, nullptr, &plain_fops) == nullptr);
  KEXPECT_TRUE(log_has(from, "attempt to add to permanently empty directory"));
  KEXPECT_TRUE(proc_create("vxktest/none/x", 0, nullptr, &plain_fops) == nullptr);
  KEXPECT_TRUE(log_has(from, "name 'vxktest/none/x'"));
  // A mode of another file type is refused.
  KEXPECT_TRUE(proc_create("dir", S_IFDIR | 0555, dir, &plain_fops) == nullptr);

  // Removing what is not there warns or answers ENOENT and changes nothing.
  remove_proc_entry("missing", dir);
  KEXPECT_TRUE(log_has(from, "name 'missing'"));
  KEXPECT_EQ(-ENOENT, remove_proc_subtree("missing", dir));
  KEXPECT_EQ(-ENOENT, remove_proc_subtree("none/x", dir));

  KEXPECT_EQ(0, remove_proc_subtree("vxktest", nullptr));
  KEXPECT_TRUE(!proc_test_exists("vxktest"));
}

namespace {

struct names_seen {
  struct dir_context ctx;
  char names[16][16];
  int n;
};

int collect(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int) {
  auto *s = reinterpret_cast<struct names_seen *>(ctx);
  if (s->n == 16 || len >= 16) return 1;
  memcpy(s->names[s->n], name, (size_t)len);
  s->names[s->n++][len] = 0;
  return 0;
}

}  // namespace

KTEST_LATE(proc, listing_order_and_link_counts) {
  struct proc_dir_entry *dir = proc_mkdir("vxlist", nullptr);
  KASSERT_TRUE(dir);
  static const char *const added[] = {"bb", "a", "ccc"};
  for (const char *n : added) KEXPECT_TRUE(proc_create(n, 0, dir, &plain_fops) != nullptr);
  KEXPECT_EQ(2u, dir->nlink);
  KEXPECT_TRUE(proc_mkdir("sub", dir) != nullptr);
  KEXPECT_TRUE(proc_mkdir_mode("sub2", 0500, dir) != nullptr);
  KEXPECT_EQ(4u, dir->nlink);

  struct file file;
  KASSERT_EQ(0, proc_test_open("vxlist", &file));
  struct names_seen seen = {};
  seen.ctx.actor = collect;
  // 1: the listing went through the last entry (the root goes on to the processes then).
  KEXPECT_EQ(1, iterate_dir(&file, &seen.ctx));
  static const char *const listed[] = {".", "..", "a", "bb", "ccc", "sub", "sub2"};
  KEXPECT_EQ(7, seen.n);
  for (int i = 0; i < seen.n && i < 7; i++) KEXPECT_TRUE(strcmp(listed[i], seen.names[i]) == 0);
  testfs_close(&file);

  // The link count reaches the inode; a chmod lasts for later lookups of the entry.
  struct dentry *d = proc_test_lookup("vxlist");
  KASSERT_TRUE(d);
  KEXPECT_EQ(4u, d->d_inode->i_nlink);
  dput(d);
  d = proc_test_lookup("vxlist/sub2");
  KASSERT_TRUE(d);
  KEXPECT_EQ((umode_t)(S_IFDIR | 0500), d->d_inode->i_mode);
  struct iattr attr = {.ia_valid = ATTR_MODE, .ia_mode = S_IFDIR | 0550};
  inode_lock(d->d_inode);
  KEXPECT_EQ(0, d->d_inode->i_op->setattr(d, &attr));
  inode_unlock(d->d_inode);
  dput(d);
  d = proc_test_lookup("vxlist/sub2");
  KASSERT_TRUE(d);
  KEXPECT_EQ((umode_t)(S_IFDIR | 0550), d->d_inode->i_mode);
  dput(d);

  // Removing a directory with children warns and leaves them; the subtree call takes them all.
  remove_proc_entry("sub", dir);
  KEXPECT_EQ(3u, dir->nlink);
  u64 from = log_seq_now();
  KEXPECT_TRUE(proc_mkdir("deep", dir) && proc_create("deep/f", 0, dir, &plain_fops));
  KEXPECT_EQ(0, remove_proc_subtree("deep", dir));
  KEXPECT_TRUE(!log_has(from, "removing non-empty directory"));
  KEXPECT_EQ(3u, dir->nlink);
  remove_proc_entry("vxlist", nullptr);
  KEXPECT_TRUE(log_has(from, "remove_proc_entry: removing non-empty directory '/proc/vxlist', leaking at least 'a'"));
  KEXPECT_TRUE(!proc_test_exists("vxlist"));
}

namespace {

struct reader_job {
  struct file *file;
  ssize_t result;
  atomic_t seq, read_at;
};
struct remover_job {
  struct proc_dir_entry *dir;
  struct reader_job *reader;
  atomic_t removed_at;
};

bool in_tree(struct proc_dir_entry *dir, const char *name) {
  read_lock(&proc_subdir_lock);
  bool found = pde_subdir_find(dir, name, (unsigned int)strlen(name)) != nullptr;
  read_unlock(&proc_subdir_lock);
  return found;
}

int reader_fn(void *p) {
  auto *job = static_cast<struct reader_job *>(p);
  char c;
  job->result = job->file->f_op->read(job->file, &c, 1, &job->file->f_pos);
  atomic_set(&job->read_at, atomic_inc_return(&job->seq));
  return 0;
}

int remover_fn(void *p) {
  auto *job = static_cast<struct remover_job *>(p);
  remove_proc_entry("blocker", job->dir);
  atomic_set(&job->removed_at, atomic_inc_return(&job->reader->seq));
  return 0;
}

}  // namespace

// The remover waits for a read in progress on the other CPU, then calls the owed release once;
// the still-open file then fails every operation and its close releases nothing more.
KTEST_LATE(proc, removal_waits_for_a_reader_and_releases_once) {
  reset_blocker();
  struct proc_dir_entry *dir = proc_mkdir("vxrm", nullptr);
  KASSERT_TRUE(dir);
  KASSERT_TRUE(proc_create("blocker", 0, dir, &blk_fops));
  struct file file;
  KASSERT_EQ(0, proc_test_open("vxrm/blocker", &file));
  KEXPECT_EQ(1, atomic_read(&blk.opens));
  KEXPECT_TRUE(file.f_op == &proc_reg_file_ops);

  blk.hold = true;
  struct reader_job rj = {&file, 0, ATOMIC_INIT(0), ATOMIC_INIT(0)};
  struct remover_job mj = {dir, &rj, ATOMIC_INIT(0)};
  unsigned int other = num_online_cpus() > 1 ? 1 : 0;
  struct task_struct *reader = kthread_create(reader_fn, &rj, "vxprocrd");
  KASSERT_TRUE(!IS_ERR(reader));
  kthread_bind(reader, other);
  wake_up_process(reader);
  wait_for_completion(&blk.entered);

  struct task_struct *remover = kthread_run(remover_fn, &mj, "vxprocrm");
  KASSERT_TRUE(!IS_ERR(remover));
  // The entry leaves the tree at once (the open file's dentry stays cached while it is open), but
  // the remover stays until the read is out.
  KEXPECT_WITHIN(200, !in_tree(dir, "blocker"));
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(0, atomic_read(&mj.removed_at));
  KEXPECT_EQ(0, atomic_read(&blk.releases));
  complete(&blk.go);
  KEXPECT_WITHIN(500, atomic_read(&mj.removed_at) != 0);
  KEXPECT_EQ(1, (int)rj.result);
  KEXPECT_TRUE(atomic_read(&rj.read_at) != 0 && atomic_read(&rj.read_at) < atomic_read(&mj.removed_at));
  KEXPECT_EQ(1, atomic_read(&blk.releases));

  char c;
  KEXPECT_EQ(-EIO, (long)file.f_op->read(&file, &c, 1, &file.f_pos));
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  KEXPECT_EQ(-ENOTTY, file.f_op->unlocked_ioctl(&file, 0, 0));
  KEXPECT_EQ(-EINVAL, (long)file.f_op->llseek(&file, 0, SEEK_SET));
  KEXPECT_EQ(0, file.f_op->release(file.f_inode, &file));
  file.f_op = nullptr;  // released above
  testfs_close(&file);
  KEXPECT_EQ(1, atomic_read(&blk.releases));
  KEXPECT_EQ(1, atomic_read(&blk.reads_done));
  remove_proc_entry("vxrm", nullptr);
}

// A file closed before removal is released by the close; the removal then owes nothing.
KTEST_LATE(proc, close_before_removal_releases_once) {
  reset_blocker();
  struct proc_dir_entry *dir = proc_mkdir("vxrm2", nullptr);
  KASSERT_TRUE(dir && proc_create("blocker", 0, dir, &blk_fops));
  struct file file;
  KASSERT_EQ(0, proc_test_open("vxrm2/blocker", &file));
  testfs_close(&file);
  KEXPECT_EQ(1, atomic_read(&blk.releases));
  KEXPECT_EQ(0, remove_proc_subtree("vxrm2", nullptr));
  KEXPECT_EQ(1, atomic_read(&blk.releases));
  // Re-created under the same name, it is seen afresh (a new number, a new inode).
  KASSERT_TRUE(proc_mkdir("vxrm2", nullptr));
  KEXPECT_TRUE(!proc_test_exists("vxrm2/blocker"));
  remove_proc_entry("vxrm2", nullptr);
}
