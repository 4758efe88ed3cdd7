// Kernel threads pinned to one CPU, for in-kernel tests that race the two hardware threads.
#pragma once

#include <vorex/err.h>
#include <vorex/kthread.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

namespace ktest_cpu {

// A thread running fn(data) on `cpu`, already woken, or an error pointer.
inline struct task_struct *start_on(unsigned int cpu, int (*fn)(void *), void *data, const char *name) {
  struct task_struct *k = kthread_create(fn, data, "%s", name);
  if (IS_ERR(k)) return k;
  kthread_bind(k, cpu);
  wake_up_process(k);
  return k;
}

// The hardware thread the caller is not running on.
inline unsigned int other_cpu() { return 1 - smp_processor_id(); }

}  // namespace ktest_cpu
