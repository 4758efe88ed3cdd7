// An hrtimer whose callback runs in softirq context: the timer's expiry schedules a
// high-priority tasklet, and the tasklet runs the user's function.
#pragma once

#include <vorex/hrtimer.h>
#include <vorex/interrupt.h>

struct tasklet_hrtimer {
  struct hrtimer timer;
  struct tasklet_struct tasklet;
  enum hrtimer_restart (*function)(struct hrtimer *);
};

void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
                          int which_clock, enum hrtimer_mode mode);

static inline void tasklet_hrtimer_start(struct tasklet_hrtimer *ttimer, ktime_t time, enum hrtimer_mode mode) {
  hrtimer_start(&ttimer->timer, time, mode);
}

// Neither the timer nor the tasklet runs after this returns (it may sleep).
static inline void tasklet_hrtimer_cancel(struct tasklet_hrtimer *ttimer) {
  hrtimer_cancel(&ttimer->timer);
  tasklet_kill(&ttimer->tasklet);
}
