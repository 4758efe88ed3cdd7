// The object allocator's arithmetic: size classes, merging rules and slab layout.
#include <cstring>
#include <string>
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "slab_internal.h"

namespace {

struct kmem_cache g_classes[KMALLOC_SHIFT_HIGH + 1];

void install_classes() {
  setup_kmalloc_cache_index_table();
  for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
    g_classes[i] = {};
    g_classes[i].name = i == KMALLOC_SHIFT_LOW ? "kmalloc-node" : kmalloc_info[i].name;
    g_classes[i].size = (unsigned int)kmalloc_info[i].size;
    g_classes[i].object_size = (int)kmalloc_info[i].size;
    kmalloc_caches[i] = &g_classes[i];
  }
}

struct kmem_cache make_cache(unsigned int size, int align, unsigned int flags, void (*ctor)(void *)) {
  struct kmem_cache c = {};
  c.size = size;
  c.object_size = (int)size;
  c.align = align;
  c.flags = flags;
  c.ctor = ctor;
  c.refcount = 1;
  c.memcg_params.is_root_cache = true;
  return c;
}

void ctor_nop(void *) {}

}  // namespace

TEST(SlabLayout, SizeClasses) {
  install_classes();
  EXPECT_EQ(ZERO_SIZE_MARKER, (void *)kmalloc_slab(0, 0));
  struct {
    size_t size;
    const char *name;
  } cases[] = {{1, "kmalloc-node"},   {8, "kmalloc-node"},    {96, "kmalloc-node"},
               {128, "kmalloc-node"}, {129, "kmalloc-256"},   {192, "kmalloc-256"},
               {193, "kmalloc-256"},  {256, "kmalloc-256"},   {257, "kmalloc-512"},
               {4096, "kmalloc-4096"}, {4097, "kmalloc-8192"}, {4194304, "kmalloc-4194304"}};
  for (auto &c : cases) {
    struct kmem_cache *k = kmalloc_slab(c.size, 0);
    ASSERT_NE(nullptr, k) << c.size;
    EXPECT_STREQ(c.name, k->name) << c.size;
  }
  int w = fixture::warnings();
  EXPECT_EQ(nullptr, kmalloc_slab(4194305, 0));
  EXPECT_EQ(nullptr, kmalloc_slab(4194305, 0));
  EXPECT_EQ(nullptr, kmalloc_slab(1 << 30, __GFP_NOWARN));
  EXPECT_LE(fixture::warnings() - w, 1);  // one warning per boot at most
}

TEST(SlabLayout, Alignment) {
  EXPECT_EQ(8u, calculate_alignment(0, 0, 120));
  EXPECT_EQ(64u, calculate_alignment(SLAB_CACHELINE_ALIGN, 0, 120));
  EXPECT_EQ(32u, calculate_alignment(SLAB_CACHELINE_ALIGN, 0, 20));
  EXPECT_EQ(8u, calculate_alignment(SLAB_CACHELINE_ALIGN, 0, 4));
  EXPECT_EQ(128u, calculate_alignment(SLAB_CACHELINE_ALIGN, 128, 20));
  EXPECT_EQ(12u, calculate_alignment(0, 10, 20));
}

TEST(SlabLayout, Merging) {
  INIT_LIST_HEAD(&slab_caches);
  struct kmem_cache c120 = make_cache(120, 8, 0, nullptr);
  struct kmem_cache c128 = make_cache(128, 8, 0, nullptr);
  struct kmem_cache rec = make_cache(120, 8, SLAB_RECLAIMABLE, nullptr);
  struct kmem_cache boot = make_cache(120, 8, 0, nullptr);
  boot.refcount = -1;
  list_add(&boot.list, &slab_caches);
  list_add(&c120.list, &slab_caches);
  list_add(&rec.list, &slab_caches);
  EXPECT_EQ(&c120, find_mergeable(120, 0, 0, "n", nullptr));
  EXPECT_EQ(&c120, find_mergeable(117, 0, 0, "n", nullptr));
  EXPECT_EQ(&rec, find_mergeable(120, 0, SLAB_RECLAIMABLE, "n", nullptr));
  EXPECT_EQ(nullptr, find_mergeable(120, 0, 0, "n", ctor_nop));
  EXPECT_EQ(nullptr, find_mergeable(120, 0, SLAB_RCU_PAGES, "n", nullptr));
  EXPECT_EQ(nullptr, find_mergeable(120, 16, 0, "n", nullptr));
  slab_nomerge = true;
  EXPECT_EQ(nullptr, find_mergeable(120, 0, 0, "n", nullptr));
  slab_nomerge = false;
  // A cache 8 bytes larger is not taken.
  list_del(&c120.list);
  list_add(&c128.list, &slab_caches);
  EXPECT_EQ(nullptr, find_mergeable(120, 0, 0, "n", nullptr));
  // Caches with a constructor are never merged into.
  struct kmem_cache withctor = make_cache(120, 8, 0, ctor_nop);
  list_add(&withctor.list, &slab_caches);
  EXPECT_EQ(nullptr, find_mergeable(120, 0, 0, "n", nullptr));
  INIT_LIST_HEAD(&slab_caches);
}

TEST(SlabLayout, ObjectsPerSlab) {
  install_classes();
  slab_max_order = 0;
  // 128-byte objects: 32 a page, nothing spare.
  struct kmem_cache a = make_cache(128, 128, 0, nullptr);
  EXPECT_EQ(0u, calculate_slab_order(&a, 128, CFLGS_IN_OBJECT));
  EXPECT_EQ(32u, a.num);
  EXPECT_EQ(0u, a.gfporder);
  // 16-byte objects: 256 a page is above 255, so neither the in-object nor the off-slab
  // freelist fits any order; on the slab each object costs 17 bytes.
  struct kmem_cache b = make_cache(16, 8, 0, nullptr);
  b.num = 0;
  calculate_slab_order(&b, 16, CFLGS_IN_OBJECT);
  EXPECT_EQ(0u, b.num);
  calculate_slab_order(&b, 16, CFLGS_OFF_SLAB);
  EXPECT_EQ(0u, b.num);
  EXPECT_EQ(16u, calculate_slab_order(&b, 16, 0));
  EXPECT_EQ(240u, b.num);
  // A cache that wastes more than an eighth goes up an order unless it is reclaimable.
  slab_max_order = 1;
  struct kmem_cache c = make_cache(3000, 8, 0, nullptr);
  calculate_slab_order(&c, 3000, 0);
  EXPECT_EQ(1u, c.gfporder);
  EXPECT_EQ(2u, c.num);
  calculate_slab_order(&c, 3000, SLAB_RECLAIMABLE);
  EXPECT_EQ(0u, c.gfporder);
  EXPECT_EQ(1u, c.num);
  slab_max_order = 0;
  // Off-slab: the freelist's class may not be more than half the object.
  struct kmem_cache d = make_cache(512, 8, 0, nullptr);
  EXPECT_EQ(0u, calculate_slab_order(&d, 512, CFLGS_OFF_SLAB));
  EXPECT_EQ(8u, d.num);
}
