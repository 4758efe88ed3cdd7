// ID maps (idr, ida) on a tree of 256-slot layers.
//
// A layer of level L resolves ID bits 8L..8L+7. Leaf layers (level 0) hold the caller's
// pointers (for an ida: ida_leaf bitmaps). Each layer's `full` bitmap lets allocation skip
// subtrees without a free ID. Writers publish layers and pointers with release stores and free
// layers only after an RCU-sched grace period, so lookups need no lock.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/err.h>
#include <vorex/idr.h>
#include <vorex/kernel.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/slab.h>

namespace {

constexpr const char *kSource = "lib/idr";

struct kmem_cache *idr_layer_cache;

// The reserve that idr_preload fills for this CPU, chained through slot 0.
DEFINE_PER_CPU(struct idr_layer *, idr_preload_head);
DEFINE_PER_CPU(int, idr_preload_cnt);

DEFINE_SPINLOCK(simple_ida_lock);

bool test_bit32(unsigned int n, const u32 *map) { return (map[n / 32] >> (n % 32)) & 1; }
void set_bit32(unsigned int n, u32 *map) { map[n / 32] |= 1u << (n % 32); }
void clear_bit32(unsigned int n, u32 *map) { map[n / 32] &= ~(1u << (n % 32)); }

// First clear bit at or above `from` in a map of `size` bits, or `size`.
unsigned int next_zero_bit32(const u32 *map, unsigned int size, unsigned int from) {
  while (from < size) {
    u32 w = ~map[from / 32] & (~0u << (from % 32));
    if (w) {
      unsigned int n = (from & ~31u) + __builtin_ctz(w);
      return n < size ? n : size;
    }
    from = (from & ~31u) + 32;
  }
  return size;
}

bool layer_full(const struct idr_layer *p) {
  for (u32 w : p->full)
    if (w != ~0u) return false;
  return true;
}

void layer_full_clear(struct idr_layer *p) {
  for (u32 &w : p->full) w = 0;
}

// Largest ID a tree of `layers` layers can hold.
u32 idr_max(int layers) {
  int bits = min(layers * IDR_BITS, MAX_IDR_SHIFT);
  return (1u << bits) - 1;
}

// The ID bits above the span of a layer of `level`, as kept in its `prefix`.
int idr_layer_prefix_mask(int level) {
  int span = IDR_BITS * (level + 1);
  return span >= MAX_IDR_SHIFT ? 0 : (int)(~((1u << span) - 1) & (MAX_IDR_BIT - 1));
}

// A one-time warning with this unit's name; the flag is per call site.
#define IDR_WARN_ON_ONCE(cond)                                           \
  ({                                                                     \
    static bool __warned;                                                \
    bool __c = !!(cond);                                                 \
    if (unlikely(__c) && !__warned) {                                    \
      __warned = true;                                                   \
      warn_slowpath_null(kSource, __LINE__);                             \
    }                                                                    \
    __c;                                                                 \
  })

struct idr_layer *get_from_free_list(struct idr *idp) {
  spin_guard_irqsave g(&idp->lock);
  struct idr_layer *p = idp->free_list;
  if (p) {
    idp->free_list = p->slots[0];
    idp->free_count--;
    p->slots[0] = nullptr;
  }
  return p;
}

// Parks a layer on the map's reserve. The caller has emptied it; level and prefix are reset
// too so that a layer taken from the reserve is as clean as a fresh one.
void move_to_free_list(struct idr *idp, struct idr_layer *p) {
  p->level = 0;
  p->prefix = 0;
  spin_guard_irqsave g(&idp->lock);
  p->slots[0] = idp->free_list;
  idp->free_list = p;
  idp->free_count++;
}

// One zeroed layer. With a `layer_idr` only that map's reserve is used (the ida path, which
// runs under its caller's spin lock). Otherwise the slab is tried quietly first, so callers that
// did not preload leave the preloaded layers to those that did; then this CPU's preload chain;
// then the slab once more, letting it warn about the failure.
struct idr_layer *idr_layer_alloc(gfp_t gfp_mask, struct idr *layer_idr) {
  if (layer_idr) return get_from_free_list(layer_idr);

  auto *p = static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask | __GFP_NOWARN));
  if (p) return p;
  if (!in_interrupt()) {
    p = __this_cpu_read(idr_preload_head);
    if (p) {
      __this_cpu_write(idr_preload_head, p->slots[0]);
      __this_cpu_write(idr_preload_cnt, __this_cpu_read(idr_preload_cnt) - 1);
      p->slots[0] = nullptr;
      return p;
    }
  }
  return static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
}

