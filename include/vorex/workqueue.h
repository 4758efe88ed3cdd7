// Work items: function calls deferred to process context, run by the workqueues' worker threads.
#pragma once

#include <vorex/cpumask.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/timer.h>
#include <vorex/types.h>

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

// The item's state word. While queued (WORK_STRUCT_PWQ set) bits 8-31 hold the address of its
// pool workqueue; off queue bits 5-31 hold the id of the pool that last ran it.
struct work_struct {
  u32 data;
  struct list_head entry;  // empty while not queued
  work_func_t func;
};
static_assert(sizeof(void *) != 4 || sizeof(struct work_struct) == 16);

#define WORK_STRUCT_PENDING_BIT 0
#define WORK_STRUCT_DELAYED_BIT 1
#define WORK_STRUCT_PWQ_BIT 2
#define WORK_STRUCT_LINKED_BIT 3
#define WORK_STRUCT_PENDING 0x1u
#define WORK_STRUCT_DELAYED 0x2u
#define WORK_STRUCT_PWQ 0x4u
#define WORK_STRUCT_LINKED 0x8u
#define WORK_STRUCT_COLOR_SHIFT 4
#define WORK_STRUCT_COLOR_BITS 4
#define WORK_NR_COLORS 15  // colour 15 means "no colour" (flush barriers)
#define WORK_NO_COLOR 15
#define WORK_STRUCT_FLAG_BITS 8
#define WORK_STRUCT_FLAG_MASK 0xFFu
#define WORK_STRUCT_WQ_DATA_MASK 0xFFFFFF00u
// Off queue.
#define WORK_OFFQ_CANCELING 0x10u
#define WORK_OFFQ_POOL_SHIFT 5
#define WORK_OFFQ_POOL_NONE 0x7FFFFFFu
#define WORK_STRUCT_NO_POOL 0xFFFFFFE0u  // initial data: no pool, no flags
// "Any CPU" as a queueing target (the number of CPUs this kernel is built for).
#define WORK_CPU_UNBOUND 2
#define WORK_BUSY_PENDING 1
#define WORK_BUSY_RUNNING 2

static inline void INIT_WORK(struct work_struct *work, work_func_t func) {
  work->data = WORK_STRUCT_NO_POOL;
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
}
#define INIT_WORK_ONSTACK(work, func) INIT_WORK((work), (func))
#define __WORK_INITIALIZER(n, f) {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT((n).entry), (f)}
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)
static inline bool work_pending(const struct work_struct *work) {
  return __atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_PENDING;
}

struct workqueue_struct;

// A work item queued after a delay on the timer wheel.
struct delayed_work {
  struct work_struct work;
  struct timer_list timer;  // function delayed_work_timer_fn, data this record
  struct workqueue_struct *wq;  // target, recorded when the timer is armed
  int cpu;
};
void delayed_work_timer_fn(unsigned long data);
static inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func) {
  INIT_WORK(&dwork->work, func);
  init_timer_key(&dwork->timer, 0, nullptr, nullptr);
  dwork->timer.function = delayed_work_timer_fn;
  dwork->timer.data = (unsigned long)dwork;
  dwork->wq = nullptr;
  dwork->cpu = 0;
}
static inline void INIT_DEFERRABLE_WORK(struct delayed_work *dwork, work_func_t func) {
  INIT_DELAYED_WORK(dwork, func);
  dwork->timer.flags |= TIMER_DEFERRABLE;
}
static inline struct delayed_work *to_delayed_work(struct work_struct *work) {
  return container_of(work, struct delayed_work, work);
}
static inline bool delayed_work_pending(const struct delayed_work *dwork) { return work_pending(&dwork->work); }

// An item for execute_in_process_context.
struct execute_work {
  struct work_struct work;
};

// Attributes of unbound pools: equal when nice and CPU mask are equal.
struct workqueue_attrs {
  int nice;
  struct cpumask cpumask;
  bool no_numa;
};

