#include "task_fixture.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <vorex/lib-task-deps.h>

namespace {
std::mutex g_mu;
std::deque<lib_work *> g_queue;
thread_local int t_state;
}  // namespace

namespace task_fixture {
int run_work(int limit) {
  int ran = 0;
  while (ran < limit) {
    lib_work *w;
    {
      std::lock_guard<std::mutex> g(g_mu);
      if (g_queue.empty()) break;
      w = g_queue.front();
      g_queue.pop_front();
    }
    __atomic_store_n(&w->pending, 0, __ATOMIC_SEQ_CST);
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
  for (lib_work *w : g_queue) w->pending = 0;
  g_queue.clear();
}
}  // namespace task_fixture

bool lib_schedule_work(lib_work *w) {
  if (__atomic_exchange_n(&w->pending, 1, __ATOMIC_SEQ_CST)) return false;
  std::lock_guard<std::mutex> g(g_mu);
  g_queue.push_back(w);
  return true;
}
void lib_cancel_work_sync(lib_work *w) {
  std::lock_guard<std::mutex> g(g_mu);
  for (auto it = g_queue.begin(); it != g_queue.end();) it = *it == w ? g_queue.erase(it) : it + 1;
  w->pending = 0;
}

void lib_mutex_lock(lib_mutex *m) {
  while (__atomic_exchange_n(&m->locked, 1, __ATOMIC_ACQUIRE)) std::this_thread::yield();
}
void lib_mutex_unlock(lib_mutex *m) { __atomic_store_n(&m->locked, 0, __ATOMIC_RELEASE); }

// Each host thread is its own task; a sleeper yields until the condition it re-tests holds.
task_struct *lib_current_task() { return reinterpret_cast<task_struct *>(&t_state); }
void lib_set_current_state(int state) { t_state = state; }
void lib_schedule() { std::this_thread::yield(); }
void lib_wake_up_process(task_struct *) {}
