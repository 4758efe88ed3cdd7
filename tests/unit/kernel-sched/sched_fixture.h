// A fake CPU for the fair class and load tracking: run queues the test owns, a clock it sets,
// tasks with a thread record of their own, and counters for the core services the class calls.
#pragma once

#include "sched.h"

#include <memory>
#include <vector>

struct FakeTask {
  u32 ti[8] = {};  // the thread record's words: task, flags, tls, cpu, preempt count, ...
  struct task_struct task = {};
};

extern int fake_resched_count;
extern u64 fake_hrtick_delay;

// Resets both run queues as at boot, with `online` CPUs online.
void fake_sched_reset(unsigned int online);
// A nice-`nice` fair task on CPU 0, not queued.
struct task_struct *fake_task(int nice, unsigned int policy = SCHED_NORMAL);
// Advances CPU 0's clocks by `ns`.
void fake_advance(u64 ns);
// Makes `p` the running task of CPU 0 (the fair class's pick does the queue part).
void fake_set_curr(struct task_struct *p);
