// The time code as one system, natively: start-up on jiffies, a 27 MHz counter selected at the
// file-system initcall, the control files, and a one-shot device driving the periodic tick.
// The cases run in order on one shared registry.
#include <gtest/gtest.h>

#include <string>

#include "kernel_fixture.h"
#include <vorex/clockchips.h>
#include <vorex/clocksource.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/sched_clock.h>
#include <vorex/tick.h>
#include <vorex/timekeeper_internal.h>
#include <vorex/timekeeping.h>

namespace {

// A 27 MHz counter the test advances by hand, and a one-shot device on it.
u64 g_count;
u64 read_counter(struct clocksource *) { return g_count; }
struct clocksource fake_wktmr = {};
struct clocksource fake_equal = {};

unsigned long g_programmed = ~0ul;
int g_refuse;
int set_next(unsigned long ticks, struct clock_event_device *) {
  g_programmed = ticks;
  return g_refuse;
}
struct clock_event_device fake_mips = {};

void advance_ms(unsigned ms) {
  for (unsigned i = 0; i < ms; i++) {
    g_count += 27000;
    fake_mips.event_handler(&fake_mips);
  }
}

std::string show_available() {
  char buf[4096];
  ssize_t n = available_clocksource_show(buf);
  return std::string(buf, n > 0 ? (size_t)n : 0);
}
std::string show_current() {
  char buf[4096];
  ssize_t n = current_clocksource_show(buf);
  return std::string(buf, n > 0 ? (size_t)n : 0);
}

// CTest runs each case in a process of its own, and a whole run (or a shuffled one) runs them in
// one: each stage is brought up once per process and records what it saw, and every case checks
// the records of the stage it names, whichever case brought that stage up.
struct started_record {
  u64 jiffies_at_start;
  std::string log;
  ktime_t ktime;
  struct clocksource *clock;
  u64 sched_clock;
};
struct registered_record {
  std::string log;
  bool valid_for_hres;
};
struct booted_record {
  std::string log;
  struct clocksource *clock;
  u32 resolution_ns;
  std::string current, available;
  int unregistered;
};
struct device_record {
  struct clock_event_device *evtdev;
  int mode, do_timer_cpu;
  bool oneshot;
  void (*handler)(struct clock_event_device *);
  ssize_t shown;
  std::string current_device;
  u64 jiffies_delta;
  ktime_t ktime_delta;
  u64 sched_clock_delta;
  unsigned long programmed;
};

}  // namespace

static const started_record &stage_started() {
  static started_record r;
  static bool done;
  if (done) return r;
  done = true;
  fixture::clear_log();
  r.jiffies_at_start = jiffies_64;
  timekeeping_init();
  __clocksource_register_scale(&clocksource_jiffies, 1, 0);
  r.ktime = ktime_get();
  r.clock = timekeeping_live()->tkr_mono.clock;
  sched_clock_postinit();
  r.sched_clock = sched_clock();
  r.log = fixture::log();
  return r;
}

static const registered_record &stage_registered() {
  static registered_record r;
  static bool done;
  if (done) return r;
  done = true;
  stage_started();
  fixture::clear_log();
  fake_wktmr.read = read_counter;
  fake_wktmr.mask = ~0ull;
  fake_wktmr.name = "wktmr";
  fake_wktmr.rating = 250;
  fake_wktmr.flags = CLOCK_SOURCE_IS_CONTINUOUS;
  clocksource_register_hz(&fake_wktmr, 27000000);
  fake_equal = fake_wktmr;
  fake_equal.name = "second-250";
  clocksource_register_hz(&fake_equal, 27000000);
  r.log = fixture::log();
  r.valid_for_hres = fake_wktmr.flags & CLOCK_SOURCE_VALID_FOR_HRES;
  return r;
}

static const booted_record &stage_booted() {
  static booted_record r;
  static bool done;
  if (done) return r;
  done = true;
  stage_registered();
  fixture::clear_log();
  clocksource_done_booting();
  r.log = fixture::log();
  r.clock = timekeeping_live()->tkr_mono.clock;
  r.resolution_ns = ktime_get_resolution_ns();
  r.current = show_current();
  r.unregistered = clocksource_unregister(&fake_equal);
  r.available = show_available();
  return r;
}

