// Nice values, resource limits, resource usage, process times and the file-creation mask.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "sys_fixture.h"
#include "task_fixture.h"
#include <vorex/errno.h>
#include <vorex/fs_struct.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sys.h>


// As user 1000, a selector type of 3 or -1 is refused, and a requested nice of 30 is clamped to
// 19. getpriority reports 20 minus the nice value, so nice 19 reads back as 1 and nice 0 reads
// back as 20.
TEST(Priority, NiceOfTheCaller) {
  struct task_struct *p = sys_fixture::start_process();
  sys_fixture::become_user(p, 1000);
  EXPECT_EQ(-EINVAL, sys_setpriority(3, 0, 0));
  EXPECT_EQ(-EINVAL, sys_getpriority(-1, 0));
  EXPECT_EQ(0, sys_setpriority(PRIO_PROCESS, 0, 30));  // clamped
  EXPECT_EQ(19, task_nice(p));
  EXPECT_EQ(1, sys_getpriority(PRIO_PROCESS, 0));
  // Lower again without RLIMIT_NICE room: refused; with it: allowed.
  EXPECT_EQ(-EACCES, sys_setpriority(PRIO_PROCESS, 0, 0));
  EXPECT_EQ(19, task_nice(p));
  // A soft RLIMIT_NICE of 20 lets the caller lower its nice value back down to 0.
  p->signal->rlim[RLIMIT_NICE] = {20, 20};
  EXPECT_EQ(0, sys_setpriority(PRIO_PROCESS, 0, 0));
  EXPECT_EQ(20, sys_getpriority(PRIO_PROCESS, 0));
  // No task has pid 30000, so both calls fail the lookup.
  EXPECT_EQ(-ESRCH, sys_setpriority(PRIO_PROCESS, 30000, 0));
  EXPECT_EQ(-ESRCH, sys_getpriority(PRIO_PROCESS, 30000));
}

// A selection of several tasks: every permitted one changes, the result is the last refusal.
TEST(Priority, GroupAndUserSelections) {
  // The parent and its two children share one process group; only the child named theirs is
  // switched to uid 2000.
  struct task_struct *parent = sys_fixture::start_process();
  struct task_struct *mine = sys_fixture::new_process(parent);
  struct task_struct *theirs = sys_fixture::new_process(parent);
  sys_fixture::become_user(theirs, 2000);
  sys_fixture::become_user(mine, 1000);
  sys_fixture::become_user(parent, 1000);
  // All three share the parent's process group.
  EXPECT_EQ(-EPERM, sys_setpriority(PRIO_PGRP, 0, 5));
  // Only the two uid-1000 tasks move to nice 5; theirs keeps nice 0, and its refusal becomes the
  // call's result.
  EXPECT_EQ(5, task_nice(parent));
  EXPECT_EQ(5, task_nice(mine));
  EXPECT_EQ(0, task_nice(theirs));
  // The value comes from theirs: nice 0 gives 20 - 0 = 20, the highest priority in the group.
  EXPECT_EQ(20, sys_getpriority(PRIO_PGRP, 0));  // the highest priority wins
  // Selector 0 means the caller's own uid, 1000, so uid 2000 is left out, no task refuses and the
  // call returns 0.
  EXPECT_EQ(0, sys_setpriority(PRIO_USER, 0, 10));
  EXPECT_EQ(10, task_nice(parent));
  EXPECT_EQ(10, task_nice(mine));
  EXPECT_EQ(0, task_nice(theirs));
  // uid 2000's only task is still at nice 0, so it reads 20.
  EXPECT_EQ(20, sys_getpriority(PRIO_USER, 2000));
  EXPECT_EQ(-ESRCH, sys_getpriority(PRIO_USER, 4242));  // no such user
}

