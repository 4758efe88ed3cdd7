// Splicing from files into pipes: page-cache pages by reference, and the fallback that reads
// into fresh pages with the file's vector read.
#include <vorex/splice.h>

#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pipe_fs_i.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>
#include <asm/thread_info.h>

namespace {

// Looks up or adds the `nr_pages` pages from `index` into spd->pages, contiguous pages first,
// then one by one after a synchronous readahead for the gap. Stops at the first page that cannot
// be had; returns the pages filled.
unsigned int find_splice_pages(struct file *in, struct address_space *mapping, unsigned long index,
                               unsigned int nr_pages, struct splice_pipe_desc *spd) {
  unsigned int got = find_get_pages_contig(mapping, index, nr_pages, spd->pages);
  if (got < nr_pages)
    page_cache_sync_readahead(mapping, &in->f_ra, in, index + got, nr_pages - got);
  unsigned long at = index + got;
  while (got < nr_pages) {
    struct page *page = find_get_page(mapping, at);
    if (!page) {
      page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD);
      if (!page) break;
      int error = add_to_page_cache_lru(page, mapping, at, mapping_gfp_mask(mapping) & GFP_KERNEL);
      if (unlikely(error)) {
        put_page(page);
        if (error == -EEXIST) continue;  // another task added it: look again
        break;
      }
      // Added locked; readpage is started below when the page is not up to date.
      unlock_page(page);
    }
    spd->pages[got++] = page;
    at++;
  }
  return got;
}