void idr_layer_rcu_free(struct rcu_head *head) {
  kmem_cache_free(idr_layer_cache, container_of(head, struct idr_layer, rcu_head));
}

// Frees a layer no longer reachable from the map; readers may still hold it until a grace
// period has passed.
void free_layer(struct idr *idp, struct idr_layer *p) {
  if (idp->hint == p) RCU_INIT_POINTER(idp->hint, nullptr);
  call_rcu_sched(&p->rcu_head, idr_layer_rcu_free);
}

// Marks `id` used in its leaf pa[0] and, while a layer becomes full, in the layers above.
void idr_mark_full(struct idr_layer **pa, int id) {
  struct idr_layer *p = pa[0];
  int l = 0;
  set_bit32(id & IDR_MASK, p->full);
  while (layer_full(p)) {
    if (!(p = pa[++l])) break;
    id >>= IDR_BITS;
    set_bit32(id & IDR_MASK, p->full);
  }
}

// Searches the tree from *starting_id for a free ID, building missing layers on the way.
// Returns the ID with pa[0] = its leaf and pa[1..] the layers above (NULL-terminated);
// -EAGAIN with *starting_id updated when the tree must grow first; -ENOSPC; -ENOMEM.
int sub_alloc(struct idr *idp, int *starting_id, struct idr_layer **pa, gfp_t gfp_mask,
              struct idr *layer_idr) {
  u32 id = (u32)*starting_id;
  struct idr_layer *p;
  int l;

restart:
  p = idp->top;
  l = idp->layers;
  pa[l--] = nullptr;
  for (;;) {
    unsigned int n = (id >> (IDR_BITS * l)) & IDR_MASK;
    unsigned int m = next_zero_bit32(p->full, IDR_SIZE, n);
    if (m == IDR_SIZE) {
      // Nothing free under this layer: move to the first ID of the next subtree.
      l++;
      u64 oid = id;
      u64 next = (oid | ((1ull << (IDR_BITS * l)) - 1)) + 1;
      if (next > idr_max(idp->layers)) {
        if (next >= MAX_IDR_BIT) return -ENOSPC;
        *starting_id = (int)next;
        return -EAGAIN;
      }
      id = (u32)next;
      p = pa[l];
      VX_ASSERT(p);
      unsigned int sh = IDR_BITS * (l + 1);
      if ((oid >> sh) == (next >> sh)) continue;
      goto restart;
    }
    if (m != n) {
      unsigned int sh = IDR_BITS * l;
      id = (u32)((((u64)id >> sh) ^ n ^ m) << sh);
    }
    if (id >= MAX_IDR_BIT) return -ENOSPC;
    if (l == 0) break;

    if (!p->slots[m]) {
      struct idr_layer *new_layer = idr_layer_alloc(gfp_mask, layer_idr);
      if (!new_layer) return -ENOMEM;
      new_layer->level = l - 1;
      new_layer->prefix = (int)id & idr_layer_prefix_mask(new_layer->level);
      rcu_assign_pointer(p->slots[m], new_layer);
      p->count++;
    }
    pa[l--] = p;
    p = p->slots[m];
  }
  pa[l] = p;
  return (int)id;
}

// Grows the tree until it covers `starting_id`, then finds a free ID at or above it.
int idr_get_empty_slot(struct idr *idp, int starting_id, struct idr_layer **pa, gfp_t gfp_mask,
                       struct idr *layer_idr) {
  int id = starting_id;

build_up:
  struct idr_layer *p = idp->top;
  int layers = idp->layers;
  if (unlikely(!p)) {
    if (!(p = idr_layer_alloc(gfp_mask, layer_idr))) return -ENOMEM;
    p->level = 0;
    p->prefix = 0;
    layers = 1;
  }
  while ((u32)id > idr_max(layers)) {
    layers++;
    if (!p->count) {
      // An empty top only needs to claim the wider span.
      p->level++;
      IDR_WARN_ON_ONCE(p->prefix);
      continue;
    }
    struct idr_layer *new_layer = idr_layer_alloc(gfp_mask, layer_idr);
    if (!new_layer) {
      // Undo this attempt: park every layer added above the old top on the map's reserve.
      for (new_layer = p; p && p != idp->top; new_layer = p) {
        p = p->slots[0];
        new_layer->slots[0] = nullptr;
        new_layer->count = 0;
        layer_full_clear(new_layer);
        move_to_free_list(idp, new_layer);
      }
      return -ENOMEM;
    }
    new_layer->slots[0] = p;
    new_layer->count = 1;
    new_layer->level = layers - 1;
    new_layer->prefix = id & idr_layer_prefix_mask(new_layer->level);
    if (layer_full(p)) set_bit32(0, new_layer->full);
    p = new_layer;
  }
  rcu_assign_pointer(idp->top, p);
  idp->layers = layers;
  int v = sub_alloc(idp, &id, pa, gfp_mask, layer_idr);
  if (v == -EAGAIN) goto build_up;
  return v;
}

