// epoll on the running kernel: the readiness callback's keys, readiness arriving during a
// transfer, a store fault in the middle of one, the loop and wake-up-path limits, a wake from
// a hard interrupt, and file release racing a delete on the other CPU.
#include <vorex/eventpoll.h>

#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/hrtimer.h>
#include <vorex/ktest.h>
#include <vorex/kthread.h>
#include <vorex/poll.h>
#include <vorex/pm_wakeup.h>
#include <vorex/capability.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/wait.h>

#include "cpu_thread.h"
#include "fs/eventpoll_internal.h"
#include "fs/tests/rw_fixture.h"
#include "seq_text.h"
#include "user_fault_fixture.h"
#include "wait_until.h"

namespace {

// A test device: poll answers `mask` and registers on `wq`; a poll without queueing (a
// transfer's) runs `on_transfer_poll` first, if set.
struct tdev {
  struct wait_queue_head wq;
  unsigned int mask;
  void (*on_transfer_poll)(struct tdev *);
  struct tdev *other;
};

unsigned int tdev_poll(struct file *file, poll_table *pt) {
  struct tdev *d = (struct tdev *)file->private_data;
  poll_wait(file, &d->wq, pt);
  if (!(pt && pt->_qproc) && d->on_transfer_poll) d->on_transfer_poll(d);
  return __atomic_load_n(&d->mask, __ATOMIC_SEQ_CST);
}
constinit const struct file_operations tdev_fops = {.poll = tdev_poll};

// A descriptor table of the case's own, with devices and instances in it.
struct ep_fixture {
  rw_fixture::table t;
  struct dentry *node = nullptr;
  ep_fixture() {
    if (t.ok) node = t.node(S_IFREG | 0644);
  }
  ~ep_fixture() {
    if (node) dput(node);
  }
  bool ok() const { return node != nullptr; }
  int dev(struct tdev *d, unsigned int mask = 0) {
    init_waitqueue_head(&d->wq);
    d->mask = mask;
    d->on_transfer_poll = nullptr;
    int fd = t.install(node, FM_READ, &tdev_fops);
    if (fd >= 0) t.file(fd)->private_data = d;
    return fd;
  }
  struct eventpoll *ep(int epfd) { return (struct eventpoll *)t.file(epfd)->private_data; }
};

int ctl(int epfd, int op, int fd, unsigned int events, u64 data = 0) {
  struct epoll_event ev = {.events = events, .data = data};
  return (int)sys_epoll_ctl(epfd, op, fd, &ev);
}

struct epitem *only_watch(struct eventpoll *ep) { return rb_entry(rb_first(&ep->rbr), struct epitem, rbn); }
struct eppoll_entry *only_hook(struct epitem *epi) {
  return list_first_entry(&epi->pwqlist, struct eppoll_entry, llink);
}

// A stand-in epoll_wait waiter, so the callback decides about exclusive wakes.
int fake_waiter_wake(wait_queue_entry_t *, unsigned, int, void *) { return 0; }

KTEST_LATE(eventpoll, callback_keys) {
  static const struct {
    const char *what;
    unsigned int events;
    unsigned long key;
    bool queued;
    int ret;  // what the waker may count
  } cases[] = {
      {"key 0", EPOLLIN, 0, true, 1},
      {"no common bit", EPOLLIN, POLLOUT, false, 1},
      {"common bit", EPOLLIN, POLLIN | POLLRDNORM, true, 1},
      {"exclusive, wanted out", EPOLLOUT | EPOLLEXCLUSIVE, POLLOUT, true, 1},
      {"exclusive, in and out", EPOLLOUT | EPOLLEXCLUSIVE, POLLIN | POLLOUT, true, 0},
      {"exclusive, in not wanted", EPOLLOUT | EPOLLEXCLUSIVE, POLLIN | POLLERR, true, 0},
      {"exclusive, key 0", EPOLLOUT | EPOLLEXCLUSIVE, 0, true, 1},
  };
  for (const auto &c : cases) {
    ep_fixture f;
    KASSERT_TRUE(f.ok());
    struct tdev d;
    int fd = f.dev(&d);
    int epfd = (int)sys_epoll_create1(0);
    KASSERT_TRUE(epfd >= 0);
    KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, fd, c.events));
    struct eventpoll *ep = f.ep(epfd);
    struct eppoll_entry *pwq = only_hook(only_watch(ep));
    wait_queue_entry_t waiter;
    init_waitqueue_func_entry(&waiter, fake_waiter_wake);
    __add_wait_queue_exclusive(&ep->wq, &waiter);
    int ret = pwq->wait.func(&pwq->wait, TASK_NORMAL, 0, (void *)c.key);
    __remove_wait_queue(&ep->wq, &waiter);
    if (!list_empty(&ep->rdllist) != c.queued || ret != c.ret) {
      printk("eventpoll: case \"%s\": queued %d, returned %d\n", c.what, !list_empty(&ep->rdllist), ret);
      KEXPECT_TRUE(false);
    }
  }
}

