// Radix tree with 64-slot nodes and three tags summarised up to the root.
//
// A node with `shift` s covers 64 << s indices; slot i holds the subtree (or entry) for the
// indices whose bits s..s+5 are i. A tree holding only index 0 keeps the entry in `top` with no
// node at all. Writers publish with release stores and free nodes after an RCU-sched grace
// period; a node dropped by a shrink keeps the retry marker in slot 0 so that readers that
// still reach it look again from the top.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/slab.h>

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

namespace {

constexpr const char *kSource = "lib/radix-tree";

struct kmem_cache *radix_tree_node_cachep;

// Nodes in a full tree of each height 0..6.
u32 height_to_maxnodes[RADIX_TREE_MAX_PATH + 1];

constexpr gfp_t kRootTagMask = ((1u << RADIX_TREE_MAX_TAGS) - 1) << ROOT_TAG_SHIFT;

struct radix_tree_node *entry_to_node(void *ptr) {
  return (struct radix_tree_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}
void *node_to_entry(struct radix_tree_node *node) {
  return (void *)((unsigned long)node | RADIX_TREE_INTERNAL_NODE);
}
bool is_retry(const void *p) { return p == radix_tree_retry_marker(); }

// Largest index below a node of this shift, relative to its start; the full 32 bits at the top.
u32 shift_maxindex(unsigned int shift) {
  u64 m = ((u64)RADIX_TREE_MAP_SIZE << shift) - 1;
  return m > U32_MAX ? U32_MAX : (u32)m;
}
u32 node_maxindex(const struct radix_tree_node *node) { return shift_maxindex(node->shift); }

gfp_t root_gfp_mask(const struct radix_tree_root *root) { return root->alloc_flags & ~kRootTagMask; }
bool root_tag_get(const struct radix_tree_root *root, unsigned int tag) {
  return root->alloc_flags & (1u << (tag + ROOT_TAG_SHIFT));
}
void root_tag_set(struct radix_tree_root *root, unsigned int tag) { root->alloc_flags |= 1u << (tag + ROOT_TAG_SHIFT); }
void root_tag_clear(struct radix_tree_root *root, unsigned int tag) {
  root->alloc_flags &= ~(1u << (tag + ROOT_TAG_SHIFT));
}
void root_tag_clear_all(struct radix_tree_root *root) { root->alloc_flags &= ~kRootTagMask; }
gfp_t root_tags(const struct radix_tree_root *root) { return root->alloc_flags & kRootTagMask; }

bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int offset) {
  return (node->tags[tag][offset / 32] >> (offset % 32)) & 1;
}
void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset) {
  node->tags[tag][offset / 32] |= 1u << (offset % 32);
}
void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset) {
  node->tags[tag][offset / 32] &= ~(1u << (offset % 32));
}
bool any_tag_set(const struct radix_tree_node *node, unsigned int tag) {
  for (u32 w : node->tags[tag])
    if (w) return true;
  return false;
}
// First slot at or above `from` with the tag set, or RADIX_TREE_MAP_SIZE.
unsigned int next_tagged(const struct radix_tree_node *node, unsigned int tag, unsigned int from) {
  while (from < RADIX_TREE_MAP_SIZE) {
    u32 w = node->tags[tag][from / 32] & (~0u << (from % 32));
    if (w) return (from & ~31u) + __builtin_ctz(w);
    from = (from & ~31u) + 32;
  }
  return RADIX_TREE_MAP_SIZE;
}

// The top as an internal pointer or entry, its largest index, and the number of index bits
// the tree covers (0 without a node).
unsigned int load_root(struct radix_tree_root *root, void **topp, u32 *maxindex) {
  void *top = rcu_dereference_raw(root->top);
  *topp = top;
  if (likely(radix_tree_is_internal_node(top) && !is_retry(top))) {
    struct radix_tree_node *node = entry_to_node(top);
    *maxindex = node_maxindex(node);
    return node->shift + RADIX_TREE_MAP_SHIFT;
  }
  *maxindex = 0;
  return 0;
}

