// The free-range search over random layouts: both directions against a scan of the sorted gaps,
// and every answer checked to be free, aligned and within the limits.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include <asm/processor.h>
#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/sched.h>
#include <vorex/vma.h>

namespace {
struct task_struct g_task;
}  // namespace

struct task_struct *get_current() { return &g_task; }
void vmacache_flush_all(struct mm_struct *) {}

namespace {
constexpr unsigned long P = 4096;
constexpr unsigned long NOMEM = (unsigned long)-ENOMEM;

class GapSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    mm_ = {};
    g_task = {};
    g_task.mm = &mm_;
  }
  void add(unsigned long start, unsigned long end) {
    auto v = std::make_unique<struct vm_area_struct>();
    v->vm_start = start;
    v->vm_end = end;
    v->vm_mm = &mm_;
    struct vm_area_struct *prev;
    struct rb_node **link, *parent;
    ASSERT_EQ(0, find_vma_links(&mm_, start, end, &prev, &link, &parent));
    __vma_link_list(&mm_, v.get(), prev, parent);
    __vma_link_rb(&mm_, v.get(), link, parent);
    mm_.map_count++;
    areas_[start] = std::move(v);
  }
  // The gaps in ascending order, the last one running from highest_vm_end to the end of user space.
  std::vector<std::pair<unsigned long, unsigned long>> gaps() const {
    std::vector<std::pair<unsigned long, unsigned long>> g;
    unsigned long prev_end = 0;
    for (const auto &[start, v] : areas_) {
      g.push_back({prev_end, start});
      prev_end = v->vm_end;
    }
    g.push_back({prev_end, TASK_SIZE});
    return g;
  }
  // The rule the tree search implements, applied to every gap in order: a gap qualifies when it
  // holds length plus the worst alignment loss above the lowest start and starts low enough.
  unsigned long scan(const struct vm_unmapped_area_info &info) const {
    unsigned long len = info.length + info.align_mask;
    if (len < info.length || info.high_limit < len) return NOMEM;
    unsigned long high = info.high_limit - len;
    if (info.low_limit > high) return NOMEM;
    unsigned long low_end = info.low_limit + len;
    auto g = gaps();
    if (info.flags & VM_UNMAPPED_AREA_TOPDOWN) {
      unsigned long end;
      if (mm_.highest_vm_end <= high) {
        end = info.high_limit;
      } else {
        bool found = false;
        for (size_t i = g.size() - 1; i-- > 0;) {  // the highest gap lies above the highest area
          auto [s, e] = g[i];
          if (e < low_end) return NOMEM;
          if (s <= high && e - s >= len) {
            end = e < info.high_limit ? e : info.high_limit;
            found = true;
            break;
          }
        }
        if (!found) return NOMEM;
      }
      unsigned long start = end - info.length;
      return start - ((start - info.align_offset) & info.align_mask);
    }
    for (auto [s, e] : g) {
      if (s > high) return NOMEM;
      if (e >= low_end && e - s >= len) {
        if (s < info.low_limit) s = info.low_limit;
        return s + ((info.align_offset - s) & info.align_mask);
      }
    }
    return NOMEM;
  }
  bool is_free(unsigned long start, unsigned long len) const {
    for (const auto &[s, v] : areas_)
      if (s < start + len && v->vm_end > start) return false;
    return true;
  }
  void check(const struct vm_unmapped_area_info &info) {
    struct vm_unmapped_area_info copy = info;
    unsigned long got = vm_unmapped_area(&copy);
    ASSERT_EQ(scan(info), got) << std::hex << "flags " << info.flags << " length " << info.length << " low "
                               << info.low_limit << " high " << info.high_limit << " mask " << info.align_mask;
    if (got == NOMEM) return;
    EXPECT_TRUE(is_free(got, info.length));
    EXPECT_GE(got, info.low_limit);
    EXPECT_LE(got + info.length, info.high_limit);
    EXPECT_EQ(0ul, (got - info.align_offset) & info.align_mask);
  }

  struct mm_struct mm_;
  std::map<unsigned long, std::unique_ptr<struct vm_area_struct>> areas_;
};

