// Sleepable RCU: RCU whose readers may sleep, with grace periods per domain.
//
// Each domain (srcu_struct) counts its readers per CPU in two halves. New readers enter the half
// that the low bit of `completed` selects; a grace period flips them to the other half and then
// waits until the old half's counters add up to zero. Domains never wait for each other.
// Callbacks are run by a delayed work item on the power-efficient system workqueue.
#pragma once

#include <vorex/preempt.h>
#include <vorex/rcupdate.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/workqueue.h>

// One CPU's reader counts: readers inside each half, and read locks taken in each half (which
// shows a reader that entered and left while the halves were being summed).
struct srcu_struct_array {
  unsigned long c[2];
  unsigned long seq[2];
};

// A singly linked callback list; empty when `tail` points at `head`.
struct rcu_batch {
  struct rcu_head *head;
  struct rcu_head **tail;
};

struct srcu_struct {
  unsigned long completed;  // grace periods; the low bit picks the half new readers use
  struct srcu_struct_array *per_cpu_ref;
  spinlock_t queue_lock;  // protects `running` and `batch_queue`
  bool running;           // someone (the work item or a synchronous caller) owns the processing
  struct rcu_batch batch_queue;   // just queued
  struct rcu_batch batch_check0;  // waiting for the first zero check and the flip
  struct rcu_batch batch_check1;  // flipped, waiting for the second zero check
  struct rcu_batch batch_done;    // ready to run
  struct delayed_work work;       // runs process_srcu
};

// 0, or -ENOMEM when the per-CPU counters cannot be allocated.
int init_srcu_struct(struct srcu_struct *sp);
// Frees the counters; with a reader still counted it warns and frees nothing.
void cleanup_srcu_struct(struct srcu_struct *sp);

int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);

// Enters a read section; the result goes to the matching srcu_read_unlock.
static inline int srcu_read_lock(struct srcu_struct *sp) {
  preempt_disable();
  int idx = __srcu_read_lock(sp);
  preempt_enable();
  return idx;
}
static inline void srcu_read_unlock(struct srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }
#define srcu_dereference(p, sp) READ_ONCE(p)

// Queues func(head) to run, in process context with bottom halves off, after a grace period of
// the domain.
void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func);
// Wait for a grace period of the domain (may sleep).
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
// Waits until every callback queued before it on the domain has been dealt with.
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
// The work item's function: collects new callbacks, advances the batches, runs ready callbacks.
void process_srcu(struct work_struct *work);
