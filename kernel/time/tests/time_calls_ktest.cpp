// The classic time calls and the POSIX clock calls: errors, the zone's one-time warp, the
// settime permission, the clock table's answers per id, and an absolute sleep cut short by a
// clock change.
#include <asm/ptrace.h>
#include <vorex/capability.h>
#include <vorex/cred.h>
#include <vorex/errno.h>
#include <vorex/hrtimer.h>
#include <vorex/ktest.h>
#include <vorex/posix-timers.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/time.h>
#include <vorex/time64.h>
#include <vorex/timekeeping.h>

#include "../../tests/support/cpu_thread.h"
#include "../../tests/support/user_mode.h"

using namespace ktest_cpu;
using namespace ktest_user;

namespace {

// Runs the calls of a scope without the right to set the time (uid 1000's capabilities).
struct without_caps {
  struct cred *weak;
  const struct cred *old;
  without_caps() : weak(prepare_creds()) {
    weak->cap_effective.cap[0] = weak->cap_effective.cap[1] = 0;
    old = override_creds(weak);
  }
  ~without_caps() {
    revert_creds(old);
    put_cred(weak);
  }
};

// Keeps the wall clock and the zone state across a case that changes them: puts back the saved
// wall time plus what the monotonic clock ran meanwhile.
struct saved_clock {
  struct timespec64 wall;
  ktime_t mono;
  struct timezone tz = sys_tz;
  int first = firsttime, local = persistent_clock_is_local;
  saved_clock() {
    getnstimeofday64(&wall);
    mono = ktime_get();
  }
  ~saved_clock() {
    struct timespec64 ts = timespec64_add(wall, ns_to_timespec64(ktime_get() - mono));
    do_settimeofday64(&ts);
    sys_tz = tz;
    firsttime = first;
    persistent_clock_is_local = local;
  }
};

s64 wall_ns() { return ktime_get_real(); }

}  // namespace

KTEST_LATE(time_calls, settimeofday_zone_and_permission) {
  saved_clock saved;
  struct timespec64 base = {1500000000, 0};
  KASSERT_TRUE(do_settimeofday64(&base) == 0);

  struct timeval tv = {1500000000, 1000000};
  KEXPECT_EQ(-EINVAL, sys_settimeofday(&tv, nullptr));
  tv = {-1, 0};
  KEXPECT_EQ(-EINVAL, sys_settimeofday(&tv, nullptr));
  sys_tz = {0, 0};
  struct timezone tz = {901, 0};
  KEXPECT_EQ(-EINVAL, sys_settimeofday(nullptr, &tz));
  KEXPECT_EQ(0, sys_tz.tz_minuteswest);

  // Without the capability nothing changes: not the zone, not the clock.
  {
    without_caps weak;
    tz = {-60, 0};
    tv = {1600000000, 0};
    KEXPECT_EQ(-EPERM, sys_settimeofday(&tv, &tz));
    KEXPECT_EQ(-EPERM, sys_settimeofday(nullptr, &tz));
    s32 t = 1600000000;
    KEXPECT_EQ(-EPERM, sys_stime(&t));
    struct timespec ts = {1600000000, 0};
    KEXPECT_EQ(-EPERM, sys_clock_settime(CLOCK_REALTIME, &ts));
  }
  KEXPECT_EQ(0, sys_tz.tz_minuteswest);
  KEXPECT_TRUE(wall_ns() < 1500000001ll * NSEC_PER_SEC);

  // The first zone given alone moves the clock by the zone once; a second only sets the zone.
  firsttime = 1;
  persistent_clock_is_local = 0;
  s64 before = wall_ns();
  tz = {-60, 0};
  KEXPECT_EQ(0l, sys_settimeofday(nullptr, &tz));
  s64 moved = wall_ns() - before;
  KEXPECT_TRUE(moved > -3600ll * NSEC_PER_SEC && moved < -3600ll * NSEC_PER_SEC + 10 * NSEC_PER_MSEC);
  KEXPECT_EQ(1, persistent_clock_is_local);
  struct timezone got = {1, 1};
  KEXPECT_EQ(0l, sys_gettimeofday(nullptr, &got));
  KEXPECT_EQ(-60, got.tz_minuteswest);
  KEXPECT_EQ(0, got.tz_dsttime);
  before = wall_ns();
  tz = {-120, 1};
  KEXPECT_EQ(0l, sys_settimeofday(nullptr, &tz));
  moved = wall_ns() - before;
  KEXPECT_TRUE(moved >= 0 && moved < 10 * NSEC_PER_MSEC);
  KEXPECT_EQ(-120, sys_tz.tz_minuteswest);

  // A time with the zone sets both; gettimeofday reads the time back.
  tv = {1234567890, 500000};
  tz = {30, 0};
  KEXPECT_EQ(0l, sys_settimeofday(&tv, &tz));
  struct timeval now;
  KEXPECT_EQ(0l, sys_gettimeofday(&now, nullptr));
  KEXPECT_EQ(1234567890l, (long)now.tv_sec);
  KEXPECT_TRUE(now.tv_usec >= 500000 && now.tv_usec < 510000);
}

