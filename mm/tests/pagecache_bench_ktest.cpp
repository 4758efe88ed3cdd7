// Benchmark ("ktest=bench_pagecache", make bench): the page cache's and the LRU vectors' common
// operations in emulated instructions per operation: a cached lookup hit, an insertion with its
// deletion, an LRU addition through full vectors, a release of 100 listed pages, and a page lock
// with its unlock. Count runs at half the instruction rate.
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

constexpr u32 kRuns = 1000;
constexpr int kBatch = 100;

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

u32 now() { return read_c0_count(); }
u32 insns(u32 c0) { return (now() - c0) * 2; }

}  // namespace

KTEST_ALONE(bench_pagecache, common_operations) {
  init_mapping();
  struct page *page = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(page);

  // Lock and unlock of an uncontended page.
  u32 c0 = now();
  for (u32 i = 0; i < kRuns; i++) {
    lock_page(page);
    unlock_page(page);
  }
  u32 lock = insns(c0) / kRuns;

  // Insertion and deletion at one index (the tree's node stays cached by the preload).
  c0 = now();
  for (u32 i = 0; i < kRuns; i++) {
    __SetPageLocked(page);
    KASSERT_EQ(0, add_to_page_cache_locked(page, &bench_mapping, 5, GFP_KERNEL));
    delete_from_page_cache(page);
    __ClearPageLocked(page);
  }
  u32 insert_delete = insns(c0) / kRuns;

  // A cached hit.
  __SetPageLocked(page);
  KASSERT_EQ(0, add_to_page_cache_locked(page, &bench_mapping, 5, GFP_KERNEL));
  unlock_page(page);
  c0 = now();
  for (u32 i = 0; i < kRuns; i++) put_page(find_get_entry(&bench_mapping, 5));
  u32 hit = insns(c0) / kRuns;
  lock_page(page);
  delete_from_page_cache(page);
  unlock_page(page);
  put_page(page);

  // LRU additions through full vectors, then the release of the 100 listed pages.
  static struct page *batch[kBatch];
  u32 add_total = 0, release_total = 0;
  for (int round = 0; round < 10; round++) {
    for (auto &p : batch) {
      p = alloc_page(GFP_KERNEL);
      KASSERT_TRUE(p);
    }
    c0 = now();
    for (auto *p : batch) lru_cache_add(p);
    add_total += insns(c0);
    lru_add_drain();
    c0 = now();
    release_pages(batch, kBatch, false);
    release_total += insns(c0);
  }
  printk("ktest: bench pagecache find_get_entry hit %u instructions\n", hit);
  printk("ktest: bench pagecache insert and delete %u instructions\n", insert_delete);
  printk("ktest: bench pagecache lru_cache_add %u instructions per page\n", add_total / (10 * kBatch));
  printk("ktest: bench pagecache release_pages of %d pages %u instructions\n", kBatch, release_total / 10);
  printk("ktest: bench pagecache lock_page and unlock_page %u instructions\n", lock);
  KEXPECT_TRUE(hit > 0 && insert_delete > hit && lock > 0);
}
