// Stand-ins for memory management (the boot allocators, the sparse memory model, zones and the
// page allocator, the slab and per-CPU allocators, rmap, writeback and shmem), which is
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
#include <vorex/vmalloc.h>
#include <asm/pgtable.h>
#include <vorex/writeback.h>
#include <vorex/cpumask.h>
#include <vorex/jiffies.h>
#include <vorex/oom.h>
#include <vorex/swap.h>
#include <vorex/moduleparam.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/string.h>
#include <vorex/spinlock.h>

#include "internal.h"
#include "slab_internal.h"

VX_STANDIN_STEP(mm, init_mm_cpumask_clear)
VX_STANDIN_STEP(mm, percpu_init_late)
VX_STANDIN_STEP(mm, anon_vma_init)
VX_STANDIN_STEP(mm, page_writeback_init)
VX_STANDIN_STEP(mm, shmem_init)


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

// Neither dirty limits nor reclaim exist yet: no limits, and the node counts as reclaimable.
VX_STANDIN(mm) void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty) {
  *pbackground = 0;
  *pdirty = 0;
}
VX_STANDIN(mm) bool pgdat_reclaimable(struct pglist_data *) { return true; }

// The generic memory code that serves faults. No address space has areas yet, so find_vma
// answers "no area" (as the real one will for an empty space), pinning finds nothing, and a
// stack cannot grow. Tests put hand-built areas behind find_vma through the hooks.
VX_STANDIN(mm) struct vm_area_struct *(*find_vma_test_hook)(struct mm_struct *, unsigned long);
VX_STANDIN(mm) int (*handle_mm_fault_test_hook)(struct vm_area_struct *, unsigned long, unsigned int);
VX_STANDIN(mm) struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) {
  return find_vma_test_hook ? find_vma_test_hook(mm, addr) : nullptr;
}
VX_STANDIN(mm) int expand_stack(struct vm_area_struct *, unsigned long) { return -ENOMEM; }
VX_STANDIN(mm) int handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags) {
  return handle_mm_fault_test_hook ? handle_mm_fault_test_hook(vma, address, flags) : 0x040 /* SIGSEGV */;
}
// The free-range search over an address space without areas (all find_vma knows of yet): the
// lowest or highest aligned range between the limits.
static inline unsigned long standin_align_up(unsigned long a, const struct vm_unmapped_area_info *info) {
  return a + ((info->align_offset - a) & info->align_mask);
}
VX_STANDIN(mm) unsigned long unmapped_area(struct vm_unmapped_area_info *info) {
  if (info->high_limit < info->low_limit || info->length > info->high_limit - info->low_limit)
    return (unsigned long)-ENOMEM;
  unsigned long addr = standin_align_up(info->low_limit, info);
  if (addr < info->low_limit || addr > info->high_limit - info->length) return (unsigned long)-ENOMEM;
  return addr;
}
VX_STANDIN(mm) unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info) {
  if (info->high_limit < info->low_limit || info->length > info->high_limit - info->low_limit)
    return (unsigned long)-ENOMEM;
  unsigned long addr = info->high_limit - info->length;
  addr -= (addr - info->align_offset) & info->align_mask;
  if (addr < info->low_limit || addr > info->high_limit - info->length) return (unsigned long)-ENOMEM;
  return addr;
}
// The "legacy_va_layout" sysctl comes with the mapping code: top-down by default.
VX_STANDIN(mm) int sysctl_legacy_va_layout;
VX_STANDIN(mm) long get_user_pages_unlocked(unsigned long, unsigned long, int, int, struct page **) { return -EFAULT; }
// Out of memory on a user fault: the out-of-memory killer is not built, so the access retries.
VX_STANDIN(mm) int pagefault_out_of_memory_calls;
VX_STANDIN(mm) void pagefault_out_of_memory() { pagefault_out_of_memory_calls++; }
VX_STANDIN(mm) void print_vma_addr(const char *, unsigned long) {}
// Inserting a page into a user mapping comes with the mapping code.
VX_STANDIN(mm) int vm_insert_page(struct vm_area_struct *, unsigned long, struct page *) { return -ENOSYS; }
// Installs a zeroed page as the kernel PTE table of the directory slot.
VX_STANDIN(mm) int __pte_alloc_kernel(pgd_t *pgd, unsigned long) {
  unsigned long table = __get_free_pages(GFP_KERNEL | __GFP_ZERO, 0);
  if (!table) return -ENOMEM;
  if (*pgd == (pgd_t)invalid_pte_table)
    *pgd = table;
  else
    free_pages(table, 0);
  return 0;
}

// The page allocator's summary line arrives with its reports.

// No user address spaces yet; a task without one has an empty command line.
VX_STANDIN(mm) int get_cmdline(struct task_struct *, char *, int) { return 0; }

// The image's read-only data bounds are not known here yet, so every string is copied (and
// kfree_const frees every string): correct, only without the sharing.
VX_STANDIN(mm) const char *kstrdup_const(const char *s, gfp_t gfp) { return kstrdup(s, gfp); }
VX_STANDIN(mm) void kfree_const(const void *s) { kfree(s); }