KTEST_LATE(eventpoll, disabled_watch_and_pollfree) {
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  struct tdev d;
  int fd = f.dev(&d, POLLIN);
  int epfd = (int)sys_epoll_create1(0);
  KASSERT_TRUE(epfd >= 0);
  KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLONESHOT, 7));
  struct epoll_event ev[2];
  KEXPECT_EQ(1, (int)sys_epoll_wait(epfd, ev, 2, 0));
  KEXPECT_EQ(7u, (unsigned)ev[0].data);
  // Reported once: only the private bits are left, and wakes are ignored.
  struct eventpoll *ep = f.ep(epfd);
  struct epitem *epi = only_watch(ep);
  KEXPECT_EQ(EPOLLONESHOT, epi->event.events);
  __wake_up(&d.wq, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
  KEXPECT_TRUE(list_empty(&ep->rdllist));
  KEXPECT_EQ(0, (int)sys_epoll_wait(epfd, ev, 2, 0));
  // A modify re-arms it.
  KEXPECT_EQ(0, ctl(epfd, EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLONESHOT, 8));
  KEXPECT_EQ(1, (int)sys_epoll_wait(epfd, ev, 2, 0));
  KEXPECT_EQ(8u, (unsigned)ev[0].data);

  // The queue's owner frees it: the hook leaves at once and a later delete does not touch the
  // queue (here poisoned, as freed memory would be).
  struct eppoll_entry *pwq = only_hook(epi);
  KEXPECT_EQ(0, ctl(epfd, EPOLL_CTL_MOD, fd, EPOLLIN));
  __wake_up(&d.wq, TASK_NORMAL, 0, (void *)(unsigned long)(POLLFREE | POLLHUP));
  KEXPECT_TRUE(pwq->whead == nullptr);
  KEXPECT_TRUE(!waitqueue_active(&d.wq));
  memset(&d.wq, 0x5a, sizeof(d.wq));
  KEXPECT_EQ(0, ctl(epfd, EPOLL_CTL_DEL, fd, 0));
  init_waitqueue_head(&d.wq);
}

// The first device's transfer poll wakes the second: readiness that arrives while events are
// being stored.
void wake_other(struct tdev *d) {
  if (!d->other) return;
  struct tdev *o = d->other;
  d->other = nullptr;
  __atomic_store_n(&o->mask, POLLIN, __ATOMIC_SEQ_CST);
  __wake_up(&o->wq, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
}

KTEST_LATE(eventpoll, wake_during_transfer_goes_to_overflow) {
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  struct tdev a, b;
  int fa = f.dev(&a, POLLIN), fb = f.dev(&b, 0);
  int epfd = (int)sys_epoll_create1(0);
  KASSERT_TRUE(epfd >= 0);
  KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, fa, EPOLLIN | EPOLLET, 1));
  KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, fb, EPOLLIN | EPOLLET, 2));
  a.other = &b;
  a.on_transfer_poll = wake_other;
  struct epoll_event ev[4];
  KEXPECT_EQ(1, (int)sys_epoll_wait(epfd, ev, 4, 0));
  KEXPECT_EQ(1u, (unsigned)ev[0].data);
  // The overflow chain was merged back: b is ready now, and only b.
  struct eventpoll *ep = f.ep(epfd);
  KEXPECT_TRUE(ep->ovflist == (struct epitem *)-1l);
  KEXPECT_EQ(1, (int)sys_epoll_wait(epfd, ev, 4, 0));
  KEXPECT_EQ(2u, (unsigned)ev[0].data);
  KEXPECT_EQ(0, (int)sys_epoll_wait(epfd, ev, 4, 0));
}

