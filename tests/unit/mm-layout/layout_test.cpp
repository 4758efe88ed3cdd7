// The user address-space layout: base and search choice for a new program, the colour rules of
// the search, the top-down search's bottom-up fall-back, and the randomised offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <asm/cacheflush.h>
#include <asm/processor.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mman.h>
#include <vorex/random.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>

namespace {
struct signal_struct g_signal;
struct mm_struct g_mm;
struct task_struct g_task;
// The fake address space: sorted [start, end) areas.
std::vector<std::pair<unsigned long, unsigned long>> g_areas;
std::vector<struct vm_area_struct> g_vmas;
unsigned int g_random = 0;
int g_bottom_up_searches, g_top_down_searches;

bool overlaps(unsigned long a, unsigned long len) {
  for (auto &r : g_areas)
    if (a < r.second && r.first < a + len) return true;
  return false;
}
}  // namespace

// Doubles of the neighbours.
struct task_struct *get_current() { return &g_task; }
unsigned int get_random_int() { return g_random; }
int sysctl_legacy_va_layout;
unsigned long shm_align_mask = 0x1FFF;
struct vm_area_struct *find_vma(struct mm_struct *, unsigned long addr) {
  g_vmas.clear();
  for (auto &r : g_areas) g_vmas.push_back({&g_mm, r.first, r.second, VM_READ, nullptr, 0, nullptr});
  for (auto &v : g_vmas)
    if (v.vm_end > addr) return &v;
  return nullptr;
}
// A model search that tries every page between the limits (independent of the real one's walk).
unsigned long unmapped_area(struct vm_unmapped_area_info *info) {
  g_bottom_up_searches++;
  for (unsigned long a = info->low_limit; a + info->length <= info->high_limit; a += PAGE_SIZE)
    if (((a - info->align_offset) & info->align_mask) == 0 && !overlaps(a, info->length)) return a;
  return (unsigned long)-ENOMEM;
}
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info) {
  g_top_down_searches++;
  if (info->length > info->high_limit) return (unsigned long)-ENOMEM;
  for (unsigned long a = (info->high_limit - info->length) & PAGE_MASK; a >= info->low_limit; a -= PAGE_SIZE)
    if (((a - info->align_offset) & info->align_mask) == 0 && !overlaps(a, info->length)) return a;
  return (unsigned long)-ENOMEM;
}

