// zsmalloc over the fake memory map: class layout, handles and object placement, mapping of
// objects that straddle two pages, freeing of emptied zspages and compaction.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "mm_fixture.h"
#include "zsmalloc_internal.h"
#include <vorex/cpu.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/pagemap.h>
#include <vorex/shrinker.h>
#include <vorex/vmstat.h>

// The services zsmalloc calls that the fake memory map does not bring (put_page is the real one).
int register_shrinker(struct shrinker *) { return 0; }
// Registration stubs do nothing and return 0, which these tests take as success.
void unregister_shrinker(struct shrinker *) {}
// The fake page keeps its lock as the PG_locked flag, so unlocking only clears that flag.
void unlock_page(struct page *page) { page_flag_clear(page, PG_locked); }
void cpu_maps_update_begin() {}
void cpu_maps_update_done() {}
int __register_cpu_notifier(struct notifier_block *) { return 0; }
void __unregister_cpu_notifier(struct notifier_block *) {}

namespace {

// Each test gets a fresh fake memory map and one pool; fixtures use 4-byte objects headers whose
// word is the handle value with bit 0 set.
class Zsmalloc : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handles are heap records whose addresses must fit the 4-byte object header, as kernel
    // addresses do on the target; a sanitizer's heap lies above 4 GB, where no handle fits.
    void *probe = malloc(32);
    unsigned long addr = (unsigned long)probe;
    free(probe);
    // Comparing the address with its 32-bit truncation shows whether the high bits are zero; when
    // they aren't, the test stops here with pool still null.
    if ((unsigned long)(u32)addr != addr) GTEST_SKIP() << "the host heap lies above 4 GB: handles cannot fit the object header";
    fixture::reset();
    mmfix::build();
    mmfix::free_all();
    ASSERT_EQ(0, zs_init());
    pool = zs_create_pool("test");
    ASSERT_NE(nullptr, pool);
  }
  void TearDown() override {
    // Pool is null after a skipped SetUp or after a test that destroys the pool itself, and then
    // nothing is torn down.
    if (!pool) return;
    zs_destroy_pool(pool);
    zs_exit();
  }
  static unsigned long nr_zspages() {
    // NR_ZSPAGES is summed over both the normal and the movable zone of the fake map.
    return zone_page_state(mmfix::normal(), NR_ZSPAGES) + zone_page_state(mmfix::movable(), NR_ZSPAGES);
  }
  struct size_class *class_of(int class_size) { return pool->size_class[get_size_class_index(class_size)]; }
  // The page holding the object's first byte, from its handle's location word.
  static struct page *obj_page(unsigned long handle) {
    // Bit 0 of the location word is a tag (it is set while the object is mapped), so it is shifted
    // off; the pfn sits above the low 8 bits, which hold the object index.
    u32 obj = *reinterpret_cast<u32 *>(handle) >> 1;
    return pfn_to_page(obj >> 8);
  }
  static unsigned int obj_index(unsigned long handle) { return (*reinterpret_cast<u32 *>(handle) >> 1) & 0xff; }
  struct zs_pool *pool = nullptr;
};

TEST_F(Zsmalloc, ClassLayout) {
  int distinct = 0;
  // Merged sizes share one record whose index is its own slot, so only records that sit at their
  // own index are counted.
  for (int i = 0; i < ZS_SIZE_CLASSES; i++) distinct += pool->size_class[i]->index == (unsigned)i;
  EXPECT_EQ(67, distinct);
  static const struct { int size, pages, objs; } cases[] = {
      {64, 1, 64}, {96, 3, 128}, {1024, 1, 4}, {2048, 1, 2}, {3264, 4, 5}, {4096, 1, 1}};
  for (const auto &c : cases) {
    struct size_class *k = class_of(c.size);
    EXPECT_EQ(c.size, k->size);
    EXPECT_EQ(c.pages, k->pages_per_zspage) << c.size;
    EXPECT_EQ(c.objs, k->objs_per_zspage) << c.size;
  }
  // 3073 to 3264 bytes (header included) share the 3264-byte record.
  EXPECT_EQ(class_of(3264), class_of(3073));
  EXPECT_NE(class_of(3264), class_of(3072));
}

