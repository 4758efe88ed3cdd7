// Descriptor tables shared by two kernel threads on the two hardware threads: a close racing
// lock-free lookups of the same descriptor, and a growth racing installations into reserved
// slots. Run under short seeded thread turns so the threads meet at many points.
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/ktest.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>

#include "cpu_thread.h"
#include "file_fixture.h"
#include "wait_until.h"

namespace {

using ktest_cpu::other_cpu;
using ktest_cpu::start_on;

// Released files are marked, so that a reader holding one sees it.
void *const kReleased = (void *)0xdead0001;
int released;
int mark_release(struct inode *, struct file *file) {
  file->private_data = kReleased;
  __atomic_add_fetch(&released, 1, __ATOMIC_SEQ_CST);
  return 0;
}
constinit const struct file_operations race_fops = {.release = mark_release};

// Makes `files` the calling thread's table (one more user) and gives back the thread's own.
struct files_swap {
  struct files_struct *own;
  explicit files_swap(struct files_struct *files) {
    atomic_inc(&files->count);
    task_lock(current);
    own = current->files;
    current->files = files;
    task_unlock(current);
  }
  ~files_swap() { reset_files_struct(own); }
};

struct reader_arg {
  struct files_struct *files;
  unsigned int fd;
  bool stop;
  long got, none, bad;
  struct completion done;
};

int looker(void *data) {
  auto *a = static_cast<reader_arg *>(data);
  {
    files_swap swap(a->files);
    while (!__atomic_load_n(&a->stop, __ATOMIC_ACQUIRE)) {
      struct file *f = fget(a->fd);
      if (!f) {
        __atomic_add_fetch(&a->none, 1, __ATOMIC_RELAXED);
        continue;
      }
      // A file whose count had reached zero may already be released (and freed after the
      // grace period): holding a reference, we must never see one.
      if (f->private_data == kReleased || f->f_op != &race_fops || atomic_long_read(&f->f_count) < 1) a->bad++;
      __atomic_add_fetch(&a->got, 1, __ATOMIC_RELAXED);
      fput(f);
    }
  }
  complete(&a->done);
  ktest_park();
}

struct installer_arg {
  struct files_struct *files;
  struct file *files_to_install[32];
  unsigned int fds[32];
  int n;
  struct completion done;
};

int installer(void *data) {
  auto *a = static_cast<installer_arg *>(data);
  {
    files_swap swap(a->files);
    for (int i = 0; i < a->n; i++) fd_install(a->fds[i], a->files_to_install[i]);
  }
  complete(&a->done);
  ktest_park();
}

// The case's own table, shared with the helper, and its limit.
struct shared_table {
  file_fixture::fs fs;
  struct dentry *d = nullptr;
  struct files_struct *files = nullptr;
  bool ok = false;
  shared_table() {
    int err = 0;
    files = dup_fd(current->files, &err);
    d = fs.node(S_IFREG | 0644);
    if (!files || !d || !fs.ok) return;
    for (unsigned int fd = 0; fd < files->fdt->max_fds; fd++) __close_fd(files, fd);
    ok = true;
  }
  ~shared_table() {
    if (files) put_files_struct(files);
    if (d) dput(d);
    flush_delayed_fput();
    rcu_barrier();
  }
  struct file *open() {
    struct file *f = fs.open(d, FM_READ, &race_fops);
    return IS_ERR(f) ? nullptr : f;
  }
};

}  // namespace

KTEST_LATE(fdtable_race, close_against_lookups) {
  shared_table t;
  KASSERT_TRUE(t.ok);
  const int rounds = 12;
  released = 0;
  long got = 0, bad = 0;
  {
    files_swap swap(t.files);
    reader_arg a = {t.files, 3, false, 0, 0, 0, {}};
    init_completion(&a.done);
    // Fill 0-2 so that the raced descriptor is 3 every round.
    for (int i = 0; i < 3; i++) {
      struct file *f = t.open();
      KASSERT_TRUE(f != nullptr);
      KASSERT_EQ(i, get_unused_fd_flags(0));
      fd_install((unsigned int)i, f);
    }
    struct task_struct *k = start_on(other_cpu(), looker, &a, "fd-looker");
    KASSERT_TRUE(!IS_ERR(k));
    for (int r = 0; r < rounds; r++) {
      struct file *f = t.open();
      KASSERT_TRUE(f != nullptr);
      KASSERT_EQ(3, get_unused_fd_flags(0));
      fd_install(3, f);
      // Let the reader find it a few times, then close under it.
      long seen = __atomic_load_n(&a.got, __ATOMIC_RELAXED);
      for (int spin = 0; spin < 200000 && __atomic_load_n(&a.got, __ATOMIC_RELAXED) - seen < 3; spin++) barrier();
      KEXPECT_EQ(0, __close_fd(t.files, 3));
    }
    __atomic_store_n(&a.stop, true, __ATOMIC_RELEASE);
    wait_for_completion(&a.done);
    got = a.got;
    bad = a.bad;
  }
  KEXPECT_EQ(0L, bad);
  KEXPECT_TRUE(got > 0);
  // Every raced file is released exactly once, whoever dropped the last reference.
  KEXPECT_WITHIN(20, __atomic_load_n(&released, __ATOMIC_SEQ_CST) == rounds);
  KEXPECT_EQ(rounds, released);
}

KTEST_LATE(fdtable_race, growth_against_installs) {
  shared_table t;
  KASSERT_TRUE(t.ok);
  installer_arg a = {};
  a.files = t.files;
  a.n = 32;
  init_completion(&a.done);
  {
    files_swap swap(t.files);
    for (int i = 0; i < a.n; i++) {
      a.files_to_install[i] = t.open();
      KASSERT_TRUE(a.files_to_install[i] != nullptr);
      int fd = get_unused_fd_flags(0);
      KASSERT_EQ(i, fd);
      a.fds[i] = (unsigned int)fd;
    }
    struct task_struct *k = start_on(other_cpu(), installer, &a, "fd-installer");
    KASSERT_TRUE(!IS_ERR(k));
    // Grow twice while the installer stores into the reserved slots.
    struct file *g = t.open();
    KASSERT_TRUE(g != nullptr);
    KEXPECT_EQ(40, f_dupfd(40, g, 0));
    KEXPECT_EQ(300, f_dupfd(300, g, 0));
    fput(g);
    wait_for_completion(&a.done);
    KEXPECT_EQ(512u, t.files->fdt->max_fds);
    for (int i = 0; i < a.n; i++) {
      struct file *f = fget(a.fds[i]);
      KEXPECT_TRUE(f == a.files_to_install[i]);
      if (f) fput(f);
    }
  }
}