static_assert(sizeof(struct radix_tree_node) % sizeof(unsigned long) == 0);

void radix_tree_node_ctor(void *arg) {
  auto *node = static_cast<struct radix_tree_node *>(arg);
  // Volatile stores: a plain loop may be turned into a call to memset.
  auto *words = reinterpret_cast<volatile unsigned long *>(node);
  for (size_t i = 0; i < sizeof(*node) / sizeof(unsigned long); i++) words[i] = 0;
  INIT_LIST_HEAD(&node->private_list);
}

// A node for `root`. Without permission to sleep the slab is tried quietly first (callers that
// did not preload leave the reserve to those that did), then this CPU's preload chain.
struct radix_tree_node *radix_tree_node_alloc(struct radix_tree_root *root) {
  gfp_t gfp_mask = root_gfp_mask(root);
  struct radix_tree_node *ret;
  if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt()) {
    ret = static_cast<struct radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask | __GFP_NOWARN));
    if (!ret) {
      struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
      if (rtp->nr) {
        ret = rtp->nodes;
        rtp->nodes = static_cast<struct radix_tree_node *>(ret->private_data);
        ret->private_data = nullptr;
        rtp->nr--;
      }
    }
  } else {
    ret = static_cast<struct radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
  }
  VX_ASSERT(!radix_tree_is_internal_node(ret));
  return ret;
}

// Returns a node to the cache all-zero. A node is freed empty or (after a shrink) holding only
// slot 0 with its tags; parent and private_data were overlaid by the RCU record, and shift and
// offset are still those it had in the tree.
void radix_tree_node_rcu_free(struct rcu_head *head) {
  struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);
  for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) tag_clear(node, tag, 0);
  node->slots[0] = nullptr;
  node->count = 0;
  node->parent = nullptr;
  node->private_data = nullptr;
  node->shift = 0;
  node->offset = 0;
  kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_node_free(struct radix_tree_node *node) { call_rcu_sched(&node->rcu_head, radix_tree_node_rcu_free); }

int radix_tree_preload_nodes(gfp_t gfp_mask, unsigned int nr) {
  while (this_cpu_ptr(&radix_tree_preloads)->nr < nr) {
    auto *node = static_cast<struct radix_tree_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask & ~__GFP_ACCOUNT));
    if (!node) return -ENOMEM;
    struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
    if (rtp->nr < nr) {
      node->private_data = rtp->nodes;
      rtp->nodes = node;
      rtp->nr++;
    } else {
      kmem_cache_free(radix_tree_node_cachep, node);
    }
  }
  return 0;
}