KTEST_LATE(time_calls, time_and_stime) {
  saved_clock saved;
  s32 t = 1000000000;
  KEXPECT_EQ(0l, sys_stime(&t));
  s32 stored = 0;
  long got = sys_time(&stored);
  KEXPECT_TRUE(got == 1000000000 || got == 1000000001);
  KEXPECT_EQ(got, (long)stored);
  KEXPECT_EQ(got, sys_time(nullptr));
  // The clock refuses a negative time, and stime says so.
  t = -1;
  KEXPECT_EQ(-EINVAL, sys_stime(&t));
  got = sys_time(nullptr);
  KEXPECT_TRUE(got == 1000000000 || got == 1000000001);
  KEXPECT_EQ(-EFAULT, sys_stime((const s32 *)0xFFFFF000u));
}

KTEST_LATE(posix_clocks, table_by_clock_id) {
  // Dynamic clock ids have 3 in their low bits (descriptor 0 here).
  const clockid_t dyn = (clockid_t)((~0u << 3) | 3);
  static const struct {
    clockid_t id;
    long res;         // the resolution, or the error of getres
    long set_err;     // settime of the current time (0: settable)
    long sleep_err;   // a 1 ms relative sleep
  } cases[] = {
      {CLOCK_REALTIME, 1, 0, 0},
      {CLOCK_MONOTONIC, 1, -EINVAL, 0},
      {CLOCK_MONOTONIC_RAW, 1, -EINVAL, -EOPNOTSUPP},
      {CLOCK_REALTIME_COARSE, 1000000, -EINVAL, -EOPNOTSUPP},
      {CLOCK_MONOTONIC_COARSE, 1000000, -EINVAL, -EOPNOTSUPP},
      {CLOCK_BOOTTIME, 1, -EINVAL, 0},
      {CLOCK_TAI, 1, -EINVAL, 0},
      // Without a wake-up capable clock the alarm clocks cannot sleep.
      {CLOCK_REALTIME_ALARM, -EINVAL, -EINVAL, -EOPNOTSUPP},
      {CLOCK_BOOTTIME_ALARM, -EINVAL, -EINVAL, -EOPNOTSUPP},
      {10, -EINVAL, -EINVAL, -EINVAL},
      {15, -EINVAL, -EINVAL, -EINVAL},
      {16, -EINVAL, -EINVAL, -EINVAL},
      {dyn, -EINVAL, -EINVAL, -EOPNOTSUPP},
  };
  saved_clock saved;
  for (auto &c : cases) {
    struct timespec ts = {99, 99};
    long r = sys_clock_getres(c.id, &ts);
    if (c.res > 0) {
      KEXPECT_EQ(0l, r);
      KEXPECT_EQ(0l, (long)ts.tv_sec);
      KEXPECT_EQ(c.res, (long)ts.tv_nsec);
      KEXPECT_EQ(0l, sys_clock_getres(c.id, nullptr));
      KEXPECT_EQ(0l, sys_clock_gettime(c.id, &ts));
    } else {
      KEXPECT_EQ(c.res, r);
      KEXPECT_EQ(c.res, sys_clock_gettime(c.id, &ts));
    }
    struct timespec now = {0, 0};
    sys_clock_gettime(CLOCK_REALTIME, &now);
    KEXPECT_EQ(c.set_err, sys_clock_settime(c.id, &now));
    struct timespec ms = {0, 1000000};
    KEXPECT_EQ(c.sleep_err, sys_clock_nanosleep(c.id, 0, &ms, nullptr));
  }
  struct timespec bad = {1, 1000000000};
  KEXPECT_EQ(-EINVAL, sys_clock_settime(CLOCK_REALTIME, &bad));
  KEXPECT_EQ(-EINVAL, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr));
  bad = {-1, 0};
  KEXPECT_EQ(-EINVAL, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr));
  KEXPECT_EQ(-EFAULT, sys_clock_gettime(CLOCK_MONOTONIC, (struct timespec *)0xFFFFF000u));

  // The coarse clocks read the time the last tick accumulated: behind their fine counterparts by
  // the time since that tick plus the part of a tick interval it left unaccumulated.
  for (int pair = 0; pair < 2; pair++) {
    struct timespec coarse, fine;
    sys_clock_gettime(pair ? CLOCK_MONOTONIC_COARSE : CLOCK_REALTIME_COARSE, &coarse);
    sys_clock_gettime(pair ? CLOCK_MONOTONIC : CLOCK_REALTIME, &fine);
    s64 behind = timespec_to_ns(&fine) - timespec_to_ns(&coarse);
    KEXPECT_TRUE(behind >= 0 && behind <= 2 * NSEC_PER_MSEC + 100 * NSEC_PER_USEC);
  }
}

