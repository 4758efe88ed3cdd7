/*
 * Host versions of the workqueue, mutex and scheduler calls, so library code can run in plain unit
 * tests. queue_work_on sets the pending bit and appends the item to a global FIFO guarded by g_mu.
 * run_work pops items one at a time and clears the bit before calling each function, so a function
 * can queue itself again. cancel_work_sync drops every queued copy of an item, and reset drops
 * them all. The mutex spins with yields on count.counter, where 1 means free.
 */
#include "task_fixture.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <vorex/mutex.h>
#include <vorex/sched.h>
#include <vorex/workqueue.h>

namespace {
std::mutex g_mu;
std::deque<work_struct *> g_queue;
thread_local int t_state;

constexpr u32 kPending = 1u << WORK_STRUCT_PENDING_BIT;
void clear_pending(work_struct *w) { __atomic_fetch_and(&w->data, ~kPending, __ATOMIC_SEQ_CST); }
}  // namespace

namespace task_fixture {
int run_work(int limit) {
  int ran = 0;
  while (ran < limit) {
    work_struct *w;
    {
      std::lock_guard<std::mutex> g(g_mu);
      if (g_queue.empty()) break;
      w = g_queue.front();
      g_queue.pop_front();
    }
    clear_pending(w);
    w->func(w);
    ran++;
  }
  return ran;
}
int pending_work() {
  std::lock_guard<std::mutex> g(g_mu);
  return (int)g_queue.size();
}
void reset() {
  std::lock_guard<std::mutex> g(g_mu);
  for (work_struct *w : g_queue) clear_pending(w);
  g_queue.clear();
}
}  // namespace task_fixture

bool queue_work_on(int, workqueue_struct *, work_struct *w) {
  // fetch_or returns the old bits, so an item that is already pending stays queued only once and
  // the call returns false.
  if (__atomic_fetch_or(&w->data, kPending, __ATOMIC_SEQ_CST) & kPending) return false;
  std::lock_guard<std::mutex> g(g_mu);
  g_queue.push_back(w);
  return true;
}
bool cancel_work_sync(work_struct *w) {
  std::lock_guard<std::mutex> g(g_mu);
  bool pending = false;
  for (auto it = g_queue.begin(); it != g_queue.end();) {
    if (*it == w) {
      it = g_queue.erase(it);
      pending = true;
    } else {
      ++it;
    }
  }
  clear_pending(w);
  return pending;
}

void __mutex_init(struct mutex *m, const char *, struct lock_class_key *) { m->count.counter = 1; }
void mutex_lock(struct mutex *m) {
  while (__atomic_exchange_n(&m->count.counter, 0, __ATOMIC_ACQUIRE) != 1) std::this_thread::yield();
}
void mutex_unlock(struct mutex *m) { __atomic_store_n(&m->count.counter, 1, __ATOMIC_RELEASE); }

// Each host thread is its own task; a sleeper yields until the condition it re-tests holds.
task_struct *get_current() { return reinterpret_cast<task_struct *>(&t_state); }
void set_current_state(long state) { t_state = (int)state; }
void schedule() { std::this_thread::yield(); }
int wake_up_process(task_struct *) { return 1; }