// Adds nodes on top until the tree covers `maxindex`. `shift` is the number of index bits the
// tree covers now. Returns the number it covers afterwards, or -ENOMEM (nodes added so far stay).
int radix_tree_extend(struct radix_tree_root *root, u32 maxindex, unsigned int shift) {
  unsigned int maxshift = 0;
  while ((u64)maxindex > shift_maxindex(maxshift)) maxshift += RADIX_TREE_MAP_SHIFT;
  if (maxshift < shift) maxshift = shift;

  void *slot = root->top;
  if (!slot) return (int)(maxshift + RADIX_TREE_MAP_SHIFT);  // built on the way down

  do {
    struct radix_tree_node *node = radix_tree_node_alloc(root);
    if (!node) return -ENOMEM;
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      if (root_tag_get(root, tag)) tag_set(node, tag, 0);
    BUG_ON(shift > 32);
    node->shift = (u8)shift;
    node->offset = 0;
    node->count = 1;
    node->parent = nullptr;
    if (radix_tree_is_internal_node(slot)) entry_to_node(slot)->parent = node;
    node->slots[0] = slot;
    slot = node_to_entry(node);
    rcu_assign_pointer(root->top, slot);
    shift += RADIX_TREE_MAP_SHIFT;
  } while (shift <= maxshift);
  return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Clears `tag` for slot `offset` of `node` and, while a node is left without that tag, for
// the node in its parent; at the top, the root's summary bit.
void node_tag_clear(struct radix_tree_root *root, struct radix_tree_node *node, unsigned int tag,
                    unsigned int offset) {
  while (node) {
    if (!tag_get(node, tag, offset)) return;  // the summaries above are already right
    tag_clear(node, tag, offset);
    if (any_tag_set(node, tag)) return;
    offset = node->offset;
    node = node->parent;
  }
  root_tag_clear(root, tag);
}

// Drops top nodes that only hold slot 0, as long as what slot 0 holds can stand at the top.
bool radix_tree_shrink(struct radix_tree_root *root) {
  bool shrunk = false;
  for (;;) {
    void *top = root->top;
    if (!radix_tree_is_internal_node(top)) break;
    struct radix_tree_node *node = entry_to_node(top);
    if (node->count != 1) break;
    void *child = node->slots[0];
    if (!child) break;
    // Only index 0 can live in `top`: an entry under a node of shift > 0 covers more.
    if (!radix_tree_is_internal_node(child) && node->shift) break;
    if (radix_tree_is_internal_node(child)) entry_to_node(child)->parent = nullptr;

    // Readers see either the old node (still intact) or the new top. A reader that already
    // holds the old node's slot 0 of an entry must not keep using it as a slot of the tree.
    WRITE_ONCE(root->top, child);
    node->count = 0;
    if (!radix_tree_is_internal_node(child)) WRITE_ONCE(node->slots[0], radix_tree_retry_marker());
    radix_tree_node_free(node);
    shrunk = true;
  }
  return shrunk;
}

// Locate: one pass from the top along `index`, scanning the node it reaches. Returns the
// index to continue from (beyond 32 bits: the end), or sets *found and returns the index of
// the entry.
u64 locate_pass(struct radix_tree_node *node, void *item, u64 index, bool *found) {
  for (;;) {
    unsigned int shift = node->shift;
    u64 node_start = index & ~(u64)shift_maxindex(shift);
    unsigned int i = (index >> shift) & RADIX_TREE_MAP_MASK;
    struct radix_tree_node *child = nullptr;
    for (; i < RADIX_TREE_MAP_SIZE; i++) {
      u64 slot_start = node_start + ((u64)i << shift);
      if (slot_start > index) index = slot_start;
      void *entry = rcu_dereference_raw(node->slots[i]);
      if (is_retry(entry)) return index;
      if (radix_tree_is_internal_node(entry)) {
        child = entry_to_node(entry);
        break;
      }
      if (entry && entry == item) {
        *found = true;
        return slot_start;
      }
    }
    if (!child) return node_start + ((u64)RADIX_TREE_MAP_SIZE << shift);
    node = child;
  }
}

}  // namespace

struct notifier_block radix_tree_callback_nb = {radix_tree_callback, nullptr, 0};

// A CPU that went away leaves its preload chain; give the nodes back to the cache.
int radix_tree_callback(struct notifier_block *, unsigned long action, void *hcpu) {
  int cpu = (int)(long)hcpu;
  if ((action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN)) && cpu >= 0 && cpu < NR_CPUS) {
    struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
    while (rtp->nr) {
      struct radix_tree_node *node = rtp->nodes;
      rtp->nodes = static_cast<struct radix_tree_node *>(node->private_data);
      node->private_data = nullptr;
      kmem_cache_free(radix_tree_node_cachep, node);
      rtp->nr--;
    }
  }
  return NOTIFY_OK;
}

// Creates the node cache and the per-height node counts; run once from the start-up sequence.
void __init radix_tree_init() {
  radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
                                             SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
  u32 nodes = 0, level = 1;
  for (unsigned int h = 0; h <= RADIX_TREE_MAX_PATH; h++) {
    height_to_maxnodes[h] = nodes;
    nodes += level;
    level *= RADIX_TREE_MAP_SIZE;
  }
  register_cpu_notifier(&radix_tree_callback_nb);
}

