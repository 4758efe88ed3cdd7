// The per-CPU area allocator: dynamic per-CPU memory carved from chunks, each a unit per CPU in
// the kernel's virtual area space (the first chunk in boot memory, holding the static per-CPU
// template's copies). Sleeping allocations populate pages on demand; a background work item
// keeps a few populated free pages for atomic allocations and frees surplus empty chunks.
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <vorex/bitmap.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/vmalloc.h>
#include <vorex/workqueue.h>

#include "percpu_internal.h"

// Linker-provided bounds of the static per-CPU template; per-CPU pointers handed out by this
// allocator are expressed as offsets from __per_cpu_start.
extern "C" char __per_cpu_start[], __per_cpu_end[];

// Kernel mappings of populated pages: present, writable, global, cached as normal memory.
static constexpr unsigned long PCPU_PAGE_KERNEL_BITS = 0x1CF;

// pcpu_lock guards the maps, slots, populated bitmaps, counters and the extension list, and
// is never held across page, map or area allocation. pcpu_alloc_mutex serialises sleeping
// allocations, map extensions, population and the balance work, so a chunk found under the
// lock cannot go away while its pages are being populated.
DEFINE_SPINLOCK(pcpu_lock);
static DEFINE_MUTEX(pcpu_alloc_mutex);

// Units are grouped; each group gets its own virtual area per chunk, placed at
// pcpu_group_offsets[g] from the chunk base and spanning pcpu_group_sizes[g] bytes.
int pcpu_nr_groups;
unsigned long *pcpu_group_offsets;
size_t *pcpu_group_sizes;
// pcpu_unit_map gives a CPU's unit index, which selects its slice of pcpu_pages. pcpu_unit_offsets
// gives a CPU's byte offset from a chunk's base_addr. pcpu_low_unit_cpu and pcpu_high_unit_cpu are
// the CPUs whose units bound that span, used to size TLB flushes.
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
void *pcpu_base_addr;
struct pcpu_chunk *pcpu_first_chunk;
// Bytes at the start of the first chunk's lowest unit that belong to pcpu_reserved_chunk instead
// of pcpu_first_chunk.
int pcpu_reserved_chunk_limit;

// Populated pages with no area in use, summed over non-reserved chunks; allocations subtract their
// occupied pages and frees add them back, and the balance work refills it.
int pcpu_nr_empty_pop_pages;
bool pcpu_atomic_alloc_failed;
bool pcpu_async_enabled;
// Chunks whose area map an atomic allocation found nearly full, linked through map_extend_list and
// drained by the balance work, which may sleep.
static LIST_HEAD(pcpu_map_extend_chunks);

struct work_struct pcpu_balance_work = {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT(pcpu_balance_work.entry),
                                        pcpu_balance_workfn};

// Scheduling is skipped until percpu_enable_async has run, so early callers only change counters
// and flags that the first later balance run picks up.
static void pcpu_schedule_balance_work() {
  if (pcpu_async_enabled) schedule_work(&pcpu_balance_work);
}

// Per-CPU pointers are addresses in the static template; the lowest unit of a chunk is where
// the allocator works.
static void *pcpu_ptr_to_addr(void *ptr) {
  // Both directions shift by the same constant. For example, with pcpu_base_addr 0x10000 above
  // __per_cpu_start, template pointer P maps to P + 0x10000 in the first chunk's base unit, and
  // pcpu_addr_to_ptr undoes it exactly.
  return (char *)ptr + ((char *)pcpu_base_addr - __per_cpu_start);
}
static void *pcpu_addr_to_ptr(void *addr) {
  return (char *)addr - ((char *)pcpu_base_addr - __per_cpu_start);
}

// Address of page page_idx within cpu's unit. With 4096-byte pages, cpu offset 0x8000 and page 2,
// this is base_addr + 0x8000 + 0x2000.
static unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page_idx) {
  return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}

// Tests the CPU's bit in the possible mask, so the iteration macro visits only CPUs that can come
// online.
static bool pcpu_possible(unsigned int cpu) { return possible_cpu_bits() & (1u << cpu); }
#define for_each_pcpu_possible(cpu) \
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) \
    if (pcpu_possible(cpu))

