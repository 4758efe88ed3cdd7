// Clock sources: free-running counters that timekeeping reads, with their cycle-to-nanosecond
// factors, the registry that picks the best one, and the tick-counting jiffies source.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct module;

struct clocksource {
  u64 (*read)(struct clocksource *cs);
  u64 mask;
  u32 mult;
  u32 shift;
  u64 max_idle_ns;
  u32 max_adjust;
  u32 vdso_mode;  // low byte: the vDSO clock mode; 0 keeps user space off the counter
  u64 max_cycles;
  const char *name;
  struct list_head list;
  int rating;
  int (*enable)(struct clocksource *cs);
  void (*disable)(struct clocksource *cs);
  unsigned long flags;
  void (*suspend_hook)(struct clocksource *cs);
  void (*resume_hook)(struct clocksource *cs);
  struct module *owner;
};

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? (((u64)1 << (bits)) - 1) : ~(u64)0))
// Longest name of an override or a sysfs write, the terminating zero excluded.
#define CS_NAME_LEN 32

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) {
  return (s64)((cycles * mult) >> shift);
}

// Registration always succeeds (0); frequency is in units of `scale` Hz.
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
static inline int clocksource_register_hz(struct clocksource *cs, u32 hz) {
  return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz) {
  return __clocksource_register_scale(cs, 1000, khz);
}
// 0, or -EBUSY when it is current and no other source qualifies.
int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
void clocksource_suspend();
void clocksource_resume();
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog();
struct clocksource *clocksource_default_clock();
// The file-system initcall: from here on the best registered source is selected.
int clocksource_done_booting();
int register_refined_jiffies(long cycles_per_second);

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

// Parses a name written to a sysfs file into `dst` (CS_NAME_LEN bytes): the byte count, or
// -EINVAL for 0 or more than 31 bytes. A trailing newline is dropped.
ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt);

// The "clocksource0" files; `buf` is a 4096-byte page.
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);

extern struct clocksource clocksource_jiffies;