static const device_record &stage_device() {
  static device_record r;
  static bool done;
  if (done) return r;
  done = true;
  stage_booted();
  fake_mips.name = "MIPS";
  fake_mips.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERCPU;
  fake_mips.rating = 300;
  fake_mips.irq = 136;
  fake_mips.cpumask = cpumask_of(0);
  fake_mips.set_next_event = set_next;
  clockevents_config_and_register(&fake_mips, 27000000, 768, 0x7fffffff);
  struct tick_device *td = tick_get_device(0);
  r.evtdev = td->evtdev;
  r.mode = td->mode;
  r.do_timer_cpu = tick_do_timer_cpu;
  r.oneshot = clockevent_state_oneshot(&fake_mips);
  r.handler = fake_mips.event_handler;
  char buf[4096];
  r.shown = current_device_show(0, buf);
  r.current_device = std::string(buf, r.shown > 0 ? (size_t)r.shown : 0);
  if (r.evtdev != &fake_mips) return r;  // the tick cannot run on it
  u64 j0 = jiffies_64;
  ktime_t t0 = ktime_get();
  u64 s0 = sched_clock();
  advance_ms(10);
  r.jiffies_delta = jiffies_64 - j0;
  r.ktime_delta = ktime_get() - t0;
  r.sched_clock_delta = sched_clock() - s0;
  r.programmed = g_programmed;
  return r;
}

TEST(TimeSystem, A_StartsOnJiffies) {
  const started_record &r = stage_started();
  EXPECT_EQ(0xFFFB6C20ull, r.jiffies_at_start);
  EXPECT_NE(std::string::npos, r.log.find(
      "clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 1911260446275000 ns"));
  EXPECT_EQ(0, r.ktime);
  EXPECT_EQ(&clocksource_jiffies, r.clock);
  EXPECT_NE(std::string::npos, r.log.find(
      "sched_clock: 32 bits at 1kHz, resolution 1000000ns, wraps every 2147483647500000ns"));
  EXPECT_EQ(0u, r.sched_clock);
}

TEST(TimeSystem, B_RegistrationBeforeBootEndsNeverSwitches) {
  const registered_record &r = stage_registered();
  EXPECT_NE(std::string::npos, r.log.find(
      "clocksource: wktmr: mask: 0xffffffffffffffff max_cycles: 0x63a1e71a3, max_idle_ns: 440795203123 ns"));
  EXPECT_EQ(std::string::npos, r.log.find("Switched"));
  EXPECT_TRUE(r.valid_for_hres);
}

TEST(TimeSystem, C_BootEndSelectsTheFirstOfEqualRating) {
  const booted_record &r = stage_booted();
  EXPECT_NE(std::string::npos, r.log.find("clocksource: Switched to clocksource wktmr\n"));
  EXPECT_EQ(&fake_wktmr, r.clock);
  EXPECT_EQ(37u, r.resolution_ns);
  EXPECT_EQ("wktmr\n", r.current);
  EXPECT_EQ(0, r.unregistered);
  EXPECT_EQ("wktmr jiffies \n", r.available);
}

TEST(TimeSystem, D_OverrideThroughCurrentClocksource) {
  stage_device();
  EXPECT_EQ(8, current_clocksource_store("jiffies\n", 8));
  EXPECT_EQ("jiffies\n", show_current());
  EXPECT_EQ(&clocksource_jiffies, timekeeping_live()->tkr_mono.clock);
  EXPECT_EQ(1, current_clocksource_store("\n", 1));
  EXPECT_EQ("wktmr\n", show_current());
  // An unknown name is kept for later and still accepted.
  std::string n31(31, 'x'), n32(32, 'x');
  EXPECT_EQ(31, current_clocksource_store(n31.c_str(), 31));
  EXPECT_EQ(-EINVAL, current_clocksource_store(n32.c_str(), 32));
  EXPECT_EQ(-EINVAL, current_clocksource_store("", 0));
  EXPECT_EQ("wktmr\n", show_current());
  EXPECT_EQ(1, current_clocksource_store("\n", 1));
  // Unbinding: unknown name, and the current source while jiffies can take over.
  EXPECT_EQ(-ENODEV, unbind_clocksource_store("nosuch\n", 7));
}