// Map memory: kmalloc up to a page, vmalloc above; nothing before the slab allocator is up.
static void *pcpu_mem_zalloc(size_t size) {
  // Map memory is requested only after boot; the first chunk's maps come from boot memory instead
  // (see pcpu_boot_maps).
  if (WARN_ON_ONCE(!slab_is_available())) return nullptr;
  if (size <= PAGE_SIZE) return kzalloc(size, GFP_KERNEL);
  return vzalloc(size);
}
// The allocator is picked from the address alone, matching pcpu_mem_zalloc's choice by size, so
// callers never record which one was used.
static void pcpu_mem_free(void *ptr) {
  unsigned long a = (unsigned long)ptr;
  if (a >= VMALLOC_START && a < VMALLOC_END)
    vfree(ptr);
  else
    kfree(ptr);
}

// The first chunk lives in boot memory and is found by address range. Inside its lowest unit, the
// leading pcpu_reserved_chunk_limit bytes belong to the reserved chunk.
struct pcpu_chunk *pcpu_chunk_addr_search(void *addr) {
  char *first_start = (char *)pcpu_first_chunk->base_addr;
  char *a = (char *)addr;
  if (a >= first_start && a < first_start + pcpu_unit_size) {
    if (pcpu_reserved_chunk && a < first_start + pcpu_reserved_chunk_limit) return pcpu_reserved_chunk;
    return pcpu_first_chunk;
  }
  // Any other chunk: this CPU's copy is mapped, and its page names the chunk.
  a += pcpu_unit_offsets[smp_processor_id()];
  // page->index was set to the chunk when pcpu_populate_chunk mapped the page. An unmapped address
  // yields null.
  struct page *page = vmalloc_to_page(a);
  return page ? (struct pcpu_chunk *)page->index : nullptr;
}

// ---- Area-map extension ----

// The map size a chunk needs before an allocation, or 0 when it has room. An atomic
// allocation running low also asks the balance work to extend the map.
static int pcpu_need_to_extend(struct pcpu_chunk *chunk, bool is_atomic) {
  // For a sleeping request the result grows PCPU_DFL_MAP_ALLOC by doubling until it covers
  // map_used + margin. With a default of 16 and a need of 40, it goes 16, 32, 64 and returns 64.
  int margin;
  if (is_atomic) {
    margin = 3;
    // list_empty on map_extend_list keeps a chunk from being queued twice; list_del_init in the
    // balance work makes it queueable again.
    if (chunk->map_alloc < chunk->map_used + PCPU_ATOMIC_MAP_MARGIN_LOW && list_empty(&chunk->map_extend_list)) {
      list_add_tail(&chunk->map_extend_list, &pcpu_map_extend_chunks);
      pcpu_schedule_balance_work();
    }
  } else {
    margin = PCPU_ATOMIC_MAP_MARGIN_HIGH;
  }
  if (chunk->map_alloc >= chunk->map_used + margin) return 0;
  int new_alloc = PCPU_DFL_MAP_ALLOC;
  while (new_alloc < chunk->map_used + margin) new_alloc *= 2;
  return new_alloc;
}

