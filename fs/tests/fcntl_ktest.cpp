// fcntl on the running kernel: F_SETFL's rules, the descriptor commands, the commands handed on,
// owners, and SIGIO through the test driver's notification list to processes whose pending
// sets the case reads.
#include <vorex/completion.h>
#include <vorex/cred.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/ioctl.h>
#include <vorex/ktest.h>
#include <vorex/pid.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/sys.h>
#include <vorex/tty.h>

#include "fs/tests/namei_fixture.h"
#include "log_scan.h"
#include "poll_driver.h"
#include "rw_fixture.h"
#include "subject.h"

using namespace poll_driver;

namespace {

KTEST_LATE(fcntl, setfl_changes_only_its_flags) {
  rw_fixture::table t;
  struct dentry *d = driver_node(t);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &drv_fops, O_RDONLY | O_LARGEFILE);
  KASSERT_TRUE(fd >= 0);
  // The access mode and the creation flags stay as they were.
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETFL, O_RDWR | O_CREAT | O_NONBLOCK));
  KEXPECT_EQ(O_RDONLY | O_LARGEFILE | O_NONBLOCK, sys_fcntl(fd, F_GETFL, 0));

  // FASYNC goes through the driver, which puts the file on its list.
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETFL, FASYNC));
  KEXPECT_EQ(1, drv.fasync_calls);
  KEXPECT_TRUE(drv.fasync_list != nullptr && drv.fasync_list->fa_fd == fd);
  KEXPECT_EQ(O_LARGEFILE | FASYNC, sys_fcntl(fd, F_GETFL, 0));
  // The same state again: the driver is not asked.
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETFL, FASYNC));
  KEXPECT_EQ(1, drv.fasync_calls);
  // A refusal leaves every flag as it was.
  drv.fasync_answer = -EIO;
  KEXPECT_EQ(-EIO, sys_fcntl(fd, F_SETFL, O_NONBLOCK));
  KEXPECT_EQ(O_LARGEFILE | FASYNC, sys_fcntl(fd, F_GETFL, 0));
  drv.fasync_answer = 0;
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETFL, 0));
  KEXPECT_TRUE(drv.fasync_list == nullptr);
  KEXPECT_EQ(O_LARGEFILE, sys_fcntl(fd, F_GETFL, 0));

  // O_DIRECT needs direct I/O from the file's mapping, except on a FIFO.
  KEXPECT_EQ(-EINVAL, sys_fcntl(fd, F_SETFL, O_DIRECT));
  struct dentry *fifo = t.node(S_IFIFO | 0644);
  KASSERT_TRUE(fifo != nullptr);
  int ffd = t.install(fifo, FM_READ, &bare_fops);
  KEXPECT_EQ(0, sys_fcntl(ffd, F_SETFL, O_DIRECT));
  KEXPECT_EQ(O_DIRECT, sys_fcntl(ffd, F_GETFL, 0));

  // O_APPEND stays on an append-only inode, in both directions of the test.
  d->d_inode->i_flags |= S_APPEND;
  int afd = t.install(d, FM_WRITE, &bare_fops, O_WRONLY | O_APPEND);
  KEXPECT_EQ(-EPERM, sys_fcntl(afd, F_SETFL, 0));
  KEXPECT_EQ(0, sys_fcntl(afd, F_SETFL, O_APPEND | O_NONBLOCK));
  KEXPECT_EQ(-EPERM, sys_fcntl(fd, F_SETFL, O_APPEND));
  d->d_inode->i_flags &= ~S_APPEND;

  // O_NOATIME: the owner, or a caller privileged over the inode.
  d->d_inode->i_uid.val = 1000;
  {
    namei_fixture::as_user u(1001, 1001);
    KEXPECT_EQ(-EPERM, sys_fcntl(fd, F_SETFL, O_NOATIME));
  }
  {
    namei_fixture::as_user u(1000, 1000);
    KEXPECT_EQ(0, sys_fcntl(fd, F_SETFL, O_NOATIME));
  }
  KEXPECT_EQ(O_LARGEFILE | O_NOATIME, sys_fcntl(fd, F_GETFL, 0));
  dput(fifo);
  dput(d);
}

