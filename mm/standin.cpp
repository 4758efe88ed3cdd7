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
VX_STANDIN_STEP(mm, setup_per_cpu_areas)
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

// The per-CPU areas are not set up yet, so every CPU's copy is the variable itself; only the
// boot CPU runs.
VX_STANDIN(mm) unsigned long __per_cpu_offset[NR_CPUS];

// The per-CPU allocator. While __per_cpu_offset is all zero and only CPU 0 runs, one zeroed
// block is every CPU's copy. It comes from the general allocator once the slab is up, from boot
// memory before mem_init, and in between (boot memory already released, no slab yet: the
// interrupt descriptors' counters are taken then) from whole pages of the page allocator, carved
// in order. Boot blocks and carved pages are never given back, so free_percpu only frees the
// general allocator's.
static unsigned long percpu_boot_lo = ~0ul, percpu_boot_hi;
static unsigned long percpu_pages[8];
static unsigned int percpu_nr_pages;
static unsigned long percpu_carve_next, percpu_carve_end;

static bool percpu_never_freed(unsigned long a) {
  if (a >= percpu_boot_lo && a < percpu_boot_hi) return true;
  for (unsigned int i = 0; i < percpu_nr_pages; i++)
    if (a >= percpu_pages[i] && a < percpu_pages[i] + PAGE_SIZE) return true;
  return false;
}

static void *percpu_carve(size_t size, size_t align) {
  if (!align) align = 1;
  unsigned long at = (percpu_carve_next + align - 1) & ~(unsigned long)(align - 1);
  if (!percpu_carve_next || at + size > percpu_carve_end) {
    if (size > PAGE_SIZE || percpu_nr_pages == ARRAY_SIZE(percpu_pages)) return nullptr;
    unsigned long page = __get_free_pages(GFP_NOWAIT, 0);
    if (!page) return nullptr;
    memset(reinterpret_cast<void *>(page), 0, PAGE_SIZE);
    percpu_pages[percpu_nr_pages++] = page;
    percpu_carve_end = page + PAGE_SIZE;
    at = page;
  }
  percpu_carve_next = at + size;
  return reinterpret_cast<void *>(at);
}

VX_STANDIN(mm) void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) {
  if (slab_is_available()) return kzalloc(size, gfp);
  void *p = memblock_virt_alloc(size, align);
  if (!p) return percpu_carve(size, align);
  unsigned long a = reinterpret_cast<unsigned long>(p);
  if (a < percpu_boot_lo) percpu_boot_lo = a;
  if (a + size > percpu_boot_hi) percpu_boot_hi = a + size;
  return p;
}
VX_STANDIN(mm) void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }
VX_STANDIN(mm) void free_percpu(void *p) {
  if (p && !percpu_never_freed(reinterpret_cast<unsigned long>(p))) kfree(p);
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
