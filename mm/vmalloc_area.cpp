// The vmalloc window's address ranges: an address-ordered tree and list of vmap_areas, a cached
// search position, and lazy release so that one TLB flush covers many freed ranges.
#include <asm/tlbflush.h>
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/notifier.h>
#include <vorex/pfn.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/slab.h>

#include "vmalloc_internal.h"

// Guards the tree, the list, the search cache and each area's vm and VM_VM_AREA flag.
DEFINE_SPINLOCK(vmap_area_lock);
// Holds the same areas as the tree, in address order, and is kept in step by __insert_vmap_area.
LIST_HEAD(vmap_area_list);
struct rb_root vmap_area_root = RB_ROOT;
// The highest end among freed areas inside the window. vmap_areas_init starts it at VMALLOC_END.
unsigned long vmap_area_pcpu_hole;
// Pages held by lazily freed areas that have not been purged yet.
atomic_t vmap_lazy_nr = ATOMIC_INIT(0);
bool vmap_initialized;

// The search cache: where the last search ended, and what it knows about the holes below.
static struct rb_node *free_vmap_cache;
// The largest hole skipped below the cached position. A request smaller than this might fit below
// the cache, so the search restarts from vstart.
static unsigned long cached_hole_size;
// A lower start or a smaller alignment than the last search's could find space the cached position
// jumps over.
static unsigned long cached_vstart;
static unsigned long cached_align;

// Lazily freed areas, still in the tree and the list, waiting for a purge.
static LLIST_HEAD(vmap_purge_list);
// Called when an allocation still fails after a purge, and only when the caller may sleep.
static BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

// Ranges registered before vmalloc_init, in address order.
static struct vm_struct *vmlist;
// The offset from VMALLOC_START at which the next early registration is placed.
static unsigned long vm_init_off;

static struct vmap_area *va_of(struct rb_node *n) { return rb_entry(n, struct vmap_area, rb_node); }

int is_vmalloc_or_module_addr(const void *x) {
  unsigned long a = (unsigned long)x;
  return a >= VMALLOC_START && a < VMALLOC_END;
}

// Finds the area whose [va_start, va_end) contains addr. The pointer is returned after the lock is
// released.
struct vmap_area *find_vmap_area(unsigned long addr) {
  spin_guard g(&vmap_area_lock);
  struct rb_node *n = vmap_area_root.rb_node;
  while (n) {
    struct vmap_area *va = va_of(n);
    if (addr < va->va_start)
      n = n->left;
    else if (addr >= va->va_end)
      n = n->right;
    else
      return va;
  }
  return nullptr;
}

// The caller holds vmap_area_lock.
void __insert_vmap_area(struct vmap_area *va) {
  struct rb_node **p = &vmap_area_root.rb_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    struct vmap_area *t = va_of(parent);
    if (va->va_start < t->va_end)
      p = &parent->left;
    else if (va->va_end > t->va_start)
      p = &parent->right;
    else
      BUG();
  }
  rb_link_node(&va->rb_node, parent, p);
  rb_insert_color(&va->rb_node, &vmap_area_root);

  // The list follows the tree: right after the tree predecessor, or first.
  struct rb_node *prev = rb_prev(&va->rb_node);
  struct list_head *after = prev ? &va_of(prev)->list : &vmap_area_list;
  // The new node's own links are set before it is published.
  va->list.prev = after;
  va->list.next = after->next;
  after->next->prev = &va->list;
  // Published last with release ordering, so a reader walking forwards sees a fully linked node.
  __atomic_store_n(&after->next, &va->list, __ATOMIC_RELEASE);  // RCU readers walk forwards
}

static void reset_cache() {
  free_vmap_cache = nullptr;
  cached_hole_size = 0;
}