KTEST_LATE(fcntl, descriptor_commands_and_refusals) {
  rw_fixture::table t;
  struct dentry *d = driver_node(t);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &drv_fops);
  KASSERT_EQ(0, fd);
  KASSERT_EQ(1, t.install(d, FM_READ, &drv_fops));

  KEXPECT_EQ(10, sys_fcntl(fd, F_DUPFD_CLOEXEC, 10));
  KEXPECT_EQ(FD_CLOEXEC, sys_fcntl(10, F_GETFD, 0));
  KEXPECT_EQ(11, sys_fcntl(fd, F_DUPFD, 10));
  KEXPECT_EQ(0, sys_fcntl(11, F_GETFD, 0));
  KEXPECT_EQ(0, sys_fcntl(11, F_SETFD, 3));  // only bit 0 counts
  KEXPECT_EQ(FD_CLOEXEC, sys_fcntl(11, F_GETFD, 0));
  KEXPECT_EQ(2, sys_fcntl(fd, F_DUPFD, 0));  // the lowest free
  KEXPECT_EQ(-EBADF, sys_fcntl(12, F_GETFL, 0));

  KEXPECT_EQ(0, sys_fcntl(fd, F_SETSIG, 128));
  KEXPECT_EQ(128, sys_fcntl(fd, F_GETSIG, 0));
  KEXPECT_EQ(-EINVAL, sys_fcntl(fd, F_SETSIG, 129));
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETSIG, 0));
  KEXPECT_EQ(0, sys_fcntl(fd, F_GETSIG, 0));

  const struct {
    unsigned int cmd;
    long fcntl_result, fcntl64_result;
  } cases[] = {
      {5, -EINVAL, -EINVAL},         {8, -EINVAL, -EINVAL},        {9, -EINVAL, -EINVAL},
      {12, -EINVAL, -EINVAL},        {13, -EINVAL, -EINVAL},       {17, -EINVAL, -EINVAL},
      {18, -EINVAL, -EINVAL},        {19, -EINVAL, -EINVAL},       {20, -EINVAL, -EINVAL},
      {21, -EINVAL, -EINVAL},        {22, -EINVAL, -EINVAL},       {0x403, -EINVAL, -EINVAL},
      // The 64-bit and open-file lock commands exist through fcntl64 only.
      {F_GETLK64, -EINVAL, -EFAULT}, {F_OFD_GETLK, -EINVAL, -EFAULT}, {F_OFD_SETLKW, -EINVAL, -EFAULT},
      // Handed on: record locks (which read their record first), leases, notification, pipe
      // sizes, seals.
      {F_GETLK, -EFAULT, -EFAULT},   {F_SETLKW, -EFAULT, -EFAULT}, {F_SETLEASE, -EINVAL, -EINVAL},
      {F_GETLEASE, -EINVAL, -EINVAL}, {F_NOTIFY, -EINVAL, -EINVAL}, {F_GETPIPE_SZ, -EBADF, -EBADF},
      {F_SETPIPE_SZ, -EBADF, -EBADF}, {F_ADD_SEALS, -EINVAL, -EINVAL}, {F_GET_SEALS, -EINVAL, -EINVAL},
  };
  for (const auto &c : cases) {
    KEXPECT_EQ(c.fcntl_result, sys_fcntl(fd, c.cmd, 0));
    KEXPECT_EQ(c.fcntl64_result, sys_fcntl64(fd, c.cmd, 0));
    if (sys_fcntl(fd, c.cmd, 0) != c.fcntl_result) printk("fcntl.descriptor_commands: command %#x\n", c.cmd);
  }

  // A path-only descriptor: its own bits and copies only.
  int pfd = t.install(d, FM_PATH, &drv_fops, O_PATH);
  KASSERT_TRUE(pfd >= 0);
  KEXPECT_EQ(O_PATH, sys_fcntl(pfd, F_GETFL, 0));
  KEXPECT_EQ(0, sys_fcntl(pfd, F_SETFD, 1));
  KEXPECT_TRUE(sys_fcntl(pfd, F_DUPFD_CLOEXEC, 0) >= 0);
  KEXPECT_EQ(-EBADF, sys_fcntl(pfd, F_SETFL, 0));
  KEXPECT_EQ(-EBADF, sys_fcntl(pfd, F_GETOWN, 0));
  KEXPECT_EQ(-EBADF, sys_fcntl64(pfd, F_SETLK64, 0));
  KEXPECT_EQ(O_PATH, sys_fcntl64(pfd, F_GETFL, 0));
  dput(d);
}