void idr_fill_slot(struct idr *idr, void *ptr, int id, struct idr_layer **pa) {
  rcu_assign_pointer(idr->hint, pa[0]);
  rcu_assign_pointer(pa[0]->slots[id & IDR_MASK], (struct idr_layer *)ptr);
  pa[0]->count++;
  idr_mark_full(pa, id);
}

void idr_remove_warning(int id) {
  warn_slowpath_fmt(kSource, __LINE__, "idr_remove called for id=%d which is not allocated.\n", id);
}

// Clears `id` from the tree below the top, freeing the layers it leaves empty.
void sub_remove(struct idr *idp, int shift, int id) {
  struct idr_layer *p = idp->top;
  struct idr_layer **pa[MAX_IDR_LEVEL + 1];
  struct idr_layer ***paa = &pa[0];

  *paa = nullptr;
  *++paa = &idp->top;
  while (shift > 0 && p) {
    int n = (id >> shift) & IDR_MASK;
    clear_bit32(n, p->full);  // the subtree can no longer be full
    *++paa = &p->slots[n];
    p = p->slots[n];
    shift -= IDR_BITS;
  }
  int n = id & IDR_MASK;
  if (likely(p && test_bit32(n, p->full))) {
    clear_bit32(n, p->full);
    RCU_INIT_POINTER(p->slots[n], nullptr);
    struct idr_layer *to_free = nullptr;
    while (*paa && !--((**paa)->count)) {
      if (to_free) free_layer(idp, to_free);
      to_free = **paa;
      **paa-- = nullptr;
    }
    if (!*paa) idp->layers = 0;
    if (to_free) free_layer(idp, to_free);
  } else {
    idr_remove_warning(id);
  }
}

// Finds the first non-NULL leaf slot at an ID >= *idp in the tree under `top`.
void *idr_next_entry(struct idr_layer *top, u32 *idp) {
  struct idr_layer *pa[MAX_IDR_LEVEL + 1];
  int top_level = top->level;
  u64 max = idr_max(top_level + 1);
  u64 id = *idp;
  int level = top_level;
  pa[level] = top;

  while (id <= max) {
    struct idr_layer *p = pa[level];
    unsigned int sh = IDR_BITS * level;
    unsigned int first = (id >> sh) & IDR_MASK;
    unsigned int i = first;
    struct idr_layer *child = nullptr;
    for (; i < IDR_SIZE; i++)
      if ((child = rcu_dereference_raw(p->slots[i]))) break;
    if (i == IDR_SIZE) {
      // This layer is used up: go on after its span, climbing past exhausted parents.
      // A next-slot index of 0 above means that layer is used up as well.
      if (level == top_level) return nullptr;
      id = ((id >> (sh + IDR_BITS)) + 1) << (sh + IDR_BITS);
      if (id > max) return nullptr;
      level++;
      while (level < top_level && ((id >> (IDR_BITS * level)) & IDR_MASK) == 0) level++;
      continue;
    }
    if (i != first) id = ((id >> (sh + IDR_BITS)) << (sh + IDR_BITS)) | ((u64)i << sh);
    if (id > max) return nullptr;
    if (level == 0) {
      *idp = (u32)id;
      return child;
    }
    pa[--level] = child;
  }
  return nullptr;
}

void free_bitmap(struct ida *ida, struct ida_leaf *bitmap) {
  {
    spin_guard_irqsave g(&ida->idr.lock);
    if (!ida->spare_leaf) {
      ida->spare_leaf = bitmap;
      bitmap = nullptr;
    }
  }
  kfree(bitmap);
}

void ida_remove_warning(int id) {
  warn_slowpath_fmt(kSource, __LINE__, "ida_remove called for id=%d which is not allocated.\n", id);
}

int idr_is_empty_one(int, void *, void *) { return 1; }

}  // namespace