namespace {
int move_clock_later(void *) {
  ktime_t end = ktime_get() + 20 * NSEC_PER_MSEC;
  set_current_state(TASK_UNINTERRUPTIBLE);
  schedule_hrtimeout(&end, HRTIMER_MODE_ABS);
  struct timespec64 now;
  getnstimeofday64(&now);
  now.tv_sec += 20;
  do_settimeofday64(&now);
  ktest_park();
}
}  // namespace

// An absolute real-time sleep 10 s ahead ends when the clock is set past its end, 20 ms later.
KTEST_LATE(posix_clocks, absolute_sleep_ends_when_clock_jumps) {
  saved_clock saved;
  struct timespec end;
  sys_clock_gettime(CLOCK_REALTIME, &end);
  end.tv_sec += 10;
  ktime_t t0 = ktime_get();
  start_on(other_cpu(), move_clock_later, nullptr, "clock-mover");
  KEXPECT_EQ(0l, sys_clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &end, nullptr));
  s64 slept = ktime_get() - t0;
  KEXPECT_TRUE(slept >= 20 * NSEC_PER_MSEC && slept < 100 * NSEC_PER_MSEC);
  // saved_clock's restore takes the 20 s back out.
}

// time, gettimeofday, clock_getres and clock_nanosleep through the o32 table from user mode:
// results to s0-s5 (v0 of each; a failing call leaves its errno there with a3 set).
USER_SNIPPET(tcsnip, calls,
             "\tlui $16, 0x40\n\tori $16, $16, 0x1000\n"
             "\tli $2, 4013\n\tmove $4, $16\n\tsyscall\n\tmove $17, $2\n"
             "\tli $2, 4078\n\taddiu $4, $16, 8\n\taddiu $5, $16, 16\n\tsyscall\n\tmove $18, $2\n"
             "\tli $2, 4264\n\tli $4, 0\n\tmove $5, $0\n\tsyscall\n\tmove $19, $2\n"
             "\tli $2, 4265\n\tli $4, 4\n\tmove $5, $0\n\taddiu $6, $16, 24\n\tmove $7, $0\n\tsyscall\n"
             "\tmove $20, $2\n\tmove $21, $7\n"
             "\tli $2, 4257\n\tli $4, 4\n\tmove $5, $0\n\taddiu $6, $16, 32\n\tsyscall\n\tmove $22, $2\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(time_calls, rows_from_user_mode) {
  user_program p = calls.program();
  p.real_syscalls = true;
  user_result r = run_user(p);
  KASSERT_TRUE(r.by_syscall);
  const u32 *data = user_data_page();
  KEXPECT_EQ(data[0], r.regs[17]);  // time stores what it returns
  KEXPECT_TRUE((u32)sys_time(nullptr) - r.regs[17] <= 1);
  KEXPECT_EQ(0u, r.regs[18]);
  KEXPECT_TRUE(data[2] - r.regs[17] <= 1);  // gettimeofday's seconds
  KEXPECT_EQ((u32)sys_tz.tz_minuteswest, data[4]);
  KEXPECT_EQ(0u, r.regs[19]);
  KEXPECT_EQ((u32)EOPNOTSUPP, r.regs[20]);
  KEXPECT_EQ(1u, r.regs[21]);
  KEXPECT_EQ((u32)EOPNOTSUPP, r.regs[22]);
}

