// Per-CPU page lists and the watermarks over the fake memory map: the size formulas, hot and
// cold placement, the HighAtomic round trip, bad pages met during a refill, the tunables'
// handlers and the watermark computation.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include <vorex/errno.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/notifier.h>
#include <vorex/sysctl.h>
#include <vorex/vmstat.h>
#include "internal.h"
#include "kernel_fixture.h"
#include "mm_fixture.h"

namespace {

int write_int(proc_handler_t *handler, struct ctl_table *table, const char *text) {
  std::string s(text);
  size_t len = s.size();
  loff_t pos = 0;
  return handler(table, 1, s.data(), &len, &pos);
}

struct per_cpu_pages *pcp(struct zone *z) { return &this_cpu_ptr(z->pageset)->pcp; }

// A page record as the allocator hands it out, for freeing.
struct page *take_pcp(struct zone *z, int mt, bool cold) {
  struct page *p = rmqueue_pcplist(z, mt, cold);
  if (p) prep_new_page(p, 0, 0, 0);
  return p;
}

}  // namespace

TEST(PageLists, SizesFromTheZone) {
  struct {
    unsigned long managed;
    int batch, high;
  } cases[] = {{262144, 31, 186}, {16384, 3, 18}, {8191, 1, 0}, {4096, 1, 0}, {1 << 22, 31, 186}};
  struct zone z = {};
  for (auto &c : cases) {
    z.managed_pages = c.managed;
    struct per_cpu_pageset p;
    pageset_init(&p);
    pageset_set_high_and_batch(&z, &p);
    EXPECT_EQ(c.batch, p.pcp.batch) << c.managed;
    EXPECT_EQ(c.high, p.pcp.high) << c.managed;
  }
}

TEST(PageLists, FractionHandler) {
  mmfix::build();
  mmfix::normal()->managed_pages = 262144;
  int zero = 0;
  struct ctl_table t = {"percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644, nullptr,
                        percpu_pagelist_fraction_sysctl_handler, nullptr, &zero, nullptr};
  EXPECT_EQ(0, write_int(percpu_pagelist_fraction_sysctl_handler, &t, "8"));
  EXPECT_EQ(32768, pcp(mmfix::normal())->high);
  EXPECT_EQ(96, pcp(mmfix::normal())->batch);
  EXPECT_EQ(-EINVAL, write_int(percpu_pagelist_fraction_sysctl_handler, &t, "5"));
  EXPECT_EQ(8, percpu_pagelist_fraction);
  EXPECT_EQ(32768, pcp(mmfix::normal())->high);
  EXPECT_EQ(-EINVAL, write_int(percpu_pagelist_fraction_sysctl_handler, &t, "-1"));
  EXPECT_EQ(0, write_int(percpu_pagelist_fraction_sysctl_handler, &t, "0"));
  EXPECT_EQ(186, pcp(mmfix::normal())->high);
  EXPECT_EQ(31, pcp(mmfix::normal())->batch);
}

// A small zone keeps nothing: every freed page reaches the buddy lists at once.
TEST(PageLists, SmallZoneCachesNothing) {
  mmfix::build();
  mmfix::free_all();
  pageset_set_high_and_batch(mmfix::normal(), this_cpu_ptr(mmfix::normal()->pageset));
  EXPECT_EQ(0, pcp(mmfix::normal())->count);
  EXPECT_EQ(1536u, mmfix::check_free_lists(mmfix::normal()));
}

// A refill places the batch hot at the head in the order taken; a page freed cold goes to the
// tail and is handed out last.
TEST(PageLists, ColdPageIsHandedOutLast) {
  mmfix::build();
  mmfix::free_all();
  struct zone *z = mmfix::normal();
  {
    struct per_cpu_pageset *p = this_cpu_ptr(z->pageset);
    p->pcp.high = 64;
    p->pcp.batch = 8;
  }
  struct page *first = take_pcp(z, MIGRATE_MOVABLE, false);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(7, pcp(z)->count);
  // Ascending frames after a fresh split.
  struct page *second = take_pcp(z, MIGRATE_MOVABLE, false);
  EXPECT_EQ(page_to_pfn(first) + 1, page_to_pfn(second));
  __free_pages(second, 0);
  EXPECT_EQ(second, container_of(pcp(z)->lists[MIGRATE_MOVABLE].next, struct page, lru));
  atomic_set(&first->_refcount, 0);
  free_hot_cold_page(first, true);
  std::vector<struct page *> out;
  for (int i = 0; i < 8; i++) out.push_back(take_pcp(z, MIGRATE_MOVABLE, false));
  EXPECT_EQ(first, out.back());
  EXPECT_EQ(second, out.front());
  for (auto *p : out) __free_pages(p, 0);
  drain_local_pages(nullptr);
  EXPECT_EQ(0, pcp(z)->count);
  EXPECT_EQ(1536u, mmfix::check_free_lists(z));
}

