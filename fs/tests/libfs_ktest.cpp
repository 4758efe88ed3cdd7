// The simple file-system library on the running system, through testfs: filling a super block
// from a table, the name operations' link counts, cursor reading while names come and go, the
// transaction and attribute files, pseudo file systems, pinned internal mounts, the special
// inodes testfs makes and writes through its page-cache files.
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/kstrtox.h>
#include <vorex/kthread.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/mount.h>
#include <vorex/pagemap.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/sprintf.h>

#include "fs/internal.h"
#include "fs/mount.h"
#include "fs/tests/testfs.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

// Adds up the per-CPU inode counters over every possible CPU. The failed-mount check compares this
// sum before and after, so any inode left behind by the mount shows up as a difference.
long nr_inodes_now() {
  long n = 0;
  unsigned int cpu;
  for_each_possible_cpu(cpu) n += per_cpu(nr_inodes, cpu);
  return n;
}

// Builds a qstr whose hash is keyed to dir, then asks the dcache for that name. It returns null
// when the name is absent. Otherwise the caller gets a dentry that it releases with dput.
struct dentry *child(struct dentry *dir, const char *name) {
  struct qstr q = {{{.hash = 0, .len = 0}}, (const unsigned char *)name};
  q.hash_len = hashlen_string(dir, name);
  return d_lookup(dir, &q);
}

// Registers testfs before mounting. A failure is reported through KEXPECT, and the function
// returns null instead of an error pointer, so callers can stop with a single KASSERT_TRUE.
struct vfsmount *mount_testfs(struct ktest_ctx *ctx, const struct tree_descr *files = nullptr) {
  KEXPECT_EQ(0, testfs_register());
  struct vfsmount *mnt = testfs_mount(files);
  KEXPECT_TRUE(!IS_ERR(mnt));
  return IS_ERR(mnt) ? nullptr : mnt;
}

// Fails the n-th dentry allocation (step 0) counted from arming.
bool fail_nth_alloc(void *data, void *args, long *answer) {
  // data is the countdown the test arms; args points to the step number of the fault point.
  int *left = static_cast<int *>(data);
  // Only step 0 counts, and each hit lowers the countdown. With left = 4, the first three
  // allocations pass with left at 3, 2 and 1, and the fourth brings it to 0 and is failed. Any
  // later hit would take left below zero and never fail.
  if (*static_cast<int *>(args) != 0 || --*left != 0) return false;
  *answer = 1;
  // Reporting true with answer 1 makes the armed allocation fail.
  return true;
}

}  // namespace

// Table entries take their inode number from their index. The nullptr slot at index 2 makes no
// file but still uses up number 2. The empty name ends the table.
KTEST_LATE(libfs, fill_super_from_a_table) {
  static const struct tree_descr files[] = {
      {"zero", nullptr, 0600}, {"one", nullptr, 0644}, {nullptr}, {"three", nullptr, 0400}, {""}};
  // Remembers the log position so that only messages from this mount are searched.
  u64 from = log_seq_now();
  struct vfsmount *mnt = mount_testfs(ctx, files);
  KASSERT_TRUE(mnt);
  // The table fills index 1, which is also the number the root inode gets, so the mount is
  // expected to log this warning.
  KEXPECT_TRUE(log_has(from, "simple_fill_super: testfs passed in a files arraywith an index of 1!"));
  struct dentry *root = mnt->mnt_root;
  KEXPECT_EQ(1ul, root->d_inode->i_ino);
  KEXPECT_EQ((umode_t)(S_IFDIR | 0755), root->d_inode->i_mode);
  // A new directory with no subdirectories has a link count of 2.
  KEXPECT_EQ(2u, root->d_inode->i_nlink);
  KEXPECT_EQ(4096ul, root->d_sb->s_blocksize);
  KEXPECT_EQ(1u, root->d_sb->s_time_gran);
  KEXPECT_EQ((unsigned long)TESTFS_MAGIC, root->d_sb->s_magic);
  static const struct {
    const char *name;
    unsigned long ino;
    umode_t mode;
  } want[] = {{"zero", 0, S_IFREG | 0600}, {"one", 1, S_IFREG | 0644}, {"three", 3, S_IFREG | 0400}};
  for (const auto &w : want) {
    struct dentry *d = child(root, w.name);
    KEXPECT_TRUE(d && d->d_inode);
    if (!d || !d->d_inode) continue;
    KEXPECT_EQ(w.ino, d->d_inode->i_ino);
    KEXPECT_EQ(w.mode, d->d_inode->i_mode);
    dput(d);
  }
  mntput(mnt);

  // Out of memory at the third entry's dentry (the root's is the first allocation): the mount
  // fails and the entries made so far are gone again.
  long dentries = get_nr_dentry(), inodes = nr_inodes_now();
  {
    // Allocation order is the root, then "zero", then "one", then "three". So a countdown of 4
    // fails the dentry for "three".
    int left = 4;
    fault_point_scope point("dcache.alloc", fail_nth_alloc, &left);
    KASSERT_EQ(0, point.error());
    KEXPECT_EQ((long)-ENOMEM, PTR_ERR(testfs_mount(files)));
    // A value of 0 and not below shows that the failed mount made no further dentry allocations at
    // step 0 after the fault.
    KEXPECT_EQ(0, left);
  }
  // Matching counters show that the root and the two entries already made were freed when the
  // mount failed.
  KEXPECT_EQ(dentries, get_nr_dentry());
  KEXPECT_EQ(inodes, nr_inodes_now());
}

