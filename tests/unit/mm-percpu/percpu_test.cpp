// The per-CPU allocator natively: the first chunk's layout from the static size, its boot
// lines, the slots, and the area map of one chunk (carving, alignment heads and tails,
// merging, page counts, populated-only allocations).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorex/bitmap.h>

#include "kernel_fixture.h"

#include "mm/percpu_internal.h"

namespace {

struct Layout {
  size_t static_size;
  unsigned int possible;
  size_t pages, dyn, unit;
  int nr_units;
};

TEST(PercpuLayout, FirstChunkFromStaticSize) {
  static const Layout cases[] = {
      {21776, 3, 13, 23280, 53248, 2},  // this build's own sizes
      {21776, 1, 13, 23280, 53248, 1},
      {10240, 3, 10, 22528, 40960, 2},
      {4096, 3, 8, 20480, 32768, 2},    // the unit never drops below 32 KB
      {1, 3, 8, 24575, 32768, 2},       // rounding goes to the dynamic area
      {40000, 3, 17, 21440, 69632, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.static_size);
    struct pcpu_alloc_info *ai = pcpu_build_alloc_info(c.static_size, 8192, 20480, 4096, c.possible);
    ASSERT_NE(nullptr, ai);
    EXPECT_EQ(c.static_size, ai->static_size);
    EXPECT_EQ(8192u, ai->reserved_size);
    EXPECT_EQ(c.dyn, ai->dyn_size);
    EXPECT_EQ(c.pages * 4096, ai->static_size + ai->reserved_size + ai->dyn_size);
    EXPECT_EQ(c.unit, ai->unit_size);
    EXPECT_EQ(c.unit, ai->alloc_size);
    EXPECT_EQ(4096u, ai->atom_size);
    ASSERT_EQ(1, ai->nr_groups);
    EXPECT_EQ(0ul, ai->groups[0].base_offset);
    ASSERT_EQ(c.nr_units, ai->groups[0].nr_units);
    for (int u = 0; u < c.nr_units; u++) EXPECT_EQ((unsigned)u, ai->groups[0].cpu_map[u]);
    pcpu_free_alloc_info(ai);
  }
}

TEST(PercpuLayout, BootLines) {
  fixture::reset();
  fixture::clear_log();
  struct pcpu_alloc_info *ai = pcpu_build_alloc_info(21776, 8192, 20480, 4096, 3);
  ASSERT_NE(nullptr, ai);
  pcpu_print_embedded(ai, reinterpret_cast<void *>(0x81487000ul));
  pcpu_dump_alloc_info("", ai, 3);
  const std::string &log = fixture::log();
  EXPECT_NE(std::string::npos, log.find("percpu: Embedded 13 pages/cpu @"));
  EXPECT_NE(std::string::npos, log.find(" s21776 r8192 d23280 u53248\n"));
  EXPECT_NE(std::string::npos, log.find("pcpu-alloc: s21776 r8192 d23280 u53248 alloc=13*4096\npcpu-alloc: [0] 0 [0] 1 \n"))
      << log;
  pcpu_free_alloc_info(ai);
}

TEST(PercpuSlots, BySize) {
  static const struct {
    int size, slot;
  } cases[] = {{1, 1}, {15, 1}, {16, 2}, {31, 2}, {32, 3}, {63, 3}, {4096, 10}, {53248, 13}};
  for (const auto &c : cases) EXPECT_EQ(c.slot, __pcpu_size_to_slot(c.size)) << c.size;
  // This build's unit of 53248 bytes: 15 slots, the last for empty chunks.
  EXPECT_EQ(15, __pcpu_size_to_slot(53248) + 2);
}

// One chunk of 13 pages on its own slot lists, map room for 64 entries.
class PercpuArea : public ::testing::Test {
 protected:
  static constexpr int kUnit = 53248;
  void SetUp() override {
    fixture::reset();
    pcpu_unit_size = kUnit;
    pcpu_unit_pages = kUnit / 4096;
    pcpu_nr_slots = __pcpu_size_to_slot(kUnit) + 2;
    pcpu_reserved_chunk = nullptr;
    slots_.resize(pcpu_nr_slots);
    for (auto &s : slots_) INIT_LIST_HEAD(&s);
    pcpu_slot = slots_.data();
    storage_.assign(sizeof(struct pcpu_chunk) + 4 * sizeof(u32), 0);
    chunk_ = reinterpret_cast<struct pcpu_chunk *>(storage_.data());
    INIT_LIST_HEAD(&chunk_->list);
    INIT_LIST_HEAD(&chunk_->map_extend_list);
    chunk_->map = map_;
    chunk_->map_alloc = 64;
    chunk_->map[0] = 0;
    chunk_->map[1] = kUnit | 1;
    chunk_->map_used = 1;
    chunk_->free_size = chunk_->contig_hint = kUnit;
    bitmap_fill(chunk_->populated, (unsigned)pcpu_unit_pages);
    chunk_->nr_populated = pcpu_unit_pages;
    pcpu_chunk_relocate(chunk_, -1);
  }
  int alloc(int size, int align, bool pop_only = false) {
    int occ;
    int off = pcpu_alloc_area(chunk_, size, align, pop_only, &occ);
    last_occ_ = occ;
    return off;
  }
  int release(int off) {
    int occ;
    pcpu_free_area(chunk_, off, &occ);
    return occ;
  }
  std::vector<int> map() const { return std::vector<int>(map_, map_ + chunk_->map_used + 1); }
  bool in_slot(int slot) const {
    for (struct list_head *p = slots_[slot].next; p != &slots_[slot]; p = p->next)
      if (p == &chunk_->list) return true;
    return false;
  }

