// A test file's page cache without a file system: an inode and its mapping, filled with clean,
// unmapped pages on the LRU lists, as reclaim finds ordinary cached file data.
#pragma once

#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/string.h>
#include <vorex/swap.h>

struct cache_file {
  struct inode inode;
  struct address_space mapping;

  // Resets the file and caches `pages` pages at indexes 0..pages-1: false when memory ran out.
  bool fill(unsigned long pages) {
    memset(this, 0, sizeof(*this));
    inode.i_mode = S_IFREG | 0644;
    inode.i_mapping = &mapping;
    mapping.host = &inode;
    INIT_RADIX_TREE(&mapping.page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
    spin_lock_init(&mapping.tree_lock);
    mapping_set_gfp_mask(&mapping, GFP_KERNEL);
    for (unsigned long i = 0; i < pages; i++) {
      struct page *p = alloc_page(GFP_KERNEL);
      if (!p) return false;
      if (add_to_page_cache_lru(p, &mapping, i, GFP_KERNEL)) {
        put_page(p);
        return false;
      }
      unlock_page(p);
      put_page(p);
    }
    lru_add_drain_all();
    return true;
  }
};
