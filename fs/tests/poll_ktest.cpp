// select, poll and their signal-mask forms on the running kernel, in virtual time: readiness
// through the test driver's poll, descriptor checks, buffer sizes, time-outs, keyed wake-ups
// from another CPU, the sleep slack, and the codes a pending signal leaves.
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/resource.h>
#include <vorex/restart_block.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/sys.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>
#include <asm/thread_info.h>

#include "kernel/printk/devkmsg.h"
#include "poll_driver.h"
#include "rw_fixture.h"
#include "subject.h"
#include "user_mode.h"
#include "wait_until.h"

using namespace poll_driver;

namespace {

// Fails every allocation of select and poll while armed.
bool refuse_alloc(void *, void *, long *) { return true; }

KTEST_LATE(poll, poll_records) {
  rw_fixture::table t;
  struct dentry *d = driver_node(t);
  KASSERT_TRUE(d != nullptr);
  int dfd = t.install(d, FM_READ, &drv_fops);
  int bfd = t.install(d, FM_READ, &bare_fops);
  KASSERT_TRUE(dfd >= 0 && bfd >= 0);

  drv.mask = POLLIN | POLLHUP;
  struct pollfd p[5] = {
      {-1, POLLIN, 7},                        // skipped: no events, not counted
      {40, POLLIN, 7},                        // not open: POLLNVAL, counted
      {bfd, POLLIN | POLLOUT | POLLRDNORM, 7},  // no poll slot: ready
      {dfd, POLLOUT, 7},                      // only POLLHUP of what the driver has is wanted
      {dfd, POLLPRI, 7},
  };
  KEXPECT_EQ(4, sys_poll(p, 5, 0));
  KEXPECT_EQ(0, p[0].revents);
  KEXPECT_EQ(POLLNVAL, p[1].revents);
  KEXPECT_EQ(DEFAULT_POLLMASK, p[2].revents);
  KEXPECT_EQ(POLLHUP, p[3].revents);
  KEXPECT_EQ(POLLHUP, p[4].revents);
  KEXPECT_EQ((unsigned long)(POLLPRI | POLLERR | POLLHUP), drv.last_key);

  // Nothing ready and no time: at once, 0.
  drv.mask = POLLOUT;
  struct pollfd q = {dfd, POLLIN, 0};
  KEXPECT_EQ(0, sys_poll(&q, 1, 0));
  KEXPECT_EQ(0, q.revents);

  // 31 records stay on the stack; the 32nd needs a chunk.
  struct pollfd many[32];
  for (auto &m : many) m = {dfd, POLLOUT, 0};
  {
    fault_point_scope f("select.alloc", refuse_alloc, nullptr);
    KEXPECT_EQ(31, sys_poll(many, 31, 0));
    KEXPECT_EQ(-ENOMEM, sys_poll(many, 32, 0));
  }
  KEXPECT_EQ(32, sys_poll(many, 32, 0));
  KEXPECT_EQ(POLLOUT, many[31].revents);

  // More records than descriptors may exist; a bad record address.
  unsigned long nofile = task_rlimit(current, RLIMIT_NOFILE);
  KEXPECT_EQ(-EINVAL, sys_poll(many, (unsigned int)nofile + 1, 0));
  KEXPECT_EQ(-EFAULT, sys_poll(reinterpret_cast<struct pollfd *>(0x10), 1, 0));
  // ppoll: the signal set is 16 bytes or refused.
  kernel_sigset_t set;
  sigemptyset(&set);
  KEXPECT_EQ(-EINVAL, sys_ppoll(&q, 1, nullptr, &set, 8));
  struct timespec bad = {0, 1000000000};
  KEXPECT_EQ(-EINVAL, sys_ppoll(&q, 1, &bad, nullptr, 0));
  dput(d);
}

KTEST_LATE(poll, select_bitmaps) {
  rw_fixture::table t;
  struct dentry *d = driver_node(t);
  KASSERT_TRUE(d != nullptr);
  int dfd = t.install(d, FM_READ, &drv_fops);
  KASSERT_EQ(0, dfd);
  struct timeval zero = {0, 0};
  unsigned long in[16], out[16], ex[16];
  auto clear = [&] {
    memset(in, 0, sizeof(in));
    memset(out, 0, sizeof(out));
    memset(ex, 0, sizeof(ex));
  };

  drv.mask = POLLIN | POLLPRI;
  clear();
  in[0] = out[0] = ex[0] = 1;
  KEXPECT_EQ(2, sys_select(1, in, out, ex, &zero));
  KEXPECT_EQ(1ul, in[0]);
  KEXPECT_EQ(0ul, out[0]);
  KEXPECT_EQ(1ul, ex[0]);
  KEXPECT_EQ((unsigned long)(POLLEX_SET | POLLIN_SET | POLLOUT_SET), drv.last_key);

  // A closed descriptor in any set: EBADF; at or past n it is not looked at.
  clear();
  in[0] = 1 | (1u << 5);
  KEXPECT_EQ(-EBADF, sys_select(6, in, nullptr, nullptr, &zero));
  KEXPECT_EQ(1, sys_select(5, in, nullptr, nullptr, &zero));
  // n past the table (32 slots) is cut to it: descriptor 32 is not looked at, and the sets are
  // read only that far.
  clear();
  ex[1] = 1;
  KEXPECT_EQ(0, sys_select(64, nullptr, nullptr, ex, &zero));
  clear();
  in[0] = 1;
  KEXPECT_EQ(1, sys_select(0x7fffffff, in, nullptr, nullptr, &zero));
  KEXPECT_EQ(-EINVAL, sys_select(-1, in, nullptr, nullptr, &zero));
  struct timeval neg = {0, -1};
  KEXPECT_EQ(-EINVAL, sys_select(1, in, nullptr, nullptr, &neg));
  KEXPECT_EQ(-EFAULT, sys_select(1, reinterpret_cast<unsigned long *>(0x10), nullptr, nullptr, &zero));

  // With a table of at least 352 slots: 40-byte bitmaps on the stack, 44-byte ones allocated.
  KASSERT_TRUE(sys_fcntl(dfd, F_DUPFD, 400) >= 400);
  unsigned long big[16];
  memset(big, 0, sizeof(big));
  big[0] = 1;
  {
    fault_point_scope f("select.alloc", refuse_alloc, nullptr);
    KEXPECT_EQ(1, sys_select(320, big, nullptr, nullptr, &zero));
    KEXPECT_EQ(-ENOMEM, sys_select(352, big, nullptr, nullptr, &zero));
  }
  KEXPECT_EQ(1, sys_select(352, big, nullptr, nullptr, &zero));
  dput(d);
}

// ---- Time --------------------------------------------------------------------------------------

KTEST_LATE(poll, timeouts_in_virtual_time) {
  struct timeval tv = {0, 10000};
  ktime_t t0 = ktime_get();
  KEXPECT_EQ(0, sys_select(0, nullptr, nullptr, nullptr, &tv));
  ktime_t slept = ktime_get() - t0;
  KEXPECT_TRUE(slept >= 10 * NSEC_PER_MSEC);
  KEXPECT_TRUE(slept < 30 * NSEC_PER_MSEC);
  // The time left went back: none.
  KEXPECT_EQ(0, tv.tv_sec);
  KEXPECT_EQ(0, tv.tv_usec);

  t0 = ktime_get();
  struct timeval zero = {0, 0};
  KEXPECT_EQ(0, sys_select(0, nullptr, nullptr, nullptr, &zero));
  KEXPECT_TRUE(ktime_get() - t0 < NSEC_PER_MSEC);

  struct timespec ts = {0, 5000000};
  t0 = ktime_get();
  KEXPECT_EQ(0, sys_ppoll(nullptr, 0, &ts, nullptr, 0));
  KEXPECT_TRUE(ktime_get() - t0 >= 5 * NSEC_PER_MSEC);

  // The slack of a sleep: 0.1% of it, 0.5% at a positive nice, at most 100 ms.
  struct timespec64 end;
  const struct {
    s64 sec;
    long nice;
    u64 want;
  } cases[] = {{5, 0, 5 * NSEC_PER_MSEC}, {5, 5, 25 * NSEC_PER_MSEC}, {200, 0, 100 * NSEC_PER_MSEC}};
  long old_nice = task_nice(current);
  for (const auto &c : cases) {
    set_user_nice(current, c.nice);
    KASSERT_EQ(0, poll_select_set_timeout(&end, c.sec, 0));
    u64 slack = select_estimate_accuracy(&end);
    // A few microseconds pass between the two calls.
    KEXPECT_TRUE(slack <= c.want && slack + 10 * NSEC_PER_USEC >= c.want);
  }
  set_user_nice(current, old_nice);
}

// A waker on the other CPU: wakes with a key the poller did not ask for, then with one it did.
struct waker_state {
  struct completion done;
  ktime_t wrong_at, right_at;
} waker;

int waker_fn(void *) {
  schedule_timeout_uninterruptible(20);
  __atomic_store_n(&drv.mask, POLLIN, __ATOMIC_SEQ_CST);
  waker.wrong_at = ktime_get();
  __wake_up(&drv.wq, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((unsigned long)POLLOUT));
  schedule_timeout_uninterruptible(20);
  waker.right_at = ktime_get();
  __wake_up(&drv.wq, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((unsigned long)POLLIN));
  complete(&waker.done);
  return 0;
}

KTEST_LATE(poll, keyed_wakeups_across_cpus) {
  rw_fixture::table t;
  struct dentry *d = driver_node(t);
  KASSERT_TRUE(d != nullptr);
  int dfd = t.install(d, FM_READ, &drv_fops);
  KASSERT_TRUE(dfd >= 0);
  init_completion(&waker.done);
  struct task_struct *w = kthread_create(waker_fn, nullptr, "poll_waker");
  KASSERT_TRUE(!IS_ERR(w));
  kthread_bind(w, 1 - smp_processor_id());
  wake_up_process(w);
  struct pollfd p = {dfd, POLLIN, 0};
  KEXPECT_EQ(1, sys_poll(&p, 1, 1000));
  ktime_t back = ktime_get();
  KEXPECT_EQ(POLLIN, p.revents);
  wait_for_completion(&waker.done);
  // The POLLOUT wake-up did not end the sleep (the mask was already readable then).
  KEXPECT_TRUE(back >= waker.right_at);
  KEXPECT_EQ(2, drv.polls);
  dput(d);
}

KTEST_LATE(poll, wakeup_before_the_sleep_is_kept) {
  reset();
  struct poll_wqueues pwq;
  poll_initwait(&pwq);
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  int fd = t.install(d, FM_READ, &drv_fops);
  KASSERT_TRUE(fd >= 0);
  pwq.pt._key = POLLIN;
  drv_poll(t.file(fd), &pwq.pt);  // the scan registers
  KEXPECT_EQ(1, pwq.inline_index);
  // The wake-up lands between the scan and the sleep.
  __wake_up(&drv.wq, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>((unsigned long)POLLIN));
  ktime_t expire = ktime_get() + 1000 * NSEC_PER_MSEC;
  ktime_t t0 = ktime_get();
  KEXPECT_EQ(-EINTR, poll_schedule_timeout(&pwq, TASK_INTERRUPTIBLE, &expire, 0));
  KEXPECT_TRUE(ktime_get() - t0 < NSEC_PER_MSEC);
  KEXPECT_EQ(0, pwq.triggered);
  // Without one, the time runs out.
  expire = ktime_get() + 2 * NSEC_PER_MSEC;
  KEXPECT_EQ(0, poll_schedule_timeout(&pwq, TASK_INTERRUPTIBLE, &expire, 0));
  poll_freewait(&pwq);
  KEXPECT_TRUE(!waitqueue_active(&drv.wq));
  dput(d);
}

KTEST_LATE(poll, registrations_past_a_page) {
  reset();
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFREG | 0644);
  int fd = t.install(d, FM_READ, &drv_fops);
  KASSERT_TRUE(fd >= 0);
  struct file *f = t.file(fd);
  long count = atomic_long_read(&f->f_count);
  struct poll_wqueues pwq;
  poll_initwait(&pwq);
  // 18 inline, 127 on the first page, one on a second.
  for (int i = 0; i < 18 + 127 + 1; i++) drv_poll(f, &pwq.pt);
  KEXPECT_EQ(18, pwq.inline_index);
  KEXPECT_TRUE(pwq.table && pwq.table->next && !pwq.table->next->next);
  KEXPECT_EQ(pwq.table->entries + 1, pwq.table->entry);
  KEXPECT_EQ(count + 146, atomic_long_read(&f->f_count));
  poll_freewait(&pwq);
  KEXPECT_EQ(count, atomic_long_read(&f->f_count));
  KEXPECT_TRUE(!waitqueue_active(&drv.wq));
  dput(d);
}

