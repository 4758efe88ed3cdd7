// A page-cache file for the read, write and fault suites: a nameless regular file on a testfs
// instance whose address-space operations record what the page cache asks of them.
//
//   rw_file f(4097);                // size 4097, ra_pages 32, opened for reading and writing
//   rec.fail_index = 3;             // readpage of page 3 fails (error flag, not up to date)
//   ssize_t n = f.read(buf, 10, 4095);
//
// readpage fills page i with pattern(i, offset) and counts the call per index; direct_IO moves at
// most rec.direct_limit bytes (read: the pattern; write: counted only); is_partially_uptodate
// answers from a bitmap of 1 KB blocks kept in the page's private word. The destructor removes
// the file's pages (eviction does not truncate yet) and closes it.
#pragma once

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/pagemap.h>
#include <vorex/string.h>
#include <vorex/uio.h>

#include "fs/tests/file_fixture.h"

namespace filemap_rw {

inline u8 pattern(unsigned long index, unsigned long offset) { return (u8)(index * 31 + offset * 7 + 1); }

struct recorder {
  int reads[64];  // readpage calls per page index
  int total_reads;
  long fail_index;       // readpage leaves this page not up to date with its error flag
  long truncated_index;  // readpage answers AOP_TRUNCATED_PAGE once for this page
  size_t direct_limit;   // direct_IO moves at most this many bytes
  int direct_calls;
  int fsync_calls;
  loff_t fsync_start, fsync_end;
  int fsync_datasync;
};
extern struct recorder rec;
void rec_reset();

extern const struct address_space_operations rec_aops;
extern const struct file_operations rec_fops;

// Removes every cached page of the mapping.
void drop_pages(struct address_space *mapping);

struct rw_file {
  file_fixture::fs fs;
  struct dentry *d = nullptr;
  struct inode *inode = nullptr;
  struct address_space *mapping = nullptr;
  struct file *f = nullptr;
  bool ok = false;

  explicit rw_file(loff_t size, unsigned int blkbits = 12) {
    rec_reset();
    if (!fs.ok) return;
    d = fs.node(S_IFREG | 0644);
    if (!d) return;
    inode = d->d_inode;
    mapping = inode->i_mapping;
    mapping->a_ops = &rec_aops;
    inode->i_size = size;
    inode->i_blkbits = blkbits;
    f = fs.open(d, FM_READ | FM_WRITE, &rec_fops);
    if (IS_ERR(f)) {
      f = nullptr;
      return;
    }
    f->f_flags |= O_LARGEFILE;
    f->f_ra.ra_pages = 32;
    ok = true;
  }
  ~rw_file() {
    if (mapping) drop_pages(mapping);
    if (f) fput(f);
    if (d) dput(d);
    flush_delayed_fput();
  }
  rw_file(const rw_file &) = delete;

  // Reads `len` bytes at `pos` into the kernel buffer: read_iter's result; *end gets the position.
  ssize_t read(void *buf, size_t len, loff_t pos, int ki_flags = 0, loff_t *end = nullptr) {
    struct kvec kv = {buf, len};
    struct iov_iter it;
    iov_iter_kvec(&it, READ | ITER_KVEC, &kv, 1, len);
    struct kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = pos;
    iocb.ki_flags = ki_flags;
    ssize_t ret = generic_file_read_iter(&iocb, &it);
    if (end) *end = iocb.ki_pos;
    return ret;
  }
  ssize_t write(const void *buf, size_t len, loff_t pos, int ki_flags = 0, loff_t *end = nullptr) {
    struct kvec kv = {const_cast<void *>(buf), len};
    struct iov_iter it;
    iov_iter_kvec(&it, WRITE | ITER_KVEC, &kv, 1, len);
    struct kiocb iocb = {};
    iocb.ki_filp = f;
    iocb.ki_pos = pos;
    iocb.ki_flags = ki_flags;
    ssize_t ret = generic_file_write_iter(&iocb, &it);
    if (end) *end = iocb.ki_pos;
    return ret;
  }
};

}  // namespace filemap_rw
