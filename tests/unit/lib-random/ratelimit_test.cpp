// Rate limiting, run-once blocks and the system-call argument collection.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "kernel_fixture.h"
#include "services_fixture.h"

#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/jump_label.h>
#include <vorex/once.h>
#include <vorex/ratelimit.h>
#include <vorex/syscall_query.h>

namespace {

// The state allows 10 calls per 5 * HZ window opened at tick 100000. Calls 11 to 15, and the one
// exactly at the window's end, are refused and counted. The first call past the end therefore
// prints 6 and opens a new window in which it is the first allowed call.
TEST(Ratelimit, BurstThenSuppressedCountAtNextWindow) {
  fixture::reset();
  jiffies = 100000;
  DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
  for (int i = 0; i < 10; i++) EXPECT_EQ(1, ___ratelimit(&rs, "drv_irq")) << i;
  for (int i = 0; i < 5; i++) EXPECT_EQ(0, ___ratelimit(&rs, "drv_irq"));
  jiffies = jiffies + 5 * HZ;  // at the window's end, not after it: still limited
  EXPECT_EQ(0, ___ratelimit(&rs, "drv_irq"));
  EXPECT_EQ("", fixture::log());
  jiffies = jiffies + 1;
  EXPECT_EQ(1, ___ratelimit(&rs, "drv_irq"));
  EXPECT_EQ("drv_irq: 6 callbacks suppressed\n", fixture::log());
  EXPECT_EQ(0, rs.suppressed);
  EXPECT_EQ(1, rs.allowed);
}

// A burst of 0 refuses and counts every call. An interval of 0 turns limiting off, so every call
// passes and nothing is counted.
TEST(Ratelimit, ZeroBurstSuppressesZeroWindowPassesAndOwnerReports) {
  fixture::reset();
  jiffies = 5;
  DEFINE_RATELIMIT_STATE(none, 100, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(0, ___ratelimit(&none, "f"));
  EXPECT_EQ(3, none.suppressed);

  DEFINE_RATELIMIT_STATE(off, 0, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(1, ___ratelimit(&off, "f"));
  EXPECT_EQ(0, off.suppressed);

  // With the owner reporting, the count survives the window change for the owner to print.
  DEFINE_RATELIMIT_STATE(own, 10, 1);
  // With RATELIMIT_MSG_ON_RELEASE, the call that opens a new window neither prints nor clears the
  // count. 11 ticks is past the 10-tick interval, so the third call passes while suppressed stays
  // 1.
  ratelimit_set_flags(&own, RATELIMIT_MSG_ON_RELEASE);
  EXPECT_EQ(1, ___ratelimit(&own, "f"));
  EXPECT_EQ(0, ___ratelimit(&own, "f"));
  jiffies = jiffies + 11;
  EXPECT_EQ(1, ___ratelimit(&own, "f"));
  EXPECT_EQ(1, own.suppressed);
  EXPECT_EQ("", fixture::log());

  // A state whose lock is busy refuses without counting.
  raw_spin_lock(&own.lock);
  // The lock is held by this same thread, so a limiter that waited for it would hang the test.
  EXPECT_EQ(0, ___ratelimit(&own, "f"));
  raw_spin_unlock(&own.lock);
  EXPECT_EQ(1, own.suppressed);
}

// Counts per call site, so each DO_ONCE expansion below is a block of its own.
std::atomic<int> g_runs;
// Each call site adds its own amount, so the total shows which blocks ran: 2 means the first block
// ran once, and 2 + 5 = 7 means both did.
void bump(int by) { g_runs += by; }

TEST(Once, RunsOnceAndRetiresTheKeyLater) {
  fixture::reset();
  g_runs = 0;
  g_work.clear();
  g_work_refuse = false;
  std::atomic<int> winners{0};
  auto reach = [&] {
    if (DO_ONCE(bump, 1)) winners++;
  };
  std::vector<std::thread> ts;
  // Eight threads reach the one block 800 times in all. Only the call that runs bump gets true
  // back from DO_ONCE.
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { for (int k = 0; k < 100; k++) reach(); });
  for (auto &t : ts) t.join();
  EXPECT_EQ(1, g_runs.load());
  EXPECT_EQ(1, winners.load());
  ASSERT_EQ(1u, g_work.size()) << "the key is switched off from deferred work";
  long live = fixture::live_allocations();
  // Running the queued work switches the key off and frees one allocation, the record handed to
  // it.
  g_work[0].first(g_work[0].second);
  EXPECT_EQ(live - 1, fixture::live_allocations());
  g_work.clear();
  reach();
  EXPECT_TRUE(g_work.empty()) << "a retired key skips the block without taking the lock";
  EXPECT_EQ(1, g_runs.load());
}

TEST(Once, NoRecordOrNoQueueLeavesTheKeyOnHarmlessly) {
  fixture::reset();
  g_runs = 0;
  g_work.clear();
  // With every allocation failing, no record can be made, yet the block still runs only once in
  // three passes and queues nothing.
  fixture::fail_allocs_after(0);
  long live = fixture::live_allocations();
  for (int i = 0; i < 3; i++) DO_ONCE(bump, 2);
  EXPECT_EQ(2, g_runs.load());
  EXPECT_TRUE(g_work.empty());
  fixture::fail_allocs_after(-1);
  // A refused queue_work_on leaves the key on, and the record made for it must be freed.
  g_work_refuse = true;
  for (int i = 0; i < 3; i++) DO_ONCE(bump, 5);
  g_work_refuse = false;
  EXPECT_EQ(7, g_runs.load());
  EXPECT_EQ(live, fixture::live_allocations()) << "an unqueued record is freed";
}

TEST(Once, DeferredDisableBeforeKeysAreReadyWarns) {
  fixture::reset();
  g_work.clear();
  // The flag stays false through both the block and its queued work, and is restored only after
  // the work has run.
  static_key_initialized = false;
  DO_ONCE(bump, 0);
  ASSERT_EQ(1u, g_work.size());
  g_work[0].first(g_work[0].second);
  g_work.clear();
  static_key_initialized = true;
  EXPECT_EQ(1, fixture::warnings());
  EXPECT_NE(std::string::npos, fixture::log().find("static_key_slow_dec used before call to jump_label_init"));
}

// A target's user memory: the argument area the collection reads must be the target's.
struct target_mem {
  std::map<u32, u32> words;
  // Any address missing from the map fails with -EFAULT, so a test can leave a single stack word
  // unreadable.
  static int read(void *ctx, u32 addr, u32 *val) {
    auto *m = static_cast<target_mem *>(ctx);
    auto it = m->words.find(addr);
    if (it == m->words.end()) return -EFAULT;
    *val = it->second;
    return 0;
  }
};

TEST(SyscallQuery, ArgumentSlotsFromRegistersAndTheTargetsStack) {
  u32 regs[32] = {};
  // Registers 4 to 7 carry the first four argument slots, and regs[29] is the stack base that
  // later slots are read from through read().
  regs[4] = 11, regs[5] = 12, regs[6] = 13, regs[7] = 14, regs[29] = 0x7fff0000;
  target_mem mem;
  mem.words = {{0x7fff0010, 15}, {0x7fff0014, 16}, {0x7fff001c, 18}};  // slot 6 unreadable

  regs[2] = 4003;
  unsigned long args[6] = {};
  // With regs[2] = 4003, the fifth and sixth slots are the words at base + 0x10 and base + 0x14.
  syscall_frame_args(regs, args, 6, target_mem::read, &mem);
  const unsigned long direct[6] = {11, 12, 13, 14, 15, 16};
  for (int i = 0; i < 6; i++) EXPECT_EQ(direct[i], args[i]) << i;

  regs[2] = 4000;  // indirect: a0 is the real number, arguments start at a1
  syscall_frame_args(regs, args, 6, target_mem::read, &mem);
  // Every slot shifts by one, so the sixth would come from 0x7fff0018, which the map lacks; that
  // slot comes out as 0.
  const unsigned long indirect[6] = {12, 13, 14, 15, 16, 0};
  for (int i = 0; i < 6; i++) EXPECT_EQ(indirect[i], args[i]) << i;

  unsigned long untouched[6] = {9, 9, 9, 9, 9, 9};
  // Asking for two slots writes only args[0] and args[1].
  syscall_frame_args(regs, untouched, 2, target_mem::read, &mem);
  EXPECT_EQ(9u, untouched[2]);
}

}  // namespace
