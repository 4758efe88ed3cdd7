// rcu_sync: lets a reader-writer primitive switch its readers between a fast path (no writer
// around) and a slow path (a writer is active, or was less than a grace period ago).
#pragma once

#include <vorex/compiler.h>
#include <vorex/rcupdate.h>
#include <vorex/wait.h>

enum rcu_sync_type { RCU_SYNC = 0, RCU_SCHED_SYNC = 1, RCU_BH_SYNC = 2 };

// gp_state values.
#define GP_IDLE 0     // readers use the fast path
#define GP_PENDING 1  // a writer waits for the readers to see the slow path
#define GP_PASSED 2   // readers use the slow path
// cb_state values.
#define CB_IDLE 0
#define CB_PENDING 1  // the callback is queued
#define CB_REPLAY 2   // the queued callback must queue itself once more

struct rcu_sync {
  int gp_state;
  int gp_count;              // writers between enter and exit
  wait_queue_head_t gp_wait;  // its lock guards every field
  int cb_state;
  struct rcu_head cb_head;
  enum rcu_sync_type gp_type;
};

#define __RCU_SYNC_INITIALIZER(name, type) \
  {GP_IDLE, 0, __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait), CB_IDLE, {nullptr, nullptr}, type}

// Readers take the fast path while this holds (tested inside a read-side section of the type).
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp) { return !READ_ONCE(rsp->gp_state); }

void rcu_sync_init(struct rcu_sync *rsp, enum rcu_sync_type type);
// A writer arrives: returns once every reader takes the slow path (may sleep).
void rcu_sync_enter(struct rcu_sync *rsp);
// A writer leaves: readers return to the fast path a grace period after the last exit.
void rcu_sync_exit(struct rcu_sync *rsp);
// Before the record is freed: waits for a pending callback.
void rcu_sync_dtor(struct rcu_sync *rsp);
