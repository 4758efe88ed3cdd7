// The vDSO data page: kept current by the timekeeper under its sequence count, and readable
// without tearing by a reader that follows the protocol. The image's trampolines.
#include <asm/irqflags.h>
#include <asm/vdso.h>
#include <vorex/clocksource.h>
#include <vorex/completion.h>
#include <vorex/kthread.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/stop_machine.h>
#include <vorex/time.h>
#include <vorex/timekeeper_internal.h>
#include <vorex/timekeeping.h>

#include "wait_until.h"

namespace {

volatile struct vdso_data *vpage() { return &vdso_data.data; }

// A reader as user space has it: retries while the count is odd or moved.
u64 read_seconds(u32 *seq_out) {
  for (;;) {
    u32 seq = vpage()->seq_count;
    if (seq & 1) continue;
    __sync_synchronize();
    u64 sec = vpage()->xtime_sec;
    __sync_synchronize();
    if (vpage()->seq_count == seq) {
      *seq_out = seq;
      return sec;
    }
  }
}

// A timekeeper of our own whose values tell a torn read: seconds i, nanoseconds i << shift.
struct fake_tk {
  struct clocksource cs = {};
  struct timekeeper tk = {};
  explicit fake_tk(u32 mode) {
    cs.vdso_mode = mode;
    tk.tkr_mono.clock = &cs;
    tk.tkr_mono.shift = 8;
    tk.tkr_mono.mult = 3;
    tk.tkr_mono.cycle_last = 0x1234;
    tk.tkr_mono.mask = 0xFFFFFFFF;
  }
  void set(u32 i) {
    tk.xtime_sec = i;
    tk.tkr_mono.xtime_nsec = (u64)i << 8;
    tk.wall_to_monotonic.tv_sec = -(s64)i;
    tk.wall_to_monotonic.tv_nsec = (long)i;
  }
};

}  // namespace

KTEST_LATE(vdso, image_and_data_page) {
  static_assert(sizeof(union vdso_data_store) == 4096);
  KEXPECT_EQ(0ul, (unsigned long)&vdso_data & 4095);
  KEXPECT_EQ(0ul, (unsigned long)vdso_image.data & 4095);
  KEXPECT_EQ(4096ul, vdso_image.size);
  KEXPECT_TRUE(vdso_image.mapping.pages[0] != nullptr);
  const u32 *w = (const u32 *)((const char *)vdso_image.data + VDSO_OFF_RT_SIGRETURN);
  KEXPECT_EQ(0x24021061u, w[0]);
  KEXPECT_EQ(0x0000000Cu, w[1]);
  KEXPECT_EQ(0x24021017u, w[2]);
  KEXPECT_EQ(0x0000000Cu, w[3]);
  KEXPECT_EQ(0x464C457Fu, *(const u32 *)vdso_image.data);  // "\177ELF": glibc parses it

  // The timekeeper keeps it current: even count that grows, its seconds, no user counter.
  u32 seq0, seq1;
  u64 sec0 = read_seconds(&seq0);
  KEXPECT_TRUE((u64)ktime_get_real_seconds() - sec0 <= 1);
  schedule_timeout_uninterruptible(3);
  u64 sec1 = read_seconds(&seq1);
  KEXPECT_TRUE(seq1 > seq0);
  KEXPECT_EQ(0u, seq1 & 1);
  KEXPECT_TRUE(sec1 >= sec0);
  KEXPECT_EQ(0u, (u32)vpage()->clock_mode);
}

namespace {

struct tear_run {
  volatile bool started, go, done;
  u32 reads, torn, odd_seen, raw_torn;
  struct completion finished;
};

int tear_reader(void *arg) {
  struct tear_run *r = (struct tear_run *)arg;
  unsigned long flags = arch_local_irq_save();
  r->started = true;
  // Until the writer's first update the page holds the real timekeeper's values.
  while (!r->go) {
  }
  while (!r->done) {
    // Without the protocol: a pair from the middle of an update shows.
    u64 s = vpage()->xtime_sec, n = vpage()->xtime_nsec;
    if (n != s << 8) r->raw_torn++;
    u32 seq = vpage()->seq_count;
    if (seq & 1) {
      r->odd_seen++;
      continue;
    }
    __sync_synchronize();
    s = vpage()->xtime_sec;
    n = vpage()->xtime_nsec;
    __sync_synchronize();
    if (vpage()->seq_count != seq) continue;
    r->reads++;
    if (n != s << 8) r->torn++;
  }
  arch_local_irq_restore(flags);
  complete(&r->finished);
  ktest_park();
}

}  // namespace