static int pcpu_extend_area_map(struct pcpu_chunk *chunk, int new_alloc) {
  size_t new_size = (size_t)new_alloc * sizeof(int);
  // The new map is allocated before taking pcpu_lock, since allocation can sleep and the spinlock
  // must not be held across it.
  int *new_map = (int *)pcpu_mem_zalloc(new_size);
  if (!new_map) return -ENOMEM;

  void *old = nullptr;
  unsigned long flags;
  spin_lock_irqsave(&pcpu_lock, flags);
  // Another extension may have won while the lock was dropped; the map in use is never shrunk, and
  // the unused new map is released instead.
  if (new_alloc <= chunk->map_alloc) {
    old = new_map;  // someone else extended it meanwhile
  } else {
    memcpy(new_map, chunk->map, (size_t)chunk->map_alloc * sizeof(int));
    old = chunk->map;
    chunk->map_alloc = new_alloc;
    chunk->map = new_map;
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
  // The first chunk's boot maps are not the slab's.
  if (old != pcpu_boot_maps[0] && old != pcpu_boot_maps[1]) pcpu_mem_free(old);
  return 0;
}

// ---- Population ----

static struct page **pcpu_pages;  // shared by all population work, under pcpu_alloc_mutex
// Index into pcpu_pages, where each unit owns pcpu_unit_pages consecutive slots. With 8 pages per
// unit, unit 2, page 3 gives slot 19.
static int pcpu_page_idx(unsigned int cpu, int page_idx) { return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx; }

// These keep the populated bitmap, the chunk's count and the global free-page count in step. Newly
// populated pages start out counted as empty; allocations then subtract what they occupy.
static void pcpu_chunk_populated(struct pcpu_chunk *chunk, int rs, int re) VX_REQUIRES(pcpu_lock) {
  bitmap_set(chunk->populated, (unsigned int)rs, re - rs);
  chunk->nr_populated += re - rs;
  pcpu_nr_empty_pop_pages += re - rs;
}
static void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int rs, int re) VX_REQUIRES(pcpu_lock) {
  bitmap_clear(chunk->populated, (unsigned int)rs, re - rs);
  chunk->nr_populated -= re - rs;
  pcpu_nr_empty_pop_pages -= re - rs;
}

// Slots are cleared as well as freed, so a later pass over the same range skips pages already
// released.
static void pcpu_free_pages(struct page **pages, int rs, int re) {
  for_each_pcpu_possible(cpu) {
    for (int i = rs; i < re; i++) {
      struct page *page = pages[pcpu_page_idx(cpu, i)];
      if (page) __free_page(page);
      pages[pcpu_page_idx(cpu, i)] = nullptr;
    }
  }
}

// Pages for every possible CPU are allocated before anything is mapped, so a shortage leaves no
// mapping to undo.
static int pcpu_populate_chunk(struct pcpu_chunk *chunk, int rs, int re) {
  if (WARN_ON(chunk->immutable)) return -EINVAL;
  if (!pcpu_pages) {
    pcpu_pages = (struct page **)pcpu_mem_zalloc((size_t)pcpu_nr_units * pcpu_unit_pages * sizeof(pcpu_pages[0]));
    if (!pcpu_pages) return -ENOMEM;
  }

  for_each_pcpu_possible(cpu) {
    for (int i = rs; i < re; i++) {
      struct page *page = alloc_pages(GFP_KERNEL | __GFP_HIGHMEM | __GFP_COLD, 0);
      if (!page) {
        pcpu_free_pages(pcpu_pages, rs, re);
        return -ENOMEM;
      }
      pcpu_pages[pcpu_page_idx(cpu, i)] = page;
    }
  }

  const unsigned long prot = _page_cachable_default | PCPU_PAGE_KERNEL_BITS;
  // Bit set per CPU whose unit was mapped, so a failure unmaps only those units.
  unsigned int mapped = 0;
  for_each_pcpu_possible(cpu) {
    int err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, rs), (unsigned long)(re - rs) << PAGE_SHIFT, prot,
                                       &pcpu_pages[pcpu_page_idx(cpu, rs)]);
    if (err < 0) {
      for (unsigned int done = 0; done < NR_CPUS; done++)
        if (mapped & (1u << done))
          unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, done, rs), (unsigned long)(re - rs) << PAGE_SHIFT);
      // One flush spans from the lowest unit to the end of the highest, covering every unit
      // touched.
      flush_tlb_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, rs),
                             pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, re));
      pcpu_free_pages(pcpu_pages, rs, re);
      return err;
    }
    mapped |= 1u << cpu;
  }

  // free_percpu finds a chunk through the page records of its pages.
  for (int i = rs; i < re; i++)
    for_each_pcpu_possible(cpu) pcpu_pages[pcpu_page_idx(cpu, i)]->index = (unsigned long)chunk;
  __flush_cache_vmap();
  return 0;
}

