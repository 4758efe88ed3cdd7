// kernfs on a hierarchy of the test's own: listing while children come and go, removal that
// drains callbacks in progress, removal from a node's own write, writes, poll and notification,
// mappings of removed files, the tree's refusals and the reuse of inode numbers.
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/irqflags.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/namei.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>

#include "fs/kernfs/tests/kernfs_fixture.h"
#include "wait_until.h"

namespace {

int text_show(struct seq_file *sf, void *) {
  seq_puts(sf, "value\n");
  return 0;
}
const struct kernfs_ops text_ops = {.seq_show = text_show};

}  // namespace

// Every child present throughout a listing read one entry per call comes once, in hash order,
// while others are added and removed between the calls; the end position is 0x7fffffff.
KTEST_LATE(kernfs, listing_survives_churn_in_hash_order) {
  kt_hier h;
  KASSERT_TRUE(h.ok());
  char name[16];
  for (int i = 0; i < 24; i++) {
    snprintf(name, sizeof(name), "stay%d", i);
    KASSERT_TRUE(!IS_ERR(__kernfs_create_file(h.top(), name, 0444, 0, &text_ops, nullptr, nullptr, nullptr)));
  }
  struct file dir;
  KASSERT_EQ(0, kt_open(h.mnt, h.top(), &dir, FM_READ));
  static struct kt_listing l;
  l = {};
  int churn = 0;
  while (kt_list_one(&dir, &l)) {
    // A child that comes and one that goes between every two calls.
    snprintf(name, sizeof(name), "churn%d", churn);
    __kernfs_create_file(h.top(), name, 0444, 0, &text_ops, nullptr, nullptr, nullptr);
    if (churn >= 1) {
      snprintf(name, sizeof(name), "churn%d", churn - 1);
      kernfs_remove_by_name_ns(h.top(), name, nullptr);
    }
    churn++;
  }
  KEXPECT_EQ((loff_t)0x7fffffff, dir.f_pos);
  KEXPECT_EQ(0, strcmp(".", l.names[0]));
  KEXPECT_EQ(0, strcmp("..", l.names[1]));
  int stays = 0;
  unsigned int last_hash = 1;
  for (int i = 2; i < l.n; i++) {
    unsigned int hash = kernfs_name_hash(l.names[i], nullptr);
    KEXPECT_EQ((loff_t)hash, l.pos[i]);
    KEXPECT_TRUE(hash > last_hash);
    last_hash = hash;
    if (!strncmp(l.names[i], "stay", 4)) stays++;
  }
  KEXPECT_EQ(24, stays);
  testfs_close(&dir);
}

// A child not activated (a root that creates nodes deactivated) is neither listed nor found.
KTEST_LATE(kernfs, deactivated_child_is_invisible) {
  kt_hier h(KERNFS_ROOT_CREATE_DEACTIVATED);
  KASSERT_TRUE(h.ok());
  kernfs_activate(h.top());
  struct kernfs_node *seen = __kernfs_create_file(h.top(), "seen", 0444, 0, &text_ops, nullptr, nullptr, nullptr);
  struct kernfs_node *hidden = __kernfs_create_file(h.top(), "hidden", 0444, 0, &text_ops, nullptr, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(seen) && !IS_ERR(hidden));
  kernfs_activate(seen);

  struct file dir;
  KASSERT_EQ(0, kt_open(h.mnt, h.top(), &dir, FM_READ));
  static struct kt_listing l;
  l = {};
  while (kt_list_one(&dir, &l)) {
  }
  KEXPECT_EQ(3, l.n);
  KEXPECT_EQ(0, strcmp("seen", l.names[2]));
  testfs_close(&dir);

  struct dentry *d = lookup_one_len_unlocked("hidden", h.mnt->mnt_root, 6);
  KASSERT_TRUE(!IS_ERR(d));
  KEXPECT_TRUE(d_is_negative(d));
  dput(d);
  kernfs_activate(hidden);
  d = lookup_one_len_unlocked("hidden", h.mnt->mnt_root, 6);
  KASSERT_TRUE(!IS_ERR(d));
  KEXPECT_TRUE(!d_is_negative(d));
  dput(d);
}