TEST_F(GapSearch, RandomLayoutsAgreeWithTheScan) {
  std::mt19937 rng(62);
  for (int layout = 0; layout < 60; layout++) {
    SetUp();
    areas_.clear();
    // Areas of 1-8 pages with gaps of 0-8 pages from a random base, within the first 64 MB.
    unsigned long at = (rng() % 64) * P;
    int n = (int)(rng() % 40);
    for (int i = 0; i < n; i++) {
      at += (rng() % 9) * P;
      unsigned long len = (1 + rng() % 8) * P;
      if (at + len > 0x4000000) break;
      add(at, at + len);
      at += len;
    }
    for (int q = 0; q < 200; q++) {
      struct vm_unmapped_area_info info = {};
      info.flags = rng() % 2 ? VM_UNMAPPED_AREA_TOPDOWN : 0;
      info.length = (1 + rng() % 10) * P;
      info.low_limit = (rng() % 0x5000) * P;
      info.high_limit = info.low_limit + (rng() % 0x5000) * P;
      if (rng() % 4 == 0) info.high_limit = TASK_SIZE;
      info.align_mask = rng() % 3 == 0 ? (P << (rng() % 5)) - P : 0;
      info.align_offset = (rng() % 32) * P;
      check(info);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(GapSearch, Cases) {
  // Areas at [0x10000, 0x12000), [0x13000, 0x14000), [0x20000, 0x30000): holes of one page at
  // 0x12000 and of 0xC000 at 0x14000.
  add(0x10000, 0x12000);
  add(0x13000, 0x14000);
  add(0x20000, 0x30000);
  struct {
    unsigned long flags, length, low, high, mask, offset, want;
  } cases[] = {
      // Bottom-up takes the lowest fit, top-down the highest.
      {0, P, 0x11000, 0x30000, 0, 0, 0x12000},
      {VM_UNMAPPED_AREA_TOPDOWN, P, 0x11000, 0x20000, 0, 0, 0x1F000},
      {VM_UNMAPPED_AREA_TOPDOWN, 2 * P, 0x11000, 0x30000, 0, 0, 0x1E000},
      // Start = 0x1000 modulo 0x2000.
      {0, P, 0x12000, 0x30000, 0x1FFF, 0x1000, 0x15000},
      {VM_UNMAPPED_AREA_TOPDOWN, P, 0x12000, 0x20000, 0x1FFF, 0x1000, 0x1F000},
      // The alignment slack overflows; no gap is large enough; the limits leave no room.
      {0, 0xFFFFF000ul, 0, TASK_SIZE, 0x1FFF, 0, NOMEM},
      {VM_UNMAPPED_AREA_TOPDOWN, 0xD000, 0x11000, 0x20000, 0, 0, NOMEM},
      {0, 0xD000, 0x11000, 0x20000, 0, 0, NOMEM},
      {0, 2 * P, 0x20000, 0x21000, 0, 0, NOMEM},
      // Above the highest area top-down answers at high_limit - length.
      {VM_UNMAPPED_AREA_TOPDOWN, 3 * P, 0x1000, 0x7000000, 0, 0, 0x7000000 - 3 * P},
      {0, 3 * P, 0x20000, 0x7000000, 0, 0, 0x30000},
  };
  for (const auto &c : cases) {
    struct vm_unmapped_area_info info = {c.flags, c.length, c.low, c.high, c.mask, c.offset};
    EXPECT_EQ(c.want, vm_unmapped_area(&info)) << std::hex << c.flags << " " << c.length << " " << c.low;
    check(info);
  }
}

TEST_F(GapSearch, EmptySpace) {
  struct vm_unmapped_area_info up = {0, 2 * P, 0x2AAAB000, TASK_SIZE, 0, 0};
  EXPECT_EQ(0x2AAAB000ul, vm_unmapped_area(&up));
  struct vm_unmapped_area_info down = {VM_UNMAPPED_AREA_TOPDOWN, 2 * P, P, 0x78000000, 0, 0};
  EXPECT_EQ(0x78000000ul - 2 * P, vm_unmapped_area(&down));
}

}  // namespace
