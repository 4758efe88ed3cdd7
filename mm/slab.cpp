// The SLAB object allocator. A cache carves slabs (2^gfporder pages) into equal objects and
// tracks the free ones of each slab in a byte array of object indexes. Allocation and free go
// through a per-CPU stack of object pointers with interrupts off; only when it runs empty or
// full does the CPU take the node's list lock and move a batch, through the node's shared
// stack first. Also here: the layout of a cache, reserve-built slabs, bulk operations, kfree,
// ksize and the boot of the allocator.
#include <vorex/bug.h>
#include <vorex/cmdline.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/lock_assert.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/skbuff.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>

#include "internal.h"
#include "slab_internal.h"

// When the CPU's array was not used since it was last refilled, a refill moves at most this many
// objects. For example, a batchcount of 60 on an untouched array becomes 16.
#define BATCHREFILL_LIMIT 16
// Flags growing refuses: GFP_DMA32, __GFP_HIGHMEM and anything above the defined bits.
#define GFP_SLAB_BUG_MASK 0xfc000006u
// The reclaim-behaviour and placement bits kept for a slab's pages.
#define GFP_SLAB_KEEP_MASK 0x24f3ee0u

// The static record that kmem_cache_init installs as the "kmem_cache" cache, since no cache exists
// yet to allocate it from; its per-CPU limits start at one entry.
static struct kmem_cache kmem_cache_boot = {
    .batchcount = 1, .limit = 1, .shared = 1, .size = sizeof(struct kmem_cache), .name = "kmem_cache"};
// The node records of "kmem_cache" and "kmalloc-node" until the latter can hold them.
static struct kmem_cache_node init_kmem_cache_node[2];
// Cleared by the "noaliencache" option and also unconditionally by kmem_cache_init.
static bool use_alien_caches = true;
// Set by the slab_max_order= option so that kmem_cache_init keeps the given order instead of
// raising it to 1 on machines with more than 32 MiB.
static bool slab_max_order_set;

// ---- slab words of the head page ----

static inline void *slab_first_obj(const struct page *page) { return (void *)page->mapping; }
// The first object's address, after the colour offset, lives in mapping, so kmem_freepages clears
// mapping before the pages go back.
static inline void set_slab_first_obj(struct page *page, void *p) { page->mapping = (struct address_space *)p; }
// The freelist is a byte array of object indexes; the entries from slab_active up to num are the
// indexes of the free objects.
static inline u8 *slab_freelist(const struct page *page) { return (u8 *)page->index; }
static inline void set_slab_freelist(struct page *page, void *p) { page->index = (unsigned long)p; }
// Counts the objects handed out and is also the top of the freelist stack; it borrows the map
// count, so kmem_freepages resets the map count.
static inline unsigned int &slab_active(struct page *page) {
  return reinterpret_cast<unsigned int &>(page->page_map_count.counter);
}
// private_ is set to the owning cache in cache_grow_begin; kfree, ksize and the RCU free path find
// the cache through it.
static inline struct kmem_cache *page_slab_cache(const struct page *page) { return (struct kmem_cache *)page->private_; }
// The reserve-built mark reuses the active flag while the page is a slab.
static inline bool PageSlabPfmemalloc(const struct page *page) { return PageActive(page); }

// Slab pages are allocated with __GFP_COMP, so every object address in a multi-page slab leads to
// the head page that holds the slab words.
static inline struct page *virt_to_head_page(const void *x) { return compound_head(virt_to_page(x)); }
static inline struct kmem_cache *virt_to_cache(const void *obj) { return page_slab_cache(virt_to_head_page(obj)); }

// With a size of 64 bytes, index 3 is 192 bytes past the first object.
static inline void *index_to_obj(struct kmem_cache *cache, struct page *page, unsigned int idx) {
  return (char *)slab_first_obj(page) + cache->size * idx;
}
// The reciprocal avoids a division on every free: an offset of 192 with a size of 64 gives index
// 3.
static inline unsigned int obj_to_index(const struct kmem_cache *cache, const struct page *page, void *obj) {
  u32 offset = (u32)((char *)obj - (char *)slab_first_obj(page));
  return reciprocal_divide(offset, cache->reciprocal_size);
}

// Callers run with interrupts off, so the array stays this CPU's until they turn them back on.
static inline struct array_cache *cpu_cache_get(struct kmem_cache *cachep) { return this_cpu_ptr(cachep->cpu_cache); }