// The tree's refusals; each leaves the tree as it was.
KTEST_LATE(kernfs, refusals) {
  kt_hier h;
  KASSERT_TRUE(h.ok());
  struct kernfs_node *dir = kernfs_create_dir_ns(h.top(), "d", 0755, nullptr, nullptr);
  struct kernfs_node *empty = kernfs_create_empty_dir(h.top(), "mnt");
  KASSERT_TRUE(!IS_ERR(dir) && !IS_ERR(empty));

  KEXPECT_EQ(-EEXIST, PTR_ERR(kernfs_create_dir_ns(h.top(), "d", 0755, nullptr, nullptr)));
  KEXPECT_EQ(-ENOENT, PTR_ERR(kernfs_create_dir_ns(empty, "x", 0755, nullptr, nullptr)));
  // A tag where the directory takes none.
  KEXPECT_EQ(-EINVAL, PTR_ERR(kernfs_create_dir_ns(dir, "t", 0755, nullptr, &h)));
  struct kernfs_node *file = __kernfs_create_file(dir, "f", 0444, 0, &text_ops, nullptr, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(file));
  KEXPECT_EQ(-EINVAL, PTR_ERR(kernfs_create_dir_ns(file, "under_file", 0755, nullptr, nullptr)));

  KEXPECT_EQ(-EINVAL, kernfs_rename_ns(h.top(), dir, "x", nullptr));
  KEXPECT_EQ(0, kernfs_rename_ns(file, dir, "f", nullptr));
  KEXPECT_EQ(-ENOENT, kernfs_rename_ns(file, empty, "f", nullptr));
  KEXPECT_EQ(0, kernfs_rename_ns(file, h.top(), "g", nullptr));
  struct kernfs_node *found = kernfs_walk_and_get_ns(h.top(), "/g", nullptr);
  KEXPECT_TRUE(found == file);
  kernfs_put(found);
  KEXPECT_TRUE(kernfs_find_and_get(dir, "f") == nullptr);

  kernfs_get(dir);
  kernfs_remove(dir);
  KEXPECT_EQ(-ENOENT, PTR_ERR(kernfs_create_dir_ns(dir, "late", 0755, nullptr, nullptr)));
  kernfs_put(dir);
  KEXPECT_EQ(-ENOENT, kernfs_remove_by_name_ns(h.top(), "d", nullptr));
}

KTEST_LATE(kernfs, freed_inode_number_is_reused) {
  kt_hier h;
  KASSERT_TRUE(h.ok());
  struct kernfs_node *a = kernfs_create_dir_ns(h.top(), "a", 0755, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(a));
  unsigned int ino = a->ino;
  kernfs_remove(a);
  struct kernfs_node *b = kernfs_create_dir_ns(h.top(), "b", 0755, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(b));
  KEXPECT_EQ(ino, b->ino);
}

namespace {

struct wr_state {
  size_t seen_len;
  int calls;
  ssize_t result;
};
struct wr_state wr;

ssize_t record_write(struct kernfs_open_file *, char *buf, size_t len, loff_t) {
  wr.seen_len = len;
  wr.calls++;
  return wr.result ? wr.result : (ssize_t)len;
}
const struct kernfs_ops write_ops = {.seq_show = text_show, .write = record_write};
const struct kernfs_ops atomic_ops = {.atomic_write_len = 100, .write = record_write};

}  // namespace

// Writes are cut to a page, or refused above atomic_write_len; a failing owner leaves the
// position; poll turns to 0x4f at a notification and back to 0x45 at the next read, and two
// notifications before the work runs count once.
KTEST_LATE(kernfs, writes_poll_and_notify) {
  kt_hier h;
  KASSERT_TRUE(h.ok());
  struct kernfs_node *kn = __kernfs_create_file(h.top(), "w", 0644, 4096, &write_ops, nullptr, nullptr, nullptr);
  struct kernfs_node *an = __kernfs_create_file(h.top(), "a", 0200, 4096, &atomic_ops, nullptr, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(kn) && !IS_ERR(an));
  static char big[4097];
  memset(big, 'x', sizeof(big));

  struct file file;
  KASSERT_EQ(0, kt_open(h.mnt, kn, &file, FM_READ | FM_WRITE));
  wr = {};
  KEXPECT_EQ(4096, (long)file.f_op->write(&file, big, 4097, &file.f_pos));
  KEXPECT_EQ(4096u, wr.seen_len);
  KEXPECT_EQ((loff_t)4096, file.f_pos);
  wr.result = -EIO;
  KEXPECT_EQ(-EIO, (long)file.f_op->write(&file, big, 10, &file.f_pos));
  KEXPECT_EQ((loff_t)4096, file.f_pos);

  char buf[32];
  KEXPECT_EQ(6, kt_read_all(&file, buf, sizeof(buf), sizeof(buf)));
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  int event = atomic_read(&kn->attr.open->event);
  {
    // Both before the work can run here.
    unsigned long flags;
    local_irq_save(flags);
    kernfs_notify(kn);
    kernfs_notify(kn);
    local_irq_restore(flags);
  }
  KEXPECT_WITHIN(100, atomic_read(&kn->attr.open->event) != event);
  schedule_timeout_uninterruptible(5);
  KEXPECT_EQ(event + 1, atomic_read(&kn->attr.open->event));
  KEXPECT_EQ(0x4fu, file.f_op->poll(&file, nullptr));
  KEXPECT_EQ(6, kt_read_all(&file, buf, sizeof(buf), sizeof(buf)));
  KEXPECT_EQ(0x45u, file.f_op->poll(&file, nullptr));
  testfs_close(&file);

  struct file af;
  KASSERT_EQ(0, kt_open(h.mnt, an, &af, FM_WRITE));
  wr = {};
  KEXPECT_EQ(-E2BIG, (long)af.f_op->write(&af, big, 101, &af.f_pos));
  KEXPECT_EQ(0, wr.calls);
  KEXPECT_EQ(100, (long)af.f_op->write(&af, big, 100, &af.f_pos));
  testfs_close(&af);
}

