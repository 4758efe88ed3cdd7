// Short mappings (vm_map_ram) carved from 4 MB blocks kept per CPU, and the placement of per-CPU
// chunks (pcpu_get_vm_areas) at fixed offsets from a common base, searched from the window top.
#include <asm/cacheflush.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/rcupdate.h>
#include <vorex/slab.h>

#include "vmalloc_internal.h"

#define VMAP_BBMAP_BITS 1024ul  // pages per block
// Blocks are reserved aligned to this size, so a block never straddles a multiple of it and an
// address's block index is a plain division.
#define VMAP_BLOCK_SIZE (VMAP_BBMAP_BITS * PAGE_SIZE)
#define VMAP_MAX_ALLOC 32u  // larger mappings get their own range

// A CPU's list of blocks that still have pages to hand out. Its lock guards list membership, and
// is taken after a block's own lock when both are needed.
struct vmap_block_queue {
  spinlock_t lock;
  struct list_head free;
};

// Pages are handed out by bumping from the block's start: the next offset is VMAP_BBMAP_BITS -
// free. Freed pages are never reused, only counted in dirty. free + dirty stays at most
// VMAP_BBMAP_BITS, and once dirty reaches it the block and its range are released.
struct vmap_block {
  spinlock_t lock;
  struct vmap_area *va;
  unsigned long free VX_GUARDED_BY(lock), dirty VX_GUARDED_BY(lock);
  unsigned long dirty_min VX_GUARDED_BY(lock), dirty_max VX_GUARDED_BY(lock);  // page offsets freed: [min, max)
  struct list_head free_list;  // on its CPU's queue: changed under the queue's lock
  struct rcu_head rcu_head;
  struct list_head purge;
};

// One queue per CPU, indexed by CPU number.
static struct vmap_block_queue vmap_block_queues[NR_CPUS];

// Block index -> block; lookups under RCU, updates under the lock.
static DEFINE_SPINLOCK(vmap_block_tree_lock);
// Inserts happen under vmap_block_tree_lock, a spinlock, after a preload, so the tree's own
// allocation mask is atomic.
static RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

// Unlinks a block from its CPU's queue while readers may be walking it under RCU: its forward
// link stays valid until the record is freed after a grace period.
static void vb_list_del_rcu(struct vmap_block *vb) {
  __list_del(vb->free_list.prev, vb->free_list.next);
  vb->free_list.prev = LIST_POISON2;
}

// Example with 4 KB pages: VMALLOC_START + 9 MB gives index 2, since each block spans 4 MB.
static u32 addr_to_vb_idx(unsigned long addr) { return (u32)((addr - VMALLOC_START) / VMAP_BLOCK_SIZE); }

static unsigned long vmap_block_vaddr(unsigned long va_start, unsigned long pages_off) {
  unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
  // An offset past the block's end would fall under the next block's index, which is only possible
  // if a block's counts are broken.
  BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
  return addr;
}


// Must run before the first vm_map_ram. It sets up every possible CPU slot, not only the CPUs that
// are online.
void vmap_block_queues_init() {
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    spin_lock_init(&vmap_block_queues[cpu].lock);
    INIT_LIST_HEAD(&vmap_block_queues[cpu].free);
  }
}

struct list_head *vmap_block_queue_of(int cpu) { return &vmap_block_queues[cpu].free; }

struct list_head *vmap_block_link_of(unsigned long addr) {
  rcu_read_lock();
  auto *vb = (struct vmap_block *)radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx(addr));
  rcu_read_unlock();
  return vb ? &vb->free_list : nullptr;
}