  std::vector<struct list_head> slots_;
  std::vector<unsigned char> storage_;
  struct pcpu_chunk *chunk_;
  int map_[64];
  int last_occ_ = 0;
};

TEST_F(PercpuArea, CarvesFromTheStartAndFilesBySlot) {
  EXPECT_TRUE(in_slot(14));
  EXPECT_EQ(0, alloc(4, 2));
  EXPECT_EQ((std::vector<int>{1, 4, kUnit | 1}), map());
  EXPECT_EQ(kUnit - 4, chunk_->free_size);
  EXPECT_EQ(1, chunk_->first_free);
  EXPECT_TRUE(in_slot(__pcpu_size_to_slot(kUnit - 4)));
  EXPECT_EQ(4, alloc(8, 4));
  EXPECT_EQ((std::vector<int>{1, 4 | 1, 12, kUnit | 1}), map());
}

// A 2-byte alignment head goes to the area in use before it and comes back with that area.
TEST_F(PercpuArea, SmallHeadJoinsThePreviousArea) {
  EXPECT_EQ(0, alloc(6, 2));
  EXPECT_EQ(8, alloc(8, 8));
  EXPECT_EQ((std::vector<int>{1, 8 | 1, 16, kUnit | 1}), map());
  EXPECT_EQ(kUnit - 16, chunk_->free_size);
  release(0);
  EXPECT_EQ((std::vector<int>{0, 8 | 1, 16, kUnit | 1}), map());
  EXPECT_EQ(kUnit - 8, chunk_->free_size);
}

// A larger head after an area in use gets its own free entry.
TEST_F(PercpuArea, LargeHeadBecomesAFreeArea) {
  EXPECT_EQ(0, alloc(8, 2));
  EXPECT_EQ(64, alloc(16, 64));
  EXPECT_EQ((std::vector<int>{1, 8, 64 | 1, 80, kUnit | 1}), map());
  EXPECT_EQ(1, chunk_->first_free);
  EXPECT_EQ(kUnit - 24, chunk_->free_size);
}

// A tail below 4 bytes goes with the allocation.
TEST_F(PercpuArea, SmallTailIsTaken) {
  EXPECT_EQ(0, alloc(8, 2));
  EXPECT_EQ(8, alloc(10, 2));
  EXPECT_EQ(18, alloc(8, 2));
  release(8);
  EXPECT_EQ(8, alloc(8, 2));  // the 10-byte hole: tail 2 joins the allocation
  EXPECT_EQ((std::vector<int>{1, 8 | 1, 18 | 1, 26, kUnit | 1}), map());
  EXPECT_EQ(kUnit - 26, chunk_->free_size);
}

TEST_F(PercpuArea, FreeMergesBothNeighbours) {
  int a = alloc(100, 4), b = alloc(100, 4), c = alloc(100, 4);
  release(a);
  release(c);
  release(b);
  EXPECT_EQ((std::vector<int>{0, kUnit | 1}), map());
  EXPECT_EQ(kUnit, chunk_->free_size);
  EXPECT_EQ(kUnit, chunk_->contig_hint);
  EXPECT_TRUE(in_slot(14));
}

// Pages become busy when the first allocation touches them and free when the last one goes.
TEST_F(PercpuArea, CountsWholePages) {
  EXPECT_EQ(0, alloc(100, 4));
  EXPECT_EQ(1, last_occ_);
  EXPECT_EQ(100, alloc(100, 4));
  EXPECT_EQ(0, last_occ_);
  EXPECT_EQ(200, alloc(8192, 4));
  EXPECT_EQ(2, last_occ_);  // [200, 8392) touches pages 0-2, page 0 already busy
  EXPECT_EQ(2, release(200));
  EXPECT_EQ(0, release(100));
  EXPECT_EQ(1, release(0));
}

// Allocations that may not populate skip unpopulated pages, and fail when none will do.
TEST_F(PercpuArea, PopulatedOnly) {
  bitmap_clear(chunk_->populated, 1, 1);
  EXPECT_EQ(0, alloc(4096 - 8, 4, true));
  EXPECT_EQ(8192, alloc(16, 4, true));  // would reach into page 1: moves past it
  EXPECT_EQ(4088, alloc(8, 4, true));   // fits in page 0
  bitmap_clear(chunk_->populated, 0, pcpu_unit_pages);
  EXPECT_EQ(-1, alloc(4, 4, true));
  EXPECT_EQ(4096, alloc(4, 4, false));
}

}  // namespace
