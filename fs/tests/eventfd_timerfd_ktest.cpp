// Event counters and timer descriptors on the running kernel: eventfd_signal from a timer
// interrupt and at the ceiling, the lookups' errors, taking a counter with a waiter's removal,
// the wake at release, the clock-change walk racing releases on the other CPU, and reads whose
// user page goes away between the check and the store.
#include <vorex/eventfd.h>
#include <vorex/signalfd.h>
#include <vorex/timerfd.h>

#include <asm/mipsregs.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/hrtimer.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/poll.h>
#include <vorex/posix-timers.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/timekeeping.h>
#include <vorex/wait.h>

#include "cpu_thread.h"
#include "fs/tests/rw_fixture.h"
#include "user_fault_fixture.h"
#include "wait_until.h"

namespace {

using namespace ktest_user;

// An hrtimer that signals a counter from hard-interrupt context.
struct signal_timer {
  struct hrtimer timer;
  struct eventfd_ctx *ctx;
};
enum hrtimer_restart signal_timer_fn(struct hrtimer *t) {
  eventfd_signal(container_of(t, struct signal_timer, timer)->ctx, 1);
  return HRTIMER_NORESTART;
}

// A poll hook that records the keys of the wakes it gets.
struct key_hook {
  wait_queue_entry_t wait;
  poll_table pt;
  unsigned long keys;
  struct wait_queue_head *head;
};
int key_hook_wake(wait_queue_entry_t *wait, unsigned, int, void *key) {
  container_of(wait, struct key_hook, wait)->keys |= (unsigned long)key;
  return 0;
}
void key_hook_queue(struct file *, struct wait_queue_head *q, poll_table *pt) {
  struct key_hook *h = container_of(pt, struct key_hook, pt);
  h->head = q;
  add_wait_queue(q, &h->wait);
}

unsigned int poll_now(struct file *f) { return f->f_op->poll(f, nullptr); }

}  // namespace