KTEST_LATE(eventpoll, store_fault_keeps_watch_first) {
  using namespace ktest_user;
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  struct tdev a, b;
  int fa = f.dev(&a, POLLIN), fb = f.dev(&b, POLLIN);
  int epfd = (int)sys_epoll_create1(0);
  KASSERT_TRUE(epfd >= 0);
  KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, fa, EPOLLIN | EPOLLET, 1));
  KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, fb, EPOLLIN | EPOLLET, 2));
  struct eventpoll *ep = f.ep(epfd);
  int got, none;
  {
    user_page_then_hole map;
    user_limit limit;
    // One record fits below the hole.
    got = (int)sys_epoll_wait(epfd, (struct epoll_event *)(BOUNDARY - 16), 2, 0);
    none = (int)sys_epoll_wait(epfd, (struct epoll_event *)BOUNDARY, 2, 0);
  }
  KEXPECT_EQ(1, got);
  KEXPECT_EQ(-EFAULT, none);
  // The watch that could not be stored is still ready, first.
  KASSERT_TRUE(!list_empty(&ep->rdllist));
  struct epitem *first = list_first_entry(&ep->rdllist, struct epitem, rdllink);
  KEXPECT_EQ(2u, (unsigned)first->event.data);
  struct epoll_event ev[2];
  KEXPECT_EQ(1, (int)sys_epoll_wait(epfd, ev, 2, 0));
  KEXPECT_EQ(2u, (unsigned)ev[0].data);
}

KTEST_LATE(eventpoll, loops_and_nesting) {
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  int e[8];
  for (int &x : e) {
    x = (int)sys_epoll_create1(0);
    KASSERT_TRUE(x >= 0);
  }
  KEXPECT_EQ(-EINVAL, ctl(e[0], EPOLL_CTL_ADD, e[0], EPOLLIN));
  KEXPECT_EQ(0, ctl(e[0], EPOLL_CTL_ADD, e[1], EPOLLIN));
  KEXPECT_EQ(-ELOOP, ctl(e[1], EPOLL_CTL_ADD, e[0], EPOLLIN));
  KEXPECT_EQ(0, ctl(e[0], EPOLL_CTL_DEL, e[1], 0));
  // A head over a chain e1 > e2 > ... > e5 (levels 0 to 4) is accepted; once the chain is a
  // level deeper (e6 under e5), another head is not.
  for (int i = 1; i < 5; i++) KEXPECT_EQ(0, ctl(e[i], EPOLL_CTL_ADD, e[i + 1], EPOLLIN));
  KEXPECT_EQ(0, ctl(e[0], EPOLL_CTL_ADD, e[1], EPOLLIN));
  KEXPECT_EQ(0, ctl(e[5], EPOLL_CTL_ADD, e[6], EPOLLIN));
  KEXPECT_EQ(-ELOOP, ctl(e[7], EPOLL_CTL_ADD, e[1], EPOLLIN));
  // A repeated instance further down is refused as well.
  KEXPECT_EQ(-ELOOP, ctl(e[4], EPOLL_CTL_ADD, e[2], EPOLLIN));
}

KTEST_LATE(eventpoll, wakeup_path_limit) {
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  struct tdev d;
  int fd = f.dev(&d);
  int top = (int)sys_epoll_create1(0);
  KASSERT_TRUE(top >= 0);
  long watches = atomic_long_read(&current_cred()->user->epoll_watches);
  // 500 paths file -> instance -> top are allowed, the 501st is not and leaves nothing behind.
  for (int i = 0; i <= 500; i++) {
    int e = (int)sys_epoll_create1(0);
    KASSERT_TRUE(e >= 0);
    KASSERT_EQ(0, ctl(top, EPOLL_CTL_ADD, e, EPOLLIN));
    int ret = ctl(e, EPOLL_CTL_ADD, fd, EPOLLIN);
    if (i < 500) {
      KASSERT_EQ(0, ret);
    } else {
      KEXPECT_EQ(-EINVAL, ret);
      KEXPECT_TRUE(RB_EMPTY_ROOT(&f.ep(e)->rbr));
    }
  }
  KEXPECT_EQ(watches + 1001, atomic_long_read(&current_cred()->user->epoll_watches));
}

// A hard-interrupt wake (an hrtimer callback) reaches a task sleeping in epoll_wait.
struct tdev *timer_dev;
enum hrtimer_restart timer_wake(struct hrtimer *) {
  __atomic_store_n(&timer_dev->mask, POLLIN, __ATOMIC_SEQ_CST);
  __wake_up(&timer_dev->wq, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
  return HRTIMER_NORESTART;
}

KTEST_LATE(eventpoll, wake_from_hrtimer) {
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  struct tdev d;
  int fd = f.dev(&d);
  int epfd = (int)sys_epoll_create1(0);
  KASSERT_TRUE(epfd >= 0);
  KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, fd, EPOLLIN, 42));
  timer_dev = &d;
  struct hrtimer timer;
  hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  timer.function = timer_wake;
  hrtimer_start(&timer, 2000000, HRTIMER_MODE_REL);
  struct epoll_event ev;
  // Bounded: a lost wake ends the wait after a second instead of hanging the boot.
  KEXPECT_EQ(1, (int)sys_epoll_wait(epfd, &ev, 1, 1000));
  KEXPECT_EQ(42u, (unsigned)ev.data);
  hrtimer_cancel(&timer);
}

