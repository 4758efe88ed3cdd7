// Descriptor tables on the running kernel, each case on a private table of its own made current
// for the case: allocation order and hint, growth and its limits, the dup calls' rules,
// path-only files, fork's copy, close-on-exec and the light lookups.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/ktest.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>

#include "file_fixture.h"
#include "log_scan.h"
#include "user_mode.h"

namespace {

int releases;
struct task_struct *released_by;
int count_release(struct inode *, struct file *) {
  releases++;
  released_by = current;
  return 0;
}
constinit const struct file_operations counting_fops = {.release = count_release};

// The case's own empty table as the current task's, the descriptor limit set for the case, and
// a file to install. Everything goes back at the end.
struct table_scope {
  file_fixture::fs fs;
  struct dentry *d = nullptr;
  struct files_struct *saved = nullptr;
  struct files_struct *files = nullptr;
  unsigned long saved_limit;
  unsigned int saved_nr_open;
  bool ok = false;

  explicit table_scope(unsigned long limit = 1024) {
    saved_limit = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
    saved_nr_open = sysctl_nr_open;
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = limit;
    int err = 0;
    files = dup_fd(current->files, &err);
    d = fs.node(S_IFREG | 0644);
    if (!files || !d || !fs.ok) return;
    for (unsigned int fd = 0; fd < files->fdt->max_fds; fd++) __close_fd(files, fd);
    task_lock(current);
    saved = current->files;
    current->files = files;
    task_unlock(current);
    ok = true;
  }
  ~table_scope() {
    if (saved) reset_files_struct(saved);  // drops the case's table, closing what is left
    else if (files) put_files_struct(files);
    if (d) dput(d);
    current->signal->rlim[RLIMIT_NOFILE].rlim_cur = saved_limit;
    sysctl_nr_open = saved_nr_open;
    flush_delayed_fput();
    rcu_barrier();
  }
  struct file *open(fmode_t mode = FM_READ) {
    struct file *f = fs.open(d, mode, &counting_fops);
    return IS_ERR(f) ? nullptr : f;
  }
  // Reserves the lowest free descriptor and installs a new file there.
  int install(fmode_t mode = FM_READ, unsigned int flags = 0) {
    int fd = get_unused_fd_flags(flags);
    if (fd < 0) return fd;
    struct file *f = open(mode);
    if (!f) {
      put_unused_fd((unsigned int)fd);
      return -ENOMEM;
    }
    fd_install((unsigned int)fd, f);
    return fd;
  }
  struct file *slot(unsigned int fd) { return fd < files->fdt->max_fds ? files->fdt->fd[fd] : nullptr; }
  bool is_open(unsigned int fd) {
    struct fdtable *fdt = files->fdt;
    return fd < fdt->max_fds && (fdt->open_fds[fd / 32] & (1u << (fd % 32)));
  }
};

}  // namespace

KTEST_LATE(fdtable, lowest_free_first_and_the_hint) {
  table_scope t;
  KASSERT_TRUE(t.ok);
  for (int want = 0; want < 3; want++) KEXPECT_EQ(want, t.install());
  KEXPECT_EQ(0, __close_fd(t.files, 1));
  KEXPECT_EQ(-EBADF, __close_fd(t.files, 1));
  KEXPECT_EQ(-EBADF, __close_fd(t.files, 5000));
  KEXPECT_EQ(1, t.install());
  // A start above the hint leaves the hint alone: the plain allocation fills the lower hole.
  KEXPECT_EQ(0, __close_fd(t.files, 2));
  struct file *f = t.slot(0);
  KEXPECT_EQ(10, f_dupfd(10, f, 0));
  KEXPECT_EQ(11, f_dupfd(10, f, O_CLOEXEC));
  KEXPECT_TRUE(!get_close_on_exec(10) && get_close_on_exec(11));
  KEXPECT_EQ(2, t.install());
  KEXPECT_EQ(3, t.install());
  KEXPECT_EQ(-EINVAL, f_dupfd(1024, f, 0));  // at RLIMIT_NOFILE
  KEXPECT_EQ(3L, atomic_long_read(&f->f_count));  // fd 0, 10 and 11

  // Reserved but not installed: taken, yet no file.
  int r = get_unused_fd_flags(0);
  KEXPECT_EQ(4, r);
  KEXPECT_TRUE(t.is_open(4) && !t.slot(4) && !fget(4));
  put_unused_fd(4);
  KEXPECT_TRUE(!t.is_open(4));
  KEXPECT_EQ(4, get_unused_fd_flags(0));
  put_unused_fd(4);

  // A slot that holds a pointer though its descriptor is free is reported and cleared.
  u64 from = log_seq_now();
  t.files->fdt->fd[4] = f;
  KEXPECT_EQ(4, get_unused_fd_flags(0));
  KEXPECT_EQ(1, log_count(from, "alloc_fd: slot 4 not NULL!"));
  KEXPECT_TRUE(t.slot(4) == nullptr);
  put_unused_fd(4);
}

