// The timer wheel's arithmetic and expiry, natively: the test owns jiffies and runs the timer
// softirq by hand.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kernel_fixture.h"
#include "timer_wheel.h"

#include <vorex/hrtimer.h>
#include <vorex/jiffies.h>
#include <vorex/sched.h>

// The wheel's neighbours.
static int softirq_raised;
void open_softirq(int, void (*)(struct softirq_action *)) {}
void raise_softirq(unsigned int nr) {
  if (nr == TIMER_SOFTIRQ) softirq_raised++;
}
void hrtimer_run_queues() {}
int schedule_hrtimeout_range(ktime_t *, u64, enum hrtimer_mode) { return 0; }
void dump_stack() {}
void __set_current_state(long) {}
void preempt_count_add(unsigned int) {}
void preempt_count_sub(unsigned int) {}

namespace {

struct fired {
  u32 at;  // wheel clock when the callback ran (the jiffy being processed)
  int id;
};
std::vector<fired> g_fired;
void record(unsigned long data) { g_fired.push_back({timer_bases[0].wheel_clk - 1, (int)data}); }

class TimerWheel : public ::testing::Test {
protected:
  void SetUp() override {
    fixture::reset();
    g_fired.clear();
    set_clock(0);
  }
  // Both the jiffy count and a fresh wheel start at `now`.
  static void set_clock(u32 now) {
    jiffies = now;
    for (auto &b : timer_bases) {
      for (auto &v : b.vectors) v.first = nullptr;
      for (auto &w : b.pending_map) w = 0;
      b.running_timer = nullptr;
    }
    init_timers();
  }
  // Advances jiffies one by one up to `to`, running the softirq after each tick.
  static void run_until(u32 to) {
    while ((s32)(to - (u32)jiffies) > 0) {
      jiffies = (u32)jiffies + 1;
      run_timer_softirq(nullptr);
    }
  }
  static void arm(struct timer_list *t, u32 expires, int id) {
    setup_timer(t, record, (unsigned long)id);
    t->expires = expires;
    add_timer(t);
  }
};

TEST_F(TimerWheel, LevelThresholdsAndIndexes) {
  // The first delta of each level n >= 1 is 63 × 8^(n-1).
  static const u32 thresholds[] = {63, 504, 4032, 32256, 258048, 2064384, 16515072, 132120576};
  for (u32 lvl = 1; lvl <= 8; lvl++) {
    u32 t = thresholds[lvl - 1];
    EXPECT_EQ(lvl - 1, calc_wheel_index(t - 1, 0) / 64) << t;
    EXPECT_EQ(lvl, calc_wheel_index(t, 0) / 64) << t;
  }
  EXPECT_EQ(64u + 8, calc_wheel_index(63, 0));  // runs when the clock reaches 64
  // Already due: the current level-0 slot.
  EXPECT_EQ(1000u & 63, calc_wheel_index(990, 1000));
  // Beyond the wheel's capacity: queued as clock + 0x3E000000.
  u32 clk = 12345;
  EXPECT_EQ(calc_wheel_index(clk + 0x3e000000u, clk), calc_wheel_index(clk + 0x3f000000u, clk));
  EXPECT_EQ(calc_wheel_index(clk + 0x3e000000u, clk), calc_wheel_index(clk + 0x7fff0000u, clk));
  EXPECT_NE(calc_wheel_index(clk + 0x3e000000u, clk), calc_wheel_index(clk + 0x3efff000u, clk));
}

TEST_F(TimerWheel, ExpiryAtTheEdges) {
  struct timer_list a, b, c;
  arm(&a, 63, 1);  // level 1: runs when the clock reaches 64
  arm(&b, 0, 2);   // due now: after the next tick
  run_until(0);
  EXPECT_TRUE(g_fired.empty());
  run_until(1);
  ASSERT_EQ(1u, g_fired.size());
  EXPECT_EQ(2, g_fired[0].id);
  run_until(63);
  EXPECT_EQ(1u, g_fired.size());
  run_until(64);
  ASSERT_EQ(2u, g_fired.size());
  EXPECT_EQ(64u, g_fired[1].at);
  // A timer armed for a jiffy already past goes to the current slot: the next softirq runs it.
  jiffies = 100;
  run_timer_softirq(nullptr);
  arm(&c, 90, 3);
  jiffies = 101;
  run_timer_softirq(nullptr);
  ASSERT_EQ(3u, g_fired.size());
  EXPECT_EQ(3, g_fired[2].id);
  EXPECT_FALSE(timer_pending(&c));
  EXPECT_EQ(TIMER_ENTRY_STATIC, c.entry.next);
}

// Never early, and never later than one granule of the timer's level, across the 32-bit wrap.
TEST_F(TimerWheel, RandomTimersRunWithinOneGranule) {
  std::mt19937 rng(26);
  for (int round = 0; round < 40; round++) {
    u32 start = rng() % 2 ? rng() : 0xffffffffu - (rng() % 5000);
    set_clock(start);
    g_fired.clear();
    std::vector<struct timer_list> timers(64);
    std::vector<u32> expires(timers.size());
    u32 horizon = 0;
    for (size_t i = 0; i < timers.size(); i++) {
      u32 delta = rng() % (i % 4 == 0 ? 40000 : 600);
      expires[i] = start + delta;
      arm(&timers[i], expires[i], (int)i);
      u32 lvl = calc_wheel_index(expires[i], start) / 64;
      horizon = std::max(horizon, delta + (1u << (3 * lvl)));
    }
    run_until(start + horizon + 1);
    ASSERT_EQ(timers.size(), g_fired.size());
    for (const auto &f : g_fired) {
      u32 e = expires[f.id];
      u32 lvl = calc_wheel_index(e, start) / 64;
      EXPECT_GT((s32)(f.at - e), 0) << "early: timer " << f.id;
      EXPECT_LE(f.at - e, 1u << (3 * lvl)) << "late: timer " << f.id;
    }
  }
}

TEST_F(TimerWheel, ModTimerAndPendingForms) {
  struct timer_list t;
  setup_timer(&t, record, 1);
  EXPECT_EQ(0, mod_timer_pending(&t, 10));
  EXPECT_FALSE(timer_pending(&t));
  EXPECT_EQ(0, mod_timer(&t, 10));
  u32 flags = t.flags;
  struct hlist_node *pprev_next = *t.entry.pprev;
  EXPECT_EQ(1, mod_timer(&t, 10));
  EXPECT_EQ(flags, t.flags);
  EXPECT_EQ(pprev_next, *t.entry.pprev);
  // Same bucket at level 1: only expires changes.
  EXPECT_EQ(1, mod_timer(&t, 100));
  u32 idx = t.flags >> TIMER_ARRAYSHIFT;
  EXPECT_EQ(1, mod_timer(&t, 101));
  EXPECT_EQ(idx, t.flags >> TIMER_ARRAYSHIFT);
  EXPECT_EQ(101u, (u32)t.expires);
  EXPECT_EQ(1, mod_timer_pending(&t, 5));
  EXPECT_EQ(1, del_timer(&t));
  EXPECT_EQ(0, del_timer(&t));
  // The bucket's bit went with its only timer.
  for (auto w : timer_bases[0].pending_map) EXPECT_EQ(0u, w);
  run_until(200);
  EXPECT_TRUE(g_fired.empty());
}

TEST_F(TimerWheel, TimerOnAnotherCpuMovesBackWhenModified) {
  struct timer_list t;
  setup_timer(&t, record, 7);
  t.expires = 20;
  add_timer_on(&t, 1);
  EXPECT_EQ(1u, t.flags & TIMER_CPUMASK);
  EXPECT_TRUE(hlist_empty(&timer_bases[0].vectors[calc_wheel_index(20, 0)]));
  // Re-armed on CPU 0 (the only CPU natively): it moves to this wheel.
  EXPECT_EQ(1, mod_timer(&t, 30));
  EXPECT_EQ(0u, t.flags & TIMER_BASEMASK);
  for (auto w : timer_bases[1].pending_map) EXPECT_EQ(0u, w);
  run_until(40);
  ASSERT_EQ(1u, g_fired.size());
  // A timer whose callback runs on its base stays there and cannot be deleted synchronously.
  t.expires = 60;
  add_timer_on(&t, 1);
  timer_bases[1].running_timer = &t;
  EXPECT_EQ(-1, try_to_del_timer_sync(&t));
  EXPECT_EQ(1, mod_timer(&t, 70));
  EXPECT_EQ(1u, t.flags & TIMER_CPUMASK);
  timer_bases[1].running_timer = nullptr;
  EXPECT_EQ(1, try_to_del_timer_sync(&t));
}

TEST_F(TimerWheel, RoundJiffies) {
  set_clock(5000);
  EXPECT_EQ(10000ul, round_jiffies(10249));
  EXPECT_EQ(11000ul, round_jiffies(10250));
  EXPECT_EQ(11000ul, round_jiffies_up(10001));
  // CPU 1 is skewed by 3 jiffies.
  EXPECT_EQ(9997ul, __round_jiffies(10246, 1));
  EXPECT_EQ(10997ul, __round_jiffies(10247, 1));
  // Rounded down into the past (or to now): the input comes back.
  EXPECT_EQ(5100ul, round_jiffies(5100));
  EXPECT_EQ(1000ul, round_jiffies(1000));
  EXPECT_EQ(5000ul, round_jiffies_relative(4750));
  EXPECT_EQ(100ul, round_jiffies_relative(100));
}

TEST_F(TimerWheel, ScheduleTimeoutEdgeValues) {
  EXPECT_EQ(MAX_SCHEDULE_TIMEOUT, schedule_timeout(MAX_SCHEDULE_TIMEOUT));
  EXPECT_EQ(0, schedule_timeout(-5));
  EXPECT_NE(std::string::npos, fixture::log().find("schedule_timeout: wrong timeout value "));
  EXPECT_NE(std::string::npos, fixture::log().find("fffffffb\n"));
  // Nothing wakes the task natively; the on-stack timer is gone when it returns.
  EXPECT_EQ(7, schedule_timeout(7));
  for (auto w : timer_bases[0].pending_map) EXPECT_EQ(0u, w);
}

TEST_F(TimerWheel, LocalTimersRaiseTheSoftirqOnlyWhenDue) {
  softirq_raised = 0;
  set_clock(50);
  run_local_timers();
  EXPECT_EQ(1, softirq_raised);
  run_timer_softirq(nullptr);
  run_local_timers();
  EXPECT_EQ(1, softirq_raised);
}

}  // namespace
