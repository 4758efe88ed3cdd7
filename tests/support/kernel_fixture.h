// Host stand-ins for the kernel services that portable library code calls (allocation, locks,
// RCU, the log), so that code can run under GoogleTest. They live in the test tree only.
#pragma once

#include <cstddef>
#include <string>

namespace fixture {

// Everything printk/warn wrote since the last clear, levels stripped, in order.
std::string &log();
void clear_log();
int warnings();  // warn_slowpath_* calls since reset()

// Fail every allocation after `n` more succeed (n < 0: never fail).
void fail_allocs_after(long n);
long live_allocations();  // kmalloc/kmem_cache_alloc minus frees

// Allocations made after begin_allocation_scope() that are still live are freed together by
// release_scoped_allocations(), for suites whose tests keep records as a running system would.
// The caller first drops every pointer into them (hash chains, lists).
void begin_allocation_scope();
void release_scoped_allocations();

// call_rcu/call_rcu_sched callbacks queue up until this runs them (a grace period).
void rcu_grace_period();

// Hard-interrupt context as seen by preempt_count()/in_interrupt(); one CPU (smp_processor_id 0).
void set_in_interrupt(bool in);

void reset();

// User memory natively: every address is readable and writable except the bytes in
// [user_bad, user_bad + user_bad_len), where copy_to_user/copy_from_user/clear_user/strnlen_user/
// strncpy_from_user stop as a faulting user access would. reset() clears the range.
extern const void *user_bad;
extern size_t user_bad_len;

}  // namespace fixture
