// The page-table walker natively: a fake directory whose steps have tables or not, areas with and
// without a filter, holes and raw-frame areas, and callbacks that record the ranges they get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/pagewalk.h>

pte_t invalid_pte_table[PTRS_PER_PTE];

// The area lookup over the test's sorted vm_next list: the first area ending above addr.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) {
  for (struct vm_area_struct *v = mm->vma_list; v; v = v->vm_next)
    if (v->vm_end > addr) return v;
  return nullptr;
}

namespace {
constexpr unsigned long MiB = 1ul << 20;

struct Walk : ::testing::Test {
  pgd_t dir[PTRS_PER_PGD];
  pte_t table[PTRS_PER_PTE];
  struct mm_struct mm = {};
  std::vector<struct vm_area_struct> areas;
  std::vector<std::string> log;
  struct mm_walk walk = {};

  void SetUp() override {
    for (auto &e : dir) e = (pgd_t)invalid_pte_table;
    mm.pgd = dir;
    walk.mm = &mm;
    walk.private_data = this;
  }
  // Areas in address order, linked before the walk.
  void add(unsigned long start, unsigned long end, unsigned long flags = VM_READ) {
    struct vm_area_struct v = {};
    v.vm_start = start;
    v.vm_end = end;
    v.vm_flags = flags;
    v.vm_mm = &mm;
    areas.push_back(v);
  }
  void link() {
    for (size_t i = 0; i < areas.size(); i++) areas[i].vm_next = i + 1 < areas.size() ? &areas[i + 1] : nullptr;
    mm.vma_list = areas.empty() ? nullptr : &areas[0];
  }
  void give_table(unsigned long addr) { dir[pgd_index(addr)] = (pgd_t)table; }
  static Walk *self(struct mm_walk *w) { return (Walk *)w->private_data; }
  static std::string range(const char *what, unsigned long a, unsigned long b) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s %lx-%lx", what, a, b);
    return buf;
  }
  static int hole(unsigned long a, unsigned long b, struct mm_walk *w) {
    self(w)->log.push_back(range(w->vma ? "hole-in-area" : "hole", a, b));
    return 0;
  }
  static int table_cb(pgd_t *, unsigned long a, unsigned long b, struct mm_walk *w) {
    self(w)->log.push_back(range("table", a, b));
    return 0;
  }
};

TEST_F(Walk, RefusesAnEmptyRangeOrAMissingSpace) {
  link();
  EXPECT_EQ(-EINVAL, walk_page_range(0x1000, 0x1000, &walk));
  EXPECT_EQ(-EINVAL, walk_page_range(0x2000, 0x1000, &walk));
  walk.mm = nullptr;
  EXPECT_EQ(-EINVAL, walk_page_range(0x1000, 0x2000, &walk));
  add(0, 0x1000);
  EXPECT_EQ(-EINVAL, walk_page_vma(&areas[0], &walk));
}

// 12 MiB of one area without tables: one hole call per 4 MiB step, reported inside the area.
TEST_F(Walk, StepsWithoutTablesAreHolesOnePerDirectoryStep) {
  add(4 * MiB, 16 * MiB);
  link();
  walk.on_hole = hole;
  walk.on_table = table_cb;
  ASSERT_EQ(0, walk_page_range(4 * MiB, 16 * MiB, &walk));
  EXPECT_EQ((std::vector<std::string>{"hole-in-area 400000-800000", "hole-in-area 800000-c00000",
                                      "hole-in-area c00000-1000000"}),
            log);
}

// Two areas with a gap between them, one table under the first: the gap is the only hole without
// an area, the table step is cut at the area's end, and entries come one page at a time.
TEST_F(Walk, GapBetweenAreasIsTheOnlyHole) {
  add(0x400000, 0x403000);
  add(0x405000, 0x406000);
  link();
  give_table(0x400000);
  walk.on_hole = hole;
  walk.on_table = table_cb;
  walk.on_entry = [](pte_t *, unsigned long a, unsigned long b, struct mm_walk *w) {
    self(w)->log.push_back(range("entry", a, b));
    return 0;
  };
  ASSERT_EQ(0, walk_page_range(0x401000, 0x406000, &walk));
  EXPECT_EQ((std::vector<std::string>{"table 401000-403000", "entry 401000-402000", "entry 402000-403000",
                                      "hole 403000-405000", "table 405000-406000", "entry 405000-406000"}),
            log);
}

// Without on_hole only areas with tables are visited: the walk never calls anything for gaps.
TEST_F(Walk, WithoutHoleCallbackGapsAndEmptyStepsAreSilent) {
  add(0x400000, 0x401000);
  add(0x1000000, 0x1400000);
  link();
  give_table(0x400000);
  walk.on_table = table_cb;
  ASSERT_EQ(0, walk_page_range(0, 0x2000000, &walk));
  EXPECT_EQ((std::vector<std::string>{"table 400000-401000"}), log);
}

TEST_F(Walk, RawFrameAreaWithoutFilterGoesToTheHoleCallback) {
  add(0x400000, 0x402000, VM_READ | VM_PFNMAP | VM_IO);
  link();
  give_table(0x400000);
  walk.on_hole = hole;
  walk.on_table = table_cb;
  ASSERT_EQ(0, walk_page_range(0x400000, 0x402000, &walk));
  EXPECT_EQ((std::vector<std::string>{"hole-in-area 400000-402000"}), log);
  log.clear();
  ASSERT_EQ(0, walk_page_vma(&areas[0], &walk));
  EXPECT_EQ((std::vector<std::string>{"hole-in-area 400000-402000"}), log);
}

// The filter decides per area: positive skips (even a raw-frame area), negative aborts the walk
// with its value, 0 walks.
TEST_F(Walk, FilterSkipsOrAbortsPerArea) {
  add(0x400000, 0x401000);
  add(0x401000, 0x402000, VM_READ | VM_PFNMAP);
  add(0x402000, 0x403000, VM_WRITE);
  link();
  give_table(0x400000);
  walk.on_hole = hole;
  walk.on_table = table_cb;
  walk.filter = [](unsigned long, unsigned long, struct mm_walk *w) {
    if (w->vma->vm_flags & VM_WRITE) return -5;
    return w->vma->vm_flags & VM_PFNMAP ? 0 : 1;
  };
  EXPECT_EQ(-5, walk_page_range(0x400000, 0x403000, &walk));
  EXPECT_EQ((std::vector<std::string>{"table 401000-402000"}), log);
  EXPECT_EQ(0, walk_page_vma(&areas[0], &walk));
  EXPECT_EQ(-5, walk_page_vma(&areas[2], &walk));
  EXPECT_EQ(1u, log.size());
}

// A callback's non-zero result ends the walk at once and is returned as it is.
TEST_F(Walk, CallbackResultStopsTheWalk) {
  add(0x400000, 0x1000000);
  link();
  walk.on_hole = [](unsigned long a, unsigned long b, struct mm_walk *w) {
    self(w)->log.push_back(range("hole", a, b));
    return 7;
  };
  EXPECT_EQ(7, walk_page_range(0x400000, 0x1000000, &walk));
  EXPECT_EQ(1u, log.size());
}
}  // namespace