KTEST_LATE(poll, devkmsg_reader_wakes_on_a_new_record) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct dentry *d = t.node(S_IFCHR | 0644, 0, MKDEV(1, 11));
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &bare_fops);
  KASSERT_TRUE(fd >= 0);
  struct file *file = t.file(fd);
  struct devkmsg_user *user = devkmsg_user_open(false);
  KASSERT_TRUE(!IS_ERR(user));
  user->seq = log_next_seq;
  struct poll_wqueues pwq;
  poll_initwait(&pwq);
  KEXPECT_EQ(0u, devkmsg_user_poll(user, file, &pwq.pt));
  KEXPECT_EQ(1, pwq.inline_index);
  printk(KERN_INFO "poll: a record for the /dev/kmsg reader\n");
  KEXPECT_WITHIN(100, __atomic_load_n(&pwq.triggered, __ATOMIC_SEQ_CST));
  pwq.pt._qproc = nullptr;
  KEXPECT_EQ((unsigned)(POLLIN | POLLRDNORM), devkmsg_user_poll(user, file, &pwq.pt));
  poll_freewait(&pwq);
  devkmsg_user_release(user);
  dput(d);
}

// ---- Signals -----------------------------------------------------------------------------------

// In a process of its own with SIGUSR1 pending (a handler set, so it is not fatal): every call
// ends at once with the code that makes the signal path restart it or not.
void signal_codes(struct ktest_ctx *ctx) {
  struct k_sigaction ka;
  memset(&ka, 0, sizeof(ka));
  ka.handler = reinterpret_cast<void (*)(int)>(0x00400000);
  KASSERT_EQ(0, do_sigaction(SIGUSR1, &ka, nullptr));
  KASSERT_EQ(0, sys_kill((pid_t)sys_getpid(), SIGUSR1));
  KASSERT_TRUE(signal_pending(current));

  struct timeval tv = {5, 0};
  KEXPECT_EQ(-ERESTARTNOHAND, sys_select(0, nullptr, nullptr, nullptr, &tv));
  KEXPECT_TRUE(tv.tv_sec == 4 || tv.tv_sec == 5);  // the time left went back
  // The time left must stay as given (sticky time-outs): no restart with a stale time-out.
  unsigned int personality = current->personality;
  current->personality |= 0x4000000;
  KEXPECT_EQ(-EINTR, sys_select(0, nullptr, nullptr, nullptr, &tv));
  current->personality = personality;

  struct pollfd none = {-1, POLLIN, 0};
  KEXPECT_EQ(-ERESTART_RESTARTBLOCK, sys_poll(&none, 1, 5000));
  struct restart_block *rb = current_restart_block();
  KEXPECT_EQ(&none, rb->poll.ufds);
  KEXPECT_EQ(1, rb->poll.has_timeout);
  KEXPECT_EQ(-ERESTART_RESTARTBLOCK, sys_poll(&none, 1, -1));
  KEXPECT_EQ(0, rb->poll.has_timeout);
  // The restart runs the same call again, and arms itself again.
  KEXPECT_EQ(-ERESTART_RESTARTBLOCK, rb->fn(rb));

  // ppoll and pselect6 with a mask: the old mask is kept for the signal's return.
  kernel_sigset_t mask, old = current->blocked;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR2);
  struct timespec ts = {5, 0};
  KEXPECT_EQ(-ERESTARTNOHAND, sys_ppoll(&none, 1, &ts, &mask, sizeof(mask)));
  KEXPECT_TRUE(sigismember(&current->blocked, SIGUSR2));
  KEXPECT_TRUE(!sigismember(&current->saved_sigmask, SIGUSR2));
  KEXPECT_TRUE(test_ti_thread_flag(task_thread_info(current), TIF_RESTORE_SIGMASK));
  sigprocmask(SIG_SETMASK, &old, nullptr);
  clear_ti_thread_flag(task_thread_info(current), TIF_RESTORE_SIGMASK);
  u32 sigrec[2] = {(u32)(unsigned long)&mask, 16};
  KEXPECT_EQ(-ERESTARTNOHAND, sys_pselect6(0, nullptr, nullptr, nullptr, &ts, sigrec));
  KEXPECT_TRUE(sigismember(&current->blocked, SIGUSR2));
  KEXPECT_TRUE(test_ti_thread_flag(task_thread_info(current), TIF_RESTORE_SIGMASK));
  sigprocmask(SIG_SETMASK, &old, nullptr);
  clear_ti_thread_flag(task_thread_info(current), TIF_RESTORE_SIGMASK);
  sigrec[1] = 8;
  KEXPECT_EQ(-EINVAL, sys_pselect6(0, nullptr, nullptr, nullptr, &ts, sigrec));
  flush_signals(current);
}