// A HighAtomic page waits on the Movable list and goes back to the buddy lists as HighAtomic.
TEST(PageLists, HighAtomicPageRoundTrip) {
  mmfix::build(MIGRATE_HIGHATOMIC);
  struct zone *z = mmfix::normal();
  this_cpu_ptr(z->pageset)->pcp.high = 64;
  this_cpu_ptr(z->pageset)->pcp.batch = 8;
  struct page *p = pfn_to_page(5);
  __free_pages(p, 0);
  EXPECT_EQ(p, container_of(pcp(z)->lists[MIGRATE_MOVABLE].next, struct page, lru));
  EXPECT_EQ((unsigned long)MIGRATE_HIGHATOMIC, p->index);
  drain_local_pages(z);
  EXPECT_EQ(p, container_of(z->free_area[0].free_list[MIGRATE_HIGHATOMIC].next, struct page, lru));
}

// A bad page met during a refill is reported and not placed; the others still are.
TEST(PageLists, BadPageDuringRefill) {
  mmfix::build();
  mmfix::free_all();
  struct zone *z = mmfix::normal();
  this_cpu_ptr(z->pageset)->pcp.high = 64;
  this_cpu_ptr(z->pageset)->pcp.batch = 4;
  fixture::clear_log();
  // The block that will be split first: its second frame gets a stray mapping.
  unsigned order = 0;
  while (list_empty(&z->free_area[order].free_list[MIGRATE_MOVABLE])) order++;
  struct page *head = container_of(z->free_area[order].free_list[MIGRATE_MOVABLE].next, struct page, lru);
  unsigned long base = page_to_pfn(head);
  pfn_to_page(base + 1)->mapping = reinterpret_cast<struct address_space *>(0x1230);
  struct page *got = take_pcp(z, MIGRATE_MOVABLE, false);
  ASSERT_NE(nullptr, got);
  EXPECT_NE(std::string::npos, fixture::log().find("Bad page state"));
  EXPECT_EQ(2, pcp(z)->count);  // 4 taken from the buddy lists, 1 dropped, 1 handed out
  EXPECT_EQ(1536u - 4, zone_page_state(z, NR_FREE_PAGES));
}

TEST(PageLists, DeadCpuIsDrained) {
  mmfix::build();
  mmfix::free_all();
  struct zone *z = mmfix::normal();
  this_cpu_ptr(z->pageset)->pcp.high = 64;
  this_cpu_ptr(z->pageset)->pcp.batch = 8;
  struct page *p = take_pcp(z, MIGRATE_MOVABLE, false);
  __free_pages(p, 0);
  EXPECT_EQ(8, pcp(z)->count);
  EXPECT_EQ(NOTIFY_OK, page_alloc_cpu_notify(nullptr, 5, (void *)0));
  EXPECT_EQ(8, pcp(z)->count);
  EXPECT_EQ(NOTIFY_OK, page_alloc_cpu_notify(nullptr, 7, (void *)0));
  EXPECT_EQ(0, pcp(z)->count);
  EXPECT_EQ(1536u, mmfix::check_free_lists(z));
}

// ---- watermarks ----

namespace {
void one_zone(unsigned long managed) {
  mmfix::build();
  mmfix::normal()->managed_pages = managed;
  mmfix::movable()->managed_pages = 0;
  for (struct zone *z : {mmfix::normal(), mmfix::movable()})
    for (auto &w : z->watermark) w = 0;
  user_min_free_kbytes = -1;
  watermark_scale_factor = 10;
  sysctl_lowmem_reserve_ratio[0] = 32;
}
}  // namespace

TEST(Watermarks, FromMemorySize) {
  struct {
    unsigned long managed;
    int kbytes;
    unsigned long min, low, high;
  } cases[] = {{131072, 2896, 724, 905, 1086}, {262144, 4096, 1024, 1286, 1548}, {16384, 1024, 256, 320, 384},
               {4096, 512, 128, 160, 192}, {100, 128, 32, 40, 48}};
  for (auto &c : cases) {
    one_zone(c.managed);
    init_per_zone_wmark_min();
    EXPECT_EQ(c.kbytes, min_free_kbytes) << c.managed;
    EXPECT_EQ(c.min, mmfix::normal()->watermark[WMARK_MIN]) << c.managed;
    EXPECT_EQ(c.low, mmfix::normal()->watermark[WMARK_LOW]) << c.managed;
    EXPECT_EQ(c.high, mmfix::normal()->watermark[WMARK_HIGH]) << c.managed;
    // The Movable zone is empty: only the Normal high watermark is kept back.
    EXPECT_EQ(c.high, totalreserve_pages) << c.managed;
  }
}

