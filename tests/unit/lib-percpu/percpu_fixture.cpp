#include "percpu_fixture.h"

#include <cstdlib>
#include <cstring>


#include <vorex/cpumask.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/percpu.h>
#include <vorex/slab.h>

volatile unsigned long jiffies;
unsigned int nr_cpu_ids = 2;

namespace {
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
  __cpu_online_mask.bits[0] = 3;
  nr_cpu_ids = 2;
  g_fail = false;
}
struct cpumask __cpu_online_mask = {{3}};
void percpu_fixture_set_online(unsigned long cpus) { __cpu_online_mask.bits[0] = (u32)cpus; }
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

// Whole pages for the tag allocator, as a pair over the general allocator (and its failure
// injection): these suites have no memory map for the real page allocator to free into.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
  if (order >= 20) return 0;
  return reinterpret_cast<unsigned long>(kmalloc(4096ul << order, gfp));
}
void free_pages(unsigned long addr, unsigned int) { kfree(reinterpret_cast<void *>(addr)); }