TEST_F(Zsmalloc, SizesReachTheirClasses) {
  static const struct { size_t size; int class_size; } cases[] = {
      {1, 64}, {60, 64}, {61, 80}, {3260, 3264}, {3261, 4096}, {4000, 4096}, {4096, 4096}};
  for (const auto &c : cases) {
    unsigned long h = zs_malloc(pool, c.size, GFP_KERNEL);
    ASSERT_NE(0u, h) << c.size;
    struct size_class *k = class_of(c.class_size);
    EXPECT_EQ(1u, k->stats.objs[OBJ_USED]) << c.size;
    char *p = static_cast<char *>(zs_map_object(pool, h, ZS_MM_RW));
    char *page = static_cast<char *>(page_address(obj_page(h)));
    if (c.class_size == 4096) {
      // The huge class: no header, the data starts the page.
      EXPECT_EQ(page, p) << c.size;
      EXPECT_TRUE(page_flag_test(obj_page(h), PG_owner_priv_1));
    } else {
      EXPECT_EQ(page + 4, p) << c.size;
      // Header word is the handle with bit 0 set, which is why handles must fit 32 bits.
      EXPECT_EQ((u32)h | 1, *reinterpret_cast<u32 *>(page));
    }
    memset(p, 0x5a, c.size);
    zs_unmap_object(pool, h);
    zs_free(pool, h);
    EXPECT_EQ(0u, k->stats.objs[OBJ_USED]);
  }
  EXPECT_EQ(0u, zs_get_total_pages(pool));
  EXPECT_EQ(0u, nr_zspages());
}

TEST_F(Zsmalloc, RefusedSizesAllocateNothing) {
  long live = fixture::live_allocations();
  // Zero and anything above 4096 are refused with handle 0 before any record is made, so the live
  // count stays put.
  EXPECT_EQ(0u, zs_malloc(pool, 0, GFP_KERNEL));
  EXPECT_EQ(0u, zs_malloc(pool, 4097, GFP_KERNEL));
  EXPECT_EQ(live, fixture::live_allocations());
  EXPECT_EQ(0u, zs_get_total_pages(pool));
  zs_free(pool, 0);
}

TEST_F(Zsmalloc, StraddlingObjectGoesThroughTheBuffer) {
  std::vector<unsigned long> h;
  // 92 bytes plus header use the 96-byte class: object 42 starts at 42*96 = 4032, its data at
  // 4036, and it ends at 4128, past the page end.
  for (int i = 0; i < 43; i++) h.push_back(zs_malloc(pool, 92, GFP_KERNEL));
  unsigned long x = h[42];
  ASSERT_EQ(42u, obj_index(x));
  struct page *first = obj_page(x);
  // A zspage's first page links to the next through its index field.
  struct page *second = reinterpret_cast<struct page *>(first->index);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(page_flag_test(first, PG_private));
  // The second page's first object starts where the straddling one ends.
  EXPECT_EQ(4128 - 4096, atomic_read(&second->page_map_count));

  char *p = static_cast<char *>(zs_map_object(pool, x, ZS_MM_WO));
  char *page0 = static_cast<char *>(page_address(first)), *page1 = static_cast<char *>(page_address(second));
  // A straddling object is mapped through a separate buffer rather than in place.
  EXPECT_FALSE(p >= page0 && p < page0 + 4096);
  for (int i = 0; i < 92; i++) p[i] = (char)(i + 1);
  zs_unmap_object(pool, x);
  // Written back around the page end, after the header.
  for (int i = 0; i < 60; i++) EXPECT_EQ((char)(i + 1), page0[4036 + i]);
  for (int i = 60; i < 92; i++) EXPECT_EQ((char)(i + 1), page1[i - 60]);

  p = static_cast<char *>(zs_map_object(pool, x, ZS_MM_RO));
  for (int i = 0; i < 92; i++) EXPECT_EQ((char)(i + 1), p[i]);
  // A read-only mapping is not copied back on unmap, so the zeroes are lost and the RW mapping
  // still sees 1 to 92.
  memset(p, 0, 92);
  zs_unmap_object(pool, x);
  p = static_cast<char *>(zs_map_object(pool, x, ZS_MM_RW));
  for (int i = 0; i < 92; i++) EXPECT_EQ((char)(i + 1), p[i]) << i;
  zs_unmap_object(pool, x);
  // The neighbour after it is intact and in-page.
  char *q = static_cast<char *>(zs_map_object(pool, h[41], ZS_MM_RO));
  // Object 41 starts at 41*96 = 3936 and its data 4 bytes later, wholly inside the first page.
  EXPECT_EQ(page0 + 41 * 96 + 4, q);
  zs_unmap_object(pool, h[41]);
  for (unsigned long k : h) zs_free(pool, k);
}

TEST_F(Zsmalloc, EmptiedZspageGoesBack) {
  unsigned long before = nr_zspages();
  unsigned long a = zs_malloc(pool, 92, GFP_KERNEL);
  unsigned long b = zs_malloc(pool, 92, GFP_KERNEL);
  // One 96-byte-class zspage spans 3 pages and holds both objects.
  EXPECT_EQ(before + 3, nr_zspages());
  EXPECT_EQ(3u, zs_get_total_pages(pool));
  struct page *first = obj_page(a);
  zs_free(pool, a);
  EXPECT_EQ(before + 3, nr_zspages());
  zs_free(pool, b);
  EXPECT_EQ(before, nr_zspages());
  EXPECT_EQ(0u, zs_get_total_pages(pool));
  EXPECT_FALSE(page_flag_test(first, PG_private));
  EXPECT_EQ(0, page_count(first));
  EXPECT_EQ(0u, class_of(96)->stats.objs[OBJ_ALLOCATED]);
}

