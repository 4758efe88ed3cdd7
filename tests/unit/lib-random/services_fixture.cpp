#include "services_fixture.h"


#include <vorex/libcore-deps.h>
#include <vorex/once.h>

volatile unsigned long jiffies;
unsigned int nr_cpu_ids = 1;
bool lib_cpu_online(unsigned int cpu) { return cpu == 0; }
unsigned int lib_num_online_cpus() { return 1; }
unsigned long lib_cpu_online_bits() { return 1; }
bool static_key_initialized = true;

unsigned long g_entropy;
std::vector<uint8_t> g_pool;
int g_pool_calls;
void (*g_timer_fn)();
unsigned long g_timer_delay;
std::vector<std::pair<void (*)(void *), void *>> g_work;
bool g_work_refuse;

unsigned long random_get_entropy() { return g_entropy; }
void get_random_bytes(void *buf, int n) {
  g_pool_calls++;
  auto *p = static_cast<uint8_t *>(buf);
  for (int i = 0; i < n; i++) {
    p[i] = g_pool.empty() ? 0 : g_pool.front();
    if (!g_pool.empty()) g_pool.erase(g_pool.begin());
  }
}
void lib_standin_arm_timer(void (*fn)(), unsigned long delay) {
  g_timer_fn = fn;
  g_timer_delay = delay;
}
bool lib_standin_schedule_work(void (*fn)(void *), void *arg) {
  if (g_work_refuse) return false;
  g_work.emplace_back(fn, arg);
  return true;
}
