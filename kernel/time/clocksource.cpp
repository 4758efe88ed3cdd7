// Clock sources: the registry, the cycle-to-nanosecond factors, the choice of the source that
// timekeeping runs on, and the text handlers behind the "clocksource0" sysfs files.
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/clocksource.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/math64.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/tick.h>
#include <vorex/timekeeping.h>

static DEFINE_MUTEX(clocksource_mutex);

namespace {
class clocksource_guard {
 public:
  clocksource_guard() { mutex_lock(&clocksource_mutex); }
  ~clocksource_guard() { mutex_unlock(&clocksource_mutex); }
  clocksource_guard(const clocksource_guard &) = delete;
  clocksource_guard &operator=(const clocksource_guard &) = delete;
};
}  // namespace

static LIST_HEAD(clocksource_list);
static struct clocksource *curr_clocksource;
static char override_name[CS_NAME_LEN];
static bool finished_booting;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec) {
  // The largest shift whose multiplier still converts `maxsec` seconds of input in 64 bits.
  u64 tmp = ((u64)maxsec * from) >> 32;
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  u32 sft;
  for (sft = 32; sft > 0; sft--) {
    tmp = (u64)to << sft;
    tmp += from / 2;
    tmp = div_u64(tmp, from);
    if ((tmp >> sftacc) == 0) break;
  }
  *mult = (u32)tmp;
  *shift = sft;
}

u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc) {
  // The cycles that convert without overflow even with NTP's largest raise of `mult`.
  u64 max_cycles = div64_u64(~(u64)0, (u64)mult + maxadj);
  if (max_cycles > mask) max_cycles = mask;
  // Nanoseconds at the largest lowering, so the limit holds for any adjustment; half of it
  // leaves a safety margin.
  u64 max_nsecs = (u64)clocksource_cyc2ns(max_cycles, mult - maxadj, shift);
  if (max_cyc) *max_cyc = max_cycles;
  return max_nsecs >> 1;
}

static u32 clocksource_max_adjustment(struct clocksource *cs) {
  // 11 % of the multiplier: the most NTP may steer it.
  return (u32)div_u64((u64)cs->mult * 11, 100);
}

void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq) {
  if (freq) {
    // The longest time the counter may stay unread decides how precise mult may be: the full
    // counter range, but at most 600 s for counters wider than 32 bits.
    u64 sec = cs->mask;
    sec = div_u64(sec, freq);
    sec = div_u64(sec, scale);
    if (!sec)
      sec = 1;
    else if (sec > 600 && cs->mask > 0xffffffffull)
      sec = 600;
    clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, NSEC_PER_SEC / scale, (u32)(sec * scale));
  }
  cs->max_adjust = clocksource_max_adjustment(cs);
  while (freq && ((cs->mult + cs->max_adjust < cs->mult) || (cs->mult - cs->max_adjust > cs->mult))) {
    cs->mult >>= 1;
    cs->shift--;
    cs->max_adjust = clocksource_max_adjustment(cs);
  }
  WARN_ONCE(cs->mult + cs->max_adjust < cs->mult,
            "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
  cs->max_idle_ns = clocks_calc_max_nsecs(cs->mult, cs->shift, cs->max_adjust, cs->mask, &cs->max_cycles);
  printk(KERN_INFO "clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n",
         cs->name, cs->mask, cs->max_cycles, (long long)cs->max_idle_ns);
}

// Behind every entry of equal or higher rating.
static void clocksource_enqueue(struct clocksource *cs) {
  struct list_head *entry = &clocksource_list;
  struct clocksource *tmp;
  list_for_each_entry(tmp, &clocksource_list, list) {
    if (tmp->rating < cs->rating) break;
    entry = &tmp->list;
  }
  list_add(&cs->list, entry);
}

static bool clocksource_is_listed(struct clocksource *cs) {
  struct clocksource *tmp;
  list_for_each_entry(tmp, &clocksource_list, list) if (tmp == cs) return true;
  return false;
}