// Zeroing clears free_objects, free_limit, colour_next and the shared pointer before the lists and
// the lock are set up.
void kmem_cache_node_init(struct kmem_cache_node *n) {
  memset(n, 0, sizeof(*n));
  INIT_LIST_HEAD(&n->slabs_full);
  INIT_LIST_HEAD(&n->slabs_partial);
  INIT_LIST_HEAD(&n->slabs_free);
  spin_lock_init(&n->list_lock);
}

bool is_boot_cache_node(const struct kmem_cache_node *n) {
  return n == &init_kmem_cache_node[0] || n == &init_kmem_cache_node[1];
}

// ---- slab pages ----

static struct page *kmem_getpages(struct kmem_cache *cachep, gfp_t flags) {
  // Every slab gets the cache's allocflags, which are __GFP_COMP plus GFP_DMA for SLAB_DMA_PAGES
  // caches.
  flags |= cachep->allocflags | __GFP_NOTRACK;
  if (cachep->flags & SLAB_RECLAIMABLE) flags |= __GFP_RECLAIMABLE;
  struct page *page = __alloc_pages_nodemask(flags, cachep->gfporder, contig_page_data.node_zonelists, nullptr);
  if (!page) return nullptr;
  // kmem_freepages picks the counter from the same flag, so a cache's SLAB_RECLAIMABLE setting
  // must not change while it has slabs.
  mod_zone_page_state(page_zone(page),
                      (cachep->flags & SLAB_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                      1l << cachep->gfporder);
  __SetPageSlab(page);
  // The index word is tested here, before cache_grow_begin overwrites it with the freelist
  // pointer; the active flag it sets is what PageSlabPfmemalloc reads.
  if (sk_memalloc_socks() && page->index == ~0ul) SetPageActive(page);
  return page;
}

static void kmem_freepages(struct kmem_cache *cachep, struct page *page) {
  int order = (int)cachep->gfporder;
  mod_zone_page_state(page_zone(page),
                      (cachep->flags & SLAB_RECLAIMABLE) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
                      -(1l << order));
  BUG_ON(!PageSlab(page));
  // Clearing the active flag drops the reserve-built mark, and the map count is reset because
  // slab_active borrowed it.
  ClearPageActive(page);
  __ClearPageSlab(page);
  page_mapcount_reset(page);
  page->mapping = nullptr;
  page->private_ = 0;
  // A task running reclaim is credited with the 2^order pages, so shrinking slabs shows up as
  // progress.
  if (struct reclaim_state *rs = current_reclaim_state()) rs->reclaimed_slab += 1ul << order;
  __free_pages(page, (unsigned int)order);
}

// The page is recovered from its lru link, which served as the callback head; private_ still names
// the cache because only kmem_freepages clears it.
static void kmem_rcu_free(struct rcu_head *head) {
  struct page *page = container_of(reinterpret_cast<struct list_head *>(head), struct page, lru);
  kmem_freepages(page_slab_cache(page), page);
}

static void slab_destroy(struct kmem_cache *cachep, struct page *page) {
  // The freelist pointer is read before the page can be returned.
  void *freelist = slab_freelist(page);
  if (cachep->flags & SLAB_RCU_PAGES) {
    // The list link serves as the callback head.
    static_assert(sizeof(struct rcu_head) <= sizeof(struct list_head));
    // For SLAB_RCU_PAGES caches the pages go back only after an RCU-sched grace period.
    call_rcu_sched(reinterpret_cast<struct rcu_head *>(&page->lru), kmem_rcu_free);
  } else {
    kmem_freepages(cachep, page);
  }
  // An off-slab freelist is an object of freelist_cache and goes back there, even when the pages
  // themselves wait for the grace period.
  if ((cachep->flags & CFLGS_OFF_SLAB) && freelist) kmem_cache_free(cachep->freelist_cache, freelist);
}

// Takes the list that free_block fills under the list lock; callers run it after unlocking, so
// pages are freed and RCU callbacks queued outside the lock.
void slabs_destroy(struct kmem_cache *cachep, struct list_head *list) {
  while (!list_empty(list)) {
    struct page *page = container_of(list->next, struct page, lru);
    list_del(&page->lru);
    slab_destroy(cachep, page);
  }
}

// ---- objects of a slab ----

static void *slab_get_obj(struct kmem_cache *cachep, struct page *page) {
  // Pops the next free index: with slab_active at 3 and freelist[3] equal to 5, object 5 is
  // returned and slab_active becomes 4.
  void *objp = index_to_obj(cachep, page, slab_freelist(page)[slab_active(page)]);
  slab_active(page)++;
  return objp;
}

static void slab_put_obj(struct kmem_cache *cachep, struct page *page, void *objp) {
  unsigned int objnr = obj_to_index(cachep, page, objp);
  // Pushes the index back: freeing object 5 at slab_active 4 leaves slab_active at 3 and
  // freelist[3] equal to 5.
  slab_active(page)--;
  // A full slab with an in-object freelist has none: the freed object holds it now.
  if (!slab_freelist(page)) set_slab_freelist(page, objp);
  slab_freelist(page)[slab_active(page)] = (u8)objnr;
}

static void fixup_slab_list(struct kmem_cache *cachep, struct kmem_cache_node *n, struct page *page) {
  list_del(&page->lru);
  // With an in-object freelist, the last object handed out is the one that holds the freelist, so
  // a full slab records none until slab_put_obj gives it one.
  if (slab_active(page) == cachep->num) {
    list_add(&page->lru, &n->slabs_full);
    if (cachep->flags & CFLGS_IN_OBJECT) set_slab_freelist(page, nullptr);
  } else {
    list_add(&page->lru, &n->slabs_partial);
  }
}

// A reserve-built slab is only for requests entitled to the reserves, unless the node has
// plenty of free objects.
static struct page *get_valid_first_slab(struct kmem_cache_node *n, struct page *page, bool pfmemalloc)
    VX_REQUIRES(n->list_lock) {
  // The page is returned unchanged when there is none, when no memalloc sockets exist, when it is
  // not reserve-built, or when the request may use the reserves.
  if (!page || !sk_memalloc_socks() || !PageSlabPfmemalloc(page) || pfmemalloc) return page;
  // With more free objects than free_limit, the slab loses its mark and serves ordinary requests.
  if (n->free_objects > n->free_limit) {
    ClearPageActive(page);
    return page;
  }
  // Otherwise the reserve slab goes to the tail, and the first unmarked slab is sought among the
  // partial slabs, then the free ones; null when all are marked.
  list_del(&page->lru);
  list_add_tail(&page->lru, slab_active(page) ? &n->slabs_partial : &n->slabs_free);
  struct list_head *heads[2] = {&n->slabs_partial, &n->slabs_free};
  for (struct list_head *head : heads)
    for (struct list_head *p = head->next; p != head; p = p->next) {
      struct page *q = container_of(p, struct page, lru);
      if (!PageSlabPfmemalloc(q)) return q;
    }
  return nullptr;
}

// Partial slabs come first so that used slabs fill up before an empty one is opened; taking a free
// slab sets free_touched.
static struct page *get_first_slab(struct kmem_cache_node *n, bool pfmemalloc) VX_REQUIRES(n->list_lock) {
  struct page *page = nullptr;
  if (!list_empty(&n->slabs_partial)) {
    page = container_of(n->slabs_partial.next, struct page, lru);
  } else if (!list_empty(&n->slabs_free)) {
    page = container_of(n->slabs_free.next, struct page, lru);
    n->free_touched = 1;
  }
  return get_valid_first_slab(n, page, pfmemalloc);
}

// Serves a request entitled to the reserves by taking one object straight from a slab, bypassing
// the per-CPU array; passing true makes reserve-built slabs acceptable.
static void *cache_alloc_pfmemalloc(struct kmem_cache *cachep, struct kmem_cache_node *n, gfp_t flags) {
  if (!gfp_pfmemalloc_allowed(flags)) return nullptr;
  spin_lock(&n->list_lock);
  struct page *page = get_first_slab(n, true);
  if (!page) {
    spin_unlock(&n->list_lock);
    return nullptr;
  }
  void *obj = slab_get_obj(cachep, page);
  n->free_objects--;
  fixup_slab_list(cachep, n, page);
  spin_unlock(&n->list_lock);
  return obj;
}

void free_block(struct kmem_cache *cachep, void **objpp, int nr_objects, struct list_head *list) {
  struct kmem_cache_node *n = cachep->node;
  VX_ASSERT_HELD(&n->list_lock);  // the callers name it through their own pointers
  // free_objects counts the objects that sit in the node's slabs and in no array.
  n->free_objects += (unsigned long)nr_objects;
  for (int i = 0; i < nr_objects; i++) {
    void *objp = objpp[i];
    struct page *page = virt_to_head_page(objp);
    list_del(&page->lru);
    slab_put_obj(cachep, page, objp);
    // An emptied slab goes to the head of the free list and any other to the tail of the partial
    // list.
    if (slab_active(page) == 0)
      list_add(&page->lru, &n->slabs_free);
    else
      list_add_tail(&page->lru, &n->slabs_partial);
  }
  // Whole free slabs then leave through the caller's list until the count drops to free_limit. For
  // example, with a limit of 20, 8 objects per slab and 30 free objects, two slabs leave, bringing
  // the count to 22 and then 14; the oldest are taken first, from the tail.
  while (n->free_objects > n->free_limit && !list_empty(&n->slabs_free)) {
    n->free_objects -= cachep->num;
    list_move(n->slabs_free.prev, list);
  }
}

// ---- growing ----

static struct page *cache_grow_begin(struct kmem_cache *cachep, gfp_t flags) {
  // Disallowed bits are stripped with a warning and a stack dump, and growing goes on with the
  // rest.
  if (flags & GFP_SLAB_BUG_MASK) {
    gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
    flags &= ~GFP_SLAB_BUG_MASK;
    printk(KERN_WARNING "Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid,
           &invalid, flags, &flags);
    dump_stack();
  }
  gfp_t local_flags = flags & GFP_SLAB_KEEP_MASK;
  bool blocking = gfpflags_allow_blocking(local_flags);
  // Callers run with interrupts off; a blocking allocation turns them on, and both exits turn them
  // off again, so the caller's array pointer may be stale afterwards.
  if (blocking) local_irq_enable();