// Fills this CPU's reserve to the standard 11 nodes. The caller then inserts without sleeping.
// Returns 0, or -ENOMEM keeping what was reserved.
int radix_tree_preload(gfp_t gfp_mask) {
  static bool warned;
  if (!gfpflags_allow_blocking(gfp_mask) && !warned) {
    warned = true;
    warn_slowpath_null(kSource, __LINE__);
  }
  return radix_tree_preload_nodes(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

// As radix_tree_preload when the flags allow sleeping; otherwise nothing (the insertion's own
// allocation must do).
int radix_tree_maybe_preload(gfp_t gfp_mask) {
  if (gfpflags_allow_blocking(gfp_mask)) return radix_tree_preload_nodes(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
  return 0;
}

// Reserves enough nodes to insert 2^order consecutive entries without sleeping.
int radix_tree_maybe_preload_order(gfp_t gfp_mask, int order) {
  if (!gfpflags_allow_blocking(gfp_mask)) return 0;
  u64 nr_subtrees = 1ull << order;
  unsigned int height = 0;
  while (nr_subtrees > RADIX_TREE_MAP_SIZE) {
    nr_subtrees /= RADIX_TREE_MAP_SIZE;
    height++;
  }
  u64 nr_nodes = (RADIX_TREE_PRELOAD_SIZE - height) + nr_subtrees * height_to_maxnodes[height];
  return radix_tree_preload_nodes(gfp_mask, (unsigned int)min(nr_nodes, (u64)U32_MAX));
}

// Finds or builds the slot for `index` (covering 2^order indices). Returns 0 with *nodep the
// node holding the slot (NULL for the root's own slot) and *slotp its address, or -ENOMEM.
int __radix_tree_create(struct radix_tree_root *root, u32 index, unsigned int order,
                        struct radix_tree_node **nodep, void ***slotp) {
  struct radix_tree_node *node = nullptr;
  void **slot = &root->top;
  u32 maxindex;
  void *child;
  u32 max = order >= 32 ? U32_MAX : index | ((1u << order) - 1);
  unsigned int shift = load_root(root, &child, &maxindex);

  if (max > maxindex) {
    int error = radix_tree_extend(root, max, shift);
    if (error < 0) return error;
    shift = (unsigned int)error;
    child = root->top;
    // An entry as wide as the whole tree still needs a node: `top` answers index 0 only.
    if (order == shift) shift += RADIX_TREE_MAP_SHIFT;
  }

  while (shift > order) {
    shift -= RADIX_TREE_MAP_SHIFT;
    if (!child) {
      child = radix_tree_node_alloc(root);
      if (!child) return -ENOMEM;
      struct radix_tree_node *n = static_cast<struct radix_tree_node *>(child);
      n->shift = (u8)shift;
      n->offset = node ? (u8)(slot - node->slots) : 0;
      n->parent = node;
      child = node_to_entry(n);
      rcu_assign_pointer(*slot, child);
      if (node) node->count++;
    } else if (!radix_tree_is_internal_node(child)) {
      break;
    }
    node = entry_to_node(child);
    slot = &node->slots[(index >> node->shift) & RADIX_TREE_MAP_MASK];
    child = *slot;
  }

  if (nodep) *nodep = node;
  if (slotp) *slotp = slot;
  return 0;
}

// Inserts `item` at `index`. Returns 0, -ENOMEM, or -EEXIST when the slot is taken.
int __radix_tree_insert(struct radix_tree_root *root, u32 index, unsigned int order, void *item) {
  struct radix_tree_node *node;
  void **slot;
  BUG_ON(radix_tree_is_internal_node(item));

  int error = __radix_tree_create(root, index, order, &node, &slot);
  if (error) return error;
  if (*slot) return -EEXIST;
  rcu_assign_pointer(*slot, item);

  if (node) {
    unsigned int offset = slot - node->slots;
    node->count++;
    BUG_ON(tag_get(node, 0, offset));
    BUG_ON(tag_get(node, 1, offset));
    BUG_ON(tag_get(node, 2, offset));
  } else {
    BUG_ON(root_tags(root));
  }
  return 0;
}

// Looks `index` up, under RCU or the writer's lock. Returns the entry (NULL when absent) and,
// when found, its node (NULL for the root's slot) and slot address.
void *__radix_tree_lookup(struct radix_tree_root *root, u32 index, struct radix_tree_node **nodep,
                          void ***slotp) {
  struct radix_tree_node *parent;
  void **slot;
  void *node;
  u32 maxindex;

restart:
  parent = nullptr;
  slot = &root->top;
  load_root(root, &node, &maxindex);
  if (index > maxindex) return nullptr;

  while (radix_tree_is_internal_node(node)) {
    if (is_retry(node)) goto restart;
    parent = entry_to_node(node);
    slot = &parent->slots[(index >> parent->shift) & RADIX_TREE_MAP_MASK];
    node = rcu_dereference_raw(*slot);
  }

  if (nodep) *nodep = parent;
  if (slotp) *slotp = slot;
  return node;
}

void *radix_tree_lookup(struct radix_tree_root *root, u32 index) {
  return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void **radix_tree_lookup_slot(struct radix_tree_root *root, u32 index) {
  void **slot;
  if (!__radix_tree_lookup(root, index, nullptr, &slot)) return nullptr;
  return slot;
}

// Tags the entry at `index`, which must exist. Returns the entry.
void *radix_tree_tag_set(struct radix_tree_root *root, u32 index, unsigned int tag) {
  void *node;
  u32 maxindex;
  load_root(root, &node, &maxindex);
  BUG_ON(index > maxindex);

  while (radix_tree_is_internal_node(node)) {
    struct radix_tree_node *parent = entry_to_node(node);
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    node = parent->slots[offset];
    BUG_ON(!node);
    if (!tag_get(parent, tag, offset)) tag_set(parent, tag, offset);
  }
  BUG_ON(!node);
  if (!root_tag_get(root, tag)) root_tag_set(root, tag);
  return node;
}

// Clears a tag of the entry at `index` and the summaries it leaves empty. Returns the entry,
// or NULL when there is none.
void *radix_tree_tag_clear(struct radix_tree_root *root, u32 index, unsigned int tag) {
  struct radix_tree_node *node;
  void **slot;
  void *entry = __radix_tree_lookup(root, index, &node, &slot);
  if (!entry) return nullptr;
  if (node)
    node_tag_clear(root, node, tag, slot - node->slots);
  else
    root_tag_clear(root, tag);
  return entry;
}

int radix_tree_tag_get(struct radix_tree_root *root, u32 index, unsigned int tag) {
  void *node;
  u32 maxindex;
  if (!root_tag_get(root, tag)) return 0;
  load_root(root, &node, &maxindex);
  if (index > maxindex || !node) return 0;

  while (radix_tree_is_internal_node(node)) {
    if (is_retry(node)) break;
    struct radix_tree_node *parent = entry_to_node(node);
    unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
    if (!tag_get(parent, tag, offset)) return 0;
    node = rcu_dereference_raw(parent->slots[offset]);
    if (!node) return 0;
  }
  return 1;
}

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag) { return root_tag_get(root, tag); }

// The out-of-line step of the iteration: finds the next chunk at or after iter->next_index.
void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter, unsigned int flags) {
  unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
  bool tagged = flags & RADIX_TREE_ITER_TAGGED;

  if (tagged && !root_tag_get(root, tag)) return nullptr;

  // next_index 0 after a chunk was handed out: the index space has wrapped.
  u64 index = iter->next_index;
  if (!index && iter->index) return nullptr;

restart:
  void *child;
  u32 maxindex;
  load_root(root, &child, &maxindex);
  if (index > maxindex || !child) return nullptr;

  if (!radix_tree_is_internal_node(child)) {
    iter->index = (u32)index;
    iter->next_index = maxindex + 1;
    iter->tags = 1;
    iter->shift = 0;
    return &root->top;
  }

  struct radix_tree_node *node;
  unsigned int offset;
  do {
    node = entry_to_node(child);
    offset = (index >> node->shift) & RADIX_TREE_MAP_MASK;
    if (tagged ? !tag_get(node, tag, offset) : !node->slots[offset]) {
      // A hole: a contiguous walk ends; otherwise skip to the next used (or tagged) slot.
      if (flags & RADIX_TREE_ITER_CONTIG) return nullptr;
      if (tagged) {
        offset = next_tagged(node, tag, offset + 1);
      } else {
        while (++offset < RADIX_TREE_MAP_SIZE)
          if (node->slots[offset]) break;
      }
      index &= ~(u64)node_maxindex(node);
      index += (u64)offset << node->shift;
      if (index > U32_MAX) return nullptr;  // wrapped
      if (offset == RADIX_TREE_MAP_SIZE) goto restart;
    }
    child = rcu_dereference_raw(node->slots[offset]);
    if (!child || is_retry(child)) goto restart;
  } while (radix_tree_is_internal_node(child));

  u64 start = (index & ~(u64)node_maxindex(node)) | ((u64)offset << node->shift);
  u64 end = (index | node_maxindex(node)) + 1;
  iter->index = (u32)start;
  iter->next_index = (u32)end;  // 0 at the very end
  iter->shift = node->shift;

  if (tagged) {
    unsigned int word = offset / 32, bit = offset % 32;
    iter->tags = node->tags[tag][word] >> bit;
    if (word < RADIX_TREE_TAG_WORDS - 1) {
      // A chunk hands out one word of tags: the rest of this one and the start of the next.
      if (bit) iter->tags |= node->tags[tag][word + 1] << (32 - bit);
      iter->next_index = (u32)min(start + ((u64)32 << node->shift), end);
    }
  }
  return node->slots + offset;
}

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results, u32 first_index,
                                    unsigned int max_items) {
  struct radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  if (unlikely(!max_items)) return 0;

  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[ret] = rcu_dereference_raw(*slot);
    if (!results[ret]) continue;
    if (radix_tree_is_internal_node(results[ret])) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (++ret == max_items) break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results, u32 *indices,
                                         u32 first_index, unsigned int max_items) {
  struct radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  if (unlikely(!max_items)) return 0;

  radix_tree_for_each_slot(slot, root, &iter, first_index) {
    results[ret] = slot;
    if (indices) indices[ret] = iter.index;
    if (++ret == max_items) break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results, u32 first_index,
                                        unsigned int max_items, unsigned int tag) {
  struct radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  if (unlikely(!max_items)) return 0;

  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[ret] = rcu_dereference_raw(*slot);
    if (!results[ret]) continue;
    if (radix_tree_is_internal_node(results[ret])) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (++ret == max_items) break;
  }
  return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results, u32 first_index,
                                             unsigned int max_items, unsigned int tag) {
  struct radix_tree_iter iter;
  void **slot;
  unsigned int ret = 0;
  if (unlikely(!max_items)) return 0;

  radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
    results[ret] = slot;
    if (++ret == max_items) break;
  }
  return ret;
}

