// tmpfs files for the data suites: an instance of the suite's own type whose inodes are tmpfs
// inodes on a tmpfs mount record (block limit of the test's choice), and unlinked regular files
// on it, open for reading and writing, that the last close evicts.
//
//   shmem_data::instance in(1);                     // block limit 1 page (0: none)
//   shmem_data::tfile f(in, 3 * PAGE_SIZE);         // size 3 pages, no-reserve accounting
//   f.write(buf, 10, 4096);  f.read(buf, 10, 0);    // kernel iterators
//   f.read_user(buf, 10, 0);                        // the same buffer as a user iovec
#pragma once

#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/pagemap.h>
#include <vorex/percpu_counter.h>
#include <vorex/shmem_fs.h>

namespace shmem_data {

struct instance {
  struct vfsmount *mnt = nullptr;
  bool ok = false;
  explicit instance(unsigned long max_blocks = 0);
  ~instance();
  instance(const instance &) = delete;
  struct shmem_sb *sbinfo() const { return SHMEM_SB(mnt->mnt_sb); }
  s64 used_blocks() const { return percpu_counter_sum(&sbinfo()->used_blocks); }
};

struct tfile {
  struct dentry *d = nullptr;
  struct inode *inode = nullptr;
  struct address_space *mapping = nullptr;
  struct file *f = nullptr;
  bool ok = false;
  // `flags` 0 charges committed memory for the whole size, SHMEM_NORESERVE page by page.
  tfile(instance &in, loff_t size, unsigned long flags = SHMEM_NORESERVE);
  ~tfile() { close(); }
  tfile(const tfile &) = delete;
  // The last reference: the inode is evicted.
  void close();

  ssize_t read(void *buf, size_t len, loff_t pos);
  ssize_t read_user(void *buf, size_t len, loff_t pos);
  ssize_t write(const void *buf, size_t len, loff_t pos);
  unsigned long allocated() const;
  unsigned long swapped() const;
  u64 blocks() const;
  // The page cached at `index` with a reference, or null (a swap entry reads as null).
  struct page *cached(unsigned long index) const;
  // Whether the page at `index` is cached and up to date / dirty.
  bool uptodate(unsigned long index) const;
  bool dirty(unsigned long index) const;
};

// Whether `len` bytes of `buf` all equal `value`.
bool all_bytes(const void *buf, size_t len, int value);

}  // namespace shmem_data