// First-fit search upwards from vstart, or from just above the last area placed. The new area
// becomes the next starting point. On failure it purges the lazy areas and retries once. Then, if
// the caller may sleep, it asks the notifiers and retries if they freed anything; otherwise it
// returns -EBUSY.
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, int node, gfp_t gfp_mask) {
  BUG_ON(!size);
  BUG_ON(size & ~PAGE_MASK);
  BUG_ON(!is_power_of_2(align));

  // Allocated before the lock, with only the reclaim bits of the caller's mask.
  struct vmap_area *va = (struct vmap_area *)kmalloc(sizeof(*va), gfp_mask & GFP_RECLAIM_MASK);
  if (!va) return ERR_PTR(-ENOMEM);

  bool purged = false;
retry:
  spin_lock(&vmap_area_lock);
  // Example: with cached_hole_size at 64 KB, a 16 KB request could fit in a hole below the cache,
  // so the search starts over.
  if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align) reset_cache();
  cached_vstart = vstart;
  cached_align = align;

  unsigned long addr;
  struct vmap_area *first = nullptr;
  if (free_vmap_cache) {
    first = va_of(free_vmap_cache);
    addr = ALIGN(first->va_end, align);
    // The cached area lies below this request's start, so the search begins fresh from vstart.
    if (addr < vstart) {
      reset_cache();
      goto nocache;
    }
    if (addr + size < addr) goto overflow;
  } else {
  nocache:
    addr = ALIGN(vstart, align);
    if (addr + size < addr) goto overflow;
    first = nullptr;
    // Finds the lowest area ending at or above addr, and stops early at one that contains addr.
    struct rb_node *n = vmap_area_root.rb_node;
    while (n) {
      struct vmap_area *tmp = va_of(n);
      if (tmp->va_end >= addr) {
        first = tmp;
        if (tmp->va_start <= addr) break;
        n = n->left;
      } else {
        n = n->right;
      }
    }
    // No area ends at or above addr, so the range at addr is free.
    if (!first) goto found;
  }

  // Step over the areas in the way, remembering the largest hole skipped.
  while (addr + size > first->va_start && addr + size <= vend) {
    if (addr + cached_hole_size < first->va_start) cached_hole_size = first->va_start - addr;
    addr = ALIGN(first->va_end, align);
    if (addr + size < addr) goto overflow;
    // Past the last area, everything above it is free.
    if (first->list.next == &vmap_area_list) goto found;
    first = list_entry(first->list.next, struct vmap_area, list);
  }

found:
  // Also applies to the paths that skipped the loop.
  if (addr + size > vend) goto overflow;
  va->va_start = addr;
  va->va_end = addr + size;
  va->flags = 0;
  va->vm = nullptr;
  __insert_vmap_area(va);
  free_vmap_cache = &va->rb_node;
  spin_unlock(&vmap_area_lock);
  BUG_ON(va->va_start & (align - 1));
  BUG_ON(va->va_start < vstart);
  BUG_ON(va->va_end > vend);
  return va;

overflow:
  spin_unlock(&vmap_area_lock);
  // Lazily freed areas still occupy the tree, so purging them can open room.
  if (!purged) {
    purge_vmap_area_lazy();
    purged = true;
    goto retry;
  }
  if (gfp_mask & __GFP_DIRECT_RECLAIM) {
    unsigned long freed = 0;
    blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
    // Something was released, so one more purge round is allowed.
    if (freed > 0) {
      purged = false;
      goto retry;
    }
  }
  if (printk_ratelimit())
    printk(KERN_WARNING "vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
  kfree(va);
  return ERR_PTR(-EBUSY);
}

static void free_va_rcu(struct rcu_head *h) { kfree(container_of(h, struct vmap_area, rcu_head)); }

// The caller holds vmap_area_lock. Freeing below the cached start drops the cache. Freeing at or
// below the cached area moves the cache to the freed area's predecessor, so the new hole is
// searched again.
void __free_vmap_area(struct vmap_area *va) {
  BUG_ON(RB_EMPTY_NODE(&va->rb_node));
  if (free_vmap_cache) {
    if (va->va_end < cached_vstart) {
      free_vmap_cache = nullptr;
    } else {
      struct vmap_area *cache = va_of(free_vmap_cache);
      if (va->va_start <= cache->va_start) {
        free_vmap_cache = rb_prev(&va->rb_node);
      }
    }
  }
  rb_erase(&va->rb_node, &vmap_area_root);
  RB_CLEAR_NODE(&va->rb_node);
  __list_del(va->list.prev, va->list.next);
  va->list.prev = LIST_POISON2;  // readers may still step forwards from it

  // A per-CPU chunk placement searches downwards from the hole: freed space near the top
  // becomes reachable again.
  if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
    vmap_area_pcpu_hole = vmap_area_pcpu_hole > va->va_end ? vmap_area_pcpu_hole : va->va_end;
  // Freed after an RCU grace period, because list readers may still stand on the record.
  call_rcu(&va->rcu_head, free_va_rcu);
}