// Creates the layer cache; the start-up sequence calls this once, before any map is used.
void __init idr_init_cache() {
  idr_layer_cache = kmem_cache_create("idr_layer_cache", sizeof(struct idr_layer), 0, SLAB_PANIC, nullptr);
}

void idr_init(struct idr *idp) {
  idp->hint = nullptr;
  idp->top = nullptr;
  idp->layers = 0;
  idp->cyclic_next = 0;
  spin_lock_init(&idp->lock);
  spin_guard_irqsave g(&idp->lock);
  idp->free_count = 0;
  idp->free_list = nullptr;
}

// Fills this CPU's reserve so that a following idr_alloc with a non-sleeping mask, under the
// caller's lock, finds its layers. A failed allocation just ends the fill.
void idr_preload(gfp_t gfp_mask) {
  IDR_WARN_ON_ONCE(in_interrupt());
  while (__this_cpu_read(idr_preload_cnt) < MAX_IDR_FREE) {
    auto *p = static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
    if (!p) break;
    p->slots[0] = __this_cpu_read(idr_preload_head);
    __this_cpu_write(idr_preload_head, p);
    __this_cpu_write(idr_preload_cnt, __this_cpu_read(idr_preload_cnt) + 1);
  }
}

// Allocates the lowest free ID in [start, end) (end <= 0: up to 2^31 - 1) and maps it to
// `ptr`. The caller serialises modifications of the map. Returns the ID, -EINVAL for a
// negative start, -ENOSPC, or -ENOMEM.
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask) {
  int max = end > 0 ? end - 1 : INT_MAX;
  struct idr_layer *pa[MAX_IDR_LEVEL + 1];

  if (IDR_WARN_ON_ONCE(start < 0)) return -EINVAL;
  if (unlikely(max < start)) return -ENOSPC;

  int id = idr_get_empty_slot(idr, start, pa, gfp_mask, nullptr);
  if (unlikely(id < 0)) return id;
  if (unlikely(id > max)) return -ENOSPC;
  idr_fill_slot(idr, ptr, id, pa);
  return id;
}

// As idr_alloc, but tries from the ID after the last one handed out first, wrapping to
// `start` when the range above it is used up.
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp_mask) {
  int id = idr_alloc(idr, ptr, max(start, idr->cyclic_next), end, gfp_mask);
  if (id == -ENOSPC) id = idr_alloc(idr, ptr, start, end, gfp_mask);
  if (likely(id >= 0)) idr->cyclic_next = (int)((u32)id + 1);  // past INT_MAX: back to start
  return id;
}

void *idr_find_slowpath(struct idr *idp, int id) {
  if (id < 0) return nullptr;
  struct idr_layer *p = rcu_dereference_raw(idp->top);
  if (!p) return nullptr;
  int n = (p->level + 1) * IDR_BITS;
  if ((u32)id > idr_max(p->level + 1)) return nullptr;
  while (n > 0 && p) {
    n -= IDR_BITS;
    p = rcu_dereference_raw(p->slots[(id >> n) & IDR_MASK]);
  }
  return p;
}

// Swaps the pointer stored for an allocated ID. Returns the old pointer, or an error pointer:
// -EINVAL for a negative ID, -ENOENT for an ID not allocated.
void *idr_replace(struct idr *idp, void *ptr, int id) {
  if (id < 0) return ERR_PTR(-EINVAL);
  struct idr_layer *p = idp->top;
  if (!p || (u32)id > idr_max(p->level + 1)) return ERR_PTR(-ENOENT);

  int n = p->level * IDR_BITS;
  while (n > 0 && p) {
    p = p->slots[(id >> n) & IDR_MASK];
    n -= IDR_BITS;
  }
  n = id & IDR_MASK;
  if (unlikely(!p || !test_bit32(n, p->full))) return ERR_PTR(-ENOENT);

  void *old = p->slots[n];
  rcu_assign_pointer(p->slots[n], (struct idr_layer *)ptr);
  return old;
}

// Frees an ID (not the object it maps to). Layers left empty go after a grace period; the tree
// loses at most one top level per call.
void idr_remove(struct idr *idp, int id) {
  if (id < 0) return;
  if ((u32)id > idr_max(idp->layers)) {
    idr_remove_warning(id);
    return;
  }
  sub_remove(idp, (idp->layers - 1) * IDR_BITS, id);

  struct idr_layer *top = idp->top;
  if (top && top->count == 1 && idp->layers > 1 && top->slots[0]) {
    rcu_assign_pointer(idp->top, top->slots[0]);
    --idp->layers;
    top->count = 0;
    free_layer(idp, top);
  }
}