// A soft limit above its hard limit ({10, 5}) is invalid, and RLIM_NLIMITS is one past the last
// resource index.
TEST(Limits, SetrlimitRules) {
  struct task_struct *p = sys_fixture::start_process();
  struct rlimit r = {10, 5};
  EXPECT_EQ(-EINVAL, sys_setrlimit(RLIMIT_NOFILE, &r));
  r = {10, 20};
  EXPECT_EQ(-EINVAL, sys_setrlimit(RLIM_NLIMITS, &r));
  EXPECT_EQ(-EINVAL, sys_getrlimit(RLIM_NLIMITS, &r));
  r = {10, 2 * 1024 * 1024};
  // Root is still refused a hard limit of 2 MiB open files.
  EXPECT_EQ(-EPERM, sys_setrlimit(RLIMIT_NOFILE, &r));  // above the file-count ceiling
  r = {100, 200};
  ASSERT_EQ(0, sys_setrlimit(RLIMIT_NOFILE, &r));
  // Once the task is uid 1000, the hard limit of 200 cannot be raised to 300, but it can be
  // lowered to 150.
  sys_fixture::become_user(p, 1000);
  r = {100, 300};
  EXPECT_EQ(-EPERM, sys_setrlimit(RLIMIT_NOFILE, &r));  // raising the hard limit
  r = {150, 150};
  EXPECT_EQ(0, sys_setrlimit(RLIMIT_NOFILE, &r));       // lowering it is anyone's right
  struct rlimit got = {};
  ASSERT_EQ(0, sys_getrlimit(RLIMIT_NOFILE, &got));
  EXPECT_EQ(150u, got.rlim_cur);
  EXPECT_EQ(150u, got.rlim_max);
  // Marking the struct as bad user memory makes the copy fail in both directions, read and write.
  fixture::user_bad = &got;
  fixture::user_bad_len = sizeof(got);
  EXPECT_EQ(-EFAULT, sys_getrlimit(RLIMIT_NOFILE, &got));
  EXPECT_EQ(-EFAULT, sys_setrlimit(RLIMIT_NOFILE, &got));
  fixture::user_bad_len = 0;
}

// A soft CPU limit of 0 is stored as 1 and arms the CPU-limit expiry once.
TEST(Limits, CpuLimitZeroStoresOne) {
  sys_fixture::start_process();
  struct rlimit r = {0, 10};
  ASSERT_EQ(0, sys_setrlimit(RLIMIT_CPU, &r));
  struct rlimit got;
  ASSERT_EQ(0, sys_getrlimit(RLIMIT_CPU, &got));
  EXPECT_EQ(1u, got.rlim_cur);
  EXPECT_EQ(1, sys_fixture::cpu_limit_updates);
  // Setting infinity later leaves the update count at 1.
  r = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(0, sys_setrlimit(RLIMIT_CPU, &r));
  EXPECT_EQ(1, sys_fixture::cpu_limit_updates);  // no expiry to arm for infinity
}

// Values from RLIM_INFINITY up are no limit: stored as infinity, read back as all ones.
TEST(Limits, Prlimit64ValuesAboveInfinity) {
  // Each value from 0x7fffffff up reads back as RLIM64_INFINITY; 0x7ffffffe is kept as it is.
  sys_fixture::start_process();
  static const struct {
    u64 set, want;
  } cases[] = {
      {5, 5},
      {0x7ffffffeull, 0x7ffffffeull},
      {0x7fffffffull, RLIM64_INFINITY},
      {0x80000000ull, RLIM64_INFINITY},
      {0xfffffffeull, RLIM64_INFINITY},
      {0x100000005ull, RLIM64_INFINITY},  // not cut to 5
      {RLIM64_INFINITY, RLIM64_INFINITY},
  };
  // Each case writes both limits, then reads them back through prlimit64 and through the narrower
  // getrlimit.
  for (const auto &c : cases) {
    struct rlimit64 in = {c.set, c.set}, out = {};
    ASSERT_EQ(0, sys_prlimit64(0, RLIMIT_DATA, &in, nullptr)) << c.set;
    ASSERT_EQ(0, sys_prlimit64(0, RLIMIT_DATA, nullptr, &out)) << c.set;
    EXPECT_EQ(c.want, out.rlim_cur) << c.set;
    EXPECT_EQ(c.want, out.rlim_max) << c.set;
    // The narrow rlimit never reports more than RLIM_INFINITY, whatever was stored.
    struct rlimit r;
    ASSERT_EQ(0, sys_getrlimit(RLIMIT_DATA, &r));
    EXPECT_LE(r.rlim_cur, RLIM_INFINITY);
  }
}

// The caller is uid 1000, so it may act on the uid-1000 child but not on the uid-2000 one.
TEST(Limits, Prlimit64OfOtherProcesses) {
  struct task_struct *parent = sys_fixture::start_process();
  struct task_struct *same = sys_fixture::new_process(parent);
  struct task_struct *other = sys_fixture::new_process(parent);
  sys_fixture::become_user(other, 2000);
  sys_fixture::become_user(same, 1000);
  sys_fixture::become_user(parent, 1000);
  struct rlimit64 out;
  EXPECT_EQ(0, sys_prlimit64(task_pid_vnr(same), RLIMIT_NOFILE, nullptr, &out));
  EXPECT_EQ(-EPERM, sys_prlimit64(task_pid_vnr(other), RLIMIT_NOFILE, nullptr, &out));
  EXPECT_EQ(-ESRCH, sys_prlimit64(30000, RLIMIT_NOFILE, nullptr, &out));
  EXPECT_EQ(-EINVAL, sys_prlimit64(0, RLIM_NLIMITS, nullptr, &out));
  // A change through prlimit64 lands in the target's group.
  struct rlimit64 in = {7, 7};
  // The new core limit goes into the child's own signal struct; the parent's value is untouched.
  ASSERT_EQ(0, sys_prlimit64(task_pid_vnr(same), RLIMIT_CORE, &in, nullptr));
  EXPECT_EQ(7u, same->signal->rlim[RLIMIT_CORE].rlim_cur);
  EXPECT_NE(7u, parent->signal->rlim[RLIMIT_CORE].rlim_cur);
}

