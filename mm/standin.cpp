// Stand-ins for memory management (the boot allocators, the sparse memory model, zones and the
// page allocator, the slab and per-CPU allocators, vmalloc, rmap, writeback and shmem), which is
// not built yet. Each goes when its real definition lands.
#include <vorex/bootmem.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/memblock.h>
#include <vorex/mm_types.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/string.h>
#include <vorex/spinlock.h>

#include "internal.h"

VX_STANDIN_STEP(mm, init_mm_cpumask_clear)
VX_STANDIN_STEP(mm, page_alloc_init)
VX_STANDIN_STEP(mm, kmem_cache_init)
VX_STANDIN_STEP(mm, percpu_init_late)
VX_STANDIN_STEP(mm, vmalloc_init)
VX_STANDIN_STEP(mm, kmem_cache_init_late)
VX_STANDIN_STEP(mm, setup_per_cpu_pageset)
VX_STANDIN_STEP(mm, anon_vma_init)
VX_STANDIN_STEP(mm, page_writeback_init)
VX_STANDIN_STEP(mm, shmem_init)

// No vmalloc yet: nothing can be mapped.
VX_STANDIN(mm) void *vmalloc(unsigned long size) {
  printk(KERN_DEBUG "STANDIN: vmalloc %lu\n", size);
  return nullptr;
}

// No slab allocator yet: allocations fail, caches are not created.
// No slab allocator yet: once the page allocator has memory, small requests are carved from
// whole pages (64-byte aligned, zeroed, never given back); larger ones take their own pages.
// Before that every request fails.
static unsigned long kmalloc_carve_next, kmalloc_carve_end;
static DEFINE_SPINLOCK(kmalloc_carve_lock);
VX_STANDIN(mm) void *__kmalloc(size_t size, gfp_t) {
  if (!size) return nullptr;
  spin_guard_irqsave guard(&kmalloc_carve_lock);
  size = (size + 63) & ~(size_t)63;
  if (size > PAGE_SIZE) {
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size) order++;
    unsigned long p = __get_free_pages(GFP_NOWAIT, order);
    if (p) memset(reinterpret_cast<void *>(p), 0, PAGE_SIZE << order);
    return reinterpret_cast<void *>(p);
  }
  if (!kmalloc_carve_next || kmalloc_carve_next + size > kmalloc_carve_end) {
    unsigned long page = __get_free_pages(GFP_NOWAIT, 0);
    if (!page) {
      printk(KERN_DEBUG "STANDIN: kmalloc %zu\n", size);
      return nullptr;
    }
    memset(reinterpret_cast<void *>(page), 0, PAGE_SIZE);
    kmalloc_carve_next = page;
    kmalloc_carve_end = page + PAGE_SIZE;
  }
  void *p = reinterpret_cast<void *>(kmalloc_carve_next);
  kmalloc_carve_next += size;
  return p;
}
VX_STANDIN(mm) void kfree(const void *) {}
VX_STANDIN(mm) void *kmem_cache_alloc(struct kmem_cache *, gfp_t) { return nullptr; }
VX_STANDIN(mm) void kmem_cache_free(struct kmem_cache *, void *) {}
VX_STANDIN(mm) struct kmem_cache *kmem_cache_create(const char *name, size_t, size_t, unsigned long,
                                                     void (*)(void *)) {
  printk(KERN_DEBUG "STANDIN: kmem_cache_create %s\n", name);
  return nullptr;
}

// The per-CPU areas: CPU 0's copy is the static per-CPU section itself (gathered between
// __per_cpu_start and __per_cpu_end by the linker script); every other possible CPU gets a copy
// of it from boot memory, at a fixed distance __per_cpu_offset[cpu].
extern "C" char __per_cpu_start[], __per_cpu_end[];
VX_STANDIN(mm) unsigned long __per_cpu_offset[NR_CPUS];

// Dynamic per-CPU blocks are carved from an arena inside the static section, so each CPU's copy
// of a block lies at that CPU's offset like every static variable. 16-byte units, first fit.
#define PERCPU_ARENA_UNITS 2048
static DEFINE_PER_CPU(char, percpu_arena[PERCPU_ARENA_UNITS * 16]) __attribute__((aligned(64)));
static u32 percpu_arena_used[PERCPU_ARENA_UNITS / 32];
static u16 percpu_arena_len[PERCPU_ARENA_UNITS];  // units of the block starting here
static DEFINE_SPINLOCK(percpu_arena_lock);

VX_STANDIN(mm) void setup_per_cpu_areas() {
  unsigned long size = (unsigned long)(__per_cpu_end - __per_cpu_start);
  for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++) {
    if (!(possible_cpu_bits() & (1u << cpu))) continue;
    char *copy = static_cast<char *>(memblock_virt_alloc(size, PAGE_SIZE));
    if (!copy) panic("Failed to allocate the per-CPU area of CPU %u", cpu);
    memcpy(copy, __per_cpu_start, size);
    __per_cpu_offset[cpu] = (unsigned long)(copy - __per_cpu_start);
  }
}

