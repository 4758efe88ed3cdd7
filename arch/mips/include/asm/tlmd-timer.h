// The SoC's 27 MHz wake-up timer, the Count calibration against it and the clock-event delay
// fix-up of the CPU clock divider. The arithmetic lives here as inline helpers over a register
// reader, so the native tests run it against fake registers.
#pragma once

#include <vorex/types.h>

#define WKTMR_EVENT 0x408E80u
#define WKTMR_COUNTER 0x408E84u
#define WKTMR_PRESCALER 0x408E8Cu
#define WKTMR_PRESCALER_VAL 0x408E90u
#define WKTMR_FREQ 27000000u

struct wktmr_time {
  u32 sec;
  u32 pre;  // ticks into the second: 1 to 27,000,000
};

void wktmr_read(struct wktmr_time *t);
u32 wktmr_elapsed(struct wktmr_time *start);
void plat_time_init();
u32 tlmd_fixup_ticks(u32 delay);

extern u32 mips_hpt_frequency;
extern u32 tlmd_cpu_khz;
extern u32 tlmd_adj_cpu_khz;
extern u32 fixup_ticks_ratio;

// One consistent reading of the seconds counter and the prescaler. A prescaler value at or
// above the reload is not valid yet and is read again; so is a reading whose seconds counter
// turned between the two reads, since the prescaler then belongs to the new second and would
// pair with the old one (a step back of almost a second).
template <typename Read>
inline void wktmr_read_with(Read rd, struct wktmr_time *t) {
  for (;;) {
    u32 sec = rd(WKTMR_COUNTER);
    u32 val = rd(WKTMR_PRESCALER_VAL);
    if (val >= WKTMR_FREQ) continue;
    if (rd(WKTMR_COUNTER) != sec) continue;
    t->sec = sec;
    t->pre = WKTMR_FREQ - val;
    return;
  }
}

// 27 MHz ticks from start to now, in unsigned 32-bit arithmetic (meaningful below ~159 s).
inline u32 wktmr_ticks_between(const struct wktmr_time *start, const struct wktmr_time *now) {
  if (start->pre < now->pre) return (now->sec - start->sec) * WKTMR_FREQ + (now->pre - start->pre);
  return (now->sec - start->sec - 1) * WKTMR_FREQ + (WKTMR_FREQ + now->pre - start->pre);
}

// The figures derived from c Count ticks in 20 ms.
struct hpt_figures {
  u32 hpt_hz;     // Count frequency
  u32 cpu_khz;    // CPU clock (twice the Count rate)
  u32 cpu_mhz;    // for the message
  u32 cnt_mhz, cnt_khz_frac;
};
inline struct hpt_figures hpt_figures_from(u32 c) {
  struct hpt_figures f;
  f.hpt_hz = c * 50;
  f.cpu_khz = c * 100 / 1000;
  f.cpu_mhz = c * 100 / 1000000;
  f.cnt_mhz = (c * 50 / 1000) / 1000;
  f.cnt_khz_frac = (c * 50 / 1000) % 1000;
  return f;
}

// The clock-event minimum delay from 5 passes of 5 samples: each pass's 75th percentile (4th
// of its 4 smallest), then twice the median of the 3 smallest pass values, at least 0x300.
inline u32 r4k_min_delta_from(const u32 samples[5][5]) {
  u32 pass[5];
  for (int p = 0; p < 5; p++) {
    u32 s[5];
    for (int i = 0; i < 5; i++) s[i] = samples[p][i];
    for (int i = 1; i < 5; i++)
      for (int j = i; j > 0 && s[j] < s[j - 1]; j--) {
        u32 x = s[j];
        s[j] = s[j - 1];
        s[j - 1] = x;
      }
    pass[p] = s[3];
  }
  for (int i = 1; i < 5; i++)
    for (int j = i; j > 0 && pass[j] < pass[j - 1]; j--) {
      u32 x = pass[j];
      pass[j] = pass[j - 1];
      pass[j - 1] = x;
    }
  u32 d = 2 * pass[2];
  return d < 0x300 ? 0x300 : d;
}

inline u32 fixup_ticks_with(u32 delay, u32 ratio) {
  if (!ratio) return delay;
  return (u32)(((u64)delay * ratio) >> 16);
}
