// hrtimer callbacks run in softirq (HI) context through a tasklet.
#include <vorex/compiler.h>
#include <vorex/tasklet_hrtimer.h>

// Hard-interrupt side: hand the expiry to the tasklet; the tasklet decides about a restart.
static enum hrtimer_restart __hrtimer_tasklet_trampoline(struct hrtimer *timer) {
  struct tasklet_hrtimer *ttimer = container_of(timer, struct tasklet_hrtimer, timer);
  tasklet_hi_schedule(&ttimer->tasklet);
  return HRTIMER_NORESTART;
}

// Softirq side: run the user's function; a restart answer starts the timer again at its
// forwarded expiry, with its range, in absolute mode.
static void __tasklet_hrtimer_trampoline(unsigned long data) {
  struct tasklet_hrtimer *ttimer = (struct tasklet_hrtimer *)data;
  if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART)
    hrtimer_start_expires(&ttimer->timer, HRTIMER_MODE_ABS);
}

void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
                          int which_clock, enum hrtimer_mode mode) {
  hrtimer_init(&ttimer->timer, which_clock, mode);
  ttimer->timer.function = __hrtimer_tasklet_trampoline;
  tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, (unsigned long)ttimer);
  ttimer->function = function;
}