static void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int rs, int re) {
  // pcpu_pages exists once any population has run, and depopulation only targets pages marked
  // populated.
  if (!pcpu_pages) return;
  for_each_pcpu_possible(cpu) {
    for (int i = rs; i < re; i++) {
      // Pages are found through the live mapping, not remembered, because pcpu_pages is scratch
      // space reused by every population.
      struct page *page = vmalloc_to_page((void *)pcpu_chunk_addr(chunk, cpu, i));
      WARN_ON(!page);
      pcpu_pages[pcpu_page_idx(cpu, i)] = page;
    }
  }
  __flush_cache_vunmap();
  // Stale TLB entries of these addresses are harmless until the area is reused, and the
  // virtual area's release flushes before that.
  for_each_pcpu_possible(cpu)
    unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, rs), (unsigned long)(re - rs) << PAGE_SHIFT);
  pcpu_free_pages(pcpu_pages, rs, re);
}

// ---- Chunks ----

static struct pcpu_chunk *pcpu_alloc_chunk() {
  // The map starts with a single free area, entry 0 at offset 0. Entry 1 is the end marker,
  // unit_size with the in-use bit set, so an area's size is always the next entry minus its own
  // offset.
  struct pcpu_chunk *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size);
  if (!chunk) return nullptr;
  chunk->map = (int *)pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(chunk->map[0]));
  if (!chunk->map) {
    pcpu_mem_free(chunk);
    return nullptr;
  }
  chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
  chunk->map[0] = 0;
  chunk->map[1] = pcpu_unit_size | 1;
  chunk->map_used = 1;
  INIT_LIST_HEAD(&chunk->list);
  INIT_LIST_HEAD(&chunk->map_extend_list);
  chunk->free_size = pcpu_unit_size;
  chunk->contig_hint = pcpu_unit_size;
  return chunk;
}

static void pcpu_free_chunk(struct pcpu_chunk *chunk) {
  if (!chunk) return;
  pcpu_mem_free(chunk->map);
  pcpu_mem_free(chunk);
}

static struct pcpu_chunk *pcpu_create_chunk() {
  struct pcpu_chunk *chunk = pcpu_alloc_chunk();
  if (!chunk) return nullptr;
  struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, (size_t)pcpu_atom_size);
  if (!vms) {
    pcpu_free_chunk(chunk);
    return nullptr;
  }
  chunk->data = vms;
  // vms[0] sits at group 0's offset from the chunk base, so subtracting that offset lets base_addr
  // + pcpu_unit_offsets[cpu] land in the right group's area.
  chunk->base_addr = (char *)vms[0]->addr - pcpu_group_offsets[0];
  return chunk;
}

static void pcpu_destroy_chunk(struct pcpu_chunk *chunk) {
  if (chunk && chunk->data) pcpu_free_vm_areas((struct vm_struct **)chunk->data, pcpu_nr_groups);
  pcpu_free_chunk(chunk);
}

// ---- Allocation and freeing ----

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp) {
  static int warn_limit = 10;
  // Any gfp missing part of GFP_KERNEL counts as atomic: no mutex, no sleep, no population, no map
  // extension.
  const bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
  struct pcpu_chunk *chunk;
  const char *err;
  int off, occ_pages = 0;
  unsigned long flags;

  // Area map entries use bit 0 as the in-use flag, so sizes and alignments are kept even. A
  // request of 5 bytes becomes 6.
  if (align < 2) align = 2;
  size = ALIGN(size, (size_t)2);
  if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE) {
    WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
    return nullptr;
  }

  // The mutex is taken before the spinlock, so a chunk chosen under the lock cannot be destroyed
  // by the balance work while its pages are populated.
  if (!is_atomic) mutex_lock(&pcpu_alloc_mutex);
  spin_lock_irqsave(&pcpu_lock, flags);

  if (reserved && pcpu_reserved_chunk) {
    chunk = pcpu_reserved_chunk;
    if ((int)size > chunk->contig_hint) {
      err = "alloc from reserved chunk failed";
      goto fail_unlock;
    }
    // The loop re-checks after every extension because pcpu_lock was dropped. Atomic callers
    // cannot sleep to extend, so they fail here.
    for (int new_alloc; (new_alloc = pcpu_need_to_extend(chunk, is_atomic));) {
      spin_unlock_irqrestore(&pcpu_lock, flags);
      if (is_atomic || pcpu_extend_area_map(chunk, new_alloc) < 0) {
        err = "failed to extend area map of reserved chunk";
        goto fail;
      }
      spin_lock_irqsave(&pcpu_lock, flags);
    }
    off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
    if (off >= 0) goto area_found;
    err = "alloc from reserved chunk failed";
    goto fail_unlock;
  }