namespace {
constexpr unsigned long MB = 1024 * 1024;
constexpr unsigned long ENOMEM_ADDR = (unsigned long)-ENOMEM, EINVAL_ADDR = (unsigned long)-EINVAL;

class Layout : public ::testing::Test {
 protected:
  void SetUp() override {
    g_signal = {};
    g_mm = {};
    g_task.signal = &g_signal;
    g_task.mm = &g_mm;
    g_task.flags = 0;
    g_task.personality = 0;
    g_areas.clear();
    g_random = 0;
    sysctl_legacy_va_layout = 0;
    g_bottom_up_searches = g_top_down_searches = 0;
    stack_limit(8 * MB);
  }
  static void stack_limit(unsigned long l) { g_signal.rlim[RLIMIT_STACK].rlim_cur = l; }
};

TEST_F(Layout, BaseAndSearchFollowTheStackLimit) {
  struct {
    unsigned long limit;
    unsigned int personality;
    unsigned long base;
    bool top_down;
  } cases[] = {
      {8 * MB, 0, 0x78000000, true},     // gap raised to 128 MB
      {64 * MB, 0, 0x78000000, true},    // likewise
      {256 * MB, 0, 0x70000000, true},   // the limit itself
      {0x70000000, 0, 0x15556000, true},  // gap lowered to five sixths, base rounded up
      {RLIM_INFINITY, 0, 0x2AAAB000, false},
      {8 * MB, ADDR_COMPAT_LAYOUT, 0x2AAAB000, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.limit);
    stack_limit(c.limit);
    g_task.personality = c.personality;
    arch_pick_mmap_layout(&g_mm);
    EXPECT_EQ(c.base, g_mm.mmap_base);
    EXPECT_EQ(c.top_down ? arch_get_unmapped_area_topdown : arch_get_unmapped_area, g_mm.get_unmapped_area);
  }
  g_task.personality = 0;
  stack_limit(8 * MB);
  sysctl_legacy_va_layout = 1;
  arch_pick_mmap_layout(&g_mm);
  EXPECT_EQ(0x2AAAB000ul, g_mm.mmap_base);
}

TEST_F(Layout, RandomisedBaseOnlyWithTheTaskFlag) {
  g_random = 0xFFFFFFFF;
  arch_pick_mmap_layout(&g_mm);
  EXPECT_EQ(0x78000000ul, g_mm.mmap_base);
  g_task.flags = TF_RANDOMIZE;
  arch_pick_mmap_layout(&g_mm);
  EXPECT_EQ(0x78000000ul - 0xFFF000, g_mm.mmap_base);
  stack_limit(RLIM_INFINITY);
  arch_pick_mmap_layout(&g_mm);
  EXPECT_EQ(0x2AAAB000ul + 0xFFF000, g_mm.mmap_base);
  for (unsigned int r : {0u, 1u, 0xFFFu, 0x1000u, 0x12345678u, 0xFFFFFFFFu}) {
    g_random = r;
    unsigned long rnd = arch_mmap_rnd();
    EXPECT_EQ(0ul, rnd & 0xFFF) << r;
    EXPECT_LE(rnd, 0xFFF000ul) << r;
    EXPECT_EQ(((unsigned long)r << 12) & 0xFFFFFF, rnd) << r;
  }
}

TEST_F(Layout, HeapStartStaysWithinEightMegabytes) {
  for (unsigned long brk : {0x00412000ul, 0x10000000ul}) {
    for (unsigned int r : {0u, 1u, 0x7FFu, 0x800u, 0xABCDEu, 0xFFFFFFFFu}) {
      g_random = r;
      g_mm.brk = brk;
      unsigned long start = arch_randomize_brk(&g_mm);
      EXPECT_EQ(0ul, start & 0xFFF);
      EXPECT_GE(start, brk);
      EXPECT_LE(start, brk + 8 * MB - 4096);
    }
  }
  // A start that would wrap past the top of the address space stays at brk.
  g_random = 0xFFFFFFFF;
  g_mm.brk = (unsigned long)-4096;
  EXPECT_EQ((unsigned long)-4096, arch_randomize_brk(&g_mm));
}

TEST_F(Layout, SearchErrorsAndFixedMappings) {
  g_mm.mmap_base = 0x78000000;
  for (auto fn : {arch_get_unmapped_area, arch_get_unmapped_area_topdown}) {
    EXPECT_EQ(ENOMEM_ADDR, fn(nullptr, 0, 0x80000001, 0, 0));
    // A fixed range must end inside the user space.
    EXPECT_EQ(EINVAL_ADDR, fn(nullptr, 0x7FFFF000, 0x2000, 0, MAP_FIXED));
    EXPECT_EQ(0x7FFFE000ul, fn(nullptr, 0x7FFFE000, 0x2000, 0, MAP_FIXED));
    // Page 1 of a file has colour 0x1000: address 0x20000000 has colour 0.
    EXPECT_EQ(EINVAL_ADDR, fn(nullptr, 0x20000000, 0x1000, 1, MAP_FIXED | MAP_SHARED));
    EXPECT_EQ(0x20000000ul, fn(nullptr, 0x20000000, 0x1000, 1, MAP_FIXED | MAP_PRIVATE));
    EXPECT_EQ(0x20001000ul, fn(nullptr, 0x20001000, 0x1000, 1, MAP_FIXED | MAP_SHARED));
    EXPECT_EQ(0x20002000ul, fn(nullptr, 0x20002000, 0x1000, 2, MAP_FIXED | MAP_SHARED));
  }
  EXPECT_EQ(0, g_bottom_up_searches + g_top_down_searches);
}

TEST_F(Layout, HintsAreColouredAndTakenWhenFree) {
  g_mm.mmap_base = 0x78000000;
  g_areas = {{0x10000000, 0x10004000}};
  struct file *filp = reinterpret_cast<struct file *>(0x1);
  // Private anonymous: rounded up to a page.
  EXPECT_EQ(0x20001000ul, arch_get_unmapped_area(nullptr, 0x20000001, 0x1000, 0, 0));
  // Shared or file-backed: the next colour boundary plus the offset's colour.
  EXPECT_EQ(0x20003000ul, arch_get_unmapped_area(nullptr, 0x20000001, 0x1000, 1, MAP_SHARED));
  EXPECT_EQ(0x20002000ul, arch_get_unmapped_area(filp, 0x20000001, 0x1000, 2, MAP_PRIVATE));
  EXPECT_EQ(0, g_bottom_up_searches);
  // A hint whose range meets an area goes to the search.
  unsigned long a = arch_get_unmapped_area(nullptr, 0x0FFFF000, 0x2000, 0, 0);
  EXPECT_EQ(1, g_bottom_up_searches);
  EXPECT_EQ(0x78000000ul, a);
}

TEST_F(Layout, SearchesKeepTheColourOfTheOffset) {
  g_mm.mmap_base = 0x40000000;
  g_areas = {{0x3FFFE000, 0x40000000}, {0x40000000, 0x40001000}};
  // Top-down, below the base: the highest fit of the right colour.
  EXPECT_EQ(0x3FFFD000ul, arch_get_unmapped_area_topdown(nullptr, 0, 0x1000, 1, MAP_SHARED));
  EXPECT_EQ(0x3FFFC000ul, arch_get_unmapped_area_topdown(nullptr, 0, 0x2000, 0, 0));
  // Bottom-up, above the base.
  EXPECT_EQ(0x40001000ul, arch_get_unmapped_area(nullptr, 0, 0x1000, 1, MAP_SHARED));
  EXPECT_EQ(0x40002000ul, arch_get_unmapped_area(nullptr, 0, 0x1000, 0, MAP_SHARED));
  EXPECT_EQ(0x40001000ul, arch_get_unmapped_area(nullptr, 0, 0x1000, 0, 0));
}

TEST_F(Layout, TopDownWithoutRoomBelowTheBaseGoesUp) {
  g_mm.mmap_base = 0x01000000;
  g_areas = {{0x1000, 0x01000000}};
  unsigned long a = arch_get_unmapped_area_topdown(nullptr, 0, 0x4000, 0, 0);
  EXPECT_EQ(1, g_top_down_searches);
  EXPECT_EQ(1, g_bottom_up_searches);
  EXPECT_EQ(0x01000000ul, a);
  // Nothing above either: the bottom-up search's error.
  g_areas = {{0x1000, 0x80000000}};
  EXPECT_EQ(ENOMEM_ADDR, arch_get_unmapped_area_topdown(nullptr, 0, 0x4000, 0, 0));
}
}  // namespace
