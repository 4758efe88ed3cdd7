// The lock-free walk against a rename and a mount on the other hardware thread, under seeded
// thread turns: every walk ends at the right file or fails cleanly, never somewhere else.
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/sched.h>
#include <vorex/timer.h>

#include "cpu_thread.h"
#include "fs/tests/namei_fixture.h"

using namespace namei_fixture;
using ktest_cpu::other_cpu;
using ktest_cpu::start_on;

namespace {

struct walker_arg {
  struct path root;
  const char *names[2];
  struct dentry *right[2][2];  // per name: the answers that are allowed besides ENOENT
  int rounds;
  long found, missing, bad;
  struct completion done;
};

int walker(void *data) {
  auto *a = static_cast<walker_arg *>(data);
  for (int i = 0; i < a->rounds; i++) {
    int which = i & 1;
    struct path p;
    int err = vfs_path_lookup(a->root.dentry, a->root.mnt, a->names[which], 0, &p);
    if (err == -ENOENT) {
      a->missing++;
    } else if (err) {
      a->bad++;
    } else {
      if (p.dentry == a->right[which][0] || p.dentry == a->right[which][1])
        a->found++;
      else
        a->bad++;
      path_put(&p);
    }
  }
  complete(&a->done);
  ktest_park();
}

// Moves `d` under `dir` with its own name, as a rename's final step does.
void move_to(struct dentry *d, struct dentry *dir) {
  struct dentry *target = d_alloc_name(dir, "b");
  if (!target) return;
  d_add(target, nullptr);
  d_move(d, target);
  dput(target);
}

}  // namespace

KTEST_LATE(namei_race, walks_against_d_move) {
  tree t;
  KASSERT_TRUE(t.ok);
  struct dentry *a = t.dir(nullptr, "a"), *c = t.dir(nullptr, "c");
  struct dentry *b = a ? t.dir(a, "b") : nullptr;
  struct dentry *f = b ? t.file(b, "f") : nullptr;
  struct dentry *other = c ? t.file(c, "f") : nullptr;  // a file that is never the answer
  KASSERT_TRUE(f && other);
  walker_arg w = {t.root(), {"a/b/f", "c/b/f"}, {{f, nullptr}, {f, nullptr}}, 10000, 0, 0, 0, {}};
  init_completion(&w.done);
  struct task_struct *k = start_on(other_cpu(), walker, &w, "namei-walker");
  KASSERT_TRUE(!IS_ERR(k));
  int moves = 0;
  while (!completion_done(&w.done)) {
    move_to(b, (moves & 1) ? a : c);
    moves++;
  }
  wait_for_completion(&w.done);
  if (moves & 1) move_to(b, a);
  KEXPECT_EQ(0, w.bad);
  KEXPECT_EQ(10000, w.found + w.missing);
  KEXPECT_TRUE(w.found > 0 && moves > 1);
}

KTEST_LATE(namei_race, walks_against_mounting) {
  tree t(true);
  KASSERT_TRUE(t.ok);
  struct dentry *m = t.dir(nullptr, "m");
  struct dentry *under = m ? t.file(m, "x") : nullptr;
  KASSERT_TRUE(under != nullptr);
  struct vfsmount *upper = vfs_kern_mount(&testfs_type, 0, "testfs", nullptr);
  KASSERT_TRUE(!IS_ERR(upper));
  struct dentry *over = tree::keep(testfs_create(upper->mnt_root, "x", 0644));
  KASSERT_TRUE(over != nullptr);
  walker_arg w = {t.root(), {"m/x", "/m/../m/x"}, {{under, over}, {under, over}}, 4000, 0, 0, 0, {}};
  init_completion(&w.done);
  struct task_struct *k = start_on(other_cpu(), walker, &w, "namei-walker");
  KASSERT_TRUE(!IS_ERR(k));
  while (READ_ONCE(w.found) < 1000) schedule_timeout_uninterruptible(1);
  KEXPECT_EQ(0, attach(upper, t.mnt, m));
  wait_for_completion(&w.done);
  KEXPECT_EQ(0, w.bad);
  KEXPECT_EQ(0, w.missing);
  KEXPECT_EQ(4000, w.found);
  detach(upper);
}
