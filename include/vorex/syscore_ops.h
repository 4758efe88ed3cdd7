// System-core operations: callbacks of core services (interrupt controllers, clocks, timers)
// that run last at suspend and shutdown and first at resume, on one CPU with interrupts off.
#pragma once

#include <vorex/list.h>

struct syscore_ops {
  struct list_head node;
  int (*suspend)();  // 0 or a negative errno
  void (*resume)();
  void (*shutdown)();
};

void register_syscore_ops(struct syscore_ops *ops);
void unregister_syscore_ops(struct syscore_ops *ops);
// Suspends every registered operation, newest first: 0, -EBUSY when a wake-up is pending, or the
// first callback's error (the ones already suspended are resumed again).
int syscore_suspend();
void syscore_resume();
void syscore_shutdown();
