// Waiting in in-kernel tests for what another thread, CPU or interrupt does.
//
//   KASSERT_WITHIN(100, rcu_gp_in_progress(rsp));        // ends the case on a time-out
//   KEXPECT_WITHIN(2000, waitqueue_active(&q));          // records the failure and goes on
//   if (!KWAIT_WITHIN(2000, t->on_cpu == 0)) { ... }     // the bare wait, for a case's own check
//
// The condition is looked at, then the caller sleeps a jiffy, until it holds or the given number
// of jiffies has passed. On a time-out a line names the condition, where it was waited for and
// the jiffies waited ("ktest: waited 100 jiffies for rcu_gp_in_progress(rsp) at rcu_ktest.cpp:149"),
// and the EXPECT and ASSERT forms record a failed expectation. Only for cases that may sleep.
#pragma once

#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>

namespace ktest_wait {

// Whether cond() held within `limit` jiffies; reports a time-out.
template <typename F>
bool within(long limit, const char *what, const char *file, int line, F cond) {
  unsigned long start = jiffies;
  while (!cond()) {
    long waited = (long)(jiffies - start);
    if (waited >= limit) {
      if (cond()) return true;
      const char *base = file;
      for (const char *p = file; *p; p++)
        if (*p == '/') base = p + 1;
      pr_err("ktest: waited %ld jiffies for %s at %s:%d\n", waited, what, base, line);
      return false;
    }
    schedule_timeout_uninterruptible(1);
  }
  return true;
}

}  // namespace ktest_wait

#define KWAIT_WITHIN(limit, ...) \
  ktest_wait::within((limit), #__VA_ARGS__, __FILE__, __LINE__, [&]() -> bool { return (__VA_ARGS__); })
#define KEXPECT_WITHIN(limit, ...) KEXPECT_TRUE(KWAIT_WITHIN(limit, __VA_ARGS__))
#define KASSERT_WITHIN(limit, ...) KASSERT_TRUE(KWAIT_WITHIN(limit, __VA_ARGS__))