// The final close of watched files on one CPU (eventpoll_release_file) against deletes and
// adds on the same instance on the other.
struct race_state {
  struct file *victim;
  int go, done;
};
int release_side(void *p) {
  struct race_state *s = (struct race_state *)p;
  for (;;) {
    while (!__atomic_load_n(&s->go, __ATOMIC_ACQUIRE)) {
      if (kthread_should_stop()) return 0;
      yield();
    }
    __atomic_store_n(&s->go, 0, __ATOMIC_RELAXED);
    __fput_sync(s->victim);
    __atomic_store_n(&s->done, 1, __ATOMIC_RELEASE);
  }
}

KTEST_LATE(eventpoll, release_races_delete) {
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  struct tdev d, keep;
  int kfd = f.dev(&keep, POLLIN);
  int epfd = (int)sys_epoll_create1(0);
  KASSERT_TRUE(epfd >= 0);
  long watches = atomic_long_read(&current_cred()->user->epoll_watches);
  struct race_state s = {};
  struct task_struct *k = ktest_cpu::start_on(ktest_cpu::other_cpu(), release_side, &s, "ep_release");
  KASSERT_TRUE(!IS_ERR(k));
  int failures = 0;
  for (int i = 0; i < 2000; i++) {
    int fd = f.dev(&d, POLLIN);
    if (fd < 0 || ctl(epfd, EPOLL_CTL_ADD, fd, EPOLLIN) != 0 || ctl(epfd, EPOLL_CTL_ADD, kfd, EPOLLIN) != 0) {
      failures++;
      break;
    }
    // The table's reference goes to the other CPU, which drops the last one.
    s.victim = get_file(f.t.file(fd));
    sys_close((unsigned int)fd);
    __atomic_store_n(&s.done, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&s.go, 1, __ATOMIC_RELEASE);
    if (ctl(epfd, EPOLL_CTL_DEL, kfd, 0) != 0) failures++;
    while (!__atomic_load_n(&s.done, __ATOMIC_ACQUIRE)) yield();
  }
  kthread_stop(k);
  KEXPECT_EQ(0, failures);
  KEXPECT_TRUE(RB_EMPTY_ROOT(&f.ep(epfd)->rbr));
  KEXPECT_EQ(watches, atomic_long_read(&current_cred()->user->epoll_watches));
}

// The fdinfo text of an instance, and EPOLLWAKEUP kept only for a caller that may block
// suspend.
struct file *fdinfo_file;
int show_fdinfo_of(struct seq_file *m, void *) {
  fdinfo_file->f_op->show_fdinfo(m, fdinfo_file);
  return 0;
}

KTEST_LATE(eventpoll, fdinfo_and_wakeup_bit) {
  ep_fixture f;
  KASSERT_TRUE(f.ok());
  struct tdev d;
  for (int i = 0; i < 6; i++) KASSERT_EQ(i, f.dev(&d));
  static const struct {
    bool may_block_suspend;
    const char *text;
  } cases[] = {
      {true, "tfd:        5 events: 20000019 data:             1234\n"},
      {false, "tfd:        5 events:       19 data:             1234\n"},
  };
  for (const auto &c : cases) {
    struct cred *cred = prepare_creds();
    KASSERT_TRUE(cred != nullptr);
    if (!c.may_block_suspend) cred->cap_effective.cap[CAP_BLOCK_SUSPEND / 32] &= ~(1u << (CAP_BLOCK_SUSPEND % 32));
    const struct cred *old = override_creds(cred);
    int epfd = (int)sys_epoll_create1(0);
    int added = ctl(epfd, EPOLL_CTL_ADD, 5, EPOLLIN | EPOLLWAKEUP, 0x1234);
    revert_creds(old);
    put_cred(cred);
    KASSERT_TRUE(epfd >= 0);
    KEXPECT_EQ(0, added);
    fdinfo_file = f.t.file(epfd);
    char text[256];
    KEXPECT_TRUE(seq_text(nullptr, show_fdinfo_of, 64, text, sizeof(text)) > 0);
    KEXPECT_EQ(0, strcmp(text, c.text));
    struct epitem *epi = rb_entry(rb_first(&f.ep(epfd)->rbr), struct epitem, rbn);
    KEXPECT_EQ(c.may_block_suspend, epi->ws != nullptr && f.ep(epfd)->ws != nullptr);
  }
}


}  // namespace