// Sets `settag` on up to `nr_to_tag` entries in [*first_indexp, last_index] that carry `iftag`.
// Stores the index to continue from in *first_indexp; returns the number tagged.
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root, u32 *first_indexp, u32 last_index,
                                             unsigned long nr_to_tag, unsigned int iftag, unsigned int settag) {
  void *child;
  u32 maxindex;
  u64 index = *first_indexp;
  unsigned long tagged = 0;

  load_root(root, &child, &maxindex);
  last_index = min(last_index, maxindex);
  if (index > last_index || !nr_to_tag) return 0;
  if (!root_tag_get(root, iftag)) {
    *first_indexp = last_index + 1;
    return 0;
  }
  if (!radix_tree_is_internal_node(child)) {
    *first_indexp = last_index + 1;
    root_tag_set(root, settag);
    return 1;
  }

  struct radix_tree_node *node = entry_to_node(child);
  for (;;) {
    unsigned int offset = (index >> node->shift) & RADIX_TREE_MAP_MASK;
    void *entry = node->slots[offset];
    if (entry && tag_get(node, iftag, offset)) {
      if (radix_tree_is_internal_node(entry)) {
        node = entry_to_node(entry);
        continue;
      }
      tagged++;
      tag_set(node, settag, offset);
      for (struct radix_tree_node *n = node; n->parent; n = n->parent) {
        if (tag_get(n->parent, settag, n->offset)) break;
        tag_set(n->parent, settag, n->offset);
      }
    }

    // On to the next slot, climbing out of nodes that are used up.
    index = ((index >> node->shift) + 1) << node->shift;
    if (index > last_index || index > U32_MAX) break;
    while (((index >> node->shift) & RADIX_TREE_MAP_MASK) == 0) node = node->parent;
    if (tagged >= nr_to_tag) break;
  }

  if (tagged > 0) root_tag_set(root, settag);
  *first_indexp = (u32)index;
  return tagged;
}

