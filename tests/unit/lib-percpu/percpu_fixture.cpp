#include "percpu_fixture.h"

#include <cstdlib>
#include <cstring>


#include <vorex/libcore-deps.h>
#include <vorex/percpu.h>

volatile unsigned long jiffies;
unsigned int nr_cpu_ids = 2;

namespace {
unsigned long g_online = 3;
// CPU 1's copy of every per-CPU allocation lies kUnit bytes after CPU 0's.
constexpr size_t kUnit = 1 << 16;
alignas(64) unsigned char g_arena[2 * kUnit];
size_t g_used;
long g_live;
bool g_fail;
}  // namespace

void percpu_fixture_reset() {
  __per_cpu_offset[0] = 0;
  __per_cpu_offset[1] = kUnit;
  g_online = 3;
  nr_cpu_ids = 2;
  g_fail = false;
}
void percpu_fixture_set_online(unsigned long cpus) { g_online = cpus; }
unsigned long lib_cpu_online_bits() { return g_online; }
bool lib_cpu_online(unsigned int cpu) { return cpu < 64 && (g_online >> cpu) & 1; }
unsigned int lib_num_online_cpus() { return (unsigned int)__builtin_popcountl(g_online); }
long percpu_live_allocations() { return g_live; }
void percpu_fail_next_alloc() { g_fail = true; }

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t) {
  if (g_fail) {
    g_fail = false;
    return nullptr;
  }
  g_used = (g_used + align - 1) & ~(align - 1);
  if (g_used + size > kUnit) abort();
  void *p = g_arena + g_used;
  memset(g_arena + g_used, 0, size);
  memset(g_arena + kUnit + g_used, 0, size);
  g_used += size;
  g_live++;
  return p;
}
void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }
void free_percpu(void *p) {
  if (p) g_live--;
}