// 32 MB of lazily freed space per bit of the online-CPU count before a purge.
unsigned long lazy_max_pages() { return (unsigned long)fls(num_online_cpus()) * (32ul * 1024 * 1024 / PAGE_SIZE); }

// Puts the counter above the threshold, so the next lazy free triggers a purge.
void set_iounmap_nonlazy() { atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1); }

// purge_lock serializes purges; an opportunistic call simply gives up if a purge is already
// running. All pending areas are taken at once, [*start, *end) is widened to cover them, one TLB
// flush covers the range, and then the areas leave the tree. sync also purges fragmented blocks on
// all CPUs first.
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, int sync, int force_flush) {
  static DEFINE_SPINLOCK(purge_lock);
  if (!sync && !force_flush) {
    if (!spin_trylock(&purge_lock)) return;
  } else {
    spin_lock(&purge_lock);
  }
  if (sync) purge_fragmented_blocks_allcpus();

  struct llist_node *valist = llist_del_all(&vmap_purge_list);
  long nr = 0;
  struct vmap_area *va;
  llist_for_each_entry(va, valist, purge_list) {
    // Areas [A, B) and [C, D) widen the range to min(A, C)..max(B, D), which includes the space
    // between them.
    if (va->va_start < *start) *start = va->va_start;
    if (va->va_end > *end) *end = va->va_end;
    nr += (long)((va->va_end - va->va_start) >> PAGE_SHIFT);
  }
  if (nr) atomic_sub((int)nr, &vmap_lazy_nr);
  // force_flush flushes the caller's range even when no lazy areas are pending.
  if (nr || force_flush) flush_tlb_kernel_range(*start, *end);
  if (nr) {
    spin_guard g(&vmap_area_lock);
    for (struct llist_node *n = valist, *next; n; n = next) {
      next = n->next;  // the record goes after a grace period, its link is read first
      __free_vmap_area(llist_entry(n, struct vmap_area, purge_list));
    }
  }
  spin_unlock(&purge_lock);
}

// The opportunistic purge of a lazy release: skipped while another purge runs.
static void try_purge_vmap_area_lazy() {
  // ~0 and 0 form an empty range, so the min and max in the purge take the first area's bounds.
  unsigned long start = ~0ul, end = 0;
  __purge_vmap_area_lazy(&start, &end, 0, 0);
}

void purge_vmap_area_lazy() {
  unsigned long start = ~0ul, end = 0;
  __purge_vmap_area_lazy(&start, &end, 1, 0);
}

void free_vmap_area_noflush(struct vmap_area *va) {
  // The range stays in the tree, unusable, until a purge removes it; its entries were already
  // cleared by the caller.
  int nr_lazy = atomic_add_return((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
  llist_add(&va->purge_list, &vmap_purge_list);
  if ((unsigned long)nr_lazy > lazy_max_pages()) try_purge_vmap_area_lazy();
}

// Both sides are linked under the lock, so a reader sees vm and VM_VM_AREA together. The size
// includes any guard page.
void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags, const void *caller) {
  spin_guard g(&vmap_area_lock);
  vm->flags = flags;
  vm->addr = (void *)va->va_start;
  vm->size = va->va_end - va->va_start;
  vm->caller = caller;
  va->vm = vm;
  va->flags |= VM_VM_AREA;
}

int register_vmap_purge_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

int unregister_vmap_purge_notifier(struct notifier_block *nb) {
  return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

void vm_area_add_early(struct vm_struct *vm) {
  // Refused once vmap_areas_init has turned the list into areas.
  BUG_ON(vmap_initialized);
  struct vm_struct **p = &vmlist;
  for (struct vm_struct *tmp; (tmp = *p) != nullptr; p = &tmp->next) {
    if ((unsigned long)tmp->addr >= (unsigned long)vm->addr) {
      // A new range must end before the next one begins, and it must not start inside the previous
      // one.
      BUG_ON((unsigned long)tmp->addr < (unsigned long)vm->addr + vm->size);
      break;
    }
    BUG_ON((unsigned long)tmp->addr + tmp->size > (unsigned long)vm->addr);
  }
  vm->next = *p;
  *p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align) {
  // Places ranges back to back: with vm_init_off 0, an 8 KB-aligned VMALLOC_START, align 8192 and
  // size 5000, the range starts at VMALLOC_START and vm_init_off becomes 8192.
  unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, (unsigned long)align);
  vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
  vm->addr = (void *)addr;
  vm_area_add_early(vm);
}

void vmap_areas_init() {
  spin_guard g(&vmap_area_lock);  // nobody else runs yet; taken for the tree's rule
  // Each early range becomes an area that already carries its descriptor.
  for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
    struct vmap_area *va = (struct vmap_area *)kzalloc(sizeof(*va), GFP_NOWAIT);
    BUG_ON(!va);
    va->flags = VM_VM_AREA;
    va->va_start = (unsigned long)tmp->addr;
    va->va_end = va->va_start + tmp->size;
    va->vm = tmp;
    __insert_vmap_area(va);
  }
  vmap_area_pcpu_hole = VMALLOC_END;
  vmap_initialized = true;
}

