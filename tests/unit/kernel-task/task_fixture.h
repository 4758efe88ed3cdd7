// The native task world: a boot task, the caches made as at boot, and doubles for the
// neighbours creation calls.
#pragma once

#include <string>

#include <vorex/sched.h>

namespace task_fixture {

// Resets the pid map, the caches and counters, makes init_task current with full capabilities.
void boot();
// What the set-up calls of the first boot() printed (they run once per process).
const std::string &boot_log();
void set_current(struct task_struct *t);
// Allocations made by the page allocator double (stacks, pid-map and group pages) minus frees.
long live_pages();
// Fails the next page allocation after `n` more succeed (n < 0: never).
void fail_pages_after(long n);
// The undo list calls the doubles record, in order.
extern int copy_thread_result;
extern int sched_fork_result;
extern int cgroup_can_fork_result;
extern bool pending_signal;
extern int exit_thread_calls;

}  // namespace task_fixture