KTEST_LATE(libfs, lookup_names_and_rmdir) {
  struct vfsmount *mnt = mount_testfs(ctx);
  KASSERT_TRUE(mnt);
  struct dentry *root = mnt->mnt_root;
  struct inode *dir = root->d_inode;
  char name[257];
  // 256 bytes is one more than the longest name simple_lookup accepts.
  memset(name, 'n', 256);
  name[256] = '\0';
  struct dentry *d = d_alloc_name(root, name);
  KASSERT_TRUE(d);
  inode_lock(dir);
  // The too-long name is refused before the dentry is hashed, so it stays unhashed.
  KEXPECT_EQ((long)-ENAMETOOLONG, PTR_ERR(simple_lookup(dir, d, 0)));
  inode_unlock(dir);
  KEXPECT_TRUE(d_unhashed(d));
  dput(d);
  // Cutting the name to 255 bytes makes it acceptable.
  name[255] = '\0';
  d = d_alloc_name(root, name);
  KASSERT_TRUE(d);
  inode_lock(dir);
  // An accepted name with no inode becomes a hashed negative dentry. The lookup also gives it
  // simple_dentry_operations.
  KEXPECT_TRUE(simple_lookup(dir, d, 0) == nullptr);
  inode_unlock(dir);
  KEXPECT_TRUE(!d_unhashed(d) && d_is_negative(d));
  KEXPECT_TRUE(d->d_op == &simple_dentry_operations);
  dput(d);

  // A directory with a positive child is not empty; with only a negative one it is.
  struct dentry *sub = testfs_mkdir(root, "sub", 0755);
  KASSERT_TRUE(!IS_ERR(sub));
  // The root goes from 2 to 3 links because of sub's ".." entry.
  KEXPECT_EQ(3u, dir->i_nlink);
  struct dentry *f = testfs_create(sub, "f", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  // The extra dget gives this failing call its own reference, so sub is still held for its removal
  // later.
  KEXPECT_EQ(-ENOTEMPTY, testfs_remove(dget(sub)));
  KEXPECT_EQ(0, testfs_remove(f));
  struct dentry *neg = d_alloc_name(sub, "neg");
  KASSERT_TRUE(neg);
  inode_lock(sub->d_inode);
  // This lookup leaves a hashed negative child "neg" in sub.
  KEXPECT_TRUE(simple_lookup(sub->d_inode, neg, 0) == nullptr);
  inode_unlock(sub->d_inode);
  // simple_empty counts only positive children, so a negative one does not stop the directory from
  // being empty.
  KEXPECT_EQ(1, simple_empty(sub));
  KEXPECT_EQ(0, testfs_remove(sub));
  dput(neg);
  // Removing sub takes the root back to 2 links.
  KEXPECT_EQ(2u, dir->i_nlink);
  KEXPECT_TRUE(IS_ERR(testfs_create(root, "hello", 0644)));  // the table's file is there
  mntput(mnt);
}

KTEST_LATE(libfs, rename_link_counts) {
  static const struct {
    bool dirs;
    bool target;
    // Expected link counts after the rename. a and b each start at 2, plus 1 for every
    // subdirectory.
    unsigned int old_dir, new_dir, target_nlink;  // after the rename
  } cases[] = {
      {true, true, 2, 3, 0},
      {true, false, 2, 3, 0},
      {false, true, 2, 2, 0},
      {false, false, 2, 2, 0},
  };
  // A fresh mount for each case keeps the link counts of one case from leaking into the next.
  for (const auto &c : cases) {
    struct vfsmount *mnt = mount_testfs(ctx);
    KASSERT_TRUE(mnt);
    struct dentry *a = testfs_mkdir(mnt->mnt_root, "a", 0755);
    struct dentry *b = testfs_mkdir(mnt->mnt_root, "b", 0755);
    KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));
    // When c.dirs is set, x is a directory, so a has 3 links before the rename.
    struct dentry *x = c.dirs ? testfs_mkdir(a, "x", 0755) : testfs_create(a, "x", 0644);
    KASSERT_TRUE(!IS_ERR(x));
    struct dentry *y;
    // Worked case for directories: moving x onto an existing directory y leaves b at 3 (it loses y
    // and gains x) and drops y to 0 links. Without y, b goes from 2 to 3. Files never change
    // either directory's count.
    if (c.target) {
      y = c.dirs ? testfs_mkdir(b, "y", 0755) : testfs_create(b, "y", 0644);
    } else {
      // The negative case needs y to be a hashed negative dentry, and the lookup makes it one.
      y = d_alloc_name(b, "y");
      inode_lock(b->d_inode);
      simple_lookup(b->d_inode, y, 0);
      inode_unlock(b->d_inode);
    }
    KASSERT_TRUE(!IS_ERR_OR_NULL(y));
    struct inode *target = y->d_inode;
    // The extra inode reference keeps the replaced inode alive, so its link count can still be
    // read after the rename drops it.
    if (target) ihold(target);
    // Both parent directories are locked around simple_rename, a first and b second.
    inode_lock(a->d_inode);
    inode_lock(b->d_inode);
    KEXPECT_EQ(0, simple_rename(a->d_inode, x, b->d_inode, y));
    inode_unlock(b->d_inode);
    inode_unlock(a->d_inode);
    KEXPECT_EQ(c.old_dir, a->d_inode->i_nlink);
    KEXPECT_EQ(c.new_dir, b->d_inode->i_nlink);
    if (target) {
      KEXPECT_EQ(c.target_nlink, target->i_nlink);
      iput(target);
    }
    // The rename stamps the old directory's mtime and the moved inode's ctime with the same time
    // value.
    KEXPECT_TRUE(a->d_inode->i_mtime.tv_sec == x->d_inode->i_ctime.tv_sec &&
                 a->d_inode->i_mtime.tv_nsec == x->d_inode->i_ctime.tv_nsec);
    // Moves x's dentry into y's place so the dcache matches the renamed inodes before the
    // references are dropped.
    d_move(x, y);
    dput(y);
    dput(x);
    dput(a);
    dput(b);
    mntput(mnt);
  }
}