extern "C" u32 sys_call_table[];

// The o32 rows of the time calls name these handlers; the 64-bit-time calls (4403 onwards) lie
// beyond the table and answer ENOSYS, so that a C library falls back to the rows above.
USER_SNIPPET(tcsnip, time64_rows,
             "\tli $2, 4403\n\tli $4, 1\n\tlui $5, 0x40\n\tori $5, $5, 0x1000\n\tsyscall\n"
             "\tmove $16, $2\n\tmove $17, $7\n"
             "\tli $2, 4407\n\tli $4, 1\n\tmove $5, $0\n\tlui $6, 0x40\n\tori $6, $6, 0x1000\n"
             "\tmove $7, $0\n\tsyscall\n\tmove $18, $2\n"
             "\tli $2, 0x7E57\n\tsyscall")

KTEST_LATE(time_calls, table_rows) {
  static const struct {
    int nr;
    const void *handler;
  } rows[] = {
      {4013, (const void *)sys_time},
      {4025, (const void *)sys_stime},
      {4078, (const void *)sys_gettimeofday},
      {4079, (const void *)sys_settimeofday},
      {4257, (const void *)sys_timer_create},
      {4258, (const void *)sys_timer_settime},
      {4259, (const void *)sys_timer_gettime},
      {4260, (const void *)sys_timer_getoverrun},
      {4261, (const void *)sys_timer_delete},
      {4262, (const void *)sys_clock_settime},
      {4263, (const void *)sys_clock_gettime},
      {4264, (const void *)sys_clock_getres},
      {4265, (const void *)sys_clock_nanosleep},
  };
  for (auto &r : rows) KEXPECT_EQ((u32)(unsigned long)r.handler, sys_call_table[r.nr - 4000]);
  user_program p = time64_rows.program();
  p.real_syscalls = true;
  user_result res = run_user(p);
  KASSERT_TRUE(res.by_syscall);
  KEXPECT_EQ((u32)ENOSYS, res.regs[16]);
  KEXPECT_EQ(1u, res.regs[17]);
  KEXPECT_EQ((u32)ENOSYS, res.regs[18]);
}

namespace {

// Both CPUs read CLOCK_MONOTONIC through the call and compare with the latest reading either
// made, under one lock: no reading may come before one already seen.
struct mono_race {
  spinlock_t lock;
  s64 last;
  int backwards;
  int started, finished;
};
mono_race mono;

void read_monotonic_rounds() {
  for (int i = 0; i < 5000; i++) {
    unsigned long flags;
    spin_lock_irqsave(&mono.lock, flags);
    struct timespec ts;
    sys_clock_gettime(CLOCK_MONOTONIC, &ts);
    s64 now = timespec_to_ns(&ts);
    if (now < mono.last) mono.backwards++;
    mono.last = now;
    spin_unlock_irqrestore(&mono.lock, flags);
  }
  __atomic_add_fetch(&mono.finished, 1, __ATOMIC_SEQ_CST);
}

int mono_reader(void *) {
  __atomic_store_n(&mono.started, 1, __ATOMIC_SEQ_CST);
  read_monotonic_rounds();
  ktest_park();
}

}  // namespace

KTEST_LATE(posix_clocks, monotonic_never_goes_back_across_cpus) {
  spin_lock_init(&mono.lock);
  mono.last = 0;
  mono.backwards = mono.started = mono.finished = 0;
  KASSERT_TRUE(!IS_ERR(start_on(other_cpu(), mono_reader, nullptr, "mono-reader")));
  // Spinning together: start once the reader runs on the other CPU.
  while (!__atomic_load_n(&mono.started, __ATOMIC_SEQ_CST)) barrier();
  read_monotonic_rounds();
  while (__atomic_load_n(&mono.finished, __ATOMIC_SEQ_CST) < 2) barrier();
  KEXPECT_EQ(0, mono.backwards);
}
