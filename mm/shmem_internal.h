// tmpfs's page layer as its own files share it: committed-memory and block accounting, page
// allocation, and the page-cache slot changes between pages and swap entries.
#pragma once

#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mmzone.h>
#include <vorex/shmem_fs.h>

// The allocation flags that matter to reclaim (the memory group's charge and the tree's nodes).
#define GFP_RECLAIM_MASK 0x2493ee0u

// Pages of committed memory that `size` bytes take.
static inline long shmem_size_pages(loff_t size) { return (long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT); }

// Committed memory charged page by page (no-reserve inodes): 0 or -ENOMEM, and its release.
int shmem_acct_block(unsigned long flags, long pages);
void shmem_unacct_blocks(unsigned long flags, long pages);
// A size change of an inode charged for its whole size: 0 or -ENOMEM.
int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize);

// shmem_recalc_inode on the tmpfs record.
void shmem_recalc(struct shmem_inode *info) VX_REQUIRES(info->lock);

// The inode's 512-byte block count, 8 per page.
void shmem_inode_add_pages(struct inode *inode, long pages);

// Tree lock held: `replacement` takes the slot at `index` if it still holds `expected`; else -ENOENT.
int shmem_radix_tree_replace(struct address_space *mapping, unsigned long index, void *expected, void *replacement)
    VX_REQUIRES(mapping->tree_lock);
// Removes the swap entry `radswap` from its slot and frees it: 0, or -ENOENT when the slot changed.
int shmem_free_swap(struct address_space *mapping, unsigned long index, void *radswap);

// A new order-0 page, locked and swapbacked, or null.
struct page *shmem_alloc_page(gfp_t gfp);
// A swap-cache page in a zone the allocation flags rule out must be copied before it is cached.
static inline bool shmem_should_replace_page(struct page *page, gfp_t gfp) {
  return page_zonenum(page) > gfp_zone(gfp);
}
// Replaces the locked swap-cache page *pagep by a copy allowed by `gfp`: 0 or -ENOMEM.
int shmem_replace_page(struct page **pagep, gfp_t gfp);
// Reads the page of a swap entry, read-ahead clustered per file: the page or null.
struct page *shmem_swapin(swp_entry_t swap, gfp_t gfp, struct inode *inode, unsigned long index);
