// The freezer: tasks stop in a known place (the refrigerator) around system sleep. Tasks test the
// condition themselves at safe points; the freezer only sets it and wakes them.
#pragma once

#include <vorex/atomic.h>
#include <vorex/types.h>

struct task_struct;

// The number of freezing conditions in force; 0 keeps the test at every safe point to one load.
extern atomic_t system_freezing_cnt;
// User space must freeze; kernel threads must freeze as well.
extern bool pm_freezing;
extern bool pm_nosig_freezing;
// The time-out of one freezing attempt, in milliseconds (/sys/power/pm_freeze_timeout).
extern unsigned int freeze_timeout_msecs;

// Whether the task must freeze now, once the counter said that some freezing is in force.
bool freezing_slow_path(struct task_struct *p);
// Whether the task must freeze now.
static inline bool freezing(struct task_struct *p) {
  if (atomic_read(&system_freezing_cnt) == 0) return false;
  return freezing_slow_path(p);
}
// Whether the task sits in the refrigerator.
bool frozen(struct task_struct *p);
// Stops the current task in the frozen state until thawed; true if it was frozen. With
// check_kthr_stop, a kernel thread asked to stop leaves at once.
bool __refrigerator(bool check_kthr_stop);
// Freezes the current task if it must; true if it was frozen.
bool try_to_freeze();
// Makes the current kernel thread freezable and freezes it at once if it must; true if it was.
bool set_freezable();
// Asks one task to freeze: true when it has yet to.
bool freeze_task(struct task_struct *p);
// Wakes a frozen task so that it leaves the refrigerator (the OOM killer's victims must run).
void __thaw_task(struct task_struct *p);

// Sleeps in the state set by the caller; the freezer does not wait for a task asleep here, which
// freezes on its way out if asked.
void freezable_schedule();

// Freezes user space (0 or -EBUSY, or the helper-disable error), then the freezable kernel
// threads and workqueues (0 or -EBUSY); the caller holds the system sleep lock.
int freeze_processes();
int freeze_kernel_threads();
void thaw_processes();
void thaw_kernel_threads();

// The retry back-off of a freezing attempt in microseconds: 1000, 2000, 4000, 8000, 8000, ...
static inline unsigned int freeze_next_sleep_usecs(unsigned int usecs) { return usecs < 8000 ? usecs * 2 : 8000; }