restart:
  // Slots below the size's slot hold chunks whose total free space is smaller than the request, so
  // scanning starts at the size's own slot.
  for (int slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
    list_for_each_entry(chunk, &pcpu_slot[slot], list) {
      if ((int)size > chunk->contig_hint) continue;
      int new_alloc = pcpu_need_to_extend(chunk, is_atomic);
      if (new_alloc) {
        // An atomic caller skips a chunk that needs a bigger map; pcpu_need_to_extend has already
        // queued it for the balance work.
        if (is_atomic) continue;
        spin_unlock_irqrestore(&pcpu_lock, flags);
        if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
          err = "failed to extend area map";
          goto fail;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        // Lists may have changed while the lock was dropped, so the scan starts over instead of
        // resuming mid-list.
        goto restart;
      }
      off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
      if (off >= 0) goto area_found;
    }
  }

  spin_unlock_irqrestore(&pcpu_lock, flags);

  // Nothing fits: a sleeping allocation adds an empty chunk unless one is there already.
  if (is_atomic) {
    err = "atomic alloc failed, no space left";
    goto fail;
  }
  // The last slot holds chunks with the whole unit free. When one is already there, the scan is
  // simply retried instead of creating another chunk.
  if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
    chunk = pcpu_create_chunk();
    if (!chunk) {
      err = "failed to allocate new chunk";
      goto fail;
    }
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_chunk_relocate(chunk, -1);
  } else {
    spin_lock_irqsave(&pcpu_lock, flags);
  }
  goto restart;

area_found:
  spin_unlock_irqrestore(&pcpu_lock, flags);

  // Sleeping allocations populate whatever the area lacks.
  if (!is_atomic) {
    int page_start = off >> PAGE_SHIFT;
    // Covers every page the area touches. With 4096-byte pages, off 4000 and size 200 give pages 0
    // to 2, exclusive.
    int page_end = (off + (int)size + (int)PAGE_SIZE - 1) >> PAGE_SHIFT;
    for (int rs = page_start, re; pcpu_next_unpop(chunk, &rs, &re, page_end), rs < page_end; rs = re) {
      int ret = pcpu_populate_chunk(chunk, rs, re);
      spin_lock_irqsave(&pcpu_lock, flags);
      // Only this area is given back. Pages populated by earlier iterations stay mapped and
      // counted.
      if (ret) {
        int freed;
        pcpu_free_area(chunk, off, &freed);
        err = "failed to populate";
        goto fail_unlock;
      }
      pcpu_chunk_populated(chunk, rs, re);
      spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    mutex_unlock(&pcpu_alloc_mutex);
  }

  // Reserved-chunk pages are never counted in pcpu_nr_empty_pop_pages, matching free_percpu.
  if (chunk != pcpu_reserved_chunk) {
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_nr_empty_pop_pages -= occ_pages;
    spin_unlock_irqrestore(&pcpu_lock, flags);
  }
  if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW) pcpu_schedule_balance_work();

  // Every possible CPU's copy is zeroed, so callers always receive zero-filled memory.
  for_each_pcpu_possible(cpu) memset((char *)pcpu_chunk_addr(chunk, cpu, 0) + off, 0, size);
  return pcpu_addr_to_ptr((char *)chunk->base_addr + off);

