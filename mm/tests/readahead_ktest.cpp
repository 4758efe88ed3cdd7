// In-kernel checks of the readahead call on descriptors of a testfs file whose readpage records
// what it is asked to read, behind a device that allows 32-page windows.
#include <vorex/backing-dev.h>
#include <vorex/errno.h>
#include <vorex/fdtable.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "fs/tests/file_fixture.h"

namespace {

// Up to kMaxRead indices are kept, but g_nread counts every call, so a case still sees the true
// number of pages read even past the cap.
constexpr int kMaxRead = 64;
unsigned long g_read[kMaxRead];
int g_nread;

// Marking the page up to date and unlocking it completes each read at once, so readahead never
// waits on I/O.
int recording_readpage(struct file *, struct page *page) {
  if (g_nread < kMaxRead) g_read[g_nread] = page->index;
  g_nread++;
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}
const struct address_space_operations reading_aops = {.readpage = recording_readpage};
// With no readpage at all, this is what the "no read operation" case expects to yield -EINVAL.
const struct address_space_operations no_read_aops = {};
const struct file_operations plain_fops = {};

// Installs a new file on `d` opened with `mode` in the lowest free descriptor.
int install(file_fixture::fs *fs, struct dentry *d, fmode_t mode) {
  // The descriptor is reserved before the open so that a failed open can hand it back.
  int fd = get_unused_fd_flags(0);
  if (fd < 0) return fd;
  struct file *f = fs->open(d, mode, &plain_fops);
  if (IS_ERR(f)) {
    put_unused_fd((unsigned int)fd);
    return (int)PTR_ERR(f);
  }
  fd_install((unsigned int)fd, f);
  return fd;
}

}  // namespace

KTEST_LATE(readahead, the_readahead_call) {
  file_fixture::fs fs;
  KASSERT_TRUE(fs.ok);
  // The superblock's backing device is swapped for one that allows 32-page windows, and the old
  // one is put back after the cases.
  static struct backing_dev_info bdi;
  memset(&bdi, 0, sizeof(bdi));
  bdi.ra_pages = 32;
  struct super_block *sb = fs.mnt->mnt_sb;
  struct backing_dev_info *saved_bdi = sb->s_bdi;
  sb->s_bdi = &bdi;

  struct dentry *file = fs.node(S_IFREG | 0644);
  struct dentry *unreadable = fs.node(S_IFREG | 0644);
  KASSERT_TRUE(file && unreadable);
  file->d_inode->i_mapping->a_ops = &reading_aops;
  // The ten extra bytes make page 40 the last page.
  file->d_inode->i_size = 40 * 4096 + 10;  // pages 0-40
  unreadable->d_inode->i_mapping->a_ops = &no_read_aops;
  unreadable->d_inode->i_size = 4096;

  int rfd = install(&fs, file, FM_READ);
  int wfd = install(&fs, file, FM_WRITE);
  int ufd = install(&fs, unreadable, FM_READ);
  KASSERT_TRUE(rfd >= 0 && wfd >= 0 && ufd >= 0);

  // For example, "stops at the end of the file" starts at page 38 and asks for 20 pages, but only
  // pages 38, 39 and 40 exist, so 3 are read.
  static const struct {
    const char *what;
    int which;  // 0 the readable descriptor, 1 write-only, 2 the unreadable file, 3 no descriptor
    loff_t offset;
    size_t count;
    long ret;
    unsigned long first;
    int pages;
  } cases[] = {
      {"aligned, nothing", 0, 8192, 0, 0, 0, 0},
      {"unaligned, nothing", 0, 8192 + 5, 0, 0, 2, 1},
      {"three pages", 0, 3 * 4096, 3 * 4096, 0, 3, 3},
      {"crossing a page", 0, 4096 - 1, 2, 0, 0, 2},
      {"capped by the device", 0, 0, 1u << 30, 0, 0, 32},
      {"stops at the end of the file", 0, 38 * 4096, 20 * 4096, 0, 38, 3},
      {"write-only", 1, 0, 4096, -EBADF, 0, 0},
      {"no read operation", 2, 0, 4096, -EINVAL, 0, 0},
      {"closed descriptor", 3, 0, 4096, -EBADF, 0, 0},
  };
  // Descriptor 1000 stands for one that is not open.
  const int fds[] = {rfd, wfd, ufd, 1000};
  for (const auto &c : cases) {
    g_nread = 0;
    KEXPECT_EQ(c.ret, sys_readahead(fds[c.which], c.offset, c.count));
    // This names the failing row, which the bare expectation does not.
    if (g_nread != c.pages) printk("ktest: readahead %s: %d pages read\n", c.what, g_nread);
    KEXPECT_EQ(c.pages, g_nread);
    for (int i = 0; i < c.pages && i < g_nread; i++) KEXPECT_EQ(c.first + (unsigned long)i, g_read[i]);
    // Dropping the cached pages makes the next case read them again.
    truncate_inode_pages(file->d_inode->i_mapping, 0);
  }
  sb->s_bdi = saved_bdi;

  // Only the three opened descriptors are closed; flushing runs their deferred releases before the
  // dentries are put.
  for (int i = 0; i < 3; i++) KEXPECT_EQ(0, __close_fd(current->files, (unsigned int)fds[i]));
  flush_delayed_fput();
  dput(file);
  dput(unreadable);
}