  struct kmem_cache_node *n = cachep->node;
  struct page *page = kmem_getpages(cachep, local_flags);
  if (!page) goto failed;
  {
    spin_lock(&n->list_lock);
    // The colour cycles through 0 to colour minus 1, and each new slab shifts its first object by
    // colour_next times colour_off bytes. With 3 colours of 64 bytes, the first slabs start at
    // offsets 64, 128 and 0.
    n->colour_next++;
    if (n->colour_next >= cachep->colour) n->colour_next = 0;
    unsigned int offset = cachep->colour ? n->colour_next * cachep->colour_off : 0;
    spin_unlock(&n->list_lock);

    void *addr = page_address(page);
    set_slab_first_obj(page, (char *)addr + offset);
    slab_active(page) = 0;
    void *freelist = nullptr;
    // The freelist is either an object of freelist_cache, the last freelist_size bytes of the
    // slab, or, for in-object caches, object num minus 1.
    if (cachep->flags & CFLGS_OFF_SLAB) {
      freelist = kmem_cache_alloc(cachep->freelist_cache, local_flags & ~(__GFP_HARDWALL | __GFP_THISNODE));
      if (!freelist) {
        kmem_freepages(cachep, page);
        goto failed;
      }
    } else if (!(cachep->flags & CFLGS_IN_OBJECT)) {
      freelist = (char *)addr + (PAGE_SIZE << cachep->gfporder) - cachep->freelist_size;
    }
    // private_ is set before any object can be freed, since kfree finds the cache through it.
    page->private_ = (unsigned long)cachep;
    set_slab_freelist(page, freelist);
    // Objects are handed out in index order, so object num minus 1, which holds the freelist, goes
    // out last.
    if (cachep->flags & CFLGS_IN_OBJECT) set_slab_freelist(page, index_to_obj(cachep, page, cachep->num - 1));
    for (unsigned int i = 0; i < cachep->num; i++) {
      // In-object caches never have a ctor, so writing the freelist indexes cannot spoil a
      // constructed object.
      if (cachep->ctor) cachep->ctor(index_to_obj(cachep, page, i));
      slab_freelist(page)[i] = (u8)i;
    }
  }
  if (blocking) local_irq_disable();
  return page;
failed:
  if (blocking) local_irq_disable();
  return nullptr;
}

// Accepts a null page from a failed grow. A slab still unused goes to the free list, and
// free_objects gains only the objects left after alloc_block took its share.
static void cache_grow_end(struct kmem_cache *cachep, struct page *page) {
  if (!page) return;
  struct kmem_cache_node *n = cachep->node;
  INIT_LIST_HEAD(&page->lru);
  spin_lock(&n->list_lock);
  if (!slab_active(page))
    list_add_tail(&page->lru, &n->slabs_free);
  else
    fixup_slab_list(cachep, n, page);
  n->free_objects += cachep->num - slab_active(page);
  spin_unlock(&n->list_lock);
}

// ---- allocation ----

static int transfer_objects(struct array_cache *to, struct array_cache *from, unsigned int max) {
  // Moves the topmost pointers, at most the source's count, max, and the room left in the target.
  // For example, 10 available, a max of 16 and an empty array with a limit of 120 move 10.
  unsigned int nr = min(min(from->avail, max), to->limit - to->avail);
  if (!nr) return 0;
  memcpy(to->entry + to->avail, from->entry + from->avail - nr, sizeof(void *) * nr);
  from->avail -= nr;
  to->avail += nr;
  return (int)nr;
}

// Returns the batch left over: when the slab runs out first, 2 free objects against a batch of 3
// leave 1; when the batch runs out first, the final post-decrement leaves -1.
static int alloc_block(struct kmem_cache *cachep, struct array_cache *ac, struct page *page, int batchcount) {
  while (slab_active(page) < cachep->num && batchcount--) ac->entry[ac->avail++] = slab_get_obj(cachep, page);
  return batchcount;
}

// Whether the node may have objects for the refill: read without the lock, with interrupts off
// (which setup_kmem_cache_node waits out before it frees an old shared array). The refill looks
// again under the lock.
static bool node_may_have_objects_hint(struct kmem_cache_node *n) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct array_cache *shared = READ_ONCE(n->shared);
  return n->free_objects || (shared && shared->avail);
}