fail_unlock:
  spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
  // At most ten sleeping failures are reported, each with a stack dump.
  if (!is_atomic && warn_limit) {
    pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
    dump_stack();
    if (!--warn_limit) pr_info("percpu: limit reached, disable warning\n");
  }
  if (is_atomic) {
    // Let the balance work populate for the next atomic request.
    pcpu_atomic_alloc_failed = true;
    pcpu_schedule_balance_work();
  } else {
    mutex_unlock(&pcpu_alloc_mutex);
  }
  return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

void free_percpu(void *ptr) {
  if (!ptr) return;
  void *addr = pcpu_ptr_to_addr(ptr);
  unsigned long flags;
  spin_lock_irqsave(&pcpu_lock, flags);
  struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
  if (WARN_ON(!chunk)) {
    spin_unlock_irqrestore(&pcpu_lock, flags);
    return;
  }
  int occ_pages;
  // The area offset is relative to the chunk base, which is the form pcpu_free_area looks up in
  // the map.
  pcpu_free_area(chunk, (int)((char *)addr - (char *)chunk->base_addr), &occ_pages);
  if (chunk != pcpu_reserved_chunk) pcpu_nr_empty_pop_pages += occ_pages;

  // One empty chunk is kept; a second one is for the balance work to release.
  if (chunk->free_size == pcpu_unit_size) {
    struct pcpu_chunk *pos;
    list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
      if (pos != chunk) {
        pcpu_schedule_balance_work();
        break;
      }
    }
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);
}

// ---- Balance work ----