// Calls fn(id, pointer, data) for every stored pointer in ascending ID order; a non-zero
// result ends the walk and is returned.
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data) {
  struct idr_layer *top = rcu_dereference_raw(idp->top);
  if (!top) return 0;
  u32 id = 0;
  for (;;) {
    void *p = idr_next_entry(top, &id);
    if (!p) return 0;
    int error = fn((int)id, p, data);
    if (error) return error;
    if (++id >= MAX_IDR_BIT) return 0;
  }
}

// Returns the first pointer stored at an ID >= *nextidp and sets *nextidp to that ID; NULL
// (leaving *nextidp alone) when there is none.
void *idr_get_next(struct idr *idp, int *nextidp) {
  if (*nextidp < 0) return nullptr;
  struct idr_layer *top = rcu_dereference_raw(idp->top);
  if (!top || (u32)*nextidp > idr_max(top->level + 1)) return nullptr;
  u32 id = (u32)*nextidp;
  void *p = idr_next_entry(top, &id);
  if (p) *nextidp = (int)id;
  return p;
}

bool idr_is_empty(struct idr *idp) { return !idr_for_each(idp, idr_is_empty_one, nullptr); }

// Frees every layer and the reserve; the stored objects are the caller's.
void idr_destroy(struct idr *idp) {
  struct idr_layer *top = idp->top;
  RCU_INIT_POINTER(idp->top, nullptr);
  if (top) {
    // Depth-first over the layers: pa[l] is the layer at level l, idx[l] its next slot.
    struct idr_layer *pa[MAX_IDR_LEVEL + 1];
    int idx[MAX_IDR_LEVEL + 1];
    int top_level = top->level;
    int l = top_level;
    pa[l] = top;
    idx[l] = 0;
    while (l <= top_level) {
      struct idr_layer *p = pa[l];
      if (l > 0 && idx[l] < IDR_SIZE) {
        struct idr_layer *child = p->slots[idx[l]++];
        if (child) {
          pa[--l] = child;
          idx[l] = 0;
        }
        continue;
      }
      free_layer(idp, p);
      l++;
    }
  }
  idp->layers = 0;

  while (struct idr_layer *p = get_from_free_list(idp)) kmem_cache_free(idr_layer_cache, p);
}

void ida_init(struct ida *ida) {
  idr_init(&ida->idr);
  spin_guard_irqsave g(&ida->idr.lock);
  ida->spare_leaf = nullptr;
}

// Whether the reserve is full, for the fill below; the allocations are made without the lock.
static bool ida_layers_full(struct ida *ida) {
  spin_guard_irqsave g(&ida->idr.lock);
  return ida->idr.free_count >= MAX_IDR_FREE;
}
static bool ida_has_spare_leaf(struct ida *ida) {
  spin_guard_irqsave g(&ida->idr.lock);
  return ida->spare_leaf != nullptr;
}

// Fills the allocator's reserve (layers and one spare leaf) so that the next
// ida_get_new_above can run under a spin lock. Returns 1, or 0 when memory is short.
int ida_pre_get(struct ida *ida, gfp_t gfp_mask) {
  while (!ida_layers_full(ida)) {
    auto *p = static_cast<struct idr_layer *>(kmem_cache_zalloc(idr_layer_cache, gfp_mask));
    if (!p) return 0;
    move_to_free_list(&ida->idr, p);
  }
  if (!ida_has_spare_leaf(ida)) {
    auto *bitmap = static_cast<struct ida_leaf *>(kmalloc(sizeof(struct ida_leaf), gfp_mask));
    if (!bitmap) return 0;
    free_bitmap(ida, bitmap);
  }
  return 1;
}