// RUSAGE_BOTH is refused through the system call but accepted by the in-kernel getrusage further
// down.
TEST(Usage, GetrusageAndTimes) {
  struct task_struct *p = sys_fixture::start_process();
  struct rusage ru;
  EXPECT_EQ(-EINVAL, sys_getrusage(RUSAGE_BOTH, &ru));
  EXPECT_EQ(-EINVAL, sys_getrusage(2, &ru));
  // 50 ms of a reaped child, 1.5 s of the group itself.
  p->signal->cutime = 50;
  p->signal->cnvcsw = 3;
  // A child maximum RSS of 10 reads back as 40 kilobytes, four times the stored figure.
  p->signal->cmaxrss = 10;
  sys_fixture::group_utime = 1500;
  sys_fixture::group_stime = 2;
  p->nvcsw = 4;
  p->min_flt = 6;
  // The child figures report cutime 50 as 50000 microseconds and 3 voluntary switches.
  ASSERT_EQ(0, sys_getrusage(RUSAGE_CHILDREN, &ru));
  EXPECT_EQ(0, ru.ru_utime.tv_sec);
  EXPECT_EQ(50000, ru.ru_utime.tv_usec);
  EXPECT_EQ(3, ru.ru_nvcsw);
  EXPECT_EQ(40, ru.ru_maxrss);  // kilobytes
  // The group's 1500 of user time splits into 1 second and 500000 microseconds.
  ASSERT_EQ(0, sys_getrusage(RUSAGE_SELF, &ru));
  EXPECT_EQ(1, ru.ru_utime.tv_sec);
  EXPECT_EQ(500000, ru.ru_utime.tv_usec);
  EXPECT_EQ(2000, ru.ru_stime.tv_usec);
  EXPECT_EQ(4, ru.ru_nvcsw);
  EXPECT_EQ(6, ru.ru_minflt);
  struct rusage both;
  // Both sums self and children: 1500 + 50 gives 1 s 550000 us, and 4 + 3 gives 7 voluntary
  // switches.
  getrusage(p, RUSAGE_BOTH, &both);
  EXPECT_EQ(1, both.ru_utime.tv_sec);
  EXPECT_EQ(550000, both.ru_utime.tv_usec);
  EXPECT_EQ(7, both.ru_nvcsw);
  fixture::user_bad = &ru;
  // A single unwritable byte is enough to fail the copy-out.
  fixture::user_bad_len = 1;
  EXPECT_EQ(-EFAULT, sys_getrusage(RUSAGE_SELF, &ru));
  fixture::user_bad_len = 0;

  // times: clock ticks (100 a second) of the group and its children, and of the machine.
  struct tms t;
  // With 100 ticks a second, jiffies64 of 5000 gives 500, user time 1500 gives 150 and child time
  // 50 gives 5; system time 2 rounds down to 0.
  sys_fixture::jiffies64 = 5000;
  EXPECT_EQ(500, sys_times(&t));
  EXPECT_EQ(150, t.tms_utime);
  EXPECT_EQ(0, t.tms_stime);
  EXPECT_EQ(5, t.tms_cutime);
  sys_fixture::jiffies64 = 6000;
  EXPECT_EQ(600, sys_times(nullptr));
  // 0xA000000000 becomes 0x1000000000 ticks, and the low 32 bits of that are 0.
  sys_fixture::jiffies64 = 0x1000000000ull * 10;  // cut to 32 bits
  EXPECT_EQ(0, sys_times(nullptr));
}

// The mask starts at 022, and each call returns the previous one; 01777 is kept as 0777.
TEST(Umask, ReplacesAndReturnsTheOldMask) {
  sys_fixture::start_process();
  EXPECT_EQ(022, sys_umask(077));
  EXPECT_EQ(077, sys_umask(01777));
  EXPECT_EQ(0777, sys_umask(0));
}