KTEST_LATE(vdso, reader_on_cpu1_never_sees_a_torn_pair) {
  KASSERT_TRUE(cpu_online(1));
  static struct tear_run r;
  r = {};
  init_completion(&r.finished);
  struct task_struct *t = kthread_create(tear_reader, &r, "vdso-reader");
  KASSERT_TRUE(!IS_ERR(t));
  kthread_bind(t, 1);
  set_cpus_allowed_ptr(current, cpumask_of(0));
  wake_up_process(t);
  KEXPECT_WITHIN(1000, r.started);  // the loop below ends the reader either way

  // With interrupts off on both CPUs no tick publishes in between: this loop is the only writer.
  fake_tk fake(0);
  unsigned long flags = arch_local_irq_save();
  fake.set(0);
  update_vsyscall(&fake.tk);
  r.go = true;
  for (u32 i = 1; i <= 10000; i++) {
    fake.set(i);
    update_vsyscall(&fake.tk);
  }
  r.done = true;
  arch_local_irq_restore(flags);
  wait_for_completion(&r.finished);
  set_cpus_allowed_ptr(current, cpu_online_mask);

  printk("ktest: vdso reader %u reads, %u odd counts, %u torn without the protocol\n", r.reads, r.odd_seen,
         r.raw_torn);
  KEXPECT_TRUE(r.reads > 0);
  KEXPECT_EQ(0u, r.torn);
  // The reader did meet updates in progress, where a read ignoring the count tears.
  KEXPECT_TRUE(r.odd_seen > 0);
  KEXPECT_TRUE(r.raw_torn > 0);
}

namespace {

struct tz_check {
  u32 seq_before, seq_mid, seq_after;
  int west_mode0, west_mode1;
  u32 mult, mode;
};

// Run with every CPU stopped: no tick republishes the real timekeeper in between.
int tz_steps(void *arg) {
  struct tz_check *c = (struct tz_check *)arg;
  struct timezone saved = sys_tz;
  fake_tk off(0), on(1);
  off.set(5);
  on.set(5);
  vpage()->tz_minuteswest = 0;
  sys_tz.tz_minuteswest = -60;
  sys_tz.tz_dsttime = 1;

  update_vsyscall(&off.tk);
  c->seq_before = vpage()->seq_count;
  update_vsyscall_tz();  // mode 0: nothing for user space to read
  c->west_mode0 = vpage()->tz_minuteswest;
  c->seq_mid = vpage()->seq_count;

  update_vsyscall(&on.tk);
  c->mult = vpage()->cs_mult;
  c->mode = vpage()->clock_mode;
  update_vsyscall_tz();
  c->west_mode1 = vpage()->tz_minuteswest;
  c->seq_after = vpage()->seq_count;

  sys_tz = saved;
  update_vsyscall(&off.tk);  // the next tick puts the real time back
  return 0;
}

}  // namespace

KTEST_LATE(vdso, update_fields_and_time_zone) {
  struct tz_check c = {};
  KASSERT_EQ(0, stop_machine(tz_steps, &c, nullptr));
  KEXPECT_EQ(0, c.west_mode0);
  KEXPECT_EQ(c.seq_before, c.seq_mid);  // the time zone leaves the count alone
  KEXPECT_EQ(1u, c.mode);
  KEXPECT_EQ(3u, c.mult);  // counter fields written only with a user clock mode
  KEXPECT_EQ(-60, c.west_mode1);
  KEXPECT_EQ(c.seq_mid + 2, c.seq_after);
  KEXPECT_EQ(0u, c.seq_after & 1);
}