void pcpu_balance_workfn(struct work_struct *) {
  LIST_HEAD(to_free);
  struct list_head *free_head = &pcpu_slot[pcpu_nr_slots - 1];
  struct pcpu_chunk *chunk, *next;
  unsigned long flags;

  mutex_lock(&pcpu_alloc_mutex);

  // Release every empty chunk but the first.
  spin_lock_irqsave(&pcpu_lock, flags);
  list_for_each_entry_safe(chunk, next, free_head, list) {
    WARN_ON(chunk->immutable);
    // The first chunk on the empty-slot list survives, which keeps one empty chunk ready for the
    // next allocation.
    if (chunk == list_first_entry(free_head, struct pcpu_chunk, list)) continue;
    // Taking the chunk off the extension list keeps the map-extension loop below from touching a
    // destroyed chunk.
    list_del_init(&chunk->map_extend_list);
    list_move(&chunk->list, &to_free);
  }
  spin_unlock_irqrestore(&pcpu_lock, flags);

  list_for_each_entry_safe(chunk, next, &to_free, list) {
    // Each populated run is unmapped and uncounted before the chunk's areas are released.
    for (int rs = 0, re; pcpu_next_pop(chunk, &rs, &re, pcpu_unit_pages), rs < pcpu_unit_pages; rs = re) {
      pcpu_depopulate_chunk(chunk, rs, re);
      spin_lock_irqsave(&pcpu_lock, flags);
      pcpu_chunk_depopulated(chunk, rs, re);
      spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    pcpu_destroy_chunk(chunk);
  }

  // Extend the maps atomic allocations found short.
  for (;;) {
    int new_alloc = 0;
    spin_lock_irqsave(&pcpu_lock, flags);
    chunk = list_empty(&pcpu_map_extend_chunks)
                ? nullptr
                : list_first_entry(&pcpu_map_extend_chunks, struct pcpu_chunk, map_extend_list);
    if (chunk) {
      list_del_init(&chunk->map_extend_list);
      // Passing false asks for the larger sleeping margin, since this work runs in a context that
      // can sleep.
      new_alloc = pcpu_need_to_extend(chunk, false);
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (!chunk) break;
    if (new_alloc) pcpu_extend_area_map(chunk, new_alloc);
  }

  // Keep PCPU_EMPTY_POP_PAGES_HIGH populated free pages; after an atomic failure populate that
  // many whatever the count says.
retry_pop:
  int nr_to_pop;
  if (pcpu_atomic_alloc_failed) {
    nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
    pcpu_atomic_alloc_failed = false;
  } else {
    nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
  }

  // Starting at the page-size slot limits the search to chunks with at least a page of free space.
  for (int slot = pcpu_size_to_slot((int)PAGE_SIZE); slot < pcpu_nr_slots; slot++) {
    if (!nr_to_pop) break;
    int nr_unpop = 0;
    spin_lock_irqsave(&pcpu_lock, flags);
    list_for_each_entry(chunk, &pcpu_slot[slot], list) {
      // The first chunk in the slot with any unpopulated page is taken. If none qualifies,
      // nr_unpop stays 0 and the slot is skipped.
      nr_unpop = pcpu_unit_pages - chunk->nr_populated;
      if (nr_unpop) break;
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (!nr_unpop) continue;

    for (int rs = 0, re; nr_to_pop && (pcpu_next_unpop(chunk, &rs, &re, pcpu_unit_pages), rs < pcpu_unit_pages);
         rs = re) {
      // Runs are cut to what is still wanted. For example, a 5-page gap with 3 pages wanted
      // populates 3.
      int nr = min(re - rs, nr_to_pop);
      if (pcpu_populate_chunk(chunk, rs, rs + nr)) {
        nr_to_pop = 0;
        break;
      }
      nr_to_pop -= nr;
      spin_lock_irqsave(&pcpu_lock, flags);
      pcpu_chunk_populated(chunk, rs, rs + nr);
      spin_unlock_irqrestore(&pcpu_lock, flags);
      // The next search for a gap resumes right after the part just populated.
      re = rs + nr;
    }
  }

  // No existing chunk had room left to populate, so a fresh empty chunk is added and the
  // population pass repeats with the recomputed target.
  if (nr_to_pop) {
    chunk = pcpu_create_chunk();
    if (chunk) {
      spin_lock_irqsave(&pcpu_lock, flags);
      pcpu_chunk_relocate(chunk, -1);
      spin_unlock_irqrestore(&pcpu_lock, flags);
      goto retry_pop;
    }
  }

  mutex_unlock(&pcpu_alloc_mutex);
}

// Lets the balance work run: from here on the workqueues exist.
static int __init percpu_enable_async() {
  pcpu_async_enabled = true;
  return 0;
}
subsys_initcall(percpu_enable_async);

// ---- Address queries ----

bool is_kernel_percpu_address(unsigned long addr) {
  // Only the static template's copies in the first chunk are checked, one per possible CPU;
  // dynamic areas are not counted.
  const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
  void *base = pcpu_addr_to_ptr(pcpu_base_addr);
  for_each_pcpu_possible(cpu) {
    unsigned long start = (unsigned long)per_cpu_ptr(base, cpu);
    if (addr >= start && addr < start + static_size) return true;
  }
  return false;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr) {
  unsigned long a = (unsigned long)addr;
  unsigned long first_low = pcpu_chunk_addr(pcpu_first_chunk, pcpu_low_unit_cpu, 0);
  unsigned long first_high = pcpu_chunk_addr(pcpu_first_chunk, pcpu_high_unit_cpu, pcpu_unit_pages);
  bool in_first_chunk = false;

  if (a >= first_low && a < first_high) {
    for_each_pcpu_possible(cpu) {
      unsigned long start = pcpu_chunk_addr(pcpu_first_chunk, cpu, 0);
      if (a >= start && a < start + (unsigned long)pcpu_unit_size) {
        in_first_chunk = true;
        break;
      }
    }
  }
  // First-chunk addresses outside the vmalloc range lie in the kernel's linear map, so the
  // physical address is the virtual address minus PAGE_OFFSET.
  if (in_first_chunk && (a < VMALLOC_START || a >= VMALLOC_END)) return (phys_addr_t)(a - PAGE_OFFSET);
  struct page *page = vmalloc_to_page(addr);
  // Other addresses are resolved through the page they map to, plus the offset within that page;
  // an unmapped address gives 0.
  return page ? (phys_addr_t)(page_to_pfn(page) << PAGE_SHIFT) + (a & ~PAGE_MASK) : 0;
}