KTEST_LATE(fdtable, growth_sizes_and_nr_open) {
  table_scope t(1u << 20);
  KASSERT_TRUE(t.ok);
  KEXPECT_EQ(32u, t.files->fdt->max_fds);
  KEXPECT_TRUE(t.files->fdt == &t.files->fdtab);
  struct file *f = t.open();
  KASSERT_TRUE(f != nullptr);
  KEXPECT_EQ(5, f_dupfd(5, f, O_CLOEXEC));
  static const struct {
    unsigned int start, nr_open;
    int ret;
    unsigned int slots;
  } cases[] = {
      {32, 1048576, 32, 256}, {256, 1048576, 256, 512}, {1000, 1000, -EMFILE, 512}, {999, 1000, 999, 1024},
  };
  for (const auto &c : cases) {
    sysctl_nr_open = c.nr_open;
    KEXPECT_EQ(c.ret, f_dupfd(c.start, f, 0));
    KEXPECT_EQ(c.slots, t.files->fdt->max_fds);
    // Everything installed before the growth is still there.
    KEXPECT_TRUE(t.slot(5) == f && get_close_on_exec(5));
  }
  KEXPECT_TRUE(fget_raw(999) == f);
  fput(f);
  fput(f);  // the reference of open()
}

KTEST_LATE(fdtable, dup_rules) {
  table_scope t(8);
  KASSERT_TRUE(t.ok);
  for (int i = 0; i < 3; i++) KEXPECT_EQ(i, t.install());
  // A descriptor above the limit, made while the limit was higher.
  struct file *f = t.slot(0);
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 64;
  KEXPECT_EQ(20, f_dupfd(20, f, 0));
  current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 8;
  int reserved = get_unused_fd_flags(0);
  KEXPECT_EQ(3, reserved);

  static const struct {
    const char *what;
    int call;  // 2: dup2, 3: dup3
    unsigned int oldfd, newfd;
    int flags;
    long ret;
  } cases[] = {
      {"dup2 onto itself above the limit", 2, 20, 20, 0, 20},
      {"dup2 of a free descriptor onto itself", 2, 7, 7, 0, -EBADF},
      {"dup3 onto itself", 3, 1, 1, 0, -EINVAL},
      {"dup3 with a flag other than O_CLOEXEC", 3, 1, 4, 1, -EINVAL},
      {"dup3 onto the limit", 3, 1, 8, 0, -EBADF},
      {"dup3 of a free descriptor", 3, 6, 4, 0, -EBADF},
      {"dup2 onto a reserved descriptor", 2, 1, 3, 0, -EBUSY},
      {"dup2 onto a free descriptor", 2, 1, 5, 0, 5},
      {"dup3 with O_CLOEXEC onto an installed one", 3, 2, 5, O_CLOEXEC, 5},
  };
  for (const auto &c : cases) {
    long ret = c.call == 2 ? sys_dup2(c.oldfd, c.newfd) : sys_dup3(c.oldfd, c.newfd, c.flags);
    if (ret != c.ret) ktest_fail(ctx, __FILE__, __LINE__, c.what, ret, c.ret, true);
  }
  KEXPECT_TRUE(t.slot(5) == t.slot(2) && get_close_on_exec(5));
  KEXPECT_EQ(2L, atomic_long_read(&t.slot(2)->f_count));  // at 2 and 5; what dup2 put at 5 first was closed
  // dup: the lowest free descriptor, close-on-exec clear.
  set_close_on_exec(2, 1);
  KEXPECT_EQ(4, sys_dup(2));
  KEXPECT_TRUE(t.slot(4) == t.slot(2) && !get_close_on_exec(4));
  KEXPECT_EQ(-EBADF, sys_dup(7));
  put_unused_fd(3);

  // replace_fd: null closes; at the limit -EBADF; else dup2's rules.
  KEXPECT_EQ(0, replace_fd(4, nullptr, 0));
  KEXPECT_TRUE(!t.is_open(4));
  KEXPECT_EQ(-EBADF, replace_fd(8, f, 0));
  KEXPECT_EQ(6, replace_fd(6, f, O_CLOEXEC));
  KEXPECT_TRUE(t.slot(6) == f && get_close_on_exec(6));
}