namespace {

// A directory read as getdents does it, one entry per call.
struct one_entry_reader {
  // take_one finds the reader again from ctx through container_of.
  struct dir_context ctx;
  // full is set once an entry has been taken during the current call.
  bool full;
  char name[16];
};

// Accepts the first entry of a call and refuses any later one.
int take_one(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int) {
  auto *r = container_of(ctx, struct one_entry_reader, ctx);
  // Returning 1 for a second entry ends the walk at that entry, so the next call starts there.
  // Each read_one therefore yields exactly one name.
  if (r->full) return 1;
  r->full = true;
  // Names are cut to 15 bytes so the terminator fits in name[16]. "p%02d" and "hello" are shorter
  // than that.
  int n = len < 15 ? len : 15;
  memcpy(r->name, name, (size_t)n);
  r->name[n] = '\0';
  return 0;
}

// The next entry's name into r->name; false at the end of the directory.
bool read_one(struct file *file, one_entry_reader *r) {
  // Starts the walk at the file's position and resets full, so a call that emits nothing reports
  // the end.
  r->ctx.actor = take_one;
  r->ctx.pos = file->f_pos;
  r->full = false;
  struct inode *inode = file->f_inode;
  // The directory's rwsem is held shared around iterate_shared, as that slot is called under a
  // shared lock.
  down_read(&inode->i_rwsem);
  file->f_op->iterate_shared(file, &r->ctx);
  up_read(&inode->i_rwsem);
  // Stores the position reached, so the next call goes on from the refused entry.
  file->f_pos = r->ctx.pos;
  return r->full;
}

// stop is set by the reader and polled by the thread. rounds counts completed create-and-remove
// cycles and is watched by the reader. done signals that the thread has left its loop.
struct churn_job {
  struct dentry *dir;
  volatile bool stop;
  int rounds;
  struct completion done;
};

// Creates and removes names beside the reader until told to stop.
int churn(void *arg) {
  // Cycles through the names t0 to t6 (rounds % 7), creating each one and removing it at once.
  auto *job = static_cast<churn_job *>(arg);
  char name[8];
  while (!READ_ONCE(job->stop)) {
    snprintf(name, sizeof(name), "t%d", job->rounds % 7);
    struct dentry *d = testfs_create(job->dir, name, 0644);
    if (!IS_ERR(d)) testfs_remove(d);
    job->rounds++;
    // Yields each round so the reader can make progress between changes.
    schedule();
  }
  // Signals the completion and then parks rather than returning.
  complete(&job->done);
  ktest_park();
}

}  // namespace