// Finds the index of `item` by scanning the whole tree. Returns all ones when it is absent.
u32 radix_tree_locate_item(struct radix_tree_root *root, void *item) {
  u64 index = 0;
  bool found = false;
  for (;;) {
    rcu_read_lock();
    void *top = rcu_dereference_raw(root->top);
    if (!radix_tree_is_internal_node(top) || is_retry(top)) {
      rcu_read_unlock();
      return top && top == item ? 0 : U32_MAX;
    }
    struct radix_tree_node *node = entry_to_node(top);
    if (index > node_maxindex(node)) {
      rcu_read_unlock();
      return U32_MAX;
    }
    index = locate_pass(node, item, index, &found);
    rcu_read_unlock();
    if (found) return (u32)index;
    if (index > U32_MAX) return U32_MAX;
    _cond_resched();
  }
}

// Deletes the entry at `index` if it is `item` (or anything, with item NULL). Returns the
// deleted entry or NULL.
void *radix_tree_delete_item(struct radix_tree_root *root, u32 index, void *item) {
  struct radix_tree_node *node;
  void **slot;
  void *entry = __radix_tree_lookup(root, index, &node, &slot);
  if (!entry) return nullptr;
  if (item && entry != item) return nullptr;

  if (!node) {
    root_tag_clear_all(root);
    WRITE_ONCE(root->top, nullptr);
    return entry;
  }

  unsigned int offset = slot - node->slots;
  for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) node_tag_clear(root, node, tag, offset);
  WRITE_ONCE(node->slots[offset], nullptr);
  node->count--;
  __radix_tree_delete_node(root, node);
  return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, u32 index) { return radix_tree_delete_item(root, index, nullptr); }

