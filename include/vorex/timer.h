// The timer wheel: one-shot callbacks run from the timer softirq when their jiffy is due.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct timer_list {
  struct hlist_node entry;  // pprev NULL: not pending
  unsigned long expires;    // jiffy at which it is due
  void (*function)(unsigned long data);
  unsigned long data;
  u32 flags;
};

#define TIMER_INITIALIZER(_function, _expires, _data) \
  {{nullptr, nullptr}, (_expires), (_function), (_data), 0}

void init_timers();

// Arms a timer whose expiry and function are set; it runs once.
void add_timer(struct timer_list *timer);

// The timer wheel's tick duty: raises the timer softirq when timers are due.
void run_local_timers();