// Reached only with an empty array, so after taking objects from the slabs ac->avail is exactly
// what free_objects must lose.
static void *cache_alloc_refill(struct kmem_cache *cachep, gfp_t flags) {
  struct array_cache *ac = cpu_cache_get(cachep);
  int batchcount = (int)ac->batchcount;
  if (!ac->touched && batchcount > BATCHREFILL_LIMIT) batchcount = BATCHREFILL_LIMIT;
  struct kmem_cache_node *n = cachep->node;
  struct array_cache *shared;
  // When the unlocked hint sees nothing, the list lock is skipped and the cache grows at once.
  if (!node_may_have_objects_hint(n)) goto direct_grow;

  spin_lock(&n->list_lock);
  shared = n->shared;
  // Objects from the shared array are already out of free_objects, so the count is left as it is.
  if (shared && transfer_objects(ac, shared, (unsigned int)batchcount)) {
    shared->touched = 1;
    goto alloc_done;
  }
  while (batchcount > 0) {
    struct page *page = get_first_slab(n, false);
    if (!page) break;
    batchcount = alloc_block(cachep, ac, page, batchcount);
    fixup_slab_list(cachep, n, page);
  }
  n->free_objects -= ac->avail;
alloc_done:
  spin_unlock(&n->list_lock);

direct_grow:
  // With memalloc sockets, the reserves are tried before growing; the grow may not use
  // __GFP_NOFAIL.
  if (!ac->avail) {
    if (sk_memalloc_socks())
      if (void *obj = cache_alloc_pfmemalloc(cachep, n, flags)) return obj;
    struct page *page = cache_grow_begin(cachep, flags & ~__GFP_NOFAIL);
    // Interrupts may have been on: this may be another CPU's array now.
    ac = cpu_cache_get(cachep);
    // Objects are taken only if the array is still empty after interrupts were on; cache_grow_end
    // then files the slab either way.
    if (!ac->avail && page) alloc_block(cachep, ac, page, batchcount > 0 ? batchcount : (int)ac->batchcount);
    cache_grow_end(cachep, page);
    if (!ac->avail) return nullptr;
  }
  ac->touched = 1;
  return ac->entry[--ac->avail];
}

