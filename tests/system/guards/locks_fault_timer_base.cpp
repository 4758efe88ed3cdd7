// Planted fault on a real record: a timer wheel's running timer read without the base lock.
#include "kernel/time/timer_wheel.h"

struct timer_list *planted_running_timer(struct timer_base *base) { return base->running_timer; }
