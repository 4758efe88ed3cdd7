// Readahead: bringing file pages into the page cache before the reader asks for them.
//
// Each open file keeps a window (start, size) whose last async_size pages are read ahead; the
// first of those carries the readahead mark (the reclaim flag, on a cached page not under
// writeback). A miss starts a window; reaching the mark, or the end of the window, reads the next
// one while the reader consumes this one. Windows grow ×4 while small, then ×2, up to the
// device's limit ra_pages. Streams are also recognised from the pages already cached before the
// reader (a stream whose state another reader of the file overwrote), and a read that is neither
// sequential nor part of such a stream reads only what was asked and leaves the window alone.
//
// The window state is updated without a lock: readers of one file racing on it only get worse
// guesses.
#include <vorex/backing-dev.h>
#include <vorex/blkdev.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/log2.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/rcupdate.h>
#include <vorex/swap.h>

// The device a mapping's pages come from: its super block's, a block device's own, or none.
static struct backing_dev_info *ra_mapping_bdi(struct address_space *mapping) {
  struct inode *host = mapping->host;
  if (!host) return &noop_backing_dev_info;
  if (S_ISBLK(host->i_mode) && host->i_bdev) return blk_get_backing_dev_info(host->i_bdev);
  return host->i_sb && host->i_sb->s_bdi ? host->i_sb->s_bdi : &noop_backing_dev_info;
}

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping) {
  ra->ra_pages = (unsigned int)ra_mapping_bdi(mapping)->ra_pages;
  ra->prev_pos = -1;
}

// Reads are congested when the device says so for synchronous requests.
static bool ra_read_congested(struct backing_dev_info *bdi) {
  unsigned int bits = 1u << WB_sync_congested;
  if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, (int)bits) != 0;
  return bdi->wb.congested && (READ_ONCE(bdi->wb.congested->state) & bits);
}

// ---- Submitting a batch ----

// A page that never made it into the cache: the file system's private data is forgotten as it
// would be by truncation, then the page goes.
static void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page) {
  if (PagePrivate(page) || page_flag_test(page, PG_private_2)) {
    // Nobody else knows this page: the lock is ours at once.
    BUG_ON(!trylock_page(page));
    page->mapping = mapping;
    do_invalidatepage(page, 0, PAGE_SIZE);
    page->mapping = nullptr;
    unlock_page(page);
  }
  put_page(page);
}

static void read_cache_pages_invalidate_pages(struct address_space *mapping, struct list_head *pages) {
  while (!list_empty(pages)) {
    struct page *victim = list_entry(pages->prev, struct page, lru);
    list_del(&victim->lru);
    read_cache_pages_invalidate_page(mapping, victim);
  }
}

int read_cache_pages(struct address_space *mapping, struct list_head *pages,
                     int (*filler)(void *data, struct page *page), void *data) {
  gfp_t gfp = mapping_gfp_mask(mapping) | READAHEAD_GFP_EXTRA;
  while (!list_empty(pages)) {
    struct page *page = list_entry(pages->prev, struct page, lru);
    list_del(&page->lru);
    if (add_to_page_cache_lru(page, mapping, page->index, gfp)) {
      read_cache_pages_invalidate_page(mapping, page);
      continue;
    }
    put_page(page);  // the list's reference; the cache holds the page now
    int ret = filler(data, page);
    if (ret) {
      read_cache_pages_invalidate_pages(mapping, pages);
      return ret;
    }
  }
  return 0;
}

// Hands the list to the file system. I/O errors are the reader's business: a page left not up
// to date is read again when the reader gets to it.
static void read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages, unsigned int nr_pages,
                       gfp_t gfp) {
  struct blk_plug plug;
  blk_start_plug(&plug);
  if (mapping->a_ops->readpages) {
    mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
    // What readpages did not take goes back to the allocator.
    put_pages_list(pages);
  } else {
    for (unsigned int i = 0; i < nr_pages; i++) {
      struct page *page = list_entry(pages->prev, struct page, lru);
      list_del(&page->lru);
      if (!add_to_page_cache_lru(page, mapping, page->index, gfp)) mapping->a_ops->readpage(filp, page);
      put_page(page);
    }
  }
  blk_finish_plug(&plug);
}

int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                              unsigned long nr_to_read, unsigned long lookahead_size) {
  struct inode *inode = mapping->host;
  loff_t isize = i_size_read(inode);
  if (isize == 0) return 0;
  unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
  gfp_t gfp = mapping_gfp_mask(mapping) | READAHEAD_GFP_EXTRA;

  LIST_HEAD(page_pool);
  unsigned int nr_pages = 0;
  for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
    unsigned long page_offset = offset + page_idx;
    if (page_offset > end_index) break;

    rcu_read_lock();
    struct page *page = (struct page *)radix_tree_lookup(&mapping->page_tree, (u32)page_offset);
    rcu_read_unlock();
    // A shadow entry is no page: the slot is free for a new one.
    if (page && !radix_tree_exceptional_entry(page)) continue;

    page = alloc_pages(gfp, 0);
    if (!page) break;  // best effort: a shorter window
    page->index = page_offset;
    list_add(&page->lru, &page_pool);
    if (page_idx == nr_to_read - lookahead_size) SetPageReadahead(page);
    nr_pages++;
  }

  if (nr_pages) read_pages(mapping, filp, &page_pool, nr_pages, gfp);
  BUG_ON(!list_empty(&page_pool));
  return (int)nr_pages;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                               unsigned long nr_to_read) {
  if (!mapping->a_ops || (!mapping->a_ops->readpage && !mapping->a_ops->readpages)) return -EINVAL;
  nr_to_read = min(nr_to_read, (unsigned long)ra_mapping_bdi(mapping)->ra_pages);
  while (nr_to_read) {
    unsigned long this_chunk = min(nr_to_read, (unsigned long)MAX_FORCED_READAHEAD_PAGES);
    int err = __do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
    if (err < 0) return err;
    offset += this_chunk;
    nr_to_read -= this_chunk;
  }
  return 0;
}