// The fast path pops the top of the stack, so the most recently freed object is reused first;
// touched records the use for the next refill.
static inline void *____cache_alloc(struct kmem_cache *cachep, gfp_t flags) {
  struct array_cache *ac = cpu_cache_get(cachep);
  if (ac->avail) {
    ac->touched = 1;
    return ac->entry[--ac->avail];
  }
  return cache_alloc_refill(cachep, flags);
}

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags) {
  flags &= gfp_allowed_mask;
  // Kernel-memory accounting is off: the cache is never replaced by a memory cgroup's child.
  unsigned long irqflags;
  local_irq_save(irqflags);
  void *objp = ____cache_alloc(cachep, flags);
  local_irq_restore(irqflags);
  // Zeroing covers object_size bytes and happens after interrupts are restored.
  if (objp && (flags & __GFP_ZERO)) memset(objp, 0, (size_t)cachep->object_size);
  return objp;
}

void *__kmalloc(size_t size, gfp_t flags) {
  struct kmem_cache *cachep = kmalloc_slab(size, flags);
  // kmalloc_slab's null or zero-size marker is handed back as the result.
  if (ZERO_OR_NULL_PTR(cachep)) return cachep;
  return kmem_cache_alloc(cachep, flags);
}

// The caller address is not used.
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }

// ---- freeing ----