KTEST_LATE(eventfd_timerfd, signal_from_a_timer_interrupt_wakes_a_reader) {
  struct file *f = eventfd_file_create(0, 0);
  KASSERT_TRUE(!IS_ERR(f));
  struct eventfd_ctx *ectx = eventfd_ctx_fileget(f);
  KASSERT_TRUE(!IS_ERR(ectx));
  struct signal_timer st;
  st.ctx = ectx;
  hrtimer_init(&st.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  st.timer.function = signal_timer_fn;
  hrtimer_start(&st.timer, 5 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
  u64 cnt = 0;
  KEXPECT_EQ(0, (int)eventfd_ctx_read(ectx, 0, &cnt));  // sleeps until the interrupt
  KEXPECT_EQ(1ull, cnt);
  hrtimer_cancel(&st.timer);

  // The ceiling: all-ones is reached and not passed; poll calls it an error.
  KEXPECT_EQ(0xfffffffffffffff0ull, eventfd_signal(ectx, 0xfffffffffffffff0ull));
  KEXPECT_EQ(15ull, eventfd_signal(ectx, 0x20));
  KEXPECT_EQ((unsigned)(POLLIN | POLLERR), poll_now(f));
  KEXPECT_EQ(0, (int)eventfd_ctx_read(ectx, 1, &cnt));
  KEXPECT_EQ(~0ull, cnt);
  KEXPECT_EQ((unsigned)POLLOUT, poll_now(f));
  eventfd_ctx_put(ectx);
  fput(f);
}

KTEST_LATE(eventfd_timerfd, lookups_and_remove_wait_queue) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  int p[2];
  KASSERT_EQ(0, do_pipe_flags(p, 0));
  int efd = (int)sys_eventfd2(0, EFD_SEMAPHORE);
  KASSERT_TRUE(efd >= 0);
  static const struct {
    int fd;
    long err;
  } cases[] = {{-1, -EINVAL}, {-2, -EBADF}, {-3, 0}};
  for (const auto &c : cases) {
    int fd = c.fd == -1 ? p[0] : c.fd == -2 ? 999 : efd;
    struct eventfd_ctx *got = eventfd_ctx_fdget(fd);
    struct file *file = eventfd_fget(fd);
    KEXPECT_EQ(c.err, IS_ERR(got) ? PTR_ERR(got) : 0);
    KEXPECT_EQ(c.err, IS_ERR(file) ? PTR_ERR(file) : 0);
    if (!IS_ERR(got)) eventfd_ctx_put(got);
    if (!IS_ERR(file)) fput(file);
  }

  // Taking with a waiter's removal: nothing to take, then 1 of 3 in semaphore mode.
  struct file *f = eventfd_fget(efd);
  KASSERT_TRUE(!IS_ERR(f));
  struct eventfd_ctx *ectx = eventfd_ctx_fileget(f);
  struct key_hook h = {};
  init_waitqueue_func_entry(&h.wait, key_hook_wake);
  init_poll_funcptr(&h.pt, key_hook_queue);
  f->f_op->poll(f, &h.pt);
  KASSERT_TRUE(h.head != nullptr);
  u64 cnt = 7;
  KEXPECT_EQ(-EAGAIN, eventfd_ctx_remove_wait_queue(ectx, &h.wait, &cnt));
  KEXPECT_EQ(0ull, cnt);
  KEXPECT_TRUE(!waitqueue_active(h.head));
  add_wait_queue(h.head, &h.wait);
  eventfd_signal(ectx, 3);
  KEXPECT_EQ((unsigned long)POLLIN, h.keys);
  KEXPECT_EQ(0, eventfd_ctx_remove_wait_queue(ectx, &h.wait, &cnt));
  KEXPECT_EQ(1ull, cnt);
  KEXPECT_TRUE(!waitqueue_active(h.head));

  // The last close wakes what is hooked with POLLHUP; the counter outlives the file.
  h.keys = 0;
  add_wait_queue(h.head, &h.wait);
  fput(f);
  sys_close((unsigned)efd);
  flush_delayed_fput();
  KEXPECT_EQ((unsigned long)POLLHUP, h.keys);
  KEXPECT_EQ(0, eventfd_ctx_remove_wait_queue(ectx, &h.wait, &cnt));
  eventfd_ctx_put(ectx);
  sys_close((unsigned)p[0]);
  sys_close((unsigned)p[1]);
}

namespace {

constexpr int NR_CANCEL_TIMERS = 1000;
constexpr int NR_KEPT = 10;

struct release_job {
  struct file **files;
  int from, to;
  int done;
};
int release_files(void *data) {
  auto *job = (struct release_job *)data;
  for (int i = job->from; i < job->to; i++) fput(job->files[i]);
  __atomic_store_n(&job->done, 1, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace

// The clock-change walk stands on timers that the other CPU releases at the same time; the
// timers that stay are all told about the change.
KTEST_LATE(eventfd_timerfd, clock_was_set_walk_races_releases) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  static struct file *files[NR_CANCEL_TIMERS];
  struct timespec64 now64 = ns_to_timespec64(ktime_get_real());
  struct itimerspec far = {};
  far.it_value.tv_sec = (s32)now64.tv_sec + 100000;
  for (int i = 0; i < NR_CANCEL_TIMERS; i++) {
    int fd = (int)sys_timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    KASSERT_TRUE(fd >= 0);
    KASSERT_EQ(0, (int)sys_timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr));
    files[i] = fget((unsigned)fd);
    sys_close((unsigned)fd);
  }

  struct release_job job = {files, NR_KEPT, NR_CANCEL_TIMERS, 0};
  struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), release_files, &job, "tfd-release");
  KASSERT_TRUE(!IS_ERR(k));
  // Move the wall clock so that every walk has work at each timer it meets.
  struct timespec64 moved = now64;
  moved.tv_sec += 5;
  KEXPECT_EQ(0, do_settimeofday64(&moved));
  int walks = 0;
  while (!__atomic_load_n(&job.done, __ATOMIC_ACQUIRE) || walks < 3) {
    timerfd_clock_was_set();
    walks++;
  }
  flush_delayed_fput();
  rcu_barrier();

  for (int i = 0; i < NR_KEPT; i++) {
    KEXPECT_EQ((unsigned)POLLIN, poll_now(files[i]));
    u64 ticks;
    loff_t pos = 0;
    KEXPECT_EQ(-ECANCELED, (int)files[i]->f_op->read(files[i], (char *)&ticks, sizeof(ticks), &pos));
    KEXPECT_EQ(0u, poll_now(files[i]));
    fput(files[i]);
  }
  now64 = ns_to_timespec64(ktime_get_real());
  now64.tv_sec -= 5;
  do_settimeofday64(&now64);
  flush_delayed_fput();
  rcu_barrier();
}

namespace {

// Takes the lower page of the user pair away, as an unmap on another CPU would between a read's
// check of the buffer and its store.
bool drop_lower_page(void *, void *, long *) {
  u32 tlbs = ((read_c0_config1() & MIPS_CONF1_TLBS_MASK) >> MIPS_CONF1_TLBS_SHIFT) + 1;
  u32 hi = read_c0_entryhi();
  write_c0_index(tlbs - 1);
  tlb_read();
  write_c0_entrylo0(0x1u);  // global, invalid
  write_c0_index(tlbs - 1);
  tlb_write_indexed();
  write_c0_entryhi(hi);
  return false;
}

// A read of `f` into the user page that goes away before the store: its result.
ssize_t read_into_vanishing_page(const char *point, struct file *f, size_t count) {
  fault_point_scope scope(point, drop_lower_page, nullptr);
  if (scope.error()) return scope.error();
  user_pair_mapping map;
  user_limit limit;
  loff_t pos = 0;
  return f->f_op->read(f, (char *)USER_PAIR, count, &pos);
}

}  // namespace