TEST_F(Zsmalloc, CompactionPacksSparseZspages) {
  std::vector<unsigned long> h;
  // 1020 bytes plus header fill the 1024 class, 4 objects per one-page zspage, so 40 objects take
  // 10 zspages.
  for (int i = 0; i < 40; i++) h.push_back(zs_malloc(pool, 1020, GFP_KERNEL));
  EXPECT_EQ(10u, zs_get_total_pages(pool));
  EXPECT_EQ(0u, zs_shrinker_count(&pool->shrinker, nullptr));
  std::vector<unsigned long> kept;
  // Keeping every fourth object leaves 10 objects, filled with the byte 4*j, spread over 10 pages
  // that 3 could hold, so 7 pages are reclaimable.
  for (int i = 0; i < 40; i++) {
    if (i % 4) {
      zs_free(pool, h[i]);
      continue;
    }
    kept.push_back(h[i]);
    char *p = static_cast<char *>(zs_map_object(pool, h[i], ZS_MM_WO));
    memset(p, i, 1020);
    zs_unmap_object(pool, h[i]);
  }
  EXPECT_EQ(10u, zs_get_total_pages(pool));
  EXPECT_EQ(7u, zs_shrinker_count(&pool->shrinker, nullptr));

  EXPECT_EQ(7u, zs_compact(pool));
  struct size_class *k = class_of(1024);
  EXPECT_EQ(3u, zs_get_total_pages(pool));
  EXPECT_EQ(3u, nr_zspages());
  // After packing, 10 objects make 4 + 4 + 2: two full zspages and one holding 2.
  EXPECT_EQ(2u, k->stats.objs[CLASS_FULL]);
  EXPECT_EQ(1u, k->stats.objs[CLASS_ALMOST_EMPTY]);
  EXPECT_EQ(0u, k->stats.objs[CLASS_ALMOST_FULL] + k->stats.objs[CLASS_EMPTY]);
  struct zspage *last = list_first_entry(&k->fullness_list[ZS_ALMOST_EMPTY], struct zspage, list);
  EXPECT_EQ(2u, last->inuse);
  struct zs_pool_stats stats;
  zs_pool_stats(pool, &stats);
  EXPECT_EQ(7u, stats.pages_compacted);

  for (size_t j = 0; j < kept.size(); j++) {
    char *p = static_cast<char *>(zs_map_object(pool, kept[j], ZS_MM_RO));
    char want = (char)(j * 4);
    for (int i = 0; i < 1020; i++) ASSERT_EQ(want, p[i]) << j;
    zs_unmap_object(pool, kept[j]);
  }
  EXPECT_EQ(0u, zs_shrinker_count(&pool->shrinker, nullptr));
  // With nothing left to reclaim, a scan reports SHRINK_STOP.
  EXPECT_EQ(SHRINK_STOP, zs_shrinker_scan(&pool->shrinker, nullptr));
  for (unsigned long x : kept) zs_free(pool, x);
  EXPECT_EQ(0u, nr_zspages());
}

TEST_F(Zsmalloc, PinnedObjectsStayPut) {
  std::vector<unsigned long> h;
  for (int i = 0; i < 8; i++) h.push_back(zs_malloc(pool, 1020, GFP_KERNEL));
  // Of two 4-object zspages, the first keeps h[0] and the second h[4] and h[7].
  for (int i : {1, 2, 3, 5, 6}) zs_free(pool, h[i]);
  // h[4] is mapped: compaction may not move it, so its zspage cannot empty.
  u32 before = *reinterpret_cast<u32 *>(h[4]);
  zs_map_object(pool, h[4], ZS_MM_RO);
  zs_compact(pool);
  // Location is unchanged except for the mapped tag bit.
  EXPECT_EQ(before | 1, *reinterpret_cast<u32 *>(h[4]));
  zs_unmap_object(pool, h[4]);
  for (int i : {0, 4, 7}) zs_free(pool, h[i]);
}

TEST_F(Zsmalloc, DestroyReportsNonEmptyClasses) {
  unsigned long h = zs_malloc(pool, 10, GFP_KERNEL);
  ASSERT_NE(0u, h);
  fixture::clear_log();
  zs_destroy_pool(pool);
  // Nulling pool keeps TearDown from destroying it a second time.
  pool = nullptr;
  EXPECT_NE(std::string::npos, fixture::log().find("zsmalloc: Freeing non-empty class with size 64b, fullness group 1\n"));
}

}  // namespace