// --- Reserving ranges with a descriptor.

static struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                            unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
                                            const void *caller) {
  // The descriptor and range allocations may sleep.
  BUG_ON(in_interrupt());
  if (flags & VM_IOREMAP) {
    // For ioremap, the alignment is the power of two at the size's highest bit, kept between
    // PAGE_SHIFT and IOREMAP_MAX_ORDER. Size 0x3000 gives fls 14 and alignment 0x4000 when those
    // bounds allow.
    int shift = fls((u32)size);
    shift = shift < PAGE_SHIFT ? PAGE_SHIFT : shift > IOREMAP_MAX_ORDER ? IOREMAP_MAX_ORDER : shift;
    align = 1ul << shift;
  }
  size = PFN_ALIGN(size);
  if (unlikely(!size)) return nullptr;

  struct vm_struct *area = (struct vm_struct *)kzalloc(sizeof(*area), gfp_mask & GFP_RECLAIM_MASK);
  if (unlikely(!area)) return nullptr;
  // One extra page is reserved as a guard unless VM_NO_GUARD is set: 8192 bytes reserve 12288.
  if (!(flags & VM_NO_GUARD)) size += PAGE_SIZE;

  struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask);
  if (IS_ERR(va)) {
    kfree(area);
    return nullptr;
  }
  setup_vmalloc_vm(area, va, flags, caller);
  return area;
}

struct vm_struct *vmalloc_get_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                        unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
                                        const void *caller) {
  // The wrappers fill in alignment 1, the whole window when no range is given, and the caller's
  // address.
  return __get_vm_area_node(size, align, flags, start, end, node, gfp_mask, caller);
}

struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end) {
  return __get_vm_area_node(size, 1, flags, start, end, -1, GFP_KERNEL, __builtin_return_address(0));
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller) {
  return __get_vm_area_node(size, 1, flags, start, end, -1, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL, __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller) {
  return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr) {
  struct vmap_area *va = find_vmap_area((unsigned long)addr);
  // Null when no area contains addr or the area has no descriptor.
  return va && (va->flags & VM_VM_AREA) ? va->vm : nullptr;
}

// Detaches the descriptor under the lock, so find_vm_area and vmallocinfo stop seeing it. Then it
// flushes the cache, clears the entries and frees the range lazily; the TLB flush comes with the
// purge. The descriptor is returned for the caller to free.
struct vm_struct *remove_vm_area(const void *addr) {
  struct vmap_area *va = find_vmap_area((unsigned long)addr);
  if (!va || !(va->flags & VM_VM_AREA)) return nullptr;
  struct vm_struct *vm = va->vm;
  spin_lock(&vmap_area_lock);
  va->vm = nullptr;
  va->flags &= ~VM_VM_AREA;
  spin_unlock(&vmap_area_lock);

  flush_cache_vunmap(va->va_start, va->va_end);
  unmap_kernel_range_noflush(va->va_start, va->va_end - va->va_start);
  free_vmap_area_noflush(va);
  return vm;
}

void free_vm_area(struct vm_struct *area) {
  struct vm_struct *ret = remove_vm_area(area->addr);
  // The address must belong to this very descriptor.
  BUG_ON(ret != area);
  kfree(area);
}