static void cache_flusharray(struct kmem_cache *cachep, struct array_cache *ac) {
  // Runs when the array is full. It moves the batchcount oldest entries from the bottom of the
  // stack into the shared array, as far as there is room; with no shared array, or with a full
  // one, they go back to their slabs. With 120 entries, a batch of 60 and room for 20, 20 move and
  // 100 stay.
  unsigned int batchcount = ac->batchcount;
  struct kmem_cache_node *n = cachep->node;
  LIST_HEAD(list);
  spin_lock(&n->list_lock);
  if (n->shared) {
    struct array_cache *shared_array = n->shared;
    unsigned int max = shared_array->limit - shared_array->avail;
    if (max) {
      if (batchcount > max) batchcount = max;
      memcpy(&shared_array->entry[shared_array->avail], ac->entry, sizeof(void *) * batchcount);
      shared_array->avail += batchcount;
      goto free_done;
    }
  }
  free_block(cachep, ac->entry, (int)batchcount, &list);
free_done:
  spin_unlock(&n->list_lock);
  slabs_destroy(cachep, &list);
  ac->avail -= batchcount;
  memmove(ac->entry, &ac->entry[batchcount], sizeof(void *) * ac->avail);
}

static void cache_free_pfmemalloc(struct kmem_cache *cachep, void *objp) {
  struct kmem_cache_node *n = cachep->node;
  LIST_HEAD(list);
  spin_lock(&n->list_lock);
  free_block(cachep, &objp, 1, &list);
  spin_unlock(&n->list_lock);
  slabs_destroy(cachep, &list);
}

static void ___cache_free(struct kmem_cache *cachep, void *objp) {
  struct array_cache *ac = cpu_cache_get(cachep);
  // The flush comes before the reserve check, so the push below always has room.
  if (ac->avail >= ac->limit) cache_flusharray(cachep, ac);
  // Objects of reserve-built slabs go straight back to their slab and never enter the array that
  // serves ordinary requests.
  if (sk_memalloc_socks() && PageSlabPfmemalloc(virt_to_head_page(objp))) {
    cache_free_pfmemalloc(cachep, objp);
    return;
  }
  ac->entry[ac->avail++] = objp;
}

static struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x) {
  // Checked only for SLAB_VERIFY caches; a child cache whose root is the given cache is accepted,
  // and a mismatch warns once and keeps the given cache.
  if (!(s->flags & SLAB_VERIFY)) return s;
  struct kmem_cache *cachep = virt_to_cache(x);
  if (cachep == s || (!is_root_cache(cachep) && cachep->memcg_params.root_cache == s)) return cachep;
  printk(KERN_ERR "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
         cachep ? cachep->name : "(none)");
  WARN_ON_ONCE(true);
  return s;
}

void kmem_cache_free(struct kmem_cache *cachep, void *objp) {
  cachep = cache_from_obj(cachep, objp);
  unsigned long flags;
  local_irq_save(flags);
  ___cache_free(cachep, objp);
  local_irq_restore(flags);
}

void kfree(const void *objp) {
  // Null and the zero-size marker are ignored; the cache is read from the object's head page.
  if (ZERO_OR_NULL_PTR(objp)) return;
  unsigned long flags;
  local_irq_save(flags);
  ___cache_free(virt_to_cache(objp), const_cast<void *>(objp));
  local_irq_restore(flags);
}

size_t ksize(const void *objp) {
  BUG_ON(!objp);
  if (objp == ZERO_SIZE_MARKER) return 0;
  // Reports object_size, which an alias may have raised to a larger merged size.
  return (size_t)virt_to_cache(objp)->object_size;
}

// ---- bulk ----

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p) {
  // All or nothing: when one allocation fails, the objects already taken are freed and 0 is
  // returned. Interrupts come back on first, because that free disables them itself.
  flags &= gfp_allowed_mask;
  if (!s) return 0;
  size_t i;
  local_irq_disable();
  for (i = 0; i < size; i++) {
    void *objp = ____cache_alloc(s, flags);
    if (!objp) {
      local_irq_enable();
      __kmem_cache_free_bulk(s, i, p);
      return 0;
    }
    p[i] = objp;
  }
  local_irq_enable();
  if (flags & __GFP_ZERO)
    for (i = 0; i < size; i++) memset(p[i], 0, (size_t)s->object_size);
  return (int)size;
}

void kmem_cache_free_bulk(struct kmem_cache *orig_s, size_t size, void **p) {
  local_irq_disable();
  for (size_t i = 0; i < size; i++) {
    void *objp = p[i];
    // Without a cache, each object is freed to the cache its page names.
    struct kmem_cache *s = orig_s ? cache_from_obj(orig_s, objp) : virt_to_cache(objp);
    ___cache_free(s, objp);
  }
  local_irq_enable();
}