void owner_cases(struct ktest_ctx *ctx) {
  // A process group of its own to name.
  KASSERT_EQ(0, sys_setpgid(0, 0));
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &bare_fops);
  KASSERT_TRUE(fd >= 0);
  pid_t self = task_tgid_vnr(current);
  pid_t pgrp = (pid_t)sys_getpgrp();
  KASSERT_TRUE(pgrp > 0);

  KEXPECT_EQ(0, sys_fcntl(fd, F_GETOWN, 0));
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETOWN, (unsigned long)-pgrp));
  KEXPECT_EQ(-pgrp, sys_fcntl(fd, F_GETOWN, 0));
  struct f_owner_ex ex = {-1, -1};
  KEXPECT_EQ(0, sys_fcntl(fd, F_GETOWN_EX, (unsigned long)&ex));
  KEXPECT_EQ(F_OWNER_PGRP, ex.type);
  KEXPECT_EQ(pgrp, ex.pid);
  // F_SETOWN replaces an owner; an unknown number leaves none.
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETOWN, (unsigned long)self));
  KEXPECT_EQ(self, sys_fcntl(fd, F_GETOWN, 0));
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETOWN, 0x7ffffff0));
  KEXPECT_EQ(0, sys_fcntl(fd, F_GETOWN, 0));
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETOWN, 0x80000000ul));  // no group can be named by it
  KEXPECT_EQ(0, sys_fcntl(fd, F_GETOWN, 0));

  const struct {
    struct f_owner_ex rec;
    long result;
    int type_back;
    pid_t owner;  // F_GETOWN afterwards
  } cases[] = {
      {{F_OWNER_TID, 0}, 0, F_OWNER_TID, 0},
      {{F_OWNER_TID, task_pid_vnr(current)}, 0, F_OWNER_TID, task_pid_vnr(current)},
      {{F_OWNER_PID, self}, 0, F_OWNER_PID, self},
      {{3, self}, -EINVAL, F_OWNER_PID, self},
      {{F_OWNER_PID, 0x7ffffff0}, -ESRCH, F_OWNER_PID, self},
      {{F_OWNER_PGRP, pgrp}, 0, F_OWNER_PGRP, -pgrp},
      {{F_OWNER_PID, 0}, 0, F_OWNER_PID, 0},  // pid 0 clears the owner
  };
  for (const auto &c : cases) {
    KEXPECT_EQ(c.result, sys_fcntl(fd, F_SETOWN_EX, (unsigned long)&c.rec));
    KEXPECT_EQ(0, sys_fcntl(fd, F_GETOWN_EX, (unsigned long)&ex));
    KEXPECT_EQ(c.type_back, ex.type);
    KEXPECT_EQ(c.owner, sys_fcntl(fd, F_GETOWN, 0));
  }
  KEXPECT_EQ(-EFAULT, sys_fcntl(fd, F_SETOWN_EX, 0x10));
  KEXPECT_EQ(-EFAULT, sys_fcntl(fd, F_GETOWN_EX, 0x10));
  dput(d);
}

KTEST_LATE(fcntl, owners) { ktest_subject::run_in_subject(ctx, owner_cases); }

// ---- SIGIO ----------------------------------------------------------------------------------------

// A target process asleep until released, its signals blocked so that what is sent stays pending.
struct sleeper {
  struct completion go, started;
  pid_t pid;
  struct task_struct *task;
};
int sleeper_fn(void *arg) {
  auto *s = static_cast<sleeper *>(arg);
  complete(&s->started);
  wait_for_completion(&s->go);
  return 0;
}

