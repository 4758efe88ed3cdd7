// Kernel threads: created by kthreadd on request, stopped, parked and bound through a control
// record on the thread's own stack; kthread workers serve a queue of works on a thread of their own.
#pragma once

#include <vorex/compiler.h>
#include <vorex/completion.h>
#include <vorex/err.h>
#include <vorex/list.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct task_struct;
struct cpumask;

// Creates a kernel thread that runs threadfn(data) once woken (wake_up_process); its name is the
// formatted text cut to 15 characters. Node -1: no preference. Returns the task, or an error
// pointer (-ENOMEM, -EINTR when the caller was killed while waiting, or the creation error).
// Sleeps.
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...) __printf(4, 5);
#define kthread_create(threadfn, data, namefmt, ...) \
  kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
// A per-CPU thread: namefmt receives the CPU number; the thread is returned parked and is bound to
// its CPU when first unparked.
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt);
// Creates and wakes a thread; the task or an error pointer.
#define kthread_run(threadfn, data, namefmt, ...)                                         \
  ({                                                                                      \
    struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__);    \
    if (!IS_ERR(__k)) wake_up_process(__k);                                               \
    __k;                                                                                  \
  })

// Fix a created, not yet woken thread to one CPU or a set of CPUs (and forbid changing it).
void kthread_bind(struct task_struct *k, unsigned int cpu);
void kthread_bind_mask(struct task_struct *k, const struct cpumask *mask);

// Asks the thread to stop, wakes it and waits for its exit; returns its exit code (-EINTR when it
// never ran its function). The caller keeps the task record alive across the call.
int kthread_stop(struct task_struct *k);
// For the thread itself: was it asked to stop or to park?
bool kthread_should_stop();
bool kthread_should_park();
// Enters the freezer if the calling thread must freeze (was_frozen, if given, says whether it
// did), then answers like kthread_should_stop.
bool kthread_freezable_should_stop(bool *was_frozen);
// The data argument the thread was created with; the probe form reads it fault-tolerantly and
// gives null when it cannot (for tasks that may not be kernel threads).
void *kthread_data(struct task_struct *k);
void *probe_kthread_data(struct task_struct *k);

// Park: the thread sleeps in the parked state until unparked. kthread_park returns 0, or -ENOSYS
// for a task without a control record; it waits for the thread to park unless called by it.
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
// Called by the thread: parks here while a park is requested.
void kthread_parkme();

// Task 2's body, and the task itself.
int kthreadd(void *unused);
extern struct task_struct *kthreadd_task;
// Memory node for a new task: -1 (no preference on this system).
int tsk_fork_get_node(struct task_struct *tsk);

// ---- kthread workers ----

struct kthread_work;
typedef void (*kthread_work_func_t)(struct kthread_work *work);

struct kthread_worker {
  spinlock_t lock;  // taken with interrupts off: works may be queued from interrupts
  struct list_head work_list VX_GUARDED_BY(lock);
  struct task_struct *task;  // the serving thread, or null
  struct kthread_work *current_work VX_GUARDED_BY(lock);
};

struct kthread_work {
  struct list_head node;  // empty while not queued
  kthread_work_func_t func;
  struct kthread_worker *worker;  // the worker it was last queued on
};

#define KTHREAD_WORKER_INIT(worker) \
  {__SPIN_LOCK_UNLOCKED((worker).lock), LIST_HEAD_INIT((worker).work_list), nullptr, nullptr}
#define KTHREAD_WORK_INIT(work, fn) {LIST_HEAD_INIT((work).node), (fn), nullptr}
#define DEFINE_KTHREAD_WORKER(worker) struct kthread_worker worker = KTHREAD_WORKER_INIT(worker)
#define DEFINE_KTHREAD_WORK(work, fn) struct kthread_work work = KTHREAD_WORK_INIT(work, fn)

struct lock_class_key;
void __init_kthread_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key);
#define init_kthread_worker(worker) __init_kthread_worker((worker), "(" #worker ")->lock", nullptr)
static inline void init_kthread_work(struct kthread_work *work, kthread_work_func_t fn) {
  INIT_LIST_HEAD(&work->node);
  work->func = fn;
  work->worker = nullptr;
}

// The thread function of a worker (data: the worker); returns 0 when stopped.
int kthread_worker_fn(void *worker_ptr);
// Queues the work at the tail; false if it was already queued.
bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work);
// Waits until the work, if queued or running, has finished.
void flush_kthread_work(struct kthread_work *work);
// Waits until everything queued so far has run.
void flush_kthread_worker(struct kthread_worker *worker);
