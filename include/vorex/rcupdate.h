// Read-copy-update: read sections and deferred frees.
#pragma once

#include <vorex/compiler.h>

struct rcu_head {
  struct rcu_head *next;
  void (*func)(struct rcu_head *head);
};
typedef void (*rcu_callback_t)(struct rcu_head *head);

// Read sections cost nothing beyond compiler barriers in this non-preemptible kernel.
static inline void rcu_read_lock() { barrier(); }
static inline void rcu_read_unlock() { barrier(); }
static inline void rcu_read_lock_sched() { barrier(); }
static inline void rcu_read_unlock_sched() { barrier(); }

void call_rcu(struct rcu_head *head, rcu_callback_t func);
void call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu();
void synchronize_sched();
void rcu_barrier();

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_assign_pointer(p, v) do { __atomic_thread_fence(__ATOMIC_RELEASE); WRITE_ONCE(p, v); } while (0)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// Interrupt entry and exit as RCU sees them, and the quiescent state after a softirq pass.
void rcu_irq_enter();
void rcu_irq_exit();
void rcu_bh_qs();

// Start-up: the RCU core, the scheduler going live, the end of the in-kernel boot.
void rcu_init();
void rcu_scheduler_starting();
void rcu_end_inkernel_boot();

// The tick's RCU duty: notes a quiescent state and raises the RCU softirq when work waits.
void rcu_check_callbacks(int user);
