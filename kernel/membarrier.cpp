// membarrier: a memory barrier on behalf of every running thread. Once each CPU has passed a
// quiescent state of the sched flavour, every thread that was running has gone through the full
// barrier of a context switch or of a return to user mode.
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/rcupdate.h>
#include <vorex/syscalls.h>

#define MEMBARRIER_CMD_QUERY 0
#define MEMBARRIER_CMD_SHARED 1
#define MEMBARRIER_CMD_BITMASK MEMBARRIER_CMD_SHARED

long sys_membarrier(int cmd, int flags) {
  if (flags) return -EINVAL;
  switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
      return MEMBARRIER_CMD_BITMASK;
    case MEMBARRIER_CMD_SHARED:
      // With one CPU online the caller's own entry into the kernel is the barrier.
      if (num_online_cpus() > 1) synchronize_sched();
      return 0;
    default:
      return -EINVAL;
  }
}