KTEST_LATE(poll, codes_of_an_interrupted_call) { ktest_subject::run_in_subject(ctx, signal_codes); }

}  // namespace

// From user mode, a0 the driver's descriptor: poll over two records in the data page (the driver
// and fd -1), select with its set and a zero timeval there, and F_GETOWN_EX into it through
// fcntl64. Each call's v0 and a3 land at data + 0x200 + 8 * n.
USER_SNIPPET(pollsnip, calls,
             "\tmove $16, $4\n\tlui $23, 0x40\n\tori $23, $23, 0x1000\n"
             "\tsw $16, 0($23)\n\tli $8, 1\n\tsh $8, 4($23)\n\tsh $0, 6($23)\n"
             "\tli $8, -1\n\tsw $8, 8($23)\n\tli $8, 1\n\tsh $8, 12($23)\n\tli $8, 0x77\n\tsh $8, 14($23)\n"
             // poll(data, 2, 0)
             "\tli $2, 4188\n\tmove $4, $23\n\tli $5, 2\n\tli $6, 0\n\tsyscall\n"
             "\tsw $2, 0x200($23)\n\tsw $7, 0x204($23)\n"
             // select(fd + 1, data + 0x100, 0, 0, data + 0x120)
             "\tli $8, 1\n\tsllv $8, $8, $16\n\tsw $8, 0x100($23)\n\tsw $0, 0x120($23)\n\tsw $0, 0x124($23)\n"
             "\taddiu $9, $23, 0x120\n\tsw $9, 16($29)\n"
             "\tli $2, 4142\n\taddiu $4, $16, 1\n\taddiu $5, $23, 0x100\n\tmove $6, $0\n\tmove $7, $0\n\tsyscall\n"
             "\tsw $2, 0x208($23)\n\tsw $7, 0x20c($23)\n"
             // fcntl64(fd, F_GETOWN_EX, data + 0x180)
             "\tli $2, 4220\n\tmove $4, $16\n\tli $5, 16\n\taddiu $6, $23, 0x180\n\tsyscall\n"
             "\tsw $2, 0x210($23)\n\tsw $7, 0x214($23)\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(poll, calls_from_user_mode) {
  rw_fixture::table t;
  struct dentry *d = driver_node(t);
  KASSERT_TRUE(d != nullptr);
  int fd = t.install(d, FM_READ, &drv_fops);
  KASSERT_TRUE(fd >= 0);
  KASSERT_EQ(0, sys_fcntl(fd, F_SETOWN, (unsigned long)task_tgid_vnr(current)));
  drv.mask = POLLIN;
  ktest_user::user_program p = calls.program();
  p.real_syscalls = true;
  p.task = current;
  p.a0 = (u32)fd;
  p.sp = ktest_user::USER_DATA + 2048;
  ktest_user::user_result r = ktest_user::run_user(p);
  KASSERT_TRUE(r.by_syscall);
  const u32 *data = ktest_user::user_data_page();
  const u32 *res = data + 0x200 / 4;
  KEXPECT_EQ(1u, res[0]);  // poll: one record ready
  KEXPECT_EQ(0u, res[1]);
  KEXPECT_EQ((u32)POLLIN << 16, data[1] & 0xffff0000u);  // revents at offset 6
  KEXPECT_EQ(0u, data[3] >> 16);                         // fd -1: cleared
  KEXPECT_EQ(1u, res[2]);  // select
  KEXPECT_EQ(0u, res[3]);
  KEXPECT_EQ(1u << fd, data[0x100 / 4]);
  KEXPECT_EQ(0u, res[4]);  // fcntl64
  KEXPECT_EQ(0u, res[5]);
  KEXPECT_EQ((u32)F_OWNER_PID, data[0x180 / 4]);
  KEXPECT_EQ((u32)task_tgid_vnr(current), data[0x184 / 4]);
  dput(d);
}