// ---- Window sizes ----

// The first window for a request of `size` pages: ×4 for small requests, ×2 for medium ones.
static unsigned long get_init_ra_size(unsigned long size, unsigned long max) {
  unsigned long newsize = roundup_pow_of_two(size);
  if (newsize <= max / 32)
    newsize = newsize * 4;
  else if (newsize <= max / 4)
    newsize = newsize * 2;
  else
    newsize = max;
  return newsize;
}

// The window after one of `cur` pages: ×4 while below a sixteenth of the limit, then ×2.
static unsigned long get_next_ra_size(const struct file_ra_state *ra, unsigned long max) {
  unsigned long cur = ra->size;
  unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
  return min(newsize, max);
}

// The cached pages just before `offset`, up to `max` of them (a stream's trail).
static unsigned long count_history_pages(struct address_space *mapping, unsigned long offset, unsigned long max) {
  rcu_read_lock();
  unsigned long head = page_cache_prev_hole(mapping, offset - 1, max);
  rcu_read_unlock();
  return offset - 1 - head;
}

// Context readahead: true with a window set when the pages before `offset` say a stream passed
// here; false for what looks like a random read.
static bool try_context_readahead(struct address_space *mapping, struct file_ra_state *ra, unsigned long offset,
                                  unsigned long req_size, unsigned long max) {
  unsigned long size = count_history_pages(mapping, offset, max);
  if (size <= req_size) return false;
  // Everything back to the start of the file is cached: a long stream, so trust it more.
  if (size >= offset) size *= 2;
  ra->start = offset;
  ra->size = (unsigned int)min(size + req_size, max);
  ra->async_size = 1;
  return true;
}

static unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp) {
  return (unsigned long)__do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

// The on-demand step: the window for a read of req_size pages at `offset`, and its submission.
static unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                        bool hit_readahead_marker, unsigned long offset, unsigned long req_size) {
  unsigned long max = ra->ra_pages;

  if (offset == 0) goto initial_readahead;

  // The reader reached the mark or the end of the window: the stream goes on.
  if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
    ra->start += ra->size;
    ra->size = (unsigned int)get_next_ra_size(ra, max);
    ra->async_size = ra->size;
    goto readit;
  }

  // A mark without a matching window: interleaved streams, or a state another stream replaced.
  // Continue after the pages this stream already has.
  if (hit_readahead_marker) {
    rcu_read_lock();
    unsigned long start = page_cache_next_hole(mapping, offset + 1, max);
    rcu_read_unlock();
    if (!start || start - offset > max) return 0;
    ra->start = start;
    ra->size = (unsigned int)(start - offset);  // the old async_size
    ra->size += (unsigned int)req_size;
    ra->size = (unsigned int)get_next_ra_size(ra, max);
    ra->async_size = ra->size;
    goto readit;
  }

  // A large read starts a new window.
  if (req_size > max) goto initial_readahead;

  // The same page as the last read, or the next one: sequential.
  {
    unsigned long prev_offset = (unsigned long)((unsigned long long)ra->prev_pos >> PAGE_SHIFT);
    if (offset - prev_offset <= 1ul) goto initial_readahead;
  }

  // A stream whose state was lost leaves its pages behind it.
  if (try_context_readahead(mapping, ra, offset, req_size, max)) goto readit;

  // A random read: exactly what was asked, and the window stays as it was.
  return (unsigned long)__do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial_readahead:
  ra->start = offset;
  ra->size = (unsigned int)get_init_ra_size(req_size, max);
  ra->async_size = ra->size > req_size ? (unsigned int)(ra->size - req_size) : ra->size;

readit:
  // A window whose mark is its own first page would be hit at once: read the next window now too.
  if (offset == ra->start && ra->size == ra->async_size) {
    ra->async_size = (unsigned int)get_next_ra_size(ra, max);
    ra->size += ra->async_size;
  }
  return ra_submit(ra, mapping, filp);
}

static_assert(FM_RANDOM == 0x1000, "the random-access advice bit of the file mode");

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                               unsigned long offset, unsigned long req_size) {
  if (!ra->ra_pages) return;
  if (filp && (filp->f_mode & FM_RANDOM)) {
    force_page_cache_readahead(mapping, filp, offset, req_size);
    return;
  }
  ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                struct page *page, unsigned long offset, unsigned long req_size) {
  if (!ra->ra_pages) return;
  // Under writeback the bit is the reclaim flag, not a mark.
  if (PageWriteback(page)) return;
  ClearPageReadahead(page);
  // A busy device gets no more asynchronous work; the next miss reads synchronously.
  if (ra_read_congested(ra_mapping_bdi(mapping))) return;
  ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