KTEST_LATE(libfs, cursor_reading_while_names_change) {
  struct vfsmount *mnt = mount_testfs(ctx);
  KASSERT_TRUE(mnt);
  struct dentry *root = mnt->mnt_root;
  // There are 24 files p00 to p23. With the table's "hello" and the two dots, a correct listing
  // gives 27 names.
  constexpr int kFiles = 24;
  struct dentry *files[kFiles];
  for (int i = 0; i < kFiles; i++) {
    char name[8];
    snprintf(name, sizeof(name), "p%02d", i);
    files[i] = testfs_create(root, name, 0644);
    KASSERT_TRUE(!IS_ERR(files[i]));
  }
  // The job is static because the thread keeps a pointer to it while the test runs.
  static churn_job job;
  job = {root, false, 0, {}};
  init_completion(&job.done);
  struct task_struct *t = kthread_run(churn, &job, "vxchurn");
  KASSERT_TRUE(!IS_ERR(t));

  struct file file = {};
  KASSERT_EQ(0, testfs_open(mnt, root, &file, FM_READ));
  one_entry_reader r = {};
  int seen[kFiles] = {}, hello = 0, dots = 0, total = 0;
  // total caps the loop at 1000 reads, so a cursor that never reaches the end cannot hang the
  // test.
  while (read_one(&file, &r) && total < 1000) {
    total++;
    if (!strcmp(r.name, ".") || !strcmp(r.name, "..")) dots++;
    else if (!strcmp(r.name, "hello")) hello++;
    else if (r.name[0] == 'p') seen[simple_strtoul(r.name + 1, nullptr, 10) % kFiles]++;
    // The other thread changes the directory between every two calls.
    int mark = READ_ONCE(job.rounds);
    // Waits for at least one more churn round, so the directory changes between every two reads.
    KEXPECT_WITHIN(100, READ_ONCE(job.rounds) > mark);
  }
  WRITE_ONCE(job.stop, true);
  wait_for_completion(&job.done);
  // Every p-file is seen exactly once despite the churn, and none of the short-lived t names is
  // expected to be missed or repeated in their place.
  KEXPECT_EQ(2, dots);
  KEXPECT_EQ(1, hello);
  for (int i = 0; i < kFiles; i++) KEXPECT_EQ(1, seen[i]);

  // Back to position 2: the first child again (nothing changes now).
  KEXPECT_EQ((loff_t)2, file.f_op->llseek(&file, 2, 0));
  KEXPECT_TRUE(read_one(&file, &r));
  char again[16];
  strscpy(again, r.name, sizeof(again));
  KEXPECT_EQ((loff_t)2, file.f_op->llseek(&file, 2, 0));
  KEXPECT_TRUE(read_one(&file, &r));
  KEXPECT_EQ(0, strcmp(again, r.name));
  struct dentry *head = nullptr, *d;
  // Finds the first positive, hashed child in root's list under d_lock. The name read at position
  // 2 must match it.
  spin_lock(&root->d_lock);
  list_for_each_entry(d, &root->d_subdirs, d_child) {
    if (d->d_inode && !d_unhashed(d)) {
      head = d;
      break;
    }
  }
  spin_unlock(&root->d_lock);
  KEXPECT_TRUE(head && !strcmp((const char *)head->d_name.name, again));
  // Seeking past the end reads nothing; bad seeks are refused.
  KEXPECT_EQ((loff_t)100, file.f_op->llseek(&file, 100, 0));
  KEXPECT_TRUE(!read_one(&file, &r));
  // From position 100, moving back 200 would give a negative position. Whence 2 (from the end) is
  // refused as well.
  KEXPECT_EQ((loff_t)-EINVAL, file.f_op->llseek(&file, -200, 1));
  KEXPECT_EQ((loff_t)-EINVAL, file.f_op->llseek(&file, 0, 2));
  testfs_close(&file);
  for (auto *d : files) dput(d);
  mntput(mnt);
}

KTEST_LATE(libfs, transaction_file) {
  static char request[4096];
  memset(request, 'r', sizeof(request));
  struct file file = {};
  // Copies the 10-byte request into a buffer attached to the file and returns that buffer for the
  // answer.
  char *data = simple_transaction_get(&file, request, 10);
  KASSERT_TRUE(!IS_ERR(data));
  KEXPECT_EQ(0, memcmp(data, request, 10));
  // Each open file holds only one transaction, so a second get is refused with EBUSY.
  KEXPECT_EQ((long)-EBUSY, PTR_ERR(simple_transaction_get(&file, request, 10)));
  char answer[16];
  loff_t pos = 0;
  // Before simple_transaction_set there is no answer, so the read returns 0 bytes.
  KEXPECT_EQ((ssize_t)0, simple_transaction_read(&file, answer, sizeof(answer), &pos));
  memcpy(data, "answer", 6);
  simple_transaction_set(&file, 6);
  KEXPECT_EQ((ssize_t)6, simple_transaction_read(&file, answer, sizeof(answer), &pos));
  KEXPECT_EQ(0, memcmp(answer, "answer", 6));
  // After the 6 answer bytes, pos is at the end, so the read returns 0 bytes.
  KEXPECT_EQ((ssize_t)0, simple_transaction_read(&file, answer, sizeof(answer), &pos));
  simple_transaction_release(nullptr, &file);

  struct file big = {};
  // 4092 bytes is refused without attaching a buffer. 4091 is the largest request accepted.
  KEXPECT_EQ((long)-EFBIG, PTR_ERR(simple_transaction_get(&big, request, 4092)));
  KEXPECT_TRUE(big.private_data == nullptr);
  KEXPECT_TRUE(!IS_ERR(simple_transaction_get(&big, request, 4091)));
  simple_transaction_release(nullptr, &big);

  // A request that cannot be copied still uses up the open file's one transaction.
  struct file faulted = {};
  // Address 0x1000 makes the copy from user memory fault.
  const char *unmapped = reinterpret_cast<const char *>(0x1000);  // no user memory in a kernel thread
  KEXPECT_EQ((long)-EFAULT, PTR_ERR(simple_transaction_get(&faulted, unmapped, 10)));
  // The faulted get still attached the file's buffer, so even a valid request now gets EBUSY.
  KEXPECT_EQ((long)-EBUSY, PTR_ERR(simple_transaction_get(&faulted, request, 10)));
  simple_transaction_release(nullptr, &faulted);
}

