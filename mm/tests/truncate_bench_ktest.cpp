// Benchmark ("ktest=bench_truncate", make bench): truncating a file of 256 cached pages to
// nothing, in emulated instructions per page (Count runs at half the instruction rate).
#include <asm/mipsregs.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/string.h>
#include <vorex/swap.h>

namespace {

// Each of the kRounds rounds caches kPages pages and truncates them, so the average at the end
// divides by 5 * 256 = 1280 pages.
constexpr unsigned long kPages = 256;
constexpr int kRounds = 5;

struct inode bench_inode;
struct address_space bench_mapping;

void init_mapping() {
  memset(&bench_inode, 0, sizeof(bench_inode));
  memset(&bench_mapping, 0, sizeof(bench_mapping));
  bench_inode.i_mode = S_IFREG | 0644;
  bench_inode.i_mapping = &bench_mapping;
  bench_mapping.host = &bench_inode;
  INIT_RADIX_TREE(&bench_mapping.page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
  spin_lock_init(&bench_mapping.tree_lock);
  mapping_set_gfp_mask(&bench_mapping, GFP_KERNEL);
}

// The Count register is 32 bits wide; the unsigned difference taken after the truncation stays
// right across one wraparound.
u32 now() { return read_c0_count(); }

}  // namespace

KTEST_ALONE(bench_truncate, truncate_256_pages) {
  init_mapping();
  u32 total = 0;
  for (int round = 0; round < kRounds; round++) {
    for (unsigned long i = 0; i < kPages; i++) {
      struct page *p = alloc_page(GFP_KERNEL);
      KASSERT_TRUE(p);
      KASSERT_EQ(0, add_to_page_cache_lru(p, &bench_mapping, i, GFP_KERNEL));
      unlock_page(p);
      put_page(p);
    }
    // Drains the pending LRU batches before the clock starts, so that work is not timed as part of
    // the truncation.
    lru_add_drain();
    u32 c0 = now();
    truncate_inode_pages(&bench_mapping, 0);
    // The doubling turns ticks into instructions: 500 ticks count as 1000.
    total += (now() - c0) * 2;
    KASSERT_EQ(0ul, bench_mapping.nrpages);
  }
  // For example a total of 640000 gives 500 per page; integer division drops any remainder.
  u32 per_page = total / (kRounds * kPages);
  printk("ktest: bench truncate 256-page file %u instructions per page\n", per_page);
  KEXPECT_TRUE(per_page > 0);
}
