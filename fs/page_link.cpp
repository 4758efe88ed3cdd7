// Symbolic-link bodies kept in the page cache (page 0 of the link's inode) and the readlink
// helpers that copy a body to user memory.
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/mm.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

static_assert(ECHILD == 10 && EFAULT == 14);

namespace {
// Filler for read_cache_page: data is the mapping passed in, and the page is read through that
// mapping's readpage with no file.
int read_link_page(void *data, struct page *page) {
  auto *mapping = static_cast<struct address_space *>(data);
  return mapping->a_ops->readpage(nullptr, page);
}
}  // namespace

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done) {
  struct address_space *mapping = inode->i_mapping;
  struct page *page;
  if (!dentry) {
    // The lock-free walk cannot wait for a read.
    page = find_get_page(mapping, 0);
    if (!page) return ERR_PTR(-ECHILD);
    if (!PageUptodate(page)) {
      put_page(page);
      return ERR_PTR(-ECHILD);
    }
  } else {
    // May sleep while page 0 is read in; unlike the lock-free path, this path can wait.
    page = read_cache_page(mapping, 0, read_link_page, mapping);
    if (IS_ERR(page)) return ERR_CAST<const char>(page);
  }
  // The page reference is now owned by done, so the returned string stays valid until the caller
  // runs do_delayed_call.
  set_delayed_call(done, page_put_link, page);
  // Link pages are never in high memory, so the page is always mapped.
  char *kaddr = static_cast<char *>(page_address(page));
  loff_t size = i_size_read(inode);
  // The terminator goes at min(size, PAGE_SIZE - 1): a 5-byte body gets kaddr[5] = 0, while with
  // 4096-byte pages a 5000-byte size gets kaddr[4095] = 0, cutting the body short.
  kaddr[size < (loff_t)PAGE_SIZE - 1 ? size : (loff_t)PAGE_SIZE - 1] = 0;
  return kaddr;
}

void page_put_link(void *page) { put_page(static_cast<struct page *>(page)); }

// len counts the terminator, so only len - 1 bytes are written at offset 0; "abc" with len 4
// writes 3 bytes.
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs) {
  struct address_space *mapping = inode->i_mapping;
  unsigned flags = AOP_FLAG_UNINTERRUPTIBLE;
  if (nofs) flags |= AOP_FLAG_NOFS;
  for (;;) {
    struct page *page;
    void *fsdata;
    int err = pagecache_write_begin(nullptr, mapping, 0, (unsigned)(len - 1), flags, &page, &fsdata);
    if (err) return err;
    memcpy(page_address(page), symname, (size_t)(len - 1));
    err = pagecache_write_end(nullptr, mapping, 0, (unsigned)(len - 1), (unsigned)(len - 1), page, fsdata);
    if (err < 0) return err;
    if (err < len - 1) continue;  // a short copy: write the whole body again
    mark_inode_dirty(inode);
    return 0;
  }
}

int page_symlink(struct inode *inode, const char *symname, int len) {
  return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->i_mapping) & __GFP_FS));
}

// An error pointer passes straight through as its code; at most buflen bytes are copied with no
// terminator, so "target" with buflen 3 copies "tar" and returns 3.
int readlink_copy(char *buffer, int buflen, const char *link) {
  if (IS_ERR(link)) return (int)PTR_ERR(link);
  int len = (int)strlen(link);
  if (len > buflen) len = buflen;
  if (copy_to_user(buffer, link, (unsigned long)len)) return -EFAULT;
  return len;
}

int generic_readlink(struct dentry *dentry, char *buffer, int buflen) {
  struct inode *inode = dentry->d_inode;
  // Zeroed so that do_delayed_call does nothing when the link came from i_link.
  struct delayed_call done = {};
  const char *link = inode->i_link;
  if (!link) {
    if (!inode->i_op->get_link) return -EINVAL;  // not a link this file system can read
    link = inode->i_op->get_link(dentry, inode, &done);
    if (IS_ERR(link)) return (int)PTR_ERR(link);
  }
  int res = readlink_copy(buffer, buflen, link);
  // Only after the copy, because link may point into a page that done still holds.
  do_delayed_call(&done);
  return res;
}

int page_readlink(struct dentry *dentry, char *buffer, int buflen) {
  struct delayed_call done = {};
  const char *link = page_get_link(dentry, dentry->d_inode, &done);
  int res = readlink_copy(buffer, buflen, link);
  do_delayed_call(&done);
  return res;
}
