/*
 * Supplies the globals and service calls that the code under test links against, and lets each
 * test control them: one online CPU, a tick count and entropy word the test sets, and a byte queue
 * that feeds get_random_bytes. The timer and the work queue only record what was armed or queued.
 * Nothing fires by itself; a test calls g_timer_fn, or the function in each g_work entry with its
 * pointer, to run it.
 */
#include "services_fixture.h"

#include <vorex/cpumask.h>
#include <vorex/jiffies.h>
#include <vorex/jump_label.h>
#include <vorex/once.h>
#include <vorex/timer.h>
#include <vorex/workqueue.h>

volatile unsigned long jiffies;
unsigned int nr_cpu_ids = 1;
struct cpumask __cpu_online_mask = {{1}};
bool static_key_initialized = true;

unsigned long g_entropy;
std::vector<uint8_t> g_pool;
int g_pool_calls;
std::function<void()> g_timer_fn;
unsigned long g_timer_delay;
std::vector<std::pair<void (*)(void *), void *>> g_work;
bool g_work_refuse;

unsigned long random_get_entropy() { return g_entropy; }
void get_random_bytes(void *buf, int n) {
  g_pool_calls++;
  auto *p = static_cast<uint8_t *>(buf);
  for (int i = 0; i < n; i++) {
    // Once the scripted bytes run out, every further byte is 0. g_pool_calls still counts each
    // call.
    p[i] = g_pool.empty() ? 0 : g_pool.front();
    if (!g_pool.empty()) g_pool.erase(g_pool.begin());
  }
}
// The test fires the timer by hand; the delay is counted from the tick count at arming time.
void add_timer(struct timer_list *timer) {
  g_timer_fn = [timer] { timer->function(timer->data); };
  g_timer_delay = timer->expires - jiffies;
}
bool queue_work_on(int, struct workqueue_struct *, struct work_struct *work) {
  // While g_work_refuse is set, queueing fails and nothing is recorded, so the caller has to clean
  // up its own work item.
  if (g_work_refuse) return false;
  g_work.emplace_back([](void *w) {
    auto *item = static_cast<struct work_struct *>(w);
    item->func(item);
  }, work);
  return true;
}