// Makes sure a read of `page` has been started. The page (which may be replaced when it was
// truncated meanwhile) is kept in *pagep. 0, or a negative errno that ends the page loop.
int start_page_read(struct file *in, struct address_space *mapping, unsigned long index, struct page **pagep) {
  for (;;) {
    struct page *page = *pagep;
    if (PageUptodate(page)) return 0;
    lock_page(page);
    if (!page->mapping) {
      // Truncated while we looked: take what is there now (or a new page).
      unlock_page(page);
      page = pagecache_get_page(mapping, index, FGP_LOCK | FGP_ACCESSED | FGP_CREAT, mapping_gfp_mask(mapping));
      if (!page) return -ENOMEM;
      put_page(*pagep);
      *pagep = page;
    }
    if (PageUptodate(page)) {
      unlock_page(page);
      return 0;
    }
    // Not waited for: the buffer's confirm waits when the data is consumed.
    int error = mapping->a_ops->readpage(in, page);
    if (unlikely(error)) {
      if (error == AOP_TRUNCATED_PAGE) continue;
      return error;
    }
    return 0;
  }
}

ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                   unsigned int flags) {
  struct address_space *mapping = in->f_mapping;
  struct page *pages[PIPE_DEF_BUFFERS];
  struct partial_page partial[PIPE_DEF_BUFFERS];
  struct splice_pipe_desc spd = spd_on_stack(pages, partial, flags, &page_cache_pipe_buf_ops);
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;

  unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
  unsigned int loff = (unsigned int)(*ppos & (PAGE_SIZE - 1));
  unsigned int req_pages = (unsigned int)min((len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT, (size_t)spd.nr_pages_max);
  unsigned int nr_pages = find_splice_pages(in, mapping, index, req_pages, &spd);

  int error = 0;
  unsigned int page_nr = 0;
  while (page_nr < nr_pages && len) {
    unsigned int this_len = (unsigned int)min(len, (size_t)(PAGE_SIZE - loff));
    struct page *page = spd.pages[page_nr];
    if (PageReadahead(page))
      page_cache_async_readahead(mapping, &in->f_ra, in, page, index, req_pages - page_nr);
    error = start_page_read(in, mapping, index, &spd.pages[page_nr]);
    if (error) break;

    // The size is read after the page is valid, so a truncation racing with the read shows.
    loff_t isize = i_size_read(mapping->host);
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (unlikely(!isize || index > end_index)) break;
    if (end_index == index) {
      unsigned int plen = (unsigned int)(((isize - 1) & (PAGE_SIZE - 1)) + 1);
      if (plen <= loff) break;
      this_len = min(this_len, plen - loff);
      len = this_len;
    }
    spd.partial[page_nr].offset = loff;
    spd.partial[page_nr].len = this_len;
    spd.partial[page_nr].private_ = 0;
    len -= this_len;
    loff = 0;
    spd.nr_pages++;
    index++;
    page_nr++;
  }

  // Pages found but not used go back.
  for (unsigned int i = page_nr; i < nr_pages; i++) put_page(spd.pages[i]);
  in->f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;

  ssize_t ret = spd.nr_pages ? splice_to_pipe(pipe, &spd) : error;
  splice_shrink_spd(&spd);
  return ret;
}

}  // namespace

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags) {
  loff_t isize = i_size_read(in->f_mapping->host);
  if (unlikely(*ppos >= isize)) return 0;
  if ((loff_t)len > isize - *ppos) len = (size_t)(isize - *ppos);

  ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
  if (ret > 0) {
    *ppos += ret;
    if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
  }
  return ret;
}

ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags) {
  struct page *pages[PIPE_DEF_BUFFERS];
  struct partial_page partial[PIPE_DEF_BUFFERS];
  struct iovec fast_vec[PIPE_DEF_BUFFERS];
  struct splice_pipe_desc spd = spd_on_stack(pages, partial, flags, &default_pipe_buf_ops);
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;

  ssize_t res;
  struct iovec *vec = fast_vec;
  if (spd.nr_pages_max > PIPE_DEF_BUFFERS) {
    vec = (struct iovec *)kmalloc_array(spd.nr_pages_max, sizeof(struct iovec), GFP_KERNEL);
    if (!vec) {
      res = -ENOMEM;
      goto shrink;
    }
  }

  {
    unsigned int offset = (unsigned int)(*ppos & ~PAGE_MASK);
    unsigned int nr_pages = (unsigned int)min((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT, (size_t)spd.nr_pages_max);
    size_t this_len, total = 0;
    unsigned int i;
    for (i = 0; i < nr_pages && total < len; i++) {
      struct page *page = alloc_page(GFP_USER);
      if (!page) {
        res = -ENOMEM;
        goto err;
      }
      // The position's offset only shortens the first page; the data starts at each page's start.
      this_len = min(len - total, (size_t)(PAGE_SIZE - offset));
      vec[i].base = page_address(page);
      vec[i].len = (u32)this_len;
      spd.pages[i] = page;
      spd.nr_pages++;
      total += this_len;
      offset = 0;
    }

    {
      // The iovecs are kernel addresses: lift the user-address limit for the read.
      struct thread_info *ti = current_thread_info();
      unsigned long old_limit = ti->addr_limit;
      ti->addr_limit = 0;
      loff_t pos = *ppos;  // the position moves by what the pipe takes, not by what was read
      res = vfs_readv(in, vec, (unsigned long)spd.nr_pages, &pos, 0);
      ti->addr_limit = old_limit;
    }
    if (res <= 0) goto err;

    unsigned int used = 0;
    for (i = 0; i < (unsigned int)spd.nr_pages; i++) {
      this_len = min((size_t)vec[i].len, (size_t)res);
      spd.partial[i].offset = 0;
      spd.partial[i].len = (unsigned int)this_len;
      spd.partial[i].private_ = 0;
      if (!this_len) {
        __free_page(spd.pages[i]);
        spd.pages[i] = nullptr;
        continue;
      }
      res -= (ssize_t)this_len;
      used = i + 1;
    }
    spd.nr_pages = (int)used;

    res = splice_to_pipe(pipe, &spd);
    if (res > 0) *ppos += res;
  }
  goto out;

err:
  for (int i = 0; i < spd.nr_pages; i++) __free_page(spd.pages[i]);
out:
  if (vec != fast_vec) kfree(vec);
shrink:
  splice_shrink_spd(&spd);
  return res;
}