TEST(TimeSystem, E_TickRunsOnAOneShotDevice) {
  const device_record &r = stage_device();
  ASSERT_EQ(&fake_mips, r.evtdev);
  EXPECT_EQ(TICKDEV_MODE_PERIODIC, r.mode);
  EXPECT_EQ(0, r.do_timer_cpu);
  EXPECT_TRUE(r.oneshot);
  EXPECT_EQ(tick_handle_periodic, r.handler);
  ASSERT_EQ(5, r.shown);
  EXPECT_EQ("MIPS\n", r.current_device);
  EXPECT_EQ(10u, r.jiffies_delta);
  // The 27 MHz factors lose a fraction of a nanosecond per tick until NTP steering pays it back.
  EXPECT_NEAR(10 * 1000000, r.ktime_delta, 1);
  EXPECT_EQ(10u * 1000000, r.sched_clock_delta);
  // Each tick programs the next one a period later: 1 ms at 27 MHz.
  EXPECT_EQ(27000ul, r.programmed);
}

TEST(TimeSystem, F_ProgrammingLimits) {
  stage_device();
  ktime_t now = ktime_get();
  g_programmed = ~0ul;
  EXPECT_EQ(-ETIME, clockevents_program_event(&fake_mips, now, false));
  EXPECT_EQ(~0ul, g_programmed);
  unsigned long retries = fake_mips.retries;
  EXPECT_EQ(0, clockevents_program_event(&fake_mips, now, true));
  EXPECT_EQ((unsigned long)((fake_mips.min_delta_ns * fake_mips.mult) >> fake_mips.shift), g_programmed);
  EXPECT_EQ(retries + 1, fake_mips.retries);
  // Clamped to the device's limits.
  EXPECT_EQ(0, clockevents_program_event(&fake_mips, now + 1, false));
  EXPECT_EQ((unsigned long)((fake_mips.min_delta_ns * fake_mips.mult) >> fake_mips.shift), g_programmed);
  EXPECT_EQ(0, clockevents_program_event(&fake_mips, KTIME_MAX - 1, false));
  EXPECT_EQ((unsigned long)((fake_mips.max_delta_ns * fake_mips.mult) >> fake_mips.shift), g_programmed);
  // A refusal without force is returned; with force the minimum is tried once.
  g_refuse = 1;
  EXPECT_EQ(1, clockevents_program_event(&fake_mips, now + 5000000, false));
  g_refuse = 0;
  EXPECT_EQ(-ETIME, clockevents_program_event(&fake_mips, -1, false));
  // Put the tick back on its period.
  EXPECT_EQ(0, clockevents_program_event(&fake_mips, now + 1000000, false));
}

TEST(TimeSystem, G_UnbindingTheOnlyDeviceIsRefused) {
  stage_device();
  EXPECT_EQ(-EBUSY, unbind_device_store(0, "MIPS\n", 5));
  EXPECT_EQ(-ENODEV, unbind_device_store(0, "nosuch\n", 7));
  EXPECT_EQ(-EINVAL, unbind_device_store(0, std::string(32, 'x').c_str(), 32));
  EXPECT_EQ(-EBUSY, clockevents_unbind_device(&fake_mips, 0));
  EXPECT_EQ(&fake_mips, tick_get_device(0)->evtdev);
}

TEST(TimeSystem, H_WallClockSetting) {
  stage_device();
  struct timespec64 ts = {0, 0};
  // Earlier than boot time plus uptime: monotonic time would go negative.
  advance_ms(1000);
  EXPECT_EQ(-EINVAL, do_settimeofday64(&ts));
  ts = {1700000000, 5};
  EXPECT_EQ(0, do_settimeofday64(&ts));
  EXPECT_EQ(1700000000, ktime_get_real_seconds());
  ktime_t mono = ktime_get();
  advance_ms(3);
  EXPECT_NEAR(mono + 3000000, ktime_get(), 1);
  struct timespec64 bad = {1, 1000000000};
  EXPECT_EQ(-EINVAL, do_settimeofday64(&bad));
}