// Frees `node` and its ancestors while they are empty, then shrinks the tree if the top can
// go. Returns true when a node was freed.
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node) {
  bool deleted = false;
  while (node) {
    if (node->count) {
      if (node_to_entry(node) == root->top) deleted |= radix_tree_shrink(root);
      return deleted;
    }
    struct radix_tree_node *parent = node->parent;
    if (parent) {
      WRITE_ONCE(parent->slots[node->offset], nullptr);
      parent->count--;
    } else {
      root_tag_clear_all(root);
      WRITE_ONCE(root->top, nullptr);
    }
    radix_tree_node_free(node);
    deleted = true;
    node = parent;
  }
  return deleted;
}

// Replaces the entry at `index` (which must be present) and clears its tags. Returns the node
// holding the slot, NULL for the root's slot.
struct radix_tree_node *radix_tree_replace_clear_tags(struct radix_tree_root *root, u32 index, void *entry) {
  struct radix_tree_node *node = nullptr;
  void **slot = nullptr;
  __radix_tree_lookup(root, index, &node, &slot);
  BUG_ON(!slot);
  if (node) {
    unsigned int offset = slot - node->slots;
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++) node_tag_clear(root, node, tag, offset);
  } else {
    root_tag_clear_all(root);
  }
  radix_tree_replace_slot(slot, entry);
  return node;
}
