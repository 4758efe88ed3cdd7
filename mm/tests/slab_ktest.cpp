// In-kernel checks of the slab common layer and the SLAB allocator on the running system.
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/spinlock.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>

#include "../slab_internal.h"
#include "seq_text.h"

// Checks the slab common layer and the SLAB allocator on the live system: how kmalloc sizes map to
// cache classes, when caches merge, how slabs are laid out, what destroying a busy cache does, how
// free_block handles the node lists, and what bulk calls and slabinfo produce. Each test creates
// its own caches and destroys them at the end, except where a boot kmalloc cache is used.
// class_name gives the name of the cache that kmalloc_slab picks for a size.
static const char *class_name(size_t size) {
  struct kmem_cache *c = kmalloc_slab(size, __GFP_NOWARN);
  return ZERO_OR_NULL_PTR(c) ? "" : c->name;
}

KTEST_LATE(slab, kmalloc_classes) {
  // A zero size gets the zero-size marker instead of a cache.
  KEXPECT_TRUE(kmalloc_slab(0, 0) == ZERO_SIZE_MARKER);
  static const struct { size_t size; const char *name; } cases[] = {
      {1, "kmalloc-node"}, {128, "kmalloc-node"}, {129, "kmalloc-256"}, {192, "kmalloc-256"},
      {193, "kmalloc-256"}, {257, "kmalloc-512"}, {4194304, "kmalloc-4194304"}};
  // Sizes 1 to 128 map to kmalloc-node, 129 to 256 map to kmalloc-256 (192 gets no class of its
  // own), 257 maps to kmalloc-512, and 4194304 is the largest class.
  for (const auto &c : cases) KEXPECT_EQ(0, strcmp(c.name, class_name(c.size)));
  // One byte past the largest class has no cache, so kmalloc returns null; __GFP_NOWARN keeps the
  // failure quiet.
  KEXPECT_TRUE(kmalloc_slab(4194305, __GFP_NOWARN) == nullptr);
  KEXPECT_TRUE(kmalloc(4194305, GFP_KERNEL | __GFP_NOWARN) == nullptr);
  KEXPECT_TRUE(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_MARKER);
  void *p = kmalloc(100, GFP_KERNEL);
  KASSERT_TRUE(p != nullptr);
  // The 100-byte request is served from the 128 class, so ksize reports 128.
  KEXPECT_EQ(128u, ksize(p));
  // Growing within the usable 128 bytes keeps the same object; 129 crosses into kmalloc-256 and
  // gives a new one.
  KEXPECT_TRUE(krealloc(p, 128, GFP_KERNEL) == p);
  void *q = krealloc(p, 129, GFP_KERNEL);
  KASSERT_TRUE(q != nullptr && q != p);
  KEXPECT_EQ(256u, ksize(q));
  KEXPECT_TRUE(krealloc(q, 0, GFP_KERNEL) == ZERO_SIZE_MARKER);
  KEXPECT_EQ(0u, ksize(ZERO_SIZE_MARKER));
  // These checks pass only if freeing null or the zero-size marker returns without touching
  // memory.
  kfree(nullptr);
  kfree(ZERO_SIZE_MARKER);
  kzfree(ZERO_SIZE_MARKER);
}

static void ctor_nop(void *) {}

KTEST_LATE(slab, merging) {
  struct kmem_cache *a = kmem_cache_create("ktest-a", 120, 0, 0, nullptr);
  KASSERT_TRUE(a != nullptr);
  struct kmem_cache *b = kmem_cache_create("ktest-b", 120, 0, 0, nullptr);
  // The same size, no constructor and no flags make the second create reuse the first cache;
  // refcount counts both creators.
  KEXPECT_TRUE(a == b);
  KEXPECT_EQ(2, a->refcount);
  struct kmem_cache *c = kmem_cache_create("ktest-c", 120, 0, 0, ctor_nop);
  struct kmem_cache *d = kmem_cache_create("ktest-d", 120, 0, SLAB_RCU_PAGES, nullptr);
  struct kmem_cache *e = kmem_cache_create("ktest-e", 120, 0, SLAB_RECLAIMABLE, nullptr);
  // A constructor, SLAB_RCU_PAGES or SLAB_RECLAIMABLE each keeps a new cache from merging with a.
  KEXPECT_TRUE(c != a && d != a && e != a && c && d && e);
  // 124 rounds to 128: not within 4 bytes of the 120-byte cache... but 122 is.
  struct kmem_cache *f = kmem_cache_create("ktest-f", 122, 0, 0, nullptr);
  KEXPECT_TRUE(f != a);
  // Destroying b only drops a reference, so a lives on with refcount 1.
  kmem_cache_destroy(b);
  KEXPECT_EQ(1, a->refcount);
  struct kmem_cache *all[] = {a, c, d, e, f};
  for (struct kmem_cache *x : all) kmem_cache_destroy(x);
}

