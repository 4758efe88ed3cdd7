// Work items: function calls deferred to process context, run by the workqueues' worker threads.
#pragma once

#include <vorex/compiler.h>
#include <vorex/list.h>
#include <vorex/timer.h>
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

// A work item queued after a delay: the timer queues `work` on `wq` for `cpu` when it fires.
struct delayed_work {
  struct work_struct work;
  struct timer_list timer;
  struct workqueue_struct *wq;
  int cpu;
};
static inline struct delayed_work *to_delayed_work(struct work_struct *work) {
  return container_of(work, struct delayed_work, work);
}
void delayed_work_timer_fn(unsigned long data);
// A deferrable delayed item: its timer does not wake an idle CPU.
static inline void INIT_DEFERRABLE_WORK(struct delayed_work *dwork, work_func_t func) {
  INIT_WORK(&dwork->work, func);
  init_timer_key(&dwork->timer, TIMER_DEFERRABLE | TIMER_IRQSAFE, nullptr, nullptr);
  dwork->timer.function = delayed_work_timer_fn;
  dwork->timer.data = (unsigned long)dwork;
}
// Queues the item on wq for `cpu` after `delay` jiffies; false if it was already pending.
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
// Cancels a pending item and waits for a running instance to finish; true if it was pending.
bool cancel_delayed_work_sync(struct delayed_work *dwork);