// Workqueue flags.
#define WQ_UNBOUND 0x2u
#define WQ_FREEZABLE 0x4u
#define WQ_MEM_RECLAIM 0x8u
#define WQ_HIGHPRI 0x10u
#define WQ_CPU_INTENSIVE 0x20u
#define WQ_SYSFS 0x40u
#define WQ_POWER_EFFICIENT 0x80u
#define __WQ_DRAINING 0x10000u
#define __WQ_ORDERED 0x20000u
#define __WQ_LEGACY 0x40000u
#define WQ_MAX_ACTIVE 512
#define WQ_DFL_ACTIVE 256

extern struct workqueue_struct *system_wq;
extern struct workqueue_struct *system_highpri_wq;
extern struct workqueue_struct *system_long_wq;
// Items that may run on any CPU (the flip-buffer flushes of terminal lines).
extern struct workqueue_struct *system_unbound_wq;
extern struct workqueue_struct *system_freezable_wq;
extern struct workqueue_struct *system_power_efficient_wq;
extern struct workqueue_struct *system_freezable_power_efficient_wq;

struct lock_class_key;
// Creates a workqueue named by the format (cut to 23 characters); max_active 0 means 256.
// Returns null on failure. Sleeps.
struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               struct lock_class_key *key, const char *lock_name, ...)
    __attribute__((format(printf, 1, 6)));
#define alloc_workqueue(fmt, flags, max_active, ...) \
  __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...) \
  alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)
// Drains, checks idleness and frees; a busy workqueue stays alive with a warning.
void destroy_workqueue(struct workqueue_struct *wq);

// Queues the item on wq for `cpu` (WORK_CPU_UNBOUND: any); false if it was already pending.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
// The same after `delay` jiffies (0: at once).
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
// Re-arms or queues whatever the state: false if the item was idle, true if it was pending.
bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
static inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work) {
  return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
static inline bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay) {
  return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, struct work_struct *work) { return queue_work_on(cpu, system_wq, work); }
static inline bool schedule_work(struct work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, system_wq, work); }
static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, dwork, delay);
}

// Waits for the last queued instance of the item to finish; true if it waited.
bool flush_work(struct work_struct *work);
// Fires a pending timer at once, then flush_work.
bool flush_delayed_work(struct delayed_work *dwork);
// Waits for every item queued on wq before the call.
void flush_workqueue(struct workqueue_struct *wq);
static inline void flush_scheduled_work() { flush_workqueue(system_wq); }
// Flushes until wq is empty; meanwhile only its own workers may queue on it.
void drain_workqueue(struct workqueue_struct *wq);
// Takes the item off its queue if pending and waits for a running instance to finish; true if
// it was pending.
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
// Cancels a pending item without waiting for a running one; true if it was pending.
bool cancel_delayed_work(struct delayed_work *dwork);
// Runs fn on every online CPU and waits: 0 or -ENOMEM.
int schedule_on_each_cpu(work_func_t func);
// Runs fn(arg) on `cpu` from system_wq and returns its result.
long work_on_cpu(int cpu, long (*fn)(void *), void *arg);
// 0: fn ran now; 1: deferred to system_wq (interrupt or softirq context).
int execute_in_process_context(work_func_t fn, struct execute_work *ew);

// Snapshot for diagnostics: WORK_BUSY_PENDING | WORK_BUSY_RUNNING.
unsigned int work_busy(struct work_struct *work);
// Whether wq's pool workqueue for `cpu` (WORK_CPU_UNBOUND: this CPU) has delayed items.
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
void workqueue_set_max_active(struct workqueue_struct *wq, int max_active);
bool current_is_workqueue_rescuer();
// Describes what the current worker does (shown by print_worker_info).
void set_worker_desc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
struct task_struct;
void print_worker_info(const char *log_lvl, struct task_struct *task);
void show_workqueue_state();

// Unbound attributes.
struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(struct cpumask *cpumask);
int workqueue_sysfs_register(struct workqueue_struct *wq);

// Suspend support.
void freeze_workqueues_begin();
bool freeze_workqueues_busy();
void thaw_workqueues();

// CPU hot-plug steps.
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