KTEST_LATE(slab, layouts) {
  // (Without a never-merge flag it would share "kmalloc-node".)
  struct kmem_cache *a = kmem_cache_create("ktest-128", 128, 128, SLAB_NO_LEAK_TRACE, nullptr);
  KASSERT_TRUE(a != nullptr);
  // Thirty-two 128-byte objects fill 4096 bytes, which leaves no room for colour offsets.
  KEXPECT_TRUE(a->flags & CFLGS_IN_OBJECT);
  KEXPECT_EQ(0u, a->gfporder);
  KEXPECT_EQ(32u, a->num);
  KEXPECT_EQ(0u, a->colour);
  struct kmem_cache *b = kmem_cache_create("ktest-16", 16, 0, SLAB_NO_LEAK_TRACE, nullptr);
  KASSERT_TRUE(b != nullptr);
  // The 16-byte cache keeps its freelist on the slab, next to its 240 objects.
  KEXPECT_EQ(0u, b->flags & (CFLGS_IN_OBJECT | CFLGS_OFF_SLAB));
  KEXPECT_EQ(240u, b->num);
  struct kmem_cache *c = kmem_cache_create("ktest-ctor", 128, 128, 0, ctor_nop);
  KASSERT_TRUE(c != nullptr);
  // A constructor rules out the in-object freelist.
  KEXPECT_EQ(0u, c->flags & CFLGS_IN_OBJECT);
  // Objects of every layout come and go; the in-object freelist survives a full slab.
  void *objs[64];
  struct kmem_cache *all[] = {a, b, c};
  for (struct kmem_cache *x : all) {
    for (auto &o : objs) {
      o = kmem_cache_alloc(x, GFP_KERNEL);
      KASSERT_TRUE(o != nullptr);
      // Writing over every byte of each object also overwrites any freelist data kept inside it
      // while the object is allocated.
      memset(o, 0x5a, (size_t)x->object_size);
    }
    for (auto &o : objs) kmem_cache_free(x, o);
    // Every object has been freed, so shrink reports nothing still in use.
    KEXPECT_EQ(0, kmem_cache_shrink(x));
    kmem_cache_destroy(x);
  }
}

// A live object keeps its cache registered.
KTEST_LATE(slab, destroy_with_live_object) {
  struct kmem_cache *a = kmem_cache_create("ktest-live", 300, 0, 0, nullptr);
  KASSERT_TRUE(a != nullptr);
  void *o = kmem_cache_alloc(a, GFP_KERNEL);
  KASSERT_TRUE(o != nullptr);
  kmem_cache_destroy(a);
  bool listed = false;
  for (struct list_head *p = slab_caches.next; p != &slab_caches; p = p->next) listed |= p == &a->list;
  KEXPECT_TRUE(listed);
  // The cache stays listed with refcount 0 while an object is still live; that is why this free
  // can still use the cache.
  KEXPECT_EQ(0, a->refcount);
  kmem_cache_free(a, o);
}

// The last object of a slab puts it at the head of slabs_free; beyond free_limit the tail slab
// goes back to the page allocator.
KTEST_LATE(slab, free_block_lists) {
  struct kmem_cache *a = kmem_cache_create("ktest-fb", 1000, 0, SLAB_NO_LEAK_TRACE, nullptr);
  KASSERT_TRUE(a != nullptr);
  unsigned int num = a->num;
  void *objs[64];
  // objs has 64 slots, so two slabs' worth of objects must fit.
  KASSERT_TRUE(2 * num <= 64);
  for (unsigned int i = 0; i < 2 * num; i++) {
    objs[i] = kmem_cache_alloc(a, GFP_KERNEL);
    KASSERT_TRUE(objs[i] != nullptr);
  }
  struct kmem_cache_node *n = a->node;
  LIST_HEAD(list);
  unsigned long flags;
  spin_lock_irqsave(&n->list_lock, flags);
  // A high free_limit keeps every emptied slab on the node instead of handing it back.
  n->free_limit = 1000;
  free_block(a, objs, (int)(2 * num), &list);
  bool ok = list_empty(&list) && !list_empty(&n->slabs_free) && n->free_objects == 2 * num;
  struct page *head = container_of(n->slabs_free.next, struct page, lru);
  struct page *tail = container_of(n->slabs_free.prev, struct page, lru);
  bool head_empty = atomic_read(&head->page_map_count) == 0;
  // With free_objects at 2*num and the limit lowered to num, a call that frees no objects still
  // moves the tail slab onto list, which leaves num free objects.
  n->free_limit = num;
  free_block(a, objs, 0, &list);
  bool tail_moved = !list_empty(&list) && list.next == &tail->lru && list.next->next == &list;
  unsigned long left = n->free_objects;
  spin_unlock_irqrestore(&n->list_lock, flags);
  KEXPECT_TRUE(ok);
  KEXPECT_TRUE(head_empty);
  KEXPECT_TRUE(tail_moved);
  KEXPECT_EQ((unsigned long)num, left);
  // Pages go back only after the lock is released.
  slabs_destroy(a, &list);
  kmem_cache_destroy(a);
}

KTEST_LATE(slab, bulk_and_slabinfo) {
  void *objs[8];
  // Eight zeroed objects are taken at once; the last byte of the last object is read back as zero.
  KEXPECT_EQ(8, kmem_cache_alloc_bulk(kmalloc_caches[9], GFP_KERNEL | __GFP_ZERO, 8, objs));
  KEXPECT_EQ(0, ((char *)objs[7])[511]);
  kmem_cache_free_bulk(nullptr, 8, objs);
  static char buf[16384];
  KASSERT_TRUE(seq_text(&slabinfo_op, nullptr, 4096, buf, sizeof(buf)) > 0);
  KEXPECT_EQ(0, strncmp(buf, "slabinfo - version: 2.1\n# name            <active_objs>", 53));
  KEXPECT_TRUE(strstr(buf, "kmalloc-node") != nullptr);
  // Sizes up to 128 are served by kmalloc-node, so no kmalloc-128 line appears.
  KEXPECT_TRUE(strstr(buf, "kmalloc-128") == nullptr);
  const char *line = strstr(buf, "\nkmalloc-node ");
  KASSERT_TRUE(line != nullptr);
  // name, active, total, then the object size 128.
  KEXPECT_TRUE(strstr(line, "    128 ") != nullptr);
  // Newest first: kmalloc-4194304 (the last class) comes before kmalloc-node.
  KEXPECT_TRUE(strstr(buf, "kmalloc-4194304") < line);
}
