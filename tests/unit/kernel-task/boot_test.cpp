// Boot set-up of the task code: the thread limit, the options and /proc/execdomains.
#include <gtest/gtest.h>

#include <string>

#include "kernel_fixture.h"
#include "task_fixture.h"
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/pid.h>
#include <vorex/sched_signal.h>

// Declared here so the tests can shrink the machine's memory and then put it back.
extern unsigned long totalram_pages;

// Booting with 16384 pages gives a max_threads of 1024, one thread per 16 pages. fork_init then
// gives the boot task's process and pending-signal limits half of that, 512.
TEST(TaskBoot, ThreadLimitFollowsMemoryAndGivesTheBootTaskHalf) {
  task_fixture::boot();  // 16384 pages of RAM
  EXPECT_EQ(1024, max_threads);
  EXPECT_EQ(512u, init_signals.rlim[RLIMIT_NPROC].rlim_cur);
  EXPECT_EQ(512u, init_signals.rlim[RLIMIT_NPROC].rlim_max);
  EXPECT_EQ(512u, init_signals.rlim[RLIMIT_SIGPENDING].rlim_cur);
  EXPECT_EQ(512u, init_signals.rlim[RLIMIT_SIGPENDING].rlim_max);

  // At 319 pages the memory ratio gives 19 threads, which is under the floor of 20, so the floor
  // wins over the large requested value. fork_init then halves it to 10.
  totalram_pages = 319;
  set_max_threads(0x3fffffff);
  EXPECT_EQ(20, max_threads);
  fork_init();
  EXPECT_EQ(10u, init_signals.rlim[RLIMIT_NPROC].rlim_cur);
  EXPECT_EQ(10u, init_signals.rlim[RLIMIT_SIGPENDING].rlim_max);
  totalram_pages = 16384;
}

TEST(TaskBoot, ThreadsMaxSysctlRefusesTooFewAndCapsAtTheMemoryLimit) {
  task_fixture::boot();
  // 10 is below the floor of 20 and 0x40000000 lies past the accepted range, so both are refused
  // and max_threads keeps its value.
  EXPECT_EQ(-EINVAL, sysctl_max_threads_write(10));
  EXPECT_EQ(-EINVAL, sysctl_max_threads_write(0x40000000));
  EXPECT_EQ(0, sysctl_max_threads_write(100));
  EXPECT_EQ(100, max_threads);
  // A request inside the range but beyond what memory allows is accepted and capped.
  EXPECT_EQ(0, sysctl_max_threads_write(1 << 20));
  EXPECT_EQ(1024, max_threads);  // RAM bytes / 64 KiB
}

TEST(TaskBoot, PidLimitsAndHashAtBoot) {
  task_fixture::boot();
  EXPECT_EQ(32768, pid_max);
  EXPECT_EQ(301, pid_max_min);
  EXPECT_NE(std::string::npos, task_fixture::boot_log().find("pid_max: default: 32768 minimum: 301\n"));
}

TEST(TaskBoot, CoredumpFilterKeepsTheNineFilterBits) {
  // Each value is kept to its low nine bits and shifted left by two. For example 0x1ff gives 0x7fc
  // and 017 (octal 15) gives 0x3c, while 0x200 has only bit 9 set and gives 0. Text that is not a
  // number counts as 0.
  static const struct {
    const char *arg;
    unsigned long want;
  } cases[] = {{"0x1ff", 0x7fc}, {"0x200", 0}, {"0x23", 0x8c}, {"017", 0x3c}, {"5", 0x14}, {"junk", 0}};
  for (const auto &c : cases) {
    std::string s = c.arg;
    EXPECT_EQ(1, coredump_filter_setup(s.data()));
    EXPECT_EQ(c.want, default_dump_filter) << c.arg;
  }
}

TEST(TaskBoot, PrintFatalSignalsOption) {
  std::string empty = "", three = "3", junk = "x";
  print_fatal_signals = 7;
  EXPECT_EQ(1, setup_print_fatal_signals(empty.data()));
  EXPECT_EQ(7, print_fatal_signals);  // an empty value changes nothing
  EXPECT_EQ(1, setup_print_fatal_signals(three.data()));
  EXPECT_EQ(3, print_fatal_signals);
  // A value that is not a number stores 0 rather than leaving the old setting.
  EXPECT_EQ(1, setup_print_fatal_signals(junk.data()));
  EXPECT_EQ(0, print_fatal_signals);
}

TEST(TaskBoot, NoFileCapsAndExecdomains) {
  EXPECT_EQ(1, file_caps_enabled);
  EXPECT_EQ(1, file_caps_disable(nullptr));
  EXPECT_EQ(0, file_caps_enabled);
  char buf[64];
  int n = execdomains_show(buf, sizeof(buf));
  EXPECT_EQ(std::string("0-0\tVorex           \t[kernel]\n"), std::string(buf, n));
}