// Makes a block when the caller's queue had no room, and hands the caller the block's first 1 <<
// order pages at once by starting free short by that many. Example, order 2: free = 1020 and the
// caller gets offset 0.
static void *new_vmap_block(unsigned int order, gfp_t gfp_mask) {
  int node = -1;
  auto *vb = (struct vmap_block *)kmalloc(sizeof(struct vmap_block), gfp_mask & GFP_RECLAIM_MASK);
  if (!vb) return ERR_PTR(-ENOMEM);
  struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, node, gfp_mask);
  if (IS_ERR(va)) {
    kfree(vb);
    return ERR_PTR(PTR_ERR(va));
  }
  // Preloading here, where sleeping is still allowed, fills the tree's node pool so the insert
  // under the spinlock need not allocate.
  int err = radix_tree_preload(gfp_mask);
  if (unlikely(err)) {
    kfree(vb);
    spin_lock(&vmap_area_lock);
    __free_vmap_area(va);
    spin_unlock(&vmap_area_lock);
    return ERR_PTR(err);
  }

  void *vaddr = (void *)vmap_block_vaddr(va->va_start, 0);
  spin_lock_init(&vb->lock);
  vb->va = va;
  BUG_ON(VMAP_BBMAP_BITS <= (1ul << order));
  {
    // Not yet reachable; the counts are still set under the lock that guards them.
    spin_guard g(&vb->lock);
    vb->free = VMAP_BBMAP_BITS - (1ul << order);
    vb->dirty = 0;
    vb->dirty_min = VMAP_BBMAP_BITS;
    vb->dirty_max = 0;
  }
  INIT_LIST_HEAD(&vb->free_list);
  INIT_LIST_HEAD(&vb->purge);

  u32 idx = addr_to_vb_idx(va->va_start);
  spin_lock(&vmap_block_tree_lock);
  err = radix_tree_insert(&vmap_block_tree, idx, vb);
  spin_unlock(&vmap_block_tree_lock);
  // The range was just reserved aligned to the block size, so its index cannot already be in the
  // tree.
  BUG_ON(err);
  radix_tree_preload_end();

  // The block is queued on the current CPU's list, so later small mappings from this CPU use the
  // rest of it.
  struct vmap_block_queue *vbq = &vmap_block_queues[smp_processor_id()];
  spin_lock(&vbq->lock);
  list_add_tail(&vb->free_list, &vbq->free);
  spin_unlock(&vbq->lock);
  return vaddr;
}

static void free_vb_rcu(struct rcu_head *h) { kfree(container_of(h, struct vmap_block, rcu_head)); }

// The order of steps matters. The index goes first, so vb_free can no longer find the block. The
// range then goes on the lazy list, and its TLB entries are flushed by a later purge. The record
// is freed only after an RCU grace period, because queue walkers and tree lookups may still hold
// it.
static void free_vmap_block(struct vmap_block *vb) {
  u32 idx = addr_to_vb_idx(vb->va->va_start);
  spin_lock(&vmap_block_tree_lock);
  struct vmap_block *tmp = (struct vmap_block *)radix_tree_delete(&vmap_block_tree, idx);
  spin_unlock(&vmap_block_tree_lock);
  BUG_ON(tmp != vb);
  free_vmap_area_noflush(vb->va);
  call_rcu(&vb->rcu_head, free_vb_rcu);
}

// Whether every page of the block is free or dirty, with some free (a block wholly dirty is
// freed by vb_free). Read without the lock to skip the others cheaply; the purge looks again
// under the lock before it takes a block.
static bool vb_purgeable_hint(struct vmap_block *vb) VX_NO_THREAD_SAFETY_ANALYSIS {
  unsigned long free = READ_ONCE(vb->free), dirty = READ_ONCE(vb->dirty);
  return free + dirty == VMAP_BBMAP_BITS && dirty != VMAP_BBMAP_BITS;
}

// Works in two phases. Under RCU, each block whose handed-out pages are all freed is marked full
// and dirty, then unlinked. Outside the read section, each such block is freed along with its
// range. The lock order, vb->lock then vbq->lock, matches vb_alloc.
static void purge_fragmented_blocks(int cpu) {
  LIST_HEAD(purge);
  struct vmap_block_queue *vbq = &vmap_block_queues[cpu];
  struct vmap_block *vb, *n;

  rcu_read_lock();
  list_for_each_entry_safe(vb, n, &vbq->free, free_list) {
    if (!vb_purgeable_hint(vb)) continue;
    spin_lock(&vb->lock);
    if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
      vb->free = 0;                // no more allocations
      vb->dirty = VMAP_BBMAP_BITS; // not purged again
      vb->dirty_min = 0;
      vb->dirty_max = VMAP_BBMAP_BITS;
      spin_lock(&vbq->lock);
      vb_list_del_rcu(vb);
      spin_unlock(&vbq->lock);
      spin_unlock(&vb->lock);
      // The purge link is used only here, after the block has left the queue, so this local list
      // needs no lock.
      list_add_tail(&vb->purge, &purge);
    } else {
      spin_unlock(&vb->lock);
    }
  }
  rcu_read_unlock();

  list_for_each_entry_safe(vb, n, &purge, purge) {
    list_del(&vb->purge);
    free_vmap_block(vb);
  }
}

void purge_fragmented_blocks_allcpus() {
  for (int cpu = 0; cpu < NR_CPUS; cpu++) purge_fragmented_blocks(cpu);
}