KTEST_LATE(fdtable, path_only_files) {
  table_scope t;
  KASSERT_TRUE(t.ok);
  int fd = t.install(FM_PATH);
  KASSERT_EQ(0, fd);
  long dup = sys_dup((unsigned int)fd);
  KEXPECT_EQ(1L, dup);
  KEXPECT_TRUE(fget(1) == nullptr);
  KEXPECT_EQ(0ul, __fdget(1));
  struct file *raw = fget_raw(1);
  KEXPECT_TRUE(raw != nullptr && raw == t.slot(0));
  if (raw) fput(raw);
  KEXPECT_TRUE(__fdget_raw(1) == (unsigned long)t.slot(0));
}

KTEST_LATE(fdtable, fork_copy_and_close_on_exec) {
  table_scope t;
  KASSERT_TRUE(t.ok);
  for (int i = 0; i < 6; i++) KEXPECT_EQ(i, t.install(FM_READ, i % 2 ? O_CLOEXEC : 0));
  int reserved = get_unused_fd_flags(0);
  KEXPECT_EQ(6, reserved);
  struct file *f = t.open();
  KASSERT_TRUE(f != nullptr);
  KEXPECT_EQ(300, f_dupfd(300, f, O_CLOEXEC));  // the copy needs a grown table
  fput(f);

  int err = 1;
  struct files_struct *child = dup_fd(t.files, &err);
  KASSERT_TRUE(child != nullptr);
  struct fdtable *cfdt = child->fdt;
  KEXPECT_EQ(512u, cfdt->max_fds);
  // The sibling's reservation is free in the copy; installed descriptors are shared files.
  KEXPECT_TRUE(!(cfdt->open_fds[0] & (1u << 6)) && cfdt->fd[6] == nullptr);
  for (unsigned int fd = 0; fd < 6; fd++) KEXPECT_TRUE(cfdt->fd[fd] == t.slot(fd));
  KEXPECT_TRUE(cfdt->fd[300] == t.slot(300));
  KEXPECT_EQ(2L, atomic_long_read(&t.slot(0)->f_count));
  KEXPECT_EQ(0x2au, cfdt->close_on_exec[0]);

  do_close_on_exec(child);
  for (unsigned int fd = 0; fd < 6; fd++) KEXPECT_EQ(fd % 2 == 0, cfdt->fd[fd] != nullptr);
  KEXPECT_TRUE(cfdt->fd[300] == nullptr);
  KEXPECT_EQ(0u, cfdt->close_on_exec[0]);
  KEXPECT_EQ(1L, atomic_long_read(&t.slot(1)->f_count));
  KEXPECT_EQ(2L, atomic_long_read(&t.slot(0)->f_count));

  // iterate_fd walks installed descriptors upward and stops at the first non-zero answer.
  int seen = 0;
  auto visit = [](const void *p, struct file *, unsigned int fd) -> int {
    int *s = (int *)p;
    *s |= 1 << fd;
    return fd == 4 ? 40 : 0;
  };
  KEXPECT_EQ(40, iterate_fd(child, 1, visit, &seen));
  KEXPECT_EQ(0x14, seen);
  KEXPECT_EQ(0, iterate_fd(nullptr, 0, visit, &seen));

  releases = 0;
  put_files_struct(child);
  flush_delayed_fput();
  KEXPECT_EQ(0, releases);  // the parent still holds every file
  KEXPECT_EQ(1L, atomic_long_read(&t.slot(0)->f_count));
  put_unused_fd(6);
}

KTEST_LATE(fdtable, light_lookups) {
  table_scope t;
  KASSERT_TRUE(t.ok);
  KASSERT_EQ(0, t.install(FM_READ | FM_ATOMIC_POS));
  KASSERT_EQ(1, t.install(FM_READ));
  struct file *a = t.slot(0), *b = t.slot(1);
  KEXPECT_EQ(0ul, __fdget(2));
  KEXPECT_EQ(0ul, __fdget(100000));

  // Private table: no reference, no lock, even for an FM_ATOMIC_POS file.
  struct fd p = fdget_pos(0);
  KEXPECT_TRUE(p.file == a && p.flags == 0);
  KEXPECT_EQ(1L, atomic_long_read(&a->f_count));
  fdput_pos(p);

  // Shared table: a reference (bit 0), and the position lock (bit 1) for FM_ATOMIC_POS only.
  atomic_inc(&t.files->count);
  p = fdget_pos(0);
  KEXPECT_TRUE(p.file == a && p.flags == (FDPUT_FPUT | FDPUT_POS_UNLOCK));
  KEXPECT_EQ(2L, atomic_long_read(&a->f_count));
  KEXPECT_TRUE(mutex_is_locked(&a->f_pos_lock));
  fdput_pos(p);
  KEXPECT_TRUE(!mutex_is_locked(&a->f_pos_lock));
  KEXPECT_EQ(1L, atomic_long_read(&a->f_count));
  p = fdget_pos(1);
  KEXPECT_TRUE(p.file == b && p.flags == FDPUT_FPUT);
  fdput_pos(p);
  atomic_dec(&t.files->count);
}