KTEST_LATE(eventfd_timerfd, store_into_a_vanishing_page_loses_nothing) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  loff_t pos = 0;

  // The counter.
  struct file *ef = eventfd_file_create(5, O_NONBLOCK);
  KASSERT_TRUE(!IS_ERR(ef));
  KEXPECT_EQ(-EFAULT, read_into_vanishing_page("eventfd.store", ef, 8));
  u64 v = 0;
  KEXPECT_EQ(8, (int)ef->f_op->read(ef, (char *)&v, 8, &pos));
  KEXPECT_EQ(5ull, v);
  fput(ef);

  // The ticks of an expired timer.
  int tfd = (int)sys_timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
  KASSERT_TRUE(tfd >= 0);
  struct file *tf = fget((unsigned)tfd);
  struct itimerspec soon = {};
  soon.it_value.tv_nsec = NSEC_PER_MSEC;
  KASSERT_EQ(0, (int)sys_timerfd_settime(tfd, 0, &soon, nullptr));
  KASSERT_WITHIN(100, poll_now(tf) == POLLIN);
  KEXPECT_EQ(-EFAULT, read_into_vanishing_page("timerfd.store", tf, 8));
  KEXPECT_EQ((unsigned)POLLIN, poll_now(tf));
  KEXPECT_EQ(8, (int)tf->f_op->read(tf, (char *)&v, 8, &pos));
  KEXPECT_EQ(1ull, v);
  fput(tf);

  // A queued signal of the set.
  kernel_sigset_t saved = current->blocked, block = {}, want = {};
  sigaddsetmask(&block, sigmask(SIGUSR1));
  sigaddsetmask(&want, sigmask(SIGUSR1));
  sigorsets(&block, &block, &saved);
  __set_current_blocked(&block);
  int sfd = (int)sys_signalfd4(-1, &want, sizeof(want), SFD_NONBLOCK);
  KASSERT_TRUE(sfd >= 0);
  struct file *sf = fget((unsigned)sfd);
  struct siginfo info = {};
  info.si_signo = SIGUSR1;
  info.si_code = SI_QUEUE;
  info._sifields._rt._sigval = 42;
  KEXPECT_EQ(0, send_sig_info(SIGUSR1, &info, current));
  KEXPECT_EQ(-EFAULT, read_into_vanishing_page("signalfd.store", sf, sizeof(struct signalfd_siginfo)));
  struct signalfd_siginfo rec;
  KEXPECT_EQ((int)sizeof(rec), (int)sf->f_op->read(sf, (char *)&rec, sizeof(rec), &pos));
  KEXPECT_EQ((u32)SIGUSR1, rec.ssi_signo);
  KEXPECT_EQ(42, rec.ssi_int);
  KEXPECT_EQ(-EAGAIN, (int)sf->f_op->read(sf, (char *)&rec, sizeof(rec), &pos));
  fput(sf);
  __set_current_blocked(&saved);
}

namespace {

// A hook that unhooks itself when the queue's owner frees it, as epoll's does.
int freeing_hook_wake(wait_queue_entry_t *wait, unsigned, int, void *key) {
  struct key_hook *h = container_of(wait, struct key_hook, wait);
  if ((unsigned long)key & POLLFREE) list_del_init(&wait->task_list);
  __atomic_or_fetch(&h->keys, (unsigned long)key, __ATOMIC_SEQ_CST);
  return 0;
}

// In a thread with a signal-handler table of its own: polls a signal descriptor through `h`
// (hooking it on that table's queue), then exits, which frees the table.
int poll_and_exit(void *data) {
  auto *h = (struct key_hook *)data;
  kernel_sigset_t want = {};
  sigaddsetmask(&want, sigmask(SIGUSR1));
  int fd = (int)sys_signalfd4(-1, &want, sizeof(want), 0);
  if (fd < 0) return fd;
  struct file *f = fget((unsigned)fd);
  f->f_op->poll(f, &h->pt);
  fput(f);
  sys_close((unsigned)fd);
  return 0;
}

}  // namespace

// The table's queue is freed with the task: what is hooked on it hears POLLHUP|POLLFREE first.
KTEST_LATE(eventfd_timerfd, freed_signal_table_detaches_its_hooks) {
  struct key_hook h = {};
  init_waitqueue_func_entry(&h.wait, freeing_hook_wake);
  init_poll_funcptr(&h.pt, key_hook_queue);
  struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), poll_and_exit, &h, "sfd-exit");
  KASSERT_TRUE(!IS_ERR(k));
  KEXPECT_WITHIN(200, __atomic_load_n(&h.keys, __ATOMIC_SEQ_CST) != 0);
  KEXPECT_EQ((unsigned long)(POLLHUP | POLLFREE), __atomic_load_n(&h.keys, __ATOMIC_SEQ_CST));
  KEXPECT_TRUE(h.head != nullptr);
}