TEST(Watermarks, UserValueIsPreferred) {
  int zero = 0;
  struct ctl_table t = {"min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, nullptr,
                        min_free_kbytes_sysctl_handler, nullptr, &zero, nullptr};
  // The computed value reads the pages above the current high watermark (768 after the write).
  one_zone(62500 + 768);  // computes 2000
  ASSERT_EQ(0, write_int(min_free_kbytes_sysctl_handler, &t, "2048"));
  EXPECT_EQ(512u, mmfix::normal()->watermark[WMARK_MIN]);
  fixture::clear_log();
  init_per_zone_wmark_min();
  EXPECT_EQ(2048, min_free_kbytes);
  EXPECT_NE(std::string::npos,
            fixture::log().find("min_free_kbytes is not updated to 2000 because user defined value 2048 is preferred"));
  mmfix::normal()->managed_pages = 140625 + 768;  // computes 3000
  init_per_zone_wmark_min();
  EXPECT_EQ(3000, min_free_kbytes);
  EXPECT_EQ(-EINVAL, write_int(min_free_kbytes_sysctl_handler, &t, "-5"));
  EXPECT_EQ(3000, min_free_kbytes);
}

TEST(Watermarks, ScaleFactorAndReserveRatio) {
  one_zone(262144);
  init_per_zone_wmark_min();
  int one = 1, thousand = 1000;
  struct ctl_table wsf = {"watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644, nullptr,
                          watermark_scale_factor_sysctl_handler, nullptr, &one, &thousand};
  EXPECT_EQ(-EINVAL, write_int(watermark_scale_factor_sysctl_handler, &wsf, "0"));
  EXPECT_EQ(10, watermark_scale_factor);
  EXPECT_EQ(0, write_int(watermark_scale_factor_sysctl_handler, &wsf, "1000"));
  EXPECT_EQ(1024u + 26214, mmfix::normal()->watermark[WMARK_LOW]);

  // With a Movable zone the Normal zone keeps Movable / ratio back; 0 is stored and used as 1.
  mmfix::movable()->managed_pages = 512;
  struct ctl_table lrr = {"lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, sizeof(int), 0644, nullptr,
                          lowmem_reserve_ratio_sysctl_handler, nullptr, nullptr, nullptr};
  EXPECT_EQ(0, write_int(lowmem_reserve_ratio_sysctl_handler, &lrr, "32"));
  EXPECT_EQ(16, mmfix::normal()->lowmem_reserve[ZONE_MOVABLE]);
  EXPECT_EQ(0, write_int(lowmem_reserve_ratio_sysctl_handler, &lrr, "0"));
  EXPECT_EQ(1, sysctl_lowmem_reserve_ratio[0]);
  EXPECT_EQ(512, mmfix::normal()->lowmem_reserve[ZONE_MOVABLE]);
  // A malformed write is reported; the reserves are still recomputed.
  EXPECT_EQ(-EINVAL, write_int(lowmem_reserve_ratio_sysctl_handler, &lrr, "x"));
  EXPECT_EQ(512, mmfix::normal()->lowmem_reserve[ZONE_MOVABLE]);
}

TEST(Watermarks, TheTest) {
  one_zone(1536);
  struct zone *z = mmfix::normal();
  // Order 0: free must stay above the mark (plus the reserve).
  EXPECT_TRUE(__zone_watermark_ok(z, 0, 100, 0, 0, 101));
  EXPECT_FALSE(__zone_watermark_ok(z, 0, 100, 0, 0, 100));
  // AF_HIGH halves the mark, AF_HARDER takes a quarter of the rest: 3/8 of it remains.
  EXPECT_TRUE(__zone_watermark_ok(z, 0, 800, 0, AF_HIGH | AF_HARDER, 301));
  EXPECT_FALSE(__zone_watermark_ok(z, 0, 800, 0, AF_HIGH | AF_HARDER, 300));
  // The HighAtomic reserve does not count without AF_HARDER.
  z->highatomic_reserved = 50;
  EXPECT_FALSE(__zone_watermark_ok(z, 0, 100, 0, 0, 150));
  EXPECT_TRUE(__zone_watermark_ok(z, 0, 100, 0, AF_HARDER, 150));
  z->highatomic_reserved = 0;
  // Higher orders need a free block of that order or above on a list of types 0-2.
  EXPECT_FALSE(__zone_watermark_ok(z, 3, 10, 0, 0, 100));
  mmfix::free_all();
  EXPECT_TRUE(__zone_watermark_ok(z, 10, 10, 0, 0, 1536));
  EXPECT_FALSE(__zone_watermark_ok(z, 3, 10, 0, 0, 10 + 7));
}

TEST(MemoryFigures, FreeAreaReport) {
  mmfix::build();
  mmfix::free_all();
  fixture::clear_log();
  show_free_areas(0);
  const std::string &log = fixture::log();
  EXPECT_NE(std::string::npos, log.find("Normal: 0*4kB 0*8kB 0*16kB 0*32kB 0*64kB 0*128kB 0*256kB 0*512kB 0*1024kB "
                                        "1*2048kB (M) 1*4096kB (M) = 6144kB\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("lowmem_reserve[]: 0 0\n"));
  EXPECT_NE(std::string::npos, log.find(" free:2048 free_pcp:0 free_cma:0\n"));
}