// Picks the best source, or the one the user named, and hands it to timekeeping. Called with
// clocksource_mutex held.
static void __clocksource_select(bool skipcur) {
  bool oneshot = tick_oneshot_mode_active();
  if (!finished_booting || list_empty(&clocksource_list)) return;

  struct clocksource *best = nullptr, *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (skipcur && cs == curr_clocksource) continue;
    if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) continue;
    best = cs;
    break;
  }
  if (!best) return;

  list_for_each_entry(cs, &clocksource_list, list) {
    if (skipcur && cs == curr_clocksource) continue;
    if (strcmp(cs->name, override_name) != 0) continue;
    // Only the first match counts.
    if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
      printk(KERN_WARNING "clocksource: Override clocksource %s is not HRT compatible - cannot switch while in HRT/NOHZ mode\n",
             cs->name);
      override_name[0] = 0;
    } else {
      best = cs;
    }
    break;
  }

  if (curr_clocksource != best && !timekeeping_notify(best)) {
    printk(KERN_INFO "clocksource: Switched to clocksource %s\n", best->name);
    curr_clocksource = best;
  }
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq) {
  __clocksource_update_freq_scale(cs, scale, freq);
  clocksource_guard guard;
  clocksource_enqueue(cs);
  if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
  __clocksource_select(false);
  return 0;
}

void clocksource_change_rating(struct clocksource *cs, int rating) {
  clocksource_guard guard;
  list_del(&cs->list);
  cs->rating = rating;
  clocksource_enqueue(cs);
  __clocksource_select(false);
}

int clocksource_unregister(struct clocksource *cs) {
  clocksource_guard guard;
  if (!clocksource_is_listed(cs)) return 0;
  if (cs == curr_clocksource) {
    __clocksource_select(true);
    if (cs == curr_clocksource) return -EBUSY;
  }
  list_del_init(&cs->list);
  return 0;
}

void clocksource_suspend() {
  struct clocksource *cs;
  list_for_each_entry_reverse(cs, &clocksource_list, list) if (cs->suspend_hook) cs->suspend_hook(cs);
}

void clocksource_resume() {
  struct clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) if (cs->resume_hook) cs->resume_hook(cs);
}

// There is no clock-source watchdog: nothing is ever marked unstable.
void clocksource_mark_unstable(struct clocksource *) {}
void clocksource_touch_watchdog() {}

// ---- Start-up ----

int clocksource_done_booting() {
  clocksource_guard guard;
  curr_clocksource = clocksource_default_clock();
  finished_booting = true;
  __clocksource_select(false);
  return 0;
}
fs_initcall(clocksource_done_booting);

static void override_set(const char *name) {
  clocksource_guard guard;
  strlcpy(override_name, name, sizeof(override_name));
}

static int boot_override_clocksource(char *str) {
  override_set(str);
  return 1;
}
__setup("clocksource=", boot_override_clocksource);

static int boot_override_clock(char *str) {
  if (!strcmp(str, "pmtmr")) {
    printk(KERN_WARNING "clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
    return boot_override_clocksource((char *)"acpi_pm");
  }
  printk(KERN_WARNING "clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
  return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

// ---- sysfs: clocksource0 ----

ssize_t sysfs_get_uname(const char *buf, char *dst, size_t cnt) {
  size_t ret = cnt;
  if (!cnt || cnt >= CS_NAME_LEN) return -EINVAL;
  if (buf[cnt - 1] == '\n') cnt--;
  if (cnt > 0) memcpy(dst, buf, cnt);
  dst[cnt] = 0;
  return (ssize_t)ret;
}

ssize_t current_clocksource_show(char *buf) {
  clocksource_guard guard;
  return snprintf(buf, 4096, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t current_clocksource_store(const char *buf, size_t count) {
  clocksource_guard guard;
  ssize_t ret = sysfs_get_uname(buf, override_name, count);
  if (ret >= 0) __clocksource_select(false);
  return ret;
}

ssize_t available_clocksource_show(char *buf) {
  const size_t page = 4096;
  ssize_t count = 0;
  clocksource_guard guard;
  struct clocksource *src;
  list_for_each_entry(src, &clocksource_list, list) {
    // In one-shot mode only sources that can carry high-resolution timers qualify.
    if (!tick_oneshot_mode_active() || (src->flags & CLOCK_SOURCE_VALID_FOR_HRES))
      count += scnprintf(buf + count, max((ssize_t)page - count, (ssize_t)0), "%s ", src->name);
  }
  count += scnprintf(buf + count, max((ssize_t)page - count, (ssize_t)0), "\n");
  return count;
}

ssize_t unbind_clocksource_store(const char *buf, size_t count) {
  char name[CS_NAME_LEN];
  ssize_t ret = sysfs_get_uname(buf, name, count);
  if (ret < 0) return ret;
  clocksource_guard guard;
  struct clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (strcmp(cs->name, name) != 0) continue;
    if (cs == curr_clocksource) {
      __clocksource_select(true);
      if (cs == curr_clocksource) return -EBUSY;
    }
    list_del_init(&cs->list);
    return (ssize_t)count;
  }
  return -ENODEV;
}