namespace {

int sigbus_fault(struct vm_area_struct *, struct vm_fault *) { return 0; }
void some_close(struct vm_area_struct *) {}
const struct vm_operations_struct owner_vm_ops = {.fault = sigbus_fault};
const struct vm_operations_struct closing_vm_ops = {.close = some_close, .fault = sigbus_fault};
const struct vm_operations_struct *next_vm_ops;

int owner_mmap(struct kernfs_open_file *, struct vm_area_struct *vma) {
  vma->vm_ops = next_vm_ops;
  return 0;
}
const struct kernfs_ops mmap_ops = {.mmap = owner_mmap};

}  // namespace

// The owner's mapping is wrapped: faults reach it while the node lives and fail with a bus
// error once it is removed; owners whose mappings have a close are refused.
KTEST_LATE(kernfs, mappings_are_cut_at_removal) {
  kt_hier h;
  KASSERT_TRUE(h.ok());
  struct kernfs_node *kn = __kernfs_create_file(h.top(), "m", 0600, 4096, &mmap_ops, nullptr, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(kn));
  struct file file;
  KASSERT_EQ(0, kt_open(h.mnt, kn, &file, FM_READ | FM_WRITE));

  struct vm_area_struct vma = {};
  vma.vm_file = &file;
  next_vm_ops = &closing_vm_ops;
  KEXPECT_EQ(-EINVAL, file.f_op->mmap(&file, &vma));
  next_vm_ops = &owner_vm_ops;
  KASSERT_EQ(0, file.f_op->mmap(&file, &vma));
  KASSERT_TRUE(vma.vm_ops != &owner_vm_ops && vma.vm_ops->fault);
  struct vm_fault vmf = {};
  KEXPECT_EQ(0, vma.vm_ops->fault(&vma, &vmf));

  kernfs_remove(kn);
  KEXPECT_EQ(VM_FAULT_SIGBUS, vma.vm_ops->fault(&vma, &vmf));
  KEXPECT_EQ(-ENODEV, file.f_op->mmap(&file, &vma));
  testfs_close(&file);
}

// --- draining ---

namespace {

struct blocker {
  struct completion entered;
  struct completion go;
  atomic_t seq;
  atomic_t shown_at;
  atomic_t removed_at;
};
struct blocker blk;

int blocking_show(struct seq_file *sf, void *) {
  complete(&blk.entered);
  wait_for_completion(&blk.go);
  atomic_set(&blk.shown_at, atomic_inc_return(&blk.seq));
  seq_puts(sf, "late\n");
  return 0;
}
const struct kernfs_ops blocking_ops = {.seq_show = blocking_show};

struct read_job {
  struct file *file;
  long result;
};

int read_fn(void *p) {
  auto *job = static_cast<struct read_job *>(p);
  char buf[16];
  job->file->f_pos = 0;
  job->result = (long)job->file->f_op->read(job->file, buf, sizeof(buf), &job->file->f_pos);
  return 0;
}

int remove_fn(void *p) {
  kernfs_remove(static_cast<struct kernfs_node *>(p));
  atomic_set(&blk.removed_at, atomic_inc_return(&blk.seq));
  return 0;
}

}  // namespace