namespace {
// This is the attribute's storage. The inode's i_private points here, and attr_get and attr_set
// reach it through data.
u64 attr_value;
int attr_get(void *data, u64 *val) {
  *val = *static_cast<u64 *>(data);
  return 0;
}
int attr_set(void *data, u64 val) {
  *static_cast<u64 *>(data) = val;
  return 0;
}
}  // namespace

KTEST_LATE(libfs, attribute_file) {
  struct inode inode = {};
  inode.i_private = &attr_value;
  struct file file = {};
  file.f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE;
  // The format "%llu\n" is used when the value is read.
  KASSERT_EQ(0, simple_attr_open(&inode, &file, attr_get, attr_set, "%llu\n"));
  // Opened as a stream.
  KEXPECT_EQ((unsigned int)(FM_READ | FM_WRITE), file.f_mode);
  static const struct {
    const char *text;
    u64 value;
  } writes[] = {
      {"0x10", 16},
      {"010", 8},
      {"42 and more", 42},
      // 30 characters: only the first 23 ("0x" and 21 zeros) are parsed.
      {"0x0000000000000000000000000010", 0},
  };
  for (const auto &w : writes) {
    // Setting 12345 before each write shows that the write stored the new value.
    attr_value = 12345;
    loff_t pos = 0;
    size_t len = strlen(w.text);
    KEXPECT_EQ((ssize_t)len, simple_attr_write(&file, w.text, len, &pos));
    KEXPECT_EQ(w.value, attr_value);
  }
  attr_value = 77;
  char buf[8] = {};
  loff_t pos = 0;
  // The first read formats the whole text "77\n" and hands back only its first byte.
  KEXPECT_EQ((ssize_t)1, simple_attr_read(&file, buf, 1, &pos));
  attr_value = 99;  // a continued read goes on in the first read's text
  KEXPECT_EQ((ssize_t)2, simple_attr_read(&file, buf + 1, sizeof(buf) - 1, &pos));
  KEXPECT_EQ(0, strcmp(buf, "77\n"));
  simple_attr_release(&inode, &file);

  struct file wo = {};
  // Without a get function, the file can be written but not read.
  KASSERT_EQ(0, simple_attr_open(&inode, &wo, nullptr, attr_set, "%llu\n"));
  pos = 0;
  // A missing get function makes reading fail with EACCES. A missing set function does the same
  // for writing.
  KEXPECT_EQ((ssize_t)-EACCES, simple_attr_read(&wo, buf, sizeof(buf), &pos));
  simple_attr_release(&inode, &wo);
  struct file ro = {};
  KASSERT_EQ(0, simple_attr_open(&inode, &ro, attr_get, nullptr, "%llu\n"));
  KEXPECT_EQ((ssize_t)-EACCES, simple_attr_write(&ro, "1", 1, &pos));
  simple_attr_release(&inode, &ro);
}

namespace {
struct dentry *pseudo_mount(struct file_system_type *type, int, const char *, void *) {
  // Gives the root dentry the name "vxpseudo:" and passes the magic that s_magic is checked
  // against.
  return mount_pseudo(type, "vxpseudo:", nullptr, nullptr, 0x50534555);
}
// kill_anon_super ends the super block, which has no block device.
struct file_system_type pseudo_type = {.name = "vxpseudo", .mount = pseudo_mount, .kill_sb = kill_anon_super};
}  // namespace

KTEST_LATE(libfs, mount_pseudo_root) {
  KASSERT_EQ(0, register_filesystem(&pseudo_type));
  struct vfsmount *mnt = vfs_kern_mount(&pseudo_type, MS_KERNMOUNT, "vxpseudo", nullptr);
  KASSERT_TRUE(!IS_ERR(mnt));
  struct super_block *sb = mnt->mnt_sb;
  struct inode *root = mnt->mnt_root->d_inode;
  KEXPECT_EQ(1ul, root->i_ino);
  // 040600 is a directory with owner-only read and write permissions.
  KEXPECT_EQ((umode_t)040600, root->i_mode);
  KEXPECT_EQ(0, strcmp((const char *)mnt->mnt_root->d_name.name, "vxpseudo:"));
  KEXPECT_EQ(1u, sb->s_time_gran);
  KEXPECT_EQ((loff_t)0x7FFFFFFFFFFLL, sb->s_maxbytes);
  KEXPECT_EQ(0x50534555ul, sb->s_magic);
  KEXPECT_TRUE(sb->s_op == &simple_super_operations);
  // MS_NOUSER keeps the file system out of reach of user mounts. MS_ACTIVE shows that the super
  // block is live.
  KEXPECT_TRUE((sb->s_flags & MS_NOUSER) && (sb->s_flags & MS_ACTIVE));
  mntput(mnt);
  KEXPECT_EQ(0, unregister_filesystem(&pseudo_type));
}