VX_STANDIN_SETUP(mm, "page_poison=", standin_page_poison);
VX_STANDIN_EARLY_PARAM(mm, "percpu_alloc", standin_percpu_alloc);
VX_STANDIN_SETUP(mm, "norandmaps", standin_norandmaps);
VX_STANDIN_SETUP(mm, "cgroup.memory=", standin_cgroup_memory);

VX_STANDIN(mm) bool param_ignore_rlimit_data;

VX_STANDIN_PARAM(mm, "ignore_rlimit_data", &param_ops_bool, 0644, 0, &param_ignore_rlimit_data);

// ---- Reclaim, writeback and the OOM killer ----

// No LRU lists to reclaim from yet: direct reclaim makes no progress, kswapd does not exist,
// nothing is reclaimable and no node is over a dirty limit.
VX_STANDIN(mm) unsigned long try_to_free_pages(struct zonelist *, int, gfp_t, void *) { return 0; }
VX_STANDIN(mm) void wakeup_kswapd(struct zone *, int, int) {}
VX_STANDIN(mm) unsigned long zone_reclaimable_pages(struct zone *) { return 0; }
VX_STANDIN(mm) bool node_dirty_ok(struct pglist_data *) { return true; }
VX_STANDIN(mm) long congestion_wait(int, long) { return 0; }
VX_STANDIN(mm) void lru_add_drain_cpu(int) {}
VX_STANDIN(mm) void show_swap_cache_info() {}

// The OOM killer kills nothing and reports no progress. It must never report progress without
// any: the allocation path would then retry for ever under real exhaustion.
VX_STANDIN(mm) struct mutex oom_lock = __MUTEX_INITIALIZER(oom_lock);
VX_STANDIN(mm) bool out_of_memory(struct oom_control *) { return false; }

// ---- SLAB tuning ----

// The per-CPU arrays: one record of `entries` pointers per CPU.
VX_STANDIN(mm) struct array_cache *alloc_kmem_cache_cpus(struct kmem_cache *, int entries, int batchcount) {
  size_t size = sizeof(struct array_cache) + sizeof(void *) * (size_t)entries;
  auto *cpu_cache = static_cast<struct array_cache *>(__alloc_percpu(size, sizeof(void *)));
  if (!cpu_cache) return nullptr;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    struct array_cache *ac = per_cpu_ptr(cpu_cache, cpu);
    ac->avail = 0;
    ac->limit = (unsigned int)entries;
    ac->batchcount = (unsigned int)batchcount;
    ac->touched = 0;
  }
  return cpu_cache;
}

// Installs arrays sized by the object size (and a shared array of shared x batchcount entries)
// on the boot CPU, giving back the objects of the old ones.
VX_STANDIN(mm) int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp) {
  unsigned int limit = cachep->size > 131072 ? 1 : cachep->size > PAGE_SIZE ? 8 : cachep->size > 1024 ? 24
                       : cachep->size > 256 ? 54 : 120;
  unsigned int shared = cachep->size <= PAGE_SIZE && NR_CPUS > 1 ? 8 : 0;
  unsigned int batchcount = (limit + 1) / 2;
  struct array_cache *cpu_cache = alloc_kmem_cache_cpus(cachep, (int)limit, (int)batchcount);
  if (!cpu_cache) goto fail;
  {
    struct array_cache *old = cachep->cpu_cache;
    cachep->cpu_cache = cpu_cache;
    cachep->batchcount = batchcount;
    cachep->limit = limit;
    cachep->shared = shared;
    struct kmem_cache_node *n = cachep->node;
    LIST_HEAD(list);
    unsigned long flags;
    if (old && n) {
      for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        struct array_cache *ac = per_cpu_ptr(old, cpu);
        spin_lock_irqsave(&n->list_lock, flags);
        free_block(cachep, ac->entry, (int)ac->avail, &list);
        spin_unlock_irqrestore(&n->list_lock, flags);
        slabs_destroy(cachep, &list);
      }
      free_percpu(old);
    }
    struct array_cache *new_shared = nullptr;
    if (shared) {
      new_shared = static_cast<struct array_cache *>(
          kmalloc(sizeof(struct array_cache) + sizeof(void *) * shared * batchcount, gfp));
      if (!new_shared) goto fail;
      new_shared->avail = 0;
      new_shared->limit = shared * batchcount;
      new_shared->batchcount = SHARED_ARRAY_MARK;
      new_shared->touched = 0;
    }
    if (!n) {
      n = static_cast<struct kmem_cache_node *>(kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW], gfp));
      if (!n) {
        kfree(new_shared);
        goto fail;
      }
      memset(n, 0, sizeof(*n));
      spin_lock_init(&n->list_lock);
      INIT_LIST_HEAD(&n->slabs_partial);
      INIT_LIST_HEAD(&n->slabs_full);
      INIT_LIST_HEAD(&n->slabs_free);
      n->next_reap = jiffies + 4000 + ((unsigned long)cachep) % 4000;
      cachep->node = n;
    }
    spin_lock_irqsave(&n->list_lock, flags);
    n->free_limit = (1 + num_online_cpus()) * cachep->batchcount + cachep->num;
    struct array_cache *old_shared = n->shared;
    if (old_shared) {
      free_block(cachep, old_shared->entry, (int)old_shared->avail, &list);
      old_shared->avail = 0;
    }
    n->shared = new_shared;
    spin_unlock_irqrestore(&n->list_lock, flags);
    slabs_destroy(cachep, &list);
    kfree(old_shared);
    return 0;
  }