// Rounds the size up to a power of two in pages, so 3 pages take 4. It bumps that many from the
// first block on this CPU's queue that has enough free, and a block left with free == 0 leaves the
// queue. If no block fits, a new one is made and any error pointer from it is returned as is.
static void *vb_alloc(unsigned long size, gfp_t gfp_mask) {
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
  if (WARN_ON(size == 0)) return nullptr;  // a zero-page block allocation would wrap below
  unsigned int order = (unsigned int)order_base_2(size >> PAGE_SHIFT);

  void *vaddr = nullptr;
  struct vmap_block_queue *vbq = &vmap_block_queues[smp_processor_id()];
  struct vmap_block *vb;
  rcu_read_lock();
  list_for_each_entry(vb, &vbq->free, free_list) {
    spin_lock(&vb->lock);
    if (vb->free < (1ul << order)) {
      spin_unlock(&vb->lock);
      continue;
    }
    // Example: free = 1020 means offsets 0 to 3 are taken, so this mapping starts at page 4.
    unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
    vaddr = (void *)vmap_block_vaddr(vb->va->va_start, pages_off);
    vb->free -= 1ul << order;
    if (vb->free == 0) {
      spin_lock(&vbq->lock);
      vb_list_del_rcu(vb);
      spin_unlock(&vbq->lock);
    }
    spin_unlock(&vb->lock);
    break;
  }
  rcu_read_unlock();

  if (!vaddr) vaddr = new_vmap_block(order, gfp_mask);
  return vaddr;
}

// Uses the same rounding as vb_alloc, so dirty counts exactly the pages that were handed out. The
// page tables are cleared now but the TLB is not flushed; dirty_min and dirty_max record the span
// for vm_unmap_aliases.
static void vb_free(const void *addr, unsigned long size) {
  BUG_ON((unsigned long)addr & (PAGE_SIZE - 1));
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);

  flush_cache_vunmap((unsigned long)addr, (unsigned long)addr + size);
  unsigned int order = (unsigned int)order_base_2(size >> PAGE_SHIFT);
  // The page offset within the block comes from the address's low bits, since the block's start is
  // aligned to the block size.
  unsigned long offset = ((unsigned long)addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;

  rcu_read_lock();
  struct vmap_block *vb = (struct vmap_block *)radix_tree_lookup(&vmap_block_tree, addr_to_vb_idx((unsigned long)addr));
  rcu_read_unlock();
  BUG_ON(!vb);

  unmap_kernel_range_noflush((unsigned long)addr, size);

  spin_lock(&vb->lock);
  if (offset < vb->dirty_min) vb->dirty_min = offset;
  if (offset + (1ul << order) > vb->dirty_max) vb->dirty_max = offset + (1ul << order);
  vb->dirty += 1ul << order;
  // Every page has been handed out and returned, so the block is freed. free must be 0 here,
  // because free + dirty cannot exceed the block.
  if (vb->dirty == VMAP_BBMAP_BITS) {
    BUG_ON(vb->free);
    spin_unlock(&vb->lock);
    free_vmap_block(vb);
  } else {
    spin_unlock(&vb->lock);
  }
}

// Widens [start, end) to cover the dirty span of each block still on a queue, then purges
// synchronously. flush is set only if some block had dirty pages; with none, the range stays empty
// (start ~0, end 0) unless the lazy purge widens it.
void vm_unmap_aliases() {
  if (unlikely(!vmap_initialized)) return;
  unsigned long start = ~0ul, end = 0;
  int flush = 0;
  for (int cpu = 0; cpu < NR_CPUS; cpu++) {
    struct vmap_block_queue *vbq = &vmap_block_queues[cpu];
    struct vmap_block *vb;
    rcu_read_lock();
    list_for_each_entry(vb, &vbq->free, free_list) {
      spin_lock(&vb->lock);
      if (vb->dirty) {
        unsigned long va_start = vb->va->va_start;
        unsigned long s = va_start + (vb->dirty_min << PAGE_SHIFT);
        unsigned long e = va_start + (vb->dirty_max << PAGE_SHIFT);
        if (s < start) start = s;
        if (e > end) end = e;
        flush = 1;
      }
      spin_unlock(&vb->lock);
    }
    rcu_read_unlock();
  }
  __purge_vmap_area_lazy(&start, &end, 1, flush);
}

