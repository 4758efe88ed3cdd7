// Benchmarks ("ktest=bench_poll", make bench), in emulated instructions per call: poll over
// 1,000 ready descriptors (one scan) and over 1,000 idle ones with timeout 0, select over 1,000,
// an F_GETFL/F_SETFL pair and FIONBIO, on descriptors of the test driver in a table of the
// benchmark's own.
#include <asm/mipsregs.h>
#include <vorex/fcntl.h>
#include <vorex/ioctl.h>
#include <vorex/ktest.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#include "poll_driver.h"
#include "rw_fixture.h"

using namespace poll_driver;

namespace {

// Installed in a fresh table, so the descriptors are 0 to 999.
constexpr int kFds = 1000;
constexpr u32 kRuns = 20;

template <typename Fn>
u32 per_call(u32 runs, Fn fn) {
  fn();  // warm
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < runs; i++) fn();
  // A warm-up call, then runs calls timed by the count register. The unsigned difference survives
  // one wrap of the counter, and it is doubled to give instructions: 20 runs over 50000 ticks give
  // 50000 * 2 / 20 = 5000.
  return (read_c0_count() - c0) * 2 / runs;
}

}  // namespace

KTEST_ALONE(bench_poll, poll_select_and_flags) {
  rw_fixture::table t;
  KASSERT_TRUE(t.ok);
  reset();
  struct dentry *d = t.node(S_IFREG | 0644);
  KASSERT_TRUE(d != nullptr);
  for (int i = 0; i < kFds; i++) KASSERT_EQ(i, t.install(d, FM_READ, &drv_fops));
  auto *fds = static_cast<struct pollfd *>(kmalloc(kFds * sizeof(struct pollfd), GFP_KERNEL));
  KASSERT_TRUE(fds != nullptr);
  for (int i = 0; i < kFds; i++) fds[i] = {i, POLLIN, 0};

  // Every descriptor is ready, so poll returns after one scan.
  drv.mask = POLLIN;
  long ready = 0;
  u32 poll_ready = per_call(kRuns, [&] { ready = sys_poll(fds, kFds, 0); });
  KEXPECT_EQ(kFds, ready);
  // Nothing is ready and the timeout is 0: one scan and no sleep.
  drv.mask = 0;
  u32 poll_idle = per_call(kRuns, [&] { ready = sys_poll(fds, kFds, 0); });
  KEXPECT_EQ(0, ready);

  // One bit per descriptor, 32 to a word: (1000 + 31) / 32 = 32 words.
  static unsigned long in[(kFds + 31) / 32];
  struct timeval zero = {0, 0};
  drv.mask = POLLIN;
  u32 select_ready = per_call(kRuns, [&] {
    // select overwrites the set with its result, so it is refilled on each call.
    memset(in, 0xff, sizeof(in));
    ready = sys_select(kFds, in, nullptr, nullptr, &zero);
  });
  KEXPECT_EQ(kFds, ready);

  // Each call flips O_NONBLOCK; with the warm-up it runs 1001 times, an odd count, so the flag
  // ends up set.
  u32 flags_pair = per_call(1000, [&] { sys_fcntl(0, F_SETFL, sys_fcntl(0, F_GETFL, 0) ^ O_NONBLOCK); });
  int on = 1;
  u32 fionbio = per_call(1000, [&] { sys_ioctl(0, FIONBIO, (unsigned long)&on); });
  // Set by the odd count of flips, and again by FIONBIO.
  KEXPECT_TRUE(t.file(0)->f_flags & O_NONBLOCK);

  printk("ktest: bench poll over 1000 ready descriptors: %u instructions per call (%u per descriptor)\n", poll_ready,
         poll_ready / kFds);
  printk("ktest: bench poll over 1000 idle descriptors, timeout 0: %u instructions per call\n", poll_idle);
  printk("ktest: bench select over 1000 ready descriptors: %u instructions per call\n", select_ready);
  printk("ktest: bench F_GETFL and F_SETFL: %u instructions per pair\n", flags_pair);
  printk("ktest: bench FIONBIO: %u instructions per call\n", fionbio);
  kfree(fds);
  dput(d);
}
