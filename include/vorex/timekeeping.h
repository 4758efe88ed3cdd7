// Timekeeping: the monotonic, real, boot, TAI and raw clocks, advanced from the clock source.
#pragma once

#include <vorex/notifier.h>
#include <vorex/time64.h>
#include <vorex/types.h>

struct clocksource;

void timekeeping_init();
// The architecture's clock set-up, and its optional late part run after interrupts are on.
void time_init();
extern void (*late_time_init)();

enum tk_offsets { TK_OFFS_REAL = 0, TK_OFFS_BOOT = 1, TK_OFFS_TAI = 2, TK_OFFS_MAX };

ktime_t ktime_get();
ktime_t ktime_get_with_offset(enum tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs);
ktime_t ktime_get_raw();
static inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
void ktime_get_ts64(struct timespec64 *ts);
int __getnstimeofday64(struct timespec64 *ts);
void getnstimeofday64(struct timespec64 *ts);
void do_gettimeofday(struct timeval *tv);
s64 ktime_get_real_seconds();
s64 __ktime_get_real_seconds();
unsigned long get_seconds();
unsigned long ktime_get_seconds();
struct timespec64 current_kernel_time64();
struct timespec __current_kernel_time();
struct timespec64 get_monotonic_coarse64();
void getboottime64(struct timespec64 *ts);
void getrawmonotonic64(struct timespec64 *ts);
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u32 ktime_get_resolution_ns();
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai);
s32 timekeeping_get_tai_offset();
void timekeeping_set_tai_offset(s32 tai_offset);

int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(struct timespec64 *ts);
int timekeeping_notify(struct clocksource *clock);
bool timekeeping_valid_for_hres();
u64 timekeeping_max_deferment();

// The tick's duties: jiffies on the CPU that holds that duty, then wall time.
void do_timer(unsigned long ticks);
void update_wall_time();

int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

void read_persistent_clock64(struct timespec64 *ts);
void read_boot_clock64(struct timespec64 *ts);
// The platform's persistent clock, in whole seconds and nanoseconds.
void read_persistent_clock(struct timespec *ts);
// Writes the time back to it: 0, or a negative errno.
int update_persistent_clock(struct timespec now);

extern int timekeeping_suspended;

// Timekeeping across system suspend.
int timekeeping_suspend();
void timekeeping_resume();
