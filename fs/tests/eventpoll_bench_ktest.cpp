// Benchmarks ("ktest=bench_epoll", make bench), in emulated instructions of the measuring
// hardware thread: epoll_wait over 1,000 watches (999 idle pipe numbers, one ready pipe)
// against poll over the same descriptors (per call, and their ratio), an ADD/DEL pair, the
// readiness callback alone from a wake of the watched queue, and a wake-up across the hardware
// threads (a byte written on the other one until epoll_wait returns, per round trip).
#include <asm/mipsregs.h>
#include <vorex/err.h>
#include <vorex/eventpoll.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/syscalls.h>

#include "cpu_thread.h"
#include "fs/tests/pipe_fixture.h"
#include "rw_fixture.h"
#include "wait_until.h"

namespace {

constexpr int kPipes = 1000;
constexpr int kRounds = 50;

int ctl(int epfd, int op, int fd, unsigned int events) {
  struct epoll_event ev = {.events = events, .data = (u64)fd};
  return (int)sys_epoll_ctl(epfd, op, fd, &ev);
}

struct echo {
  struct file *in, *out;
  bool done;
};

// Echoes each byte back until its input ends.
int echo_fn(void *arg) {
  auto *e = (struct echo *)arg;
  char c;
  for (;;) {
    loff_t pos = 0;
    if (vfs_read(e->in, &c, 1, &pos) != 1) break;
    if (vfs_write(e->out, &c, 1, &pos) != 1) break;
  }
  WRITE_ONCE(e->done, true);
  return 0;
}

}  // namespace

KTEST_ALONE(bench_epoll, wait_ctl_callback_and_wakeup) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  struct pollfd *pfd = (struct pollfd *)kmalloc_array(kPipes, sizeof(struct pollfd), GFP_KERNEL);
  KASSERT_TRUE(pfd != nullptr);
  int epfd = (int)sys_epoll_create1(0);
  KASSERT_TRUE(epfd >= 0);
  // 999 idle watches (numbers of one empty pipe with its writer open) and one ready pipe.
  int idle_p[2], ready_p[2];
  KASSERT_EQ(0, do_pipe_flags(idle_p, 0));
  KASSERT_EQ(0, do_pipe_flags(ready_p, 0));
  for (int i = 0; i < kPipes - 1; i++) {
    int d = (int)sys_dup((unsigned int)idle_p[0]);
    KASSERT_TRUE(d >= 0);
    KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, d, EPOLLIN));
    pfd[i] = {d, POLLIN, 0};
  }
  KASSERT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, ready_p[0], EPOLLIN));
  pfd[kPipes - 1] = {ready_p[0], POLLIN, 0};
  KEXPECT_EQ(1, (int)sys_write(ready_p[1], "x", 1));

  struct epoll_event ev[4];
  u32 c0 = read_c0_count();
  for (int i = 0; i < kRounds; i++) KEXPECT_EQ(1, (int)sys_epoll_wait(epfd, ev, 4, 0));
  u32 per_wait = (read_c0_count() - c0) * 2 / kRounds;
  c0 = read_c0_count();
  for (int i = 0; i < kRounds; i++) KEXPECT_EQ(1, (int)sys_poll(pfd, kPipes, 0));
  u32 per_poll = (read_c0_count() - c0) * 2 / kRounds;

  // ADD and DEL of one more pipe end.
  c0 = read_c0_count();
  for (int i = 0; i < kRounds; i++) {
    KEXPECT_EQ(0, ctl(epfd, EPOLL_CTL_ADD, idle_p[1], EPOLLOUT));
    KEXPECT_EQ(0, ctl(epfd, EPOLL_CTL_DEL, idle_p[1], 0));
  }
  u32 per_pair = (read_c0_count() - c0) * 2 / kRounds;

  // The callback alone: wake the queue of a pipe one instance watches (already ready).
  struct file *watched = fget((unsigned int)ready_p[0]);
  KASSERT_TRUE(watched != nullptr);
  struct pipe_inode_info *pipe = get_pipe_info(watched);
  c0 = read_c0_count();
  for (int i = 0; i < kRounds; i++) __wake_up(&pipe->wait, TASK_NORMAL, 1, (void *)(unsigned long)POLLIN);
  u32 per_wake = (read_c0_count() - c0) * 2 / kRounds;
  fput(watched);

  // Across the hardware threads: a byte there, echoed back, seen by epoll_wait.
  u32 per_trip;
  {
    pipe_fixture::pipe_pair there(0), back(0);
    KASSERT_TRUE(there.ok() && back.ok());
    int w = (int)sys_epoll_create1(0);
    KASSERT_TRUE(w >= 0);
    KASSERT_EQ(0, ctl(w, EPOLL_CTL_ADD, back.r, EPOLLIN));
    struct echo e = {fget((unsigned int)there.r), fget((unsigned int)back.w), false};
    KASSERT_TRUE(e.in && e.out);
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), echo_fn, &e, "epoll-echo")));
    char c = 'x';
    c0 = read_c0_count();
    for (int i = 0; i < kRounds; i++) {
      KEXPECT_EQ(1, (int)sys_write(there.w, &c, 1));
      KEXPECT_EQ(1, (int)sys_epoll_wait(w, ev, 1, 1000));
      KEXPECT_EQ(1, (int)sys_read(back.r, &c, 1));
    }
    per_trip = (read_c0_count() - c0) * 2 / kRounds;
    KEXPECT_EQ(0, there.close_w());
    KEXPECT_WITHIN(20 * HZ, READ_ONCE(e.done));
    fput(e.in);
    fput(e.out);
  }

  printk("ktest: bench epoll_wait over 1000 watches, one ready: %u instructions per call\n", per_wait);
  unsigned int permille = per_poll ? (unsigned int)((u64)per_wait * 1000 / per_poll) : 0;
  printk("ktest: bench poll over the same 1000 descriptors: %u instructions per call (epoll_wait: %u.%u%% of it)\n",
         per_poll, permille / 10, permille % 10);
  printk("ktest: bench epoll_ctl ADD and DEL of one pipe end: %u instructions per pair\n", per_pair);
  printk("ktest: bench readiness callback from a wake of the watched queue: %u instructions per wake\n", per_wake);
  printk("ktest: bench epoll_wait wake-up across the hardware threads: %u instructions per round trip\n", per_trip);
  kfree(pfd);
}