void block_all(struct task_struct *t) {
  unsigned long flags;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  for (int sig = 1; sig <= 64; sig++)
    if (!sig_kernel_only(sig)) sigaddset(&t->blocked, sig);
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// The records of sig on the set: their count, the last one in *last.
int records(struct task_struct *t, struct sigpending *p, int sig, struct siginfo *last = nullptr) {
  unsigned long flags;
  int n = 0;
  spin_lock_irqsave(&t->sighand->siglock, flags);
  struct sigqueue *q;
  list_for_each_entry(q, &p->list, list) {
    if (q->info.si_signo != sig) continue;
    if (last) *last = q->info;
    n++;
  }
  spin_unlock_irqrestore(&t->sighand->siglock, flags);
  return n;
}

void sigio_cases(struct ktest_ctx *ctx) {
  static sleeper s;
  init_completion(&s.go);
  init_completion(&s.started);
  s.pid = kernel_thread(sleeper_fn, &s, SIGCHLD);
  KASSERT_TRUE(s.pid > 0);
  wait_for_completion(&s.started);
  s.task = ktest_subject::task_of(s.pid);
  KASSERT_TRUE(s.task != nullptr);
  struct task_struct *tk = s.task;
  block_all(tk);
  struct sigpending *shared = &tk->signal->shared_pending;

  rw_fixture::table t;
  struct dentry *d = driver_node(t);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &drv_fops);
  KASSERT_TRUE(fd >= 0);
  struct file *file = t.file(fd);

  // No owner yet: nothing is sent.
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETFL, FASYNC));
  KEXPECT_EQ(0, send_sigio(&file->f_owner, fd, POLL_IN));
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETOWN, (unsigned long)s.pid));
  kill_fasync(&drv.fasync_list, SIGIO, POLL_IN);
  KEXPECT_TRUE(sigismember(&shared->signal, SIGIO));

  // A chosen signal is queued with the reason, its band and the descriptor.
  flush_signals(tk);
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETSIG, 40));
  const struct {
    int reason;
    long band;
  } bands[] = {{POLL_IN, 0x41}, {POLL_OUT, 0x104}, {POLL_MSG, 0x441}, {POLL_ERR, 0x8}, {POLL_PRI, 0x82}, {POLL_HUP, 0x18}};
  for (const auto &b : bands) {
    kill_fasync(&drv.fasync_list, SIGIO, b.reason);
    struct siginfo last;
    memset(&last, 0, sizeof(last));
    KEXPECT_TRUE(records(tk, shared, 40, &last) > 0);
    KEXPECT_EQ(40, last.si_signo);
    KEXPECT_EQ(b.reason, last.si_code);
    KEXPECT_EQ(b.band, last._sifields._sigpoll._band);
    KEXPECT_EQ(fd, last._sifields._sigpoll._fd);
  }
  KEXPECT_EQ(6, records(tk, shared, 40));
  KEXPECT_TRUE(!sigismember(&shared->signal, SIGIO));

  // At the queue limit the owner still hears: plain SIGIO.
  unsigned long saved = tk->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
  tk->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
  kill_fasync(&drv.fasync_list, SIGIO, POLL_IN);
  tk->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = saved;
  KEXPECT_EQ(6, records(tk, shared, 40));
  KEXPECT_TRUE(sigismember(&shared->signal, SIGIO));

  // An owner set by an ordinary user signals none of root's tasks.
  flush_signals(tk);
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETSIG, 0));
  write_lock_irq(&file->f_owner.lock);
  file->f_owner.uid.val = 1000;
  file->f_owner.euid.val = 1000;
  write_unlock_irq(&file->f_owner.lock);
  kill_fasync(&drv.fasync_list, SIGIO, POLL_IN);
  KEXPECT_TRUE(!sigismember(&shared->signal, SIGIO));
  KEXPECT_TRUE(!sigismember(&tk->pending.signal, SIGIO));

  // A thread owner: the thread's own set, not the group's.
  struct f_owner_ex tid = {F_OWNER_TID, task_pid_vnr(tk)};
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETOWN_EX, (unsigned long)&tid));
  kill_fasync(&drv.fasync_list, SIGIO, POLL_IN);
  KEXPECT_TRUE(sigismember(&tk->pending.signal, SIGIO));
  KEXPECT_TRUE(!sigismember(&shared->signal, SIGIO));

  // SIGURG from the list reaches only owners that chose a signal; send_sigurg reaches the rest.
  flush_signals(tk);
  KEXPECT_EQ(0, sys_fcntl(fd, F_SETOWN, (unsigned long)s.pid));
  kill_fasync(&drv.fasync_list, SIGURG, POLL_PRI);
  KEXPECT_TRUE(!sigismember(&shared->signal, SIGURG) && !sigismember(&shared->signal, SIGIO));
  KEXPECT_EQ(1, send_sigurg(&file->f_owner));
  KEXPECT_TRUE(sigismember(&shared->signal, SIGURG));

  // A second subscription of the same file only changes its descriptor.
  KEXPECT_EQ(0, fasync_helper(77, file, 1, &drv.fasync_list));
  KEXPECT_TRUE(drv.fasync_list && drv.fasync_list->fa_fd == 77 && !drv.fasync_list->fa_next);

  // A corrupted entry ends the walk with a report and sends nothing.
  flush_signals(tk);
  drv.fasync_list->magic = 0x4602;
  u64 from = log_seq_now();
  kill_fasync(&drv.fasync_list, SIGIO, POLL_IN);
  KEXPECT_TRUE(log_has(from, "kill_fasync: bad magic number in fasync_struct!"));
  KEXPECT_TRUE(!sigismember(&shared->signal, SIGIO));
  drv.fasync_list->magic = FASYNC_MAGIC;

  // Unsubscribing clears FASYNC; the list is empty again.
  KEXPECT_EQ(1, fasync_helper(fd, file, 0, &drv.fasync_list));
  KEXPECT_TRUE(drv.fasync_list == nullptr);
  KEXPECT_EQ(0u, file->f_flags & FASYNC);
  KEXPECT_EQ(0, fasync_helper(fd, file, 0, &drv.fasync_list));
  dput(d);

  complete_all(&s.go);
  int status;
  KEXPECT_EQ((long)s.pid, sys_wait4(s.pid, &status, 0, nullptr));
  put_task_struct(s.task);
}