// Allocates the lowest free ID at or above `starting_id` into *p_id. Uses only the reserve
// that ida_pre_get filled: -EAGAIN asks the caller to refill it and retry. -ENOSPC when no ID
// below 2^31 is free.
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id) {
  struct idr_layer *pa[MAX_IDR_LEVEL + 1];
  if (starting_id < 0) return -EINVAL;
  int idr_id = starting_id / IDA_BITMAP_BITS;
  int offset = starting_id % IDA_BITMAP_BITS;

restart:
  int t = idr_get_empty_slot(&ida->idr, idr_id, pa, 0, &ida->idr);
  if (t < 0) return t == -ENOMEM ? -EAGAIN : t;
  if ((u64)t * IDA_BITMAP_BITS >= MAX_IDR_BIT) return -ENOSPC;
  if (t != idr_id) offset = 0;
  idr_id = t;

  auto *bitmap = (struct ida_leaf *)pa[0]->slots[idr_id & IDR_MASK];
  if (!bitmap) {
    {
      spin_guard_irqsave g(&ida->idr.lock);
      bitmap = ida->spare_leaf;
      ida->spare_leaf = nullptr;
    }
    if (!bitmap) return -EAGAIN;
    // Volatile stores: a plain loop may be turned into a call to memset.
    WRITE_ONCE(bitmap->busy, 0);
    for (u32 &w : bitmap->bits) WRITE_ONCE(w, 0u);
    rcu_assign_pointer(pa[0]->slots[idr_id & IDR_MASK], (struct idr_layer *)bitmap);
    pa[0]->count++;
  }

  t = (int)next_zero_bit32(bitmap->bits, IDA_BITMAP_BITS, offset);
  if (t == IDA_BITMAP_BITS) {
    idr_id++;
    offset = 0;
    goto restart;
  }
  u64 id = (u64)idr_id * IDA_BITMAP_BITS + t;
  if (id >= MAX_IDR_BIT) return -ENOSPC;

  set_bit32(t, bitmap->bits);
  if (++bitmap->busy == IDA_BITMAP_BITS) idr_mark_full(pa, idr_id);
  *p_id = (int)id;

  // Give back one reserve layer per allocation so that a large map does not keep them all.
  if (struct idr_layer *p = get_from_free_list(&ida->idr)) kmem_cache_free(idr_layer_cache, p);
  return 0;
}

void ida_remove(struct ida *ida, int id) {
  if (id < 0) {
    ida_remove_warning(id);
    return;
  }
  struct idr_layer *p = ida->idr.top;
  int shift = (ida->idr.layers - 1) * IDR_BITS;
  int idr_id = id / IDA_BITMAP_BITS;
  int offset = id % IDA_BITMAP_BITS;

  if ((u32)idr_id > idr_max(ida->idr.layers)) {
    ida_remove_warning(id);
    return;
  }
  while (shift > 0 && p) {
    int n = (idr_id >> shift) & IDR_MASK;
    clear_bit32(n, p->full);
    p = p->slots[n];
    shift -= IDR_BITS;
  }
  if (!p) {
    ida_remove_warning(id);
    return;
  }
  int n = idr_id & IDR_MASK;
  clear_bit32(n, p->full);
  auto *bitmap = (struct ida_leaf *)p->slots[n];
  if (!bitmap || !test_bit32(offset, bitmap->bits)) {
    ida_remove_warning(id);
    return;
  }
  clear_bit32(offset, bitmap->bits);
  if (--bitmap->busy == 0) {
    set_bit32(n, p->full);  // idr_remove takes only slots marked in use
    idr_remove(&ida->idr, idr_id);
    free_bitmap(ida, bitmap);
  }
}

// Frees the layers and the spare leaf; leaves still holding IDs are the caller's to empty first.
void ida_destroy(struct ida *ida) {
  idr_destroy(&ida->idr);
  struct ida_leaf *spare;
  {
    spin_guard_irqsave g(&ida->idr.lock);
    spare = ida->spare_leaf;
    ida->spare_leaf = nullptr;
  }
  kfree(spare);
}

// Allocates an ID in [start, end) (end 0: no upper limit) with its own locking. Returns the ID,
// -ENOMEM or -ENOSPC.
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask) {
  BUG_ON((int)start < 0);
  BUG_ON((int)end < 0);
  unsigned int max;
  if (end == 0) {
    max = MAX_IDR_BIT;
  } else {
    BUG_ON(end < start);
    max = end - 1;
  }

  int ret;
  do {
    if (!ida_pre_get(ida, gfp_mask)) return -ENOMEM;
    spin_guard_irqsave g(&simple_ida_lock);
    int id;
    ret = ida_get_new_above(ida, (int)start, &id);
    if (!ret) {
      if ((unsigned int)id > max) {
        ida_remove(ida, id);
        ret = -ENOSPC;
      } else {
        ret = id;
      }
    }
  } while (unlikely(ret == -EAGAIN));
  return ret;
}

void ida_simple_remove(struct ida *ida, unsigned int id) {
  BUG_ON((int)id < 0);
  spin_guard_irqsave g(&simple_ida_lock);
  ida_remove(ida, (int)id);
}
