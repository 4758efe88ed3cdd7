// Rate limiting: a burst of events per window gets through, the rest are counted and reported
// when the next window opens.
#pragma once

#include <vorex/spinlock.h>
#include <vorex/types.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * 1000)  // jiffies (1000 Hz)
#define DEFAULT_RATELIMIT_BURST 10

// Do not report the suppressed count when a window ends; the owner reports it itself.
#define RATELIMIT_MSG_ON_RELEASE 0x1u

struct ratelimit_state {
  raw_spinlock_t lock;
  s32 window;        // jiffies; 0 disables limiting
  s32 burst;         // events allowed per window
  s32 allowed;       // events let through in this window
  s32 suppressed;    // events refused since the last report
  u32 window_start;  // jiffies; 0 = not started
  unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, window_init, burst_init) \
  { __RAW_SPIN_LOCK_UNLOCKED(name.lock), (window_init), (burst_init), 0, 0, 0, 0 }
#define DEFINE_RATELIMIT_STATE(name, window_init, burst_init) \
  struct ratelimit_state name = RATELIMIT_STATE_INIT(name, window_init, burst_init)

static inline void ratelimit_state_init(struct ratelimit_state *rs, int window, int burst) {
  raw_spin_lock_init(&rs->lock);
  rs->window = window;
  rs->burst = burst;
  rs->allowed = 0;
  rs->suppressed = 0;
  rs->window_start = 0;
  rs->flags = 0;
}
static inline void ratelimit_set_flags(struct ratelimit_state *rs, unsigned long flags) { rs->flags = flags; }

// 1 to let the event through, 0 to suppress it. Never waits: if another CPU holds the state's
// lock the event is refused (and not counted).
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