// The dup calls through the system-call entry from user mode, on the case's table: a0 is an
// installed descriptor. Results (v0, and a3 for the failing calls) land in s-registers.
USER_SNIPPET(fdsnip, dup_calls,
             "\tmove $16, $4\n"
             "\tli $2, 4041\n\tmove $4, $16\n\tsyscall\n\tmove $17, $2\n"                 // dup(fd)
             "\tli $2, 4063\n\tmove $4, $16\n\tli $5, 9\n\tsyscall\n\tmove $18, $2\n"  // dup2(fd, 9)
             "\tli $2, 4063\n\tmove $4, $16\n\tmove $5, $16\n\tsyscall\n\tmove $19, $2\n"  // dup2(fd, fd)
             "\tli $2, 4327\n\tmove $4, $16\n\tmove $5, $16\n\tmove $6, $0\n\tsyscall\n"  // dup3(fd, fd, 0)
             "\tmove $20, $2\n\tmove $21, $7\n"
             "\tli $2, 4327\n\tmove $4, $16\n\tli $5, 10\n\tlui $6, 8\n\tsyscall\n\tmove $22, $2\n"  // O_CLOEXEC
             "\tli $2, 4327\n\tmove $4, $16\n\tli $5, 11\n\tli $6, 1\n\tsyscall\n"  // dup3(fd, 11, 1)
             "\tmove $23, $2\n\tmove $30, $7\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(fdtable, dup_calls_from_user_mode) {
  table_scope t;
  KASSERT_TRUE(t.ok);
  for (int i = 0; i < 3; i++) KEXPECT_EQ(i, t.install());
  ktest_user::user_program p = dup_calls.program();
  p.real_syscalls = true;
  p.a0 = 1;
  ktest_user::user_result r = ktest_user::run_user(p);
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(3u, r.regs[17]);
  KEXPECT_EQ(9u, r.regs[18]);
  KEXPECT_EQ(1u, r.regs[19]);
  KEXPECT_EQ((u32)EINVAL, r.regs[20]);
  KEXPECT_EQ(1u, r.regs[21]);
  KEXPECT_EQ(10u, r.regs[22]);
  KEXPECT_EQ((u32)EINVAL, r.regs[23]);
  KEXPECT_EQ(1u, r.regs[30]);
  struct file *f = t.slot(1);
  KEXPECT_TRUE(t.slot(3) == f && t.slot(9) == f && t.slot(10) == f && !t.slot(11));
  KEXPECT_TRUE(!get_close_on_exec(3) && !get_close_on_exec(9) && get_close_on_exec(10));
  KEXPECT_EQ(4L, atomic_long_read(&f->f_count));
}

USER_SNIPPET(fdsnip, dup2_over_last,
             "\tli $2, 4063\n\tli $4, 0\n\tli $5, 1\n\tsyscall\n\tmove $16, $2\n"
             "\tli $2, 0x7E57\n\tsyscall")

// A user task's last reference, dropped by a system call, is released as task work on the way
// back to user mode: by the task itself, not by the workqueue a tick later.
KTEST_LATE(fdtable, user_task_releases_before_returning) {
  table_scope t;
  KASSERT_TRUE(t.ok);
  KASSERT_EQ(0, t.install());
  KASSERT_EQ(1, t.install());
  struct file *dropped = t.slot(1);
  KEXPECT_EQ(1L, atomic_long_read(&dropped->f_count));
  releases = 0;
  released_by = nullptr;
  ktest_user::user_program p = dup2_over_last.program();
  p.real_syscalls = true;
  const unsigned int flags = current->flags;
  current->flags &= ~TF_KTHREAD;  // as a user process
  ktest_user::user_result r = ktest_user::run_user(p);
  current->flags = flags;
  KASSERT_TRUE(r.by_syscall);
  KEXPECT_EQ(1u, r.regs[16]);
  KEXPECT_EQ(1, releases);
  KEXPECT_TRUE(released_by == current);
  KEXPECT_TRUE(current->task_works == nullptr);
}
