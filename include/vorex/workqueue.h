// Work items: function calls deferred to process context, run by the workqueues' worker threads.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
  u32 data;  // the item's state; bit 0 pending
  struct list_head entry;
  work_func_t func;
};

#define WORK_STRUCT_PENDING_BIT 0
#define WORK_STRUCT_NO_POOL 0xFFFFFFE0u  // initial data: no pool, no flags
// "Any CPU" as a queueing target (the number of CPUs this kernel is built for).
#define WORK_CPU_UNBOUND 2

static inline void INIT_WORK(struct work_struct *work, work_func_t func) {
  work->data = WORK_STRUCT_NO_POOL;
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
}

struct workqueue_struct;
extern struct workqueue_struct *system_wq;
// Items that may run on any CPU (the flip-buffer flushes of terminal lines).
extern struct workqueue_struct *system_unbound_wq;

// Queues the item on wq; false if it was already pending.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
static inline bool schedule_work(struct work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, system_wq, work); }
// Takes the item off its queue if pending and waits for a running instance to finish; true if
// it was pending.
bool cancel_work_sync(struct work_struct *work);
// Waits for a queued or running instance of the item to finish; true if it waited.
bool flush_work(struct work_struct *work);
static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work) {
  return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