// ---- cache layout ----

struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, unsigned long flags,
                                      void (*ctor)(void *)) {
  // A merged cache gains a reference and keeps the larger of the two object sizes.
  struct kmem_cache *cachep = find_mergeable(size, align, flags, name, ctor);
  if (cachep) {
    cachep->refcount++;
    cachep->object_size = max(cachep->object_size, (int)size);
  }
  return cachep;
}

static int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp) {
  // Before STATE_FULL a cache gets one-entry arrays. The node record comes from static slot 0 for
  // "kmem_cache", from slot 1 for "kmalloc-node", and from "kmalloc-node" after that.
  if (slab_state >= STATE_FULL) return enable_cpucache(cachep, gfp);
  cachep->cpu_cache = alloc_kmem_cache_cpus(cachep, 1, 1);
  if (!cachep->cpu_cache) return 1;
  if (slab_state == STATE_DOWN) {
    cachep->node = &init_kmem_cache_node[0];
  } else if (slab_state == STATE_PARTIAL) {
    cachep->node = &init_kmem_cache_node[1];
  } else {
    cachep->node = static_cast<struct kmem_cache_node *>(
        kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW], gfp));
    BUG_ON(!cachep->node);
    kmem_cache_node_init(cachep->node);
  }
  {
    spin_guard_irqsave g(&cachep->node->list_lock);
    // The first reap time is 4000 ticks plus the cache address modulo 4000, so different caches
    // get different times.
    cachep->node->next_reap = jiffies + 4000 + ((unsigned long)cachep) % 4000;
    // Until the arrays are tuned, free slabs beyond one array's worth per CPU go back at once.
    cachep->node->free_limit = (1 + num_online_cpus()) + cachep->num;
  }
  struct array_cache *ac = cpu_cache_get(cachep);
  ac->avail = 0;
  ac->limit = 1;
  ac->batchcount = 1;
  ac->touched = 0;
  cachep->batchcount = 1;
  cachep->limit = 1;
  return 0;
}

static bool set_objfreelist_slab_cache(struct kmem_cache *cachep, size_t size, unsigned long flags) {
  cachep->num = 0;
  // Refused for ctor caches, because the freelist bytes are written into a free object, and for
  // SLAB_RCU_PAGES caches.
  if (cachep->ctor || (flags & SLAB_RCU_PAGES)) return false;
  size_t left = calculate_slab_order(cachep, size, flags | CFLGS_IN_OBJECT);
  if (!cachep->num) return false;
  // The num-byte freelist must fit in one object: 32 objects of 16 bytes are refused.
  if (cachep->num > (unsigned int)cachep->object_size) return false;
  cachep->colour = (unsigned int)(left / cachep->colour_off);
  return true;
}

static bool set_off_slab_cache(struct kmem_cache *cachep, size_t size, unsigned long flags) {
  cachep->num = 0;
  // Refused for SLAB_NO_LEAK_TRACE caches. Off-slab is chosen only when the leftover bytes cannot
  // hold num freelist bytes, for example 20 left for 32 objects.
  if (flags & SLAB_NO_LEAK_TRACE) return false;
  size_t left = calculate_slab_order(cachep, size, flags | CFLGS_OFF_SLAB);
  if (!cachep->num) return false;
  // The freelist fits in the spare bytes: keep it on the slab.
  if (left >= cachep->num) return false;
  cachep->colour = (unsigned int)(left / cachep->colour_off);
  return true;
}

static bool set_on_slab_cache(struct kmem_cache *cachep, size_t size, unsigned long flags) {
  cachep->num = 0;
  size_t left = calculate_slab_order(cachep, size, flags);
  if (!cachep->num) return false;
  // The colour is the leftover divided by colour_off: 200 bytes with an offset of 64 give 3.
  cachep->colour = (unsigned int)(left / cachep->colour_off);
  return true;
}