// A removal waits for a show in progress; afterwards the open file reads ENODEV and polls 0x4f.
KTEST_LATE(kernfs_drain, removal_waits_for_a_show) {
  kt_hier h;
  KASSERT_TRUE(h.ok());
  struct kernfs_node *dir = kernfs_create_dir_ns(h.top(), "dir", 0755, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(dir));
  struct kernfs_node *kn = __kernfs_create_file(dir, "slow", 0444, 0, &blocking_ops, nullptr, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(kn));
  init_completion(&blk.entered);
  init_completion(&blk.go);
  atomic_set(&blk.seq, 0);
  atomic_set(&blk.shown_at, 0);
  atomic_set(&blk.removed_at, 0);

  struct file file;
  KASSERT_EQ(0, kt_open(h.mnt, kn, &file, FM_READ));
  struct read_job rj = {&file, 0};
  struct task_struct *reader = kthread_run(read_fn, &rj, "vxkfrd");
  KASSERT_TRUE(!IS_ERR(reader));
  wait_for_completion(&blk.entered);
  struct task_struct *remover = kthread_run(remove_fn, dir, "vxkfrm");
  KASSERT_TRUE(!IS_ERR(remover));
  // The subtree is deactivated at once but its removal waits for the show.
  KEXPECT_WITHIN(100, !kernfs_active(kn));
  schedule_timeout_uninterruptible(20);
  KEXPECT_EQ(0, atomic_read(&blk.removed_at));
  complete(&blk.go);
  KEXPECT_WITHIN(500, atomic_read(&blk.removed_at) != 0);
  KEXPECT_TRUE(atomic_read(&blk.shown_at) != 0 && atomic_read(&blk.shown_at) < atomic_read(&blk.removed_at));
  KEXPECT_EQ(5L, rj.result);

  char buf[16];
  file.f_pos = 0;
  KEXPECT_EQ(-ENODEV, (long)file.f_op->read(&file, buf, sizeof(buf), &file.f_pos));
  KEXPECT_EQ(0x4fu, file.f_op->poll(&file, nullptr));
  testfs_close(&file);
}

// A subtree that was never activated is removed without waiting for anyone.
KTEST_LATE(kernfs_drain, never_activated_subtree_goes_at_once) {
  kt_hier h(KERNFS_ROOT_CREATE_DEACTIVATED);
  KASSERT_TRUE(h.ok());
  kernfs_activate(h.top());
  struct kernfs_node *dir = kernfs_create_dir_ns(h.top(), "pending", 0755, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(dir));
  KASSERT_TRUE(!IS_ERR(__kernfs_create_file(dir, "f", 0444, 0, &text_ops, nullptr, nullptr, nullptr)));
  KEXPECT_TRUE(!kernfs_active(dir));
  kernfs_remove(dir);
  KEXPECT_TRUE(kernfs_find_and_get(h.top(), "pending") == nullptr);
}

namespace {

struct self_state {
  struct completion both_in;
  struct completion go;
  atomic_t inside;
  atomic_t seq;
  atomic_t winners;
  atomic_t winner_done_at;
  atomic_t loser_back_at;
};
struct self_state ss;

ssize_t self_removing_write(struct kernfs_open_file *of, char *, size_t len, loff_t) {
  if (atomic_inc_return(&ss.inside) == 2) complete(&ss.both_in);
  wait_for_completion(&ss.go);
  if (kernfs_remove_self(of->kn)) {
    atomic_inc(&ss.winners);
    // The loser must still be waiting when this store returns.
    schedule_timeout_uninterruptible(10);
    atomic_set(&ss.winner_done_at, atomic_inc_return(&ss.seq));
  } else {
    atomic_set(&ss.loser_back_at, atomic_inc_return(&ss.seq));
  }
  return (ssize_t)len;
}
const struct kernfs_ops self_ops = {.write = self_removing_write};

int write_fn(void *p) {
  struct file *file = static_cast<struct file *>(p);
  file->f_op->write(file, "1", 1, &file->f_pos);
  return 0;
}

}  // namespace

// Of two stores removing their own file, exactly one performs the removal; the other returns
// only after the winner's store has returned.
KTEST_LATE(kernfs_drain, remove_self_race) {
  kt_hier h;
  KASSERT_TRUE(h.ok());
  struct kernfs_node *kn = __kernfs_create_file(h.top(), "delete", 0200, 0, &self_ops, nullptr, nullptr, nullptr);
  KASSERT_TRUE(!IS_ERR(kn));
  ss = {};
  init_completion(&ss.both_in);
  init_completion(&ss.go);
  static struct file f1, f2;
  KASSERT_EQ(0, kt_open(h.mnt, kn, &f1, FM_WRITE));
  KASSERT_EQ(0, kt_open(h.mnt, kn, &f2, FM_WRITE));
  KASSERT_TRUE(!IS_ERR(kthread_run(write_fn, &f1, "vxkfw1")));
  KASSERT_TRUE(!IS_ERR(kthread_run(write_fn, &f2, "vxkfw2")));
  wait_for_completion(&ss.both_in);
  complete_all(&ss.go);
  KEXPECT_WITHIN(500, atomic_read(&ss.winner_done_at) != 0 && atomic_read(&ss.loser_back_at) != 0);
  KEXPECT_EQ(1, atomic_read(&ss.winners));
  KEXPECT_TRUE(atomic_read(&ss.loser_back_at) > atomic_read(&ss.winner_done_at));
  KEXPECT_TRUE(kernfs_find_and_get(h.top(), "delete") == nullptr);
  testfs_close(&f1);
  testfs_close(&f2);
}