namespace {
// go releases the threads together. slot and count are the pin state both threads share.
struct pin_job {
  struct completion *go;
  struct vfsmount **slot;
  int *count;
  int result;
  struct completion done;
};
int pin_thread(void *arg) {
  auto *job = static_cast<pin_job *>(arg);
  // Waits on go so that both pins race each other, not run one after the other.
  wait_for_completion(job->go);
  job->result = simple_pin_fs(&testfs_type, job->slot, job->count);
  complete(&job->done);
  ktest_park();
}
}  // namespace

KTEST_LATE(libfs, racing_pins_share_one_mount) {
  KASSERT_EQ(0, testfs_register());
  static struct vfsmount *slot;
  static int count;
  static struct completion go;
  static pin_job jobs[2];
  // The shared state is static and reset here so the test can run again.
  slot = nullptr;
  count = 0;
  init_completion(&go);
  // One pinner per hardware thread, released together.
  for (unsigned int cpu = 0; cpu < 2; cpu++) {
    pin_job &j = jobs[cpu];
    j = {&go, &slot, &count, -1, {}};
    init_completion(&j.done);
    struct task_struct *t = kthread_create(pin_thread, &j, "vxpin/%u", cpu);
    KASSERT_TRUE(!IS_ERR(t));
    // Binding each thread to its own CPU lets both pins really run in parallel.
    kthread_bind(t, cpu);
    wake_up_process(t);
  }
  // complete_all wakes both waiting threads at once.
  complete_all(&go);
  for (auto &j : jobs) {
    wait_for_completion(&j.done);
    KEXPECT_EQ(0, j.result);
  }
  KASSERT_TRUE(slot != nullptr);
  KEXPECT_EQ(2, count);
  // One mount reference for each successful pin.
  KEXPECT_EQ(2, mnt_get_count(real_mount(slot)));
  int instances = 0;
  struct super_block *sb;
  spin_lock(&sb_lock);
  // Counts testfs super blocks under sb_lock. Exactly one shows that the racing pins did not each
  // mount.
  hlist_for_each_entry(sb, &testfs_type.fs_supers, s_instances) instances++;
  spin_unlock(&sb_lock);
  KEXPECT_EQ(1, instances);
  simple_release_fs(&slot, &count);
  // The first release only lowers the count from 2 to 1 and keeps the mount. The second release
  // clears the slot.
  KEXPECT_TRUE(slot != nullptr);
  simple_release_fs(&slot, &count);
  KEXPECT_TRUE(slot == nullptr);
  KEXPECT_EQ(0, count);
}

KTEST_LATE(libfs, testfs_special_inodes_and_empty_dirs) {
  struct vfsmount *mnt = mount_testfs(ctx);
  KASSERT_TRUE(mnt);
  struct dentry *root = mnt->mnt_root;
  struct dentry *chr = testfs_mknod(root, "chr", S_IFCHR | 0600, MKDEV(4, 64));
  struct dentry *fifo = testfs_mknod(root, "fifo", S_IFIFO | 0600, 0);
  struct dentry *link = testfs_symlink(root, "link", "hello");
  KASSERT_TRUE(!IS_ERR(chr) && !IS_ERR(fifo) && !IS_ERR(link));
  // A character node gets the default character-device operations and keeps the device number it
  // was given.
  KEXPECT_TRUE(chr->d_inode->i_fop == &def_chr_fops);
  KEXPECT_EQ((dev_t)MKDEV(4, 64), chr->d_inode->i_rdev);
  KEXPECT_TRUE(fifo->d_inode->i_fop == &pipefifo_fops);
  // The link's get_link returns the target text unchanged.
  KEXPECT_EQ(0, strcmp(link->d_inode->i_op->get_link(link, link->d_inode, nullptr), "hello"));
  KEXPECT_EQ((unsigned int)DF_SYMLINK_TYPE, link->d_flags & DF_TYPE);

  // A permanently empty directory lists only the dots and finds nothing.
  struct inode *inode = new_inode(root->d_sb);
  KASSERT_TRUE(inode);
  // The result is a read-only directory (0555) whose lookup finds nothing.
  make_empty_dir_inode(inode);
  KEXPECT_TRUE(is_empty_dir_inode(inode));
  KEXPECT_EQ((umode_t)(S_IFDIR | 0555), inode->i_mode);
  struct dentry *empty = d_alloc_name(root, "empty");
  KASSERT_TRUE(empty);
  d_add(empty, inode);
  // Lookup in the empty directory returns ENOENT instead of a negative dentry.
  KEXPECT_EQ((long)-ENOENT, PTR_ERR(inode->i_op->lookup(inode, empty, 0)));
  struct file file = {};
  KASSERT_EQ(0, testfs_open(mnt, empty, &file, FM_READ));
  one_entry_reader r = {};
  int n = 0;
  while (read_one(&file, &r) && n < 5) n++;
  KEXPECT_EQ(2, n);
  // Positions past the two dots are refused.
  KEXPECT_EQ((loff_t)-EINVAL, file.f_op->llseek(&file, 3, 0));
  testfs_close(&file);
  // Unhashing the dentry before dput lets it go instead of staying in the dcache with the inode.
  d_drop(empty);
  dput(empty);

  // Each removal consumes the reference returned when its entry was made.
  struct dentry *made[] = {chr, fifo, link};
  for (auto *d : made) KEXPECT_EQ(0, testfs_remove(d));
  mntput(mnt);
}

