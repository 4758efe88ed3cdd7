// The recording page-cache file of the read, write and fault suites.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/page-flags.h>

#include "filemap_rw_fixture.h"

namespace filemap_rw {

struct recorder rec;

// Sets fail_index and truncated_index to -1, which no page index matches, and direct_limit to all
// ones so that direct_IO is normally not clipped.
void rec_reset() {
  memset(&rec, 0, sizeof(rec));
  rec.fail_index = -1;
  rec.truncated_index = -1;
  rec.direct_limit = ~0u;
}

namespace {

// Counts calls per index only for indices below 64, the size of reads, but counts every call in
// total_reads.
int rec_readpage(struct file *, struct page *page) {
  unsigned long index = page->index;
  if (index < 64) rec.reads[index]++;
  rec.total_reads++;
  // The truncation answer happens only once, because truncated_index is reset here; the reader's
  // second lookup then reads the page normally.
  if ((long)index == rec.truncated_index) {
    // As a file system does when it finds the page truncated under it.
    rec.truncated_index = -1;
    unlock_page(page);
    return AOP_TRUNCATED_PAGE;
  }
  // Returns 0 as a finished read would, but leaves the page not up to date with its error flag
  // set, so the caller sees the failure.
  if ((long)index == rec.fail_index) {
    SetPageError(page);
    unlock_page(page);
    return 0;
  }
  u8 *p = static_cast<u8 *>(page_address(page));
  for (unsigned long i = 0; i < PAGE_SIZE; i++) p[i] = pattern(index, i);
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

ssize_t rec_direct_IO(struct kiocb *iocb, struct iov_iter *iter) {
  rec.direct_calls++;
  size_t n = iov_iter_count(iter);
  if (n > rec.direct_limit) n = rec.direct_limit;
  // A write is clipped but never copied from the iterator, so only its count is reported.
  if (iov_iter_rw(iter) == WRITE) return (ssize_t)n;
  loff_t isize = i_size_read(iocb->ki_filp->f_mapping->host);
  if (iocb->ki_pos >= isize) return 0;
  // Clips a read to the file size: size 2*4096+100, pos 0 and n 12288 give n 8292.
  if ((loff_t)n > isize - iocb->ki_pos) n = (size_t)(isize - iocb->ki_pos);
  for (size_t done = 0; done < n; done++) {
    loff_t pos = iocb->ki_pos + (loff_t)done;
    u8 b = pattern((unsigned long)(pos >> PAGE_SHIFT), (unsigned long)(pos & (PAGE_SIZE - 1)));
    if (copy_to_iter(&b, 1, iter) != 1) return (ssize_t)done;
  }
  return (ssize_t)n;
}

// 1 KB blocks: bit b of the private word says block b holds valid data.
int rec_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count) {
  if (!count) return 0;
  // Checks each 1 KB block the range touches, up to block 3: from 2000, count 200 covers blocks 1
  // and 2.
  for (unsigned long b = from >> 10; b <= (from + count - 1) >> 10 && b < 4; b++)
    if (!(page->private_ & (1ul << b))) return 0;
  return 1;
}

int rec_fsync(struct file *, loff_t start, loff_t end, int datasync) {
  rec.fsync_calls++;
  rec.fsync_start = start;
  rec.fsync_end = end;
  rec.fsync_datasync = datasync;
  return 0;
}

}  // namespace

constinit const struct address_space_operations rec_aops = {
    .readpage = rec_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
    .direct_IO = rec_direct_IO,
    .is_partially_uptodate = rec_is_partially_uptodate,
};

constinit const struct file_operations rec_fops = {
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = rec_fsync,
};

void drop_pages(struct address_space *mapping) {
  struct page *pages[16];
  unsigned int nr;
  // Starts again at index 0 after each batch, because the deleted pages leave the cache; the loop
  // ends when no page is found.
  while ((nr = find_get_pages(mapping, 0, 16, pages))) {
    for (unsigned int i = 0; i < nr; i++) {
      lock_page(pages[i]);
      ClearPageDirty(pages[i]);
      // Checked under the page lock, because the page may already have left this mapping.
      if (pages[i]->mapping == mapping) delete_from_page_cache(pages[i]);
      pages[i]->private_ = 0;
      unlock_page(pages[i]);
      put_page(pages[i]);
    }
  }
}

}  // namespace filemap_rw