KTEST_LATE(fcntl, sigio_reaches_the_owner) { ktest_subject::run_in_subject(ctx, sigio_cases); }

// FIOASYNC on ttyS0: the tty core subscribes the file and makes the caller its owner.
void tty_fioasync(struct ktest_ctx *ctx) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFCHR | 0600, 0, MKDEV(4, 64));
  KASSERT_TRUE(d != nullptr);
  struct file *f = rw_fixture::open_node(t.fs, d, FM_READ | FM_WRITE);
  KASSERT_TRUE(!IS_ERR(f));
  f->f_flags = O_RDWR | O_NOCTTY;
  int fd = get_unused_fd_flags(0);
  KASSERT_TRUE(fd >= 0);
  fd_install((unsigned int)fd, f);
  int on = 1;
  KEXPECT_EQ(0, sys_ioctl(fd, FIOASYNC, (unsigned long)&on));
  KEXPECT_TRUE(f->f_flags & FASYNC);
  KEXPECT_EQ(task_tgid_vnr(current), sys_fcntl(fd, F_GETOWN, 0));
  // A terminal's FIONREAD is the terminal's own: what the tty core answers.
  int avail = -1;
  KEXPECT_EQ(tty_ioctl(f, FIONREAD, (unsigned long)&avail), sys_ioctl(fd, FIONREAD, (unsigned long)&avail));
  on = 0;
  KEXPECT_EQ(0, sys_ioctl(fd, FIOASYNC, (unsigned long)&on));
  KEXPECT_EQ(0u, f->f_flags & FASYNC);
  dput(d);
}

KTEST_LATE(fcntl, fioasync_on_ttyS0) { ktest_subject::run_in_subject(ctx, tty_fioasync); }

}  // namespace