static bool arena_unit_used(unsigned int u) { return percpu_arena_used[u / 32] & (1u << (u % 32)); }
static void arena_mark(unsigned int u, unsigned int n, bool used) {
  for (unsigned int i = u; i < u + n; i++) {
    if (used) percpu_arena_used[i / 32] |= 1u << (i % 32);
    else percpu_arena_used[i / 32] &= ~(1u << (i % 32));
  }
}

VX_STANDIN(mm) void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t) {
  if (!size) return nullptr;
  unsigned int n = (unsigned int)((size + 15) / 16), step = align > 16 ? (unsigned int)(align / 16) : 1;
  spin_guard_irqsave guard(&percpu_arena_lock);
  for (unsigned int u = 0; u + n <= PERCPU_ARENA_UNITS; u += step) {
    unsigned int i = 0;
    while (i < n && !arena_unit_used(u + i)) i++;
    if (i < n) continue;
    arena_mark(u, n, true);
    percpu_arena_len[u] = (u16)n;
    char *p = percpu_arena + u * 16;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) memset(per_cpu_ptr(p, cpu), 0, n * 16);
    return p;
  }
  return nullptr;
}
VX_STANDIN(mm) void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }
VX_STANDIN(mm) void free_percpu(void *ptr) {
  char *p = static_cast<char *>(ptr);
  if (!p || p < percpu_arena || p >= percpu_arena + sizeof(percpu_arena)) return;
  unsigned int u = (unsigned int)(p - percpu_arena) / 16;
  spin_guard_irqsave guard(&percpu_arena_lock);
  arena_mark(u, percpu_arena_len[u], false);
  percpu_arena_len[u] = 0;
}

// The allocation path (zonelist walk, watermarks, slow path) is not built yet: a request takes
// the first block the zones' buddy lists have, without watermark tests.
VX_STANDIN(mm) struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, struct zonelist *zonelist, void *) {
  gfp &= gfp_allowed_mask;
  if (order >= MAX_ORDER) return nullptr;
  int migratetype = gfpflags_to_migratetype(gfp);
  for (struct zoneref *z = __next_zones_zonelist(zonelist->_zonerefs, (enum zone_type)gfp_zone(gfp), nullptr);
       z->zone; z = __next_zones_zonelist(z + 1, (enum zone_type)gfp_zone(gfp), nullptr)) {
    struct zone *zone = z->zone;
    struct page *page;
    {
      spin_guard_irqsave g(&zone->lock);
      do {
        page = __rmqueue(zone, order, migratetype);
      } while (page && [&] {
        bool bad = false;
        for (unsigned i = 0; i < (1u << order); i++) bad |= check_new_page(page + i) != 0;
        return bad;
      }());
      if (page) __mod_zone_page_state(zone, NR_FREE_PAGES, -(1l << order));
    }
    if (page) {
      prep_new_page(page, order, gfp, 0);
      return page;
    }
  }
  return nullptr;
}
VX_STANDIN(mm) struct page *alloc_pages(gfp_t gfp, unsigned int order) {
  return __alloc_pages_nodemask(gfp, order, contig_page_data.node_zonelists, nullptr);
}
VX_STANDIN(mm) unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
  struct page *page = alloc_pages(gfp, order);
  return page ? (unsigned long)page_address(page) : 0;
}
// No per-CPU page lists yet: single pages go straight to the buddy lists.
VX_STANDIN(mm) void free_hot_cold_page(struct page *page, bool) { __free_pages_ok(page, 0); }

// Neither dirty limits nor reclaim exist yet: no limits, and the node counts as reclaimable.
VX_STANDIN(mm) void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty) {
  *pbackground = 0;
  *pdirty = 0;
}
VX_STANDIN(mm) bool pgdat_reclaimable(struct pglist_data *) { return true; }

// User pages cannot be pinned until page faults and page tables exist.
VX_STANDIN(mm) int get_user_pages_fast(unsigned long, int, int, struct page **) { return -EFAULT; }

// No user address spaces yet; a task without one has an empty command line.
VX_STANDIN(mm) int get_cmdline(struct task_struct *, char *, int) { return 0; }

// The image's read-only data bounds are not known here yet, so every string is copied (and
// kfree_const frees every string): correct, only without the sharing.
VX_STANDIN(mm) const char *kstrdup_const(const char *s, gfp_t gfp) { return kstrdup(s, gfp); }
VX_STANDIN(mm) void kfree_const(const void *s) { kfree(s); }

VX_STANDIN_SETUP(mm, "page_poison=", standin_page_poison);
VX_STANDIN_EARLY_PARAM(mm, "percpu_alloc", standin_percpu_alloc);
VX_STANDIN_SETUP(mm, "slab_nomerge", standin_slab_nomerge);
VX_STANDIN_SETUP(mm, "norandmaps", standin_norandmaps);
VX_STANDIN_SETUP(mm, "slab_max_order=", standin_slab_max_order);
VX_STANDIN_SETUP(mm, "noaliencache", standin_noaliencache);
VX_STANDIN_SETUP(mm, "cgroup.memory=", standin_cgroup_memory);

VX_STANDIN(mm) bool param_ignore_rlimit_data;

VX_STANDIN_PARAM(mm, "ignore_rlimit_data", &param_ops_bool, 0644, 0, &param_ignore_rlimit_data);