fail:
  printk(KERN_ERR "enable_cpucache failed for %s, error %d\n", cachep->name, ENOMEM);
  return -ENOMEM;
}

VX_STANDIN(mm) void __kmem_cache_release(struct kmem_cache *cachep) {
  free_percpu(cachep->cpu_cache);
  cachep->cpu_cache = nullptr;
  if (struct kmem_cache_node *n = cachep->node) {
    kfree(n->shared);
    // The two boot records are static.
    if (slab_state >= STATE_UP) kfree(n);
    cachep->node = nullptr;
  }
}

// Drains this CPU's array and the shared array, then frees every free slab.
VX_STANDIN(mm) int __kmem_cache_shrink(struct kmem_cache *cachep, bool) {
  struct kmem_cache_node *n = cachep->node;
  LIST_HEAD(list);
  unsigned long flags;
  spin_lock_irqsave(&n->list_lock, flags);
  struct array_cache *ac = per_cpu_ptr(cachep->cpu_cache, smp_processor_id());
  free_block(cachep, ac->entry, (int)ac->avail, &list);
  ac->avail = 0;
  if (n->shared) {
    free_block(cachep, n->shared->entry, (int)n->shared->avail, &list);
    n->shared->avail = 0;
  }
  while (!list_empty(&n->slabs_free)) {
    n->free_objects -= cachep->num;
    list_move(n->slabs_free.prev, &list);
  }
  bool busy = !list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial);
  spin_unlock_irqrestore(&n->list_lock, flags);
  slabs_destroy(cachep, &list);
  return busy ? 1 : 0;
}
VX_STANDIN(mm) int __kmem_cache_shutdown(struct kmem_cache *cachep) { return __kmem_cache_shrink(cachep, false); }

VX_STANDIN(mm) void get_slabinfo(struct kmem_cache *cachep, struct slab_usage *sinfo) {
  struct kmem_cache_node *n = cachep->node;
  unsigned long active_objs = 0, num_slabs = 0, active_slabs = 0, free_objects = 0, shared_avail = 0;
  unsigned long flags;
  spin_lock_irqsave(&n->list_lock, flags);
  for (struct list_head *p = n->slabs_full.next; p != &n->slabs_full; p = p->next) {
    active_objs += cachep->num;
    active_slabs++;
  }
  for (struct list_head *p = n->slabs_partial.next; p != &n->slabs_partial; p = p->next) {
    active_objs += (unsigned int)atomic_read(&container_of(p, struct page, lru)->page_map_count);
    active_slabs++;
  }
  for (struct list_head *p = n->slabs_free.next; p != &n->slabs_free; p = p->next) num_slabs++;
  free_objects = n->free_objects;
  if (n->shared) shared_avail = n->shared->avail;
  spin_unlock_irqrestore(&n->list_lock, flags);
  num_slabs += active_slabs;
  sinfo->active_objs = active_objs;
  sinfo->num_objs = num_slabs * cachep->num;
  if (sinfo->num_objs - active_objs != free_objects) sinfo->active_objs = sinfo->num_objs - free_objects;
  sinfo->active_slabs = active_slabs;
  sinfo->num_slabs = num_slabs;
  sinfo->shared_avail = shared_avail;
  sinfo->limit = cachep->limit;
  sinfo->batchcount = cachep->batchcount;
  sinfo->shared = cachep->shared;
  sinfo->objects_per_slab = cachep->num;
  sinfo->cache_order = cachep->gfporder;
}
VX_STANDIN(mm) void slabinfo_show_stats(struct seq_file *, struct kmem_cache *) {}
// Address spaces have no reference counts yet; init_mm and the test spaces are never freed.
VX_STANDIN(mm) void mmgrab(struct mm_struct *) {}
VX_STANDIN(mm) void mmdrop(struct mm_struct *) {}

// Page references and locks until the LRU vectors and the page cache land: the last reference
// frees the single page, and unlocking only clears the bit (nothing can wait on a page lock yet).
#include <vorex/pagemap.h>
#include <vorex/shrinker.h>
VX_STANDIN(mm) void put_page(struct page *page) { __free_pages(page, 0); }
VX_STANDIN(mm) void unlock_page(struct page *page) { page_flag_clear(page, PG_locked); }

// Reclaim does not call shrinkers yet: a registration is only acknowledged.
VX_STANDIN(mm) int register_shrinker(struct shrinker *) { return 0; }
VX_STANDIN(mm) void unregister_shrinker(struct shrinker *) {}