int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags) {
  // The size is rounded up to 4, then to the alignment, with at least 16: 10 bytes at an alignment
  // of 8 become 16.
  size_t size = (cachep->size + 3) & ~3u;
  if ((unsigned int)cachep->align < 4) cachep->align = 4;
  cachep->colour_off = max((unsigned int)SLAB_CACHE_LINE, (unsigned int)cachep->align);
  gfp_t gfp = slab_is_available() ? GFP_KERNEL : GFP_NOWAIT;
  size_t align = (size_t)cachep->align;
  size = (size + align - 1) & ~(align - 1);
  if (size < 16) size = (16 + align - 1) & ~(align - 1);

  if (set_objfreelist_slab_cache(cachep, size, flags)) {
    flags |= CFLGS_IN_OBJECT;
  } else if (set_off_slab_cache(cachep, size, flags)) {
    flags |= CFLGS_OFF_SLAB;
  } else if (!set_on_slab_cache(cachep, size, flags)) {
    // No placement fits even one object.
    return -E2BIG;
  }
  cachep->freelist_size = cachep->num;
  cachep->flags = (unsigned int)flags;
  cachep->allocflags = __GFP_COMP;
  if (flags & SLAB_DMA_PAGES) cachep->allocflags |= GFP_DMA;
  cachep->size = (unsigned int)size;
  cachep->reciprocal_size = reciprocal_value((u32)size);
  // Off-slab freelists come from the kmalloc cache sized for num bytes.
  if (flags & CFLGS_OFF_SLAB) cachep->freelist_cache = kmalloc_slab(cachep->freelist_size, 0);
  int err = setup_cpu_cache(cachep, gfp);
  if (err) {
    __kmem_cache_release(cachep);
    return -ENOMEM;
  }
  return 0;
}

// ---- boot ----

static int __init slab_max_order_setup(char *str) {
  int order;
  get_option(&str, &order);
  // The order is clamped to the range 0 to MAX_ORDER minus 1.
  slab_max_order = order < 0 ? 0 : order > MAX_ORDER - 1 ? MAX_ORDER - 1 : order;
  slab_max_order_set = true;
  return 1;
}
__setup("slab_max_order=", slab_max_order_setup);

static int __init noaliencache_setup(char *) {
  use_alien_caches = false;
  return 1;
}
__setup("noaliencache", noaliencache_setup);

// Moves a boot cache's static node record into one from "kmalloc-node".
static void init_list(struct kmem_cache *cachep, struct kmem_cache_node *list) {
  // The record is copied, but its list heads still point into the static one, so they are set up
  // again and the slabs spliced across.
  auto *ptr = static_cast<struct kmem_cache_node *>(kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW], GFP_NOWAIT));
  BUG_ON(!ptr);
  memcpy(ptr, list, sizeof(*list));
  spin_lock_init(&ptr->list_lock);
  INIT_LIST_HEAD(&ptr->slabs_full);
  INIT_LIST_HEAD(&ptr->slabs_partial);
  INIT_LIST_HEAD(&ptr->slabs_free);
  list_splice(&list->slabs_full, &ptr->slabs_full);
  list_splice(&list->slabs_partial, &ptr->slabs_partial);
  list_splice(&list->slabs_free, &ptr->slabs_free);
  cachep->node = ptr;
}

// The order matters. "kmem_cache" takes static node slot 0; STATE_PARTIAL makes "kmalloc-node"
// take slot 1; STATE_PARTIAL_NODE lets later caches allocate their records. Only then can both
// static records move.
void kmem_cache_init() {
  kmem_cache = &kmem_cache_boot;
  use_alien_caches = false;
  for (auto &n : init_kmem_cache_node) kmem_cache_node_init(&n);
  // Unless the option set it, machines with more than 32 MiB of RAM get order-1 slabs.
  if (!slab_max_order_set && totalram_pages > (32 << 20) >> PAGE_SHIFT) slab_max_order = 1;

  create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache), SLAB_CACHELINE_ALIGN);
  list_add(&kmem_cache->list, &slab_caches);
  slab_state = STATE_PARTIAL;

  kmalloc_caches[KMALLOC_SHIFT_LOW] = create_kmalloc_cache("kmalloc-node", 128, SLAB_CACHELINE_ALIGN);
  slab_state = STATE_PARTIAL_NODE;
  setup_kmalloc_cache_index_table();

  init_list(kmem_cache, &init_kmem_cache_node[0]);
  init_list(kmalloc_caches[KMALLOC_SHIFT_LOW], &init_kmem_cache_node[1]);
  create_kmalloc_caches(SLAB_CACHELINE_ALIGN);
}

void kmem_cache_init_late() {
  // Each cache existing so far gets its tuned arrays, and a failure stops the boot. STATE_FULL
  // then makes new caches tuned at creation.
  slab_state = STATE_UP;
  mutex_lock(&slab_mutex);
  for (struct list_head *p = slab_caches.next; p != &slab_caches; p = p->next)
    if (enable_cpucache(container_of(p, struct kmem_cache, list), GFP_NOWAIT)) BUG();
  mutex_unlock(&slab_mutex);
  slab_state = STATE_FULL;
  register_cpu_notifier(&cpucache_notifier);
}
