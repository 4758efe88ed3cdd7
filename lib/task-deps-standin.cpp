// STANDIN: weak placeholders for the task services of <vorex/lib-task-deps.h>, replaced by the
// scheduler's and the workqueue's strong definitions once they exist.
#include <vorex/libcore-deps.h>
#include <vorex/lib-task-deps.h>

// STANDIN: one flow of control and no scheduler: there is no task to name, and a "sleep" just
// spins until the condition the caller re-tests comes true (another CPU must make it so).
__weak struct task_struct *lib_current_task() { return nullptr; }
__weak void lib_set_current_state(int) { barrier(); }
__weak void lib_schedule() { barrier(); }
__weak void lib_wake_up_process(struct task_struct *) {}

static void lib_work_trampoline(void *arg) {
  auto *w = static_cast<struct lib_work *>(arg);
  __atomic_store_n(&w->pending, 0, __ATOMIC_SEQ_CST);
  w->func(w);
}

// STANDIN: forwards to the placeholder deferred-call hook; a refused call leaves the item idle.
__weak bool lib_schedule_work(struct lib_work *w) {
  if (__atomic_exchange_n(&w->pending, 1, __ATOMIC_SEQ_CST)) return false;
  if (!lib_standin_schedule_work(lib_work_trampoline, w)) {
    __atomic_store_n(&w->pending, 0, __ATOMIC_SEQ_CST);
    return false;
  }
  return true;
}
// STANDIN: the placeholder hook never runs anything, so nothing can be pending or running.
__weak void lib_cancel_work_sync(struct lib_work *w) { __atomic_store_n(&w->pending, 0, __ATOMIC_SEQ_CST); }

__weak void lib_mutex_lock(struct lib_mutex *m) {
  while (__atomic_exchange_n(&m->locked, 1, __ATOMIC_ACQUIRE)) barrier();
}
__weak void lib_mutex_unlock(struct lib_mutex *m) { __atomic_store_n(&m->locked, 0, __ATOMIC_RELEASE); }
