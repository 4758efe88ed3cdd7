// Dirtying pages and taking dirtiness back, as the mappings of this system need it: none of their
// devices writes pages back or accounts them dirty, so a dirty page is a flag (and a tag) only.
#include <vorex/backing-dev.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/writeback.h>

// The device the host's pages are written to.
static struct backing_dev_info *host_bdi(struct inode *inode) {
  if (!inode) return &noop_backing_dev_info;
  if (S_ISBLK(inode->i_mode) && inode->i_bdev) return blk_get_backing_dev_info(inode->i_bdev);
  return inode->i_sb && inode->i_sb->s_bdi ? inode->i_sb->s_bdi : &noop_backing_dev_info;
}

bool mapping_cap_account_dirty(struct address_space *mapping) {
  return !(host_bdi(mapping->host)->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}

int filemap_check_errors(struct address_space *mapping) {
  int ret = 0;
  // Both bits are consumed: one report per failure.
  if (__atomic_fetch_and(&mapping->flags, ~(1ul << AS_ENOSPC), __ATOMIC_SEQ_CST) & (1ul << AS_ENOSPC)) ret = -ENOSPC;
  if (__atomic_fetch_and(&mapping->flags, ~(1ul << AS_EIO), __ATOMIC_SEQ_CST) & (1ul << AS_EIO)) ret = -EIO;
  return ret;
}

int __set_page_dirty_no_writeback(struct page *page) {
  if (!PageDirty(page)) return !TestSetPageDirty(page);
  return 0;
}

int set_page_dirty(struct page *page) {
  page = compound_head(page);
  struct address_space *mapping = page_mapping(page);
  if (mapping) {
    // The page is in use again, so reclaim must not rotate it when a write of it ends. The same
    // bit is readahead's marker, which a dirty page no longer needs either.
    if (PageReclaim(page)) ClearPageReclaim(page);
    int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;
    if (!spd) spd = __set_page_dirty_buffers;
    return spd(page);
  }
  if (!PageDirty(page)) return !TestSetPageDirty(page);
  return 0;
}

void cancel_dirty_page(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (mapping && mapping_cap_account_dirty(mapping)) {
    // VX_STANDIN(mm): the page's memory-group binding is not locked around this until the
    // groups exist; nothing moves pages between groups yet.
    if (TestClearPageDirty(page)) account_page_cleaned(page, mapping, host_bdi(mapping->host));
  } else {
    ClearPageDirty(page);
  }
}

void wait_for_stable_page(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  if (mapping && (host_bdi(mapping->host)->capabilities & BDI_CAP_STABLE_WRITES)) wait_on_page_writeback(page);
}