// count must equal the one passed to vm_map_ram, because count alone chooses between the block
// path and the own-range path.
void vm_unmap_ram(const void *mem, unsigned int count) {
  unsigned long size = (unsigned long)count << PAGE_SHIFT;
  unsigned long addr = (unsigned long)mem;
  BUG_ON(!addr);
  BUG_ON(addr < VMALLOC_START);
  BUG_ON(addr > VMALLOC_END);
  BUG_ON(addr & (PAGE_SIZE - 1));

  if (likely(count <= VMAP_MAX_ALLOC)) {
    vb_free(mem, size);
    return;
  }
  // A larger mapping owns a whole range, so its bounds come from the range's record; the address
  // space is returned on a later purge.
  struct vmap_area *va = find_vmap_area(addr);
  BUG_ON(!va);
  flush_cache_vunmap(va->va_start, va->va_end);
  unmap_kernel_range_noflush(va->va_start, va->va_end - va->va_start);
  free_vmap_area_noflush(va);
}

// Returns null for zero pages or on any failure. Up to VMAP_MAX_ALLOC pages come from a per-CPU
// block; larger counts reserve their own page-aligned range on the given node.
void *vm_map_ram(struct page **pages, unsigned int count, int node, unsigned long prot) {
  unsigned long size = (unsigned long)count << PAGE_SHIFT;
  unsigned long addr;
  void *mem;

  if (likely(count <= VMAP_MAX_ALLOC)) {
    if (count == 0) {
      WARN(1, "vm_map_ram: no pages to map\n");
      return nullptr;
    }
    mem = vb_alloc(size, GFP_KERNEL);
    if (IS_ERR(mem)) return nullptr;
    addr = (unsigned long)mem;
  } else {
    struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL);
    if (IS_ERR(va)) return nullptr;
    addr = va->va_start;
    mem = (void *)addr;
  }
  if (map_kernel_range_noflush(addr, size, prot, pages) < 0) {
    // Undoing through vm_unmap_ram with the same count takes the same path as the mapping, so
    // either the block's pages are counted dirty or the range is released.
    vm_unmap_ram(mem, count);
    return nullptr;
  }
  flush_cache_vmap(addr, addr + size);
  return mem;
}

// --- Per-CPU chunk placement.

static struct vmap_area *node_to_va(struct rb_node *n) { return n ? rb_entry(n, struct vmap_area, rb_node) : nullptr; }

// The areas around end: *pnext the first ending above it, *pprev the one before. False on an
// empty tree.
static bool pvm_find_next_prev(unsigned long end, struct vmap_area **pnext, struct vmap_area **pprev)
    VX_REQUIRES(vmap_area_lock) {
  // Descends by va_end: left when end is below the node's end, right when above, stopping on
  // equality. The last node visited is always one of end's two neighbours.
  struct rb_node *n = vmap_area_root.rb_node;
  struct vmap_area *va = nullptr;
  while (n) {
    va = rb_entry(n, struct vmap_area, rb_node);
    if (end < va->va_end)
      n = n->left;
    else if (end > va->va_end)
      n = n->right;
    else
      break;
  }
  if (!va) return false;
  // An exact match (va_end == end) counts as the previous area, and its successor becomes next.
  if (va->va_end > end) {
    *pnext = va;
    *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
  } else {
    *pprev = va;
    *pnext = node_to_va(rb_next(&(*pprev)->rb_node));
  }
  return true;
}

// The highest aligned end at or below the next area's start (and the window top) that no
// previous area crosses; moves the neighbours down as it goes.
static unsigned long pvm_determine_end(struct vmap_area **pnext, struct vmap_area **pprev, unsigned long align) {
  // Example with align 64 KB: a next area starting at 0x...12345000 gives addr 0x...12340000,
  // lowered to the aligned window top if it is above it. The loop then moves prev down until the
  // previous area ends at or below addr.
  const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
  unsigned long addr;
  if (*pnext) {
    addr = (*pnext)->va_start & ~(align - 1);
    if (addr > vmalloc_end) addr = vmalloc_end;
  } else {
    addr = vmalloc_end;
  }
  while (*pprev && (*pprev)->va_end > addr) {
    *pnext = *pprev;
    *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
  }
  return addr;
}