KTEST_LATE(libfs, fsync_writes_a_dirty_inode_as_asked) {
  struct vfsmount *mnt = mount_testfs(ctx);
  KASSERT_TRUE(mnt);
  struct dentry *f = testfs_create(mnt->mnt_root, "f", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  struct file file = {};
  KASSERT_EQ(0, testfs_open(mnt, f, &file, FM_WRITE));
  // Dirty state, datasync: whether the inode is written.
  static const struct {
    unsigned long state;
    int datasync;
    int writes;
  } cases[] = {
      {0, 0, 0},
      {IST_DIRTY_SYNC, 0, 1},
      {IST_DIRTY_SYNC, 1, 0},  // only a time stamp changed: fdatasync leaves it
      {IST_DIRTY_SYNC | IST_DIRTY_DATASYNC, 1, 1},
      {IST_DIRTY_TIME, 0, 1},
  };
  struct inode *inode = f->d_inode;
  for (const auto &c : cases) {
    spin_lock(&inode->i_lock);
    // Replaces only the dirty bits and keeps the rest of i_state.
    inode->i_state = (inode->i_state & ~(unsigned long)IST_DIRTY_ALL) | c.state;
    spin_unlock(&inode->i_lock);
    int before = atomic_read(&testfs_counts.write_inodes);
    // The range covers the whole file, and only datasync changes between cases. For example,
    // IST_DIRTY_SYNC with datasync 1 writes 0 inodes, and with datasync 0 it writes 1.
    KEXPECT_EQ(0, __generic_file_fsync(&file, 0, 0x7fffffffffffffffLL, c.datasync));
    KEXPECT_EQ(c.writes, atomic_read(&testfs_counts.write_inodes) - before);
  }
  // On a file system without a block device there is no cache to flush.
  KEXPECT_EQ(-ENXIO, generic_file_fsync(&file, 0, 0x7fffffffffffffffLL, 0));
  testfs_close(&file);

  // An anonymous inode: numbered, private, owner-only, and already dirty so never queued.
  struct inode *anon = alloc_anon_inode(mnt->mnt_sb);
  KASSERT_TRUE(!IS_ERR(anon));
  KEXPECT_TRUE(anon->i_ino != 0);
  KEXPECT_EQ((umode_t)0600, anon->i_mode);
  KEXPECT_TRUE(anon->i_flags & S_PRIVATE);
  KEXPECT_EQ((unsigned long)(IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES), anon->i_state);
  // The anonymous inode's mapping can still dirty pages.
  KEXPECT_TRUE(anon->i_mapping->a_ops->set_page_dirty != nullptr);
  iput(anon);
  KEXPECT_EQ(0, testfs_remove(f));
  mntput(mnt);
}

KTEST_LATE(libfs, page_cache_file_pages) {
  struct vfsmount *mnt = mount_testfs(ctx);
  KASSERT_TRUE(mnt);
  struct dentry *f = testfs_create(mnt->mnt_root, "f", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  struct inode *inode = f->d_inode;
  struct page *page = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(page);
  char *kaddr = static_cast<char *>(page_address(page));

  // A page read from no backing store is zeros, up to date and unlocked.
  memset(kaddr, 0xaa, PAGE_SIZE);
  page_flag_set(page, PG_locked);
  KEXPECT_EQ(0, simple_readpage(nullptr, page));
  KEXPECT_TRUE(PageUptodate(page) && !page_flag_test(page, PG_locked));
  KEXPECT_TRUE(kaddr[0] == 0 && kaddr[PAGE_SIZE - 1] == 0);

  // A short copy of a write at 100..110: the bytes not copied are zeroed, the size covers only
  // what was copied, and the page ends dirty and unlocked with the write's reference dropped.
  memset(kaddr, 0x55, PAGE_SIZE);
  ClearPageUptodate(page);
  page_flag_set(page, PG_locked);
  // Each simple_write_end drops one page reference, so an extra one is taken before every call.
  get_page(page);  // ours, to look at it afterwards
  inode_lock(inode);
  // Worked case: pos 100, len 10, copied 4. The size becomes 100 + 4 = 104. Because the page was
  // not up to date, bytes 104 to 109 are zeroed, while 103 and 110 keep their 0x55.
  KEXPECT_EQ(4, simple_write_end(nullptr, inode->i_mapping, 100, 10, 4, page, nullptr));
  inode_unlock(inode);
  KEXPECT_EQ((loff_t)104, inode->i_size);
  KEXPECT_TRUE(kaddr[103] == 0x55 && kaddr[104] == 0 && kaddr[109] == 0 && kaddr[110] == 0x55);
  KEXPECT_TRUE(PageUptodate(page) && page_flag_test(page, PG_dirty) && !page_flag_test(page, PG_locked));
  // A write that ends inside the file leaves the size alone.
  page_flag_set(page, PG_locked);
  get_page(page);
  inode_lock(inode);
  // The write ends at byte 2, below the size of 104, so the size stays 104.
  KEXPECT_EQ(2, simple_write_end(nullptr, inode->i_mapping, 0, 2, 2, page, nullptr));
  inode_unlock(inode);
  KEXPECT_EQ((loff_t)104, inode->i_size);
  // Drops the page's own reference from alloc_page. Both get_page references were consumed by
  // write_end.
  put_page(page);
  KEXPECT_EQ(0, testfs_remove(f));
  mntput(mnt);
}

// A write through a testfs file's page-cache operations, as a buffered write makes it: the first
// write_begin creates the page in the cache, locked and zeroed around the range; write_end grows
// the size, leaves the page up to date, dirty and unlocked; a second write finds the same page
// and keeps what the first wrote.
KTEST_LATE(libfs, page_cache_write_round_trip) {
  struct vfsmount *mnt = mount_testfs(ctx);
  KASSERT_TRUE(mnt);
  struct dentry *f = testfs_create(mnt->mnt_root, "f", 0644);
  KASSERT_TRUE(!IS_ERR(f));
  struct inode *inode = f->d_inode;
  struct address_space *mapping = inode->i_mapping;
  const struct address_space_operations *aops = mapping->a_ops;
  KASSERT_TRUE(aops->write_begin && aops->write_end);
  // Snapshot of the file-page count, to check that one page joins the cache and later leaves it.
  const long file_pages = (long)node_page_state_snapshot(&contig_page_data, NR_FILE_PAGES);

  inode_lock(inode);
  struct page *page = nullptr;
  void *fsdata = nullptr;
  // Offset PAGE_SIZE + 100 falls in page index 1. fsdata is handed on to the matching write_end.
  KASSERT_EQ(0, aops->write_begin(nullptr, mapping, PAGE_SIZE + 100, 10, 0, &page, &fsdata));
  KEXPECT_TRUE(page->mapping == mapping && page->index == 1);
  KEXPECT_TRUE(PageLocked(page) && !PageUptodate(page) && !PageDirty(page));
  KEXPECT_EQ(file_pages + 1, (long)node_page_state_snapshot(&contig_page_data, NR_FILE_PAGES));
  char *kaddr = static_cast<char *>(page_address(page));
  // The new page is zeroed outside the written range, at both ends of the page.
  KEXPECT_TRUE(kaddr[0] == 0 && kaddr[99] == 0 && kaddr[110] == 0 && kaddr[PAGE_SIZE - 1] == 0);
  memcpy(kaddr + 100, "0123456789", 10);
  KEXPECT_EQ(10, aops->write_end(nullptr, mapping, PAGE_SIZE + 100, 10, 10, page, fsdata));
  // The size becomes PAGE_SIZE + 100 + 10.
  KEXPECT_EQ((loff_t)PAGE_SIZE + 110, inode->i_size);
  KEXPECT_TRUE(PageUptodate(page) && PageDirty(page) && !PageLocked(page));

  struct page *again = nullptr;
  // The same index finds the cached page again, locked, and the bytes from the first write are
  // still there.
  KASSERT_EQ(0, aops->write_begin(nullptr, mapping, PAGE_SIZE, 4, 0, &again, &fsdata));
  KEXPECT_TRUE(again == page && PageLocked(again));
  KEXPECT_EQ(0, memcmp(kaddr + 100, "0123456789", 10));
  memcpy(kaddr, "abcd", 4);
  KEXPECT_EQ(4, aops->write_end(nullptr, mapping, PAGE_SIZE, 4, 4, again, fsdata));
  inode_unlock(inode);
  // This write ends at PAGE_SIZE + 4, inside the file, so the size is unchanged.
  KEXPECT_EQ((loff_t)PAGE_SIZE + 110, inode->i_size);
  KEXPECT_TRUE(find_get_entry(mapping, 0) == nullptr);  // the page before was never made

  // Eviction does not truncate yet: take the page out as truncation will.
  struct page *cached = find_get_entry(mapping, 1);
  KEXPECT_TRUE(cached == page);
  if (cached) {
    // The page is locked before it is taken out of the cache. The dirty bit is cleared first, and
    // the reference from find_get_entry is dropped after unlocking.
    lock_page(cached);
    ClearPageDirty(cached);
    delete_from_page_cache(cached);
    unlock_page(cached);
    put_page(cached);
  }
  KEXPECT_EQ(file_pages, (long)node_page_state_snapshot(&contig_page_data, NR_FILE_PAGES));
  // Drains this CPU's pending LRU additions, which can still hold the page.
  lru_add_drain();
  KEXPECT_EQ(0, testfs_remove(f));
  mntput(mnt);
}