// Finds one base such that every [base + offsets[i], base + offsets[i] + sizes[i]) is free,
// searching down from vmap_area_pcpu_hole. It reserves all of these ranges under a single hold of
// vmap_area_lock and returns nr_vms records, or null on failure.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align) {
  const unsigned long vmalloc_start = ALIGN(VMALLOC_START, (unsigned long)align);
  const unsigned long vmalloc_end = VMALLOC_END & ~((unsigned long)align - 1);
  struct vmap_area **vas, *prev, *next;
  struct vm_struct **vms;
  int area, area2, last_area, term_area;
  unsigned long base, start, end, last_end;
  bool purged = false;

  BUG_ON(align & ~PAGE_MASK || !is_power_of_2(align));
  BUG_ON(nr_vms <= 0);

  last_area = 0;
  // Checks alignment and that no two areas overlap, and finds last_area, the area with the highest
  // offset. last_end is then the span the whole group needs above base.
  for (area = 0; area < nr_vms; area++) {
    start = offsets[area];
    end = start + sizes[area];
    BUG_ON(start & (align - 1));
    BUG_ON(sizes[area] & (align - 1));
    if (start > offsets[last_area]) last_area = area;
    for (area2 = 0; area2 < nr_vms; area2++) {
      unsigned long start2 = offsets[area2];
      unsigned long end2 = start2 + sizes[area2];
      if (area2 == area) continue;
      BUG_ON(start2 >= start && start2 < end);
      BUG_ON(end2 <= end && end2 > start);
    }
  }
  last_end = offsets[last_area] + sizes[last_area];

  if (vmalloc_end - vmalloc_start < last_end) {
    WARN_ON(true);
    return nullptr;
  }

  // Every record is allocated before the spinlock is taken, while GFP_KERNEL may still sleep, so
  // the inserts below cannot fail.
  vms = (struct vm_struct **)kcalloc((size_t)nr_vms, sizeof(vms[0]), GFP_KERNEL);
  vas = (struct vmap_area **)kcalloc((size_t)nr_vms, sizeof(vas[0]), GFP_KERNEL);
  if (!vas || !vms) goto err_free2;

  for (area = 0; area < nr_vms; area++) {
    vas[area] = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_KERNEL);
    vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL);
    if (!vas[area] || !vms[area]) goto err_free;
  }
retry:
  spin_lock(&vmap_area_lock);

  // Start with the highest area, below the hole.
  area = term_area = last_area;
  start = offsets[area];
  end = start + sizes[area];

  // With an empty tree the group goes as high as possible, ending at the aligned window top.
  if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
    base = vmalloc_end - last_end;
    goto found;
  }
  base = pvm_determine_end(&next, &prev, align) - end;

  // term_area is the area at which base last moved. The loop ends only when the downward walk
  // comes back round to term_area without another move, so every area has been checked against the
  // same base. Example with nr_vms 3 and last_area 2: areas 2, 1 and 0 are checked, and reaching 2
  // again ends the loop.
  while (true) {
    BUG_ON(next && next->va_end <= base + end);
    BUG_ON(prev && prev->va_end > base + end);

    // Below the window, also by wrapping round: purge once and retry, then give up.
    if (base + last_end < vmalloc_start + last_end) {
      spin_unlock(&vmap_area_lock);
      if (!purged) {
        // Lazily freed ranges may still be holding the space, so one purge is tried before giving
        // up.
        purge_vmap_area_lazy();
        purged = true;
        goto retry;
      }
      goto err_free;
    }

    // The next area overlaps this one: move the base down below it.
    if (next && next->va_start < base + end) {
      base = pvm_determine_end(&next, &prev, align) - end;
      term_area = area;
      continue;
    }

    // The previous area overlaps this one's start: move below that too.
    if (prev && prev->va_end > base + start) {
      next = prev;
      prev = node_to_va(rb_prev(&next->rb_node));
      base = pvm_determine_end(&next, &prev, align) - end;
      term_area = area;
      continue;
    }

    // This area fits: check the next one down, cyclically, until all fit.
    area = (area + nr_vms - 1) % nr_vms;
    if (area == term_area) break;
    start = offsets[area];
    end = start + sizes[area];
    pvm_find_next_prev(base + end, &next, &prev);
  }
found:
  for (area = 0; area < nr_vms; area++) {
    struct vmap_area *va = vas[area];
    va->va_start = base + offsets[area];
    va->va_end = va->va_start + sizes[area];
    __insert_vmap_area(va);
  }
  // The next call searches downward from the start of this group's highest area.
  vmap_area_pcpu_hole = base + offsets[last_area];
  spin_unlock(&vmap_area_lock);

  for (area = 0; area < nr_vms; area++)
    setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, (const void *)pcpu_get_vm_areas);
  kfree(vas);
  return vms;

// Entries never reached are still null from kcalloc, and kfree does nothing with null.
err_free:
  for (area = 0; area < nr_vms; area++) {
    kfree(vas[area]);
    kfree(vms[area]);
  }
err_free2:
  kfree(vas);
  kfree(vms);
  return nullptr;
}

// Releases each area, then the array that pcpu_get_vm_areas returned.
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms) {
  for (int i = 0; i < nr_vms; i++) free_vm_area(vms[i]);
  kfree(vms);
}
