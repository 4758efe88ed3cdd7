// I/O vector iterators.
//
// Every operation walks the pieces of the iterator from its current position (a piece is the
// part of one segment that the operation touches), runs one step per piece for the iterator's
// kind, and, for the advancing operations, moves the position by what was actually done. A step
// on user memory reports how many bytes it could not do; a short step ends the walk there.
#include <vorex/bug.h>
#include <vorex/checksum.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/uio.h>

namespace {

enum class piece_kind { user, kernel, page };

struct piece {
  piece_kind kind;
  char *addr;         // user or kernel address of the piece (not for page pieces)
  struct page *page;  // page pieces
  u32 page_off;       // page pieces: offset of the piece in its page
  size_t len;
  size_t off;  // bytes of the walk before this piece
};

piece_kind iter_kind(const struct iov_iter *i) {
  if (iter_is_bvec(i)) return piece_kind::page;
  if (iter_is_kvec(i)) return piece_kind::kernel;
  return piece_kind::user;
}

size_t seg_len(const struct iov_iter *i, unsigned long s) {
  if (iter_is_bvec(i)) return i->bvec[s].len;
  if (iter_is_kvec(i)) return i->kvec[s].len;
  return i->iov[s].len;
}

// Walks up to n bytes from the current position without moving it; step(piece) returns the
// bytes of the piece it could not do, and a non-zero value ends the walk. Empty segments are
// passed over. Returns the bytes done.
template <typename Step>
size_t iterate(const struct iov_iter *i, size_t n, Step &&step) {
  size_t done = 0;
  size_t skip = i->seg_offset;
  piece_kind kind = iter_kind(i);
  for (unsigned long s = 0; done < n && s < i->nr_segs; s++, skip = 0) {
    size_t len = seg_len(i, s);
    if (skip >= len) continue;
    struct piece p = {kind, nullptr, nullptr, 0, min(n - done, len - skip), done};
    if (kind == piece_kind::page) {
      p.page = i->bvec[s].page;
      p.page_off = (u32)(i->bvec[s].offset + skip);
    } else {
      p.addr = static_cast<char *>(kind == piece_kind::kernel ? i->kvec[s].base : i->iov[s].base) + skip;
    }
    size_t left = step(p);
    done += p.len - left;
    if (left) break;
  }
  return done;
}

// Moves the position by n bytes (at most count). A segment consumed exactly is left behind.
void advance(struct iov_iter *i, size_t n) {
  if (!n) return;
  i->count -= (u32)n;
  size_t skip = i->seg_offset;
  unsigned long s = 0;
  while (s < i->nr_segs) {
    size_t avail = seg_len(i, s) - min(skip, seg_len(i, s));
    if (n < avail) {
      skip += n;
      break;
    }
    n -= avail;
    s++;
    skip = 0;
    if (!n) break;
  }
  i->nr_segs -= s;
  i->seg_offset = (u32)skip;
  if (iter_is_bvec(i))
    i->bvec += s;
  else if (iter_is_kvec(i))
    i->kvec += s;
  else
    i->iov += s;
}

// A page piece's kernel address, mapped the way a temporary per-CPU mapping would be: page
// faults stay disabled while it is in use. Without high memory the kernel address is direct.
struct page_map {
  char *addr;
  explicit page_map(const struct piece &p) : addr(static_cast<char *>(page_address(p.page)) + p.page_off) {
    pagefault_disable();
  }
  ~page_map() { pagefault_enable(); }
  page_map(const page_map &) = delete;
};

// Reads a byte at each page of [uaddr, uaddr + size) so that the pages are present; -EFAULT
// when one cannot be read or the range wraps.
int fault_in_pages_readable(const char *start, size_t size) {
  if (!size) return 0;
  uintptr_t uaddr = (uintptr_t)start, end = uaddr + size - 1;
  if (uaddr > end) return -EFAULT;
  char c;
  do {
    if (copy_from_user(&c, reinterpret_cast<const char *>(uaddr), 1)) return -EFAULT;
    uaddr += PAGE_SIZE;
  } while (uaddr <= end && uaddr >= PAGE_SIZE);
  // The range may spill into the page after the last one read.
  if ((uaddr & PAGE_MASK) == (end & PAGE_MASK) && copy_from_user(&c, reinterpret_cast<const char *>(end), 1))
    return -EFAULT;
  return 0;
}

}  // namespace

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs, size_t count) {
  // Under the kernel's address limit the "user" segments are kernel addresses.
  i->type = current_addr_limit() == 0 ? direction | ITER_KVEC : direction;
  i->iov = iov;
  i->nr_segs = nr_segs;
  i->seg_offset = 0;
  i->count = (u32)count;
}

void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec, unsigned long nr_segs, size_t count) {
  VX_ASSERT(direction & ITER_KVEC);
  i->type = direction;
  i->kvec = kvec;
  i->nr_segs = nr_segs;
  i->seg_offset = 0;
  i->count = (u32)count;
}

void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec, unsigned long nr_segs,
                   size_t count) {
  VX_ASSERT(direction & ITER_BVEC);
  i->type = direction;
  i->bvec = bvec;
  i->nr_segs = nr_segs;
  i->seg_offset = 0;
  i->count = (u32)count;
}

// Sets up a one-segment user iterator over buf. Returns 0 or -EFAULT for a range outside the
// task's address limit.
int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i) {
  if (len > MAX_RW_COUNT) len = MAX_RW_COUNT;
  if (!access_ok(buf, len)) return -EFAULT;
  iov->base = buf;
  iov->len = (u32)len;
  iov_iter_init(i, rw, iov, 1, len);
  return 0;
}

// Copies and checks the user iovec array (using *iov, of fast_segs entries, when it is big
// enough) and sets up the iterator over it. On success *iov is the array the caller must free,
// or NULL when its own was used. Returns 0 or a negative errno (then *iov is NULL).
int import_iovec(int type, const struct iovec *uvector, unsigned nr_segs, unsigned fast_segs, struct iovec **iov,
                 struct iov_iter *i) {
  struct iovec *p;
  ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
  if (n < 0) {
    if (p != *iov) kfree(p);
    *iov = nullptr;
    return (int)n;
  }
  iov_iter_init(i, type, p, nr_segs, (size_t)n);
  *iov = p == *iov ? nullptr : p;
  return 0;
}

// Copies the iterator and its remaining segment records into a new allocation; returns that
// allocation (for the caller to free) or NULL.
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags) {
  *new_iter = *old;
  size_t rec = iter_is_bvec(old) ? sizeof(struct bio_vec) : sizeof(struct iovec);
  void *p = kmalloc_array(old->nr_segs, rec, flags);
  if (p) memcpy(p, old->segs, old->nr_segs * rec);
  new_iter->segs = p;
  return p;
}

void iov_iter_advance(struct iov_iter *i, size_t bytes) {
  size_t n = min(bytes, (size_t)i->count);
  advance(i, iterate(i, n, [](const piece &) -> size_t { return 0; }));
}

// Moves the position back by `unroll` bytes, which the caller must have advanced over before
// (the earlier segment records are still those before the current one).
void iov_iter_revert(struct iov_iter *i, size_t unroll) {
  if (!unroll) return;
  i->count += (u32)unroll;
  if (unroll <= i->seg_offset) {
    i->seg_offset -= (u32)unroll;
    return;
  }
  unroll -= i->seg_offset;
  for (;;) {
    if (iter_is_bvec(i))
      i->bvec--;
    else if (iter_is_kvec(i))
      i->kvec--;
    else
      i->iov--;
    i->nr_segs++;
    size_t len = seg_len(i, 0);
    if (unroll <= len) {
      i->seg_offset = (u32)(len - unroll);
      return;
    }
    unroll -= len;
  }
}

size_t iov_iter_single_seg_count(const struct iov_iter *i) {
  if (i->nr_segs == 1) return i->count;
  // A used-up iterator's segment pointer is past its array.
  if (!i->count || !i->nr_segs) return 0;
  return min((size_t)i->count, seg_len(i, 0) - i->seg_offset);
}

unsigned long iov_iter_alignment(const struct iov_iter *i) {
  unsigned long res = 0;
  if (!i->count) return 0;
  iterate(i, i->count, [&](const piece &p) -> size_t {
    unsigned long start = p.kind == piece_kind::page ? p.page_off : (unsigned long)p.addr;
    res |= start | p.len;
    return 0;
  });
  return res;
}

unsigned long iov_iter_gap_alignment(const struct iov_iter *i) {
  unsigned long res = 0;
  size_t size = i->count;
  if (!size) return 0;
  iterate(i, size, [&](const piece &p) -> size_t {
    unsigned long start = p.kind == piece_kind::page ? p.page_off : (unsigned long)p.addr;
    res |= (res ? start : 0) | (size != p.len ? size : 0);
    return 0;
  });
  return res;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages) {
  if (!i->count) return 0;
  long npages = 0;
  bool capped = false;
  iterate(i, i->count, [&](const piece &p) -> size_t {
    if (p.kind == piece_kind::page) {
      npages++;
    } else {
      unsigned long a = (unsigned long)p.addr;
      npages += (long)(DIV_ROUND_UP(a + p.len, PAGE_SIZE) - a / PAGE_SIZE);
    }
    if (npages >= maxpages) {
      capped = true;
      return p.len;
    }
    return 0;
  });
  return capped ? maxpages : (int)npages;
}

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) {
  const char *from = static_cast<const char *>(addr);
  size_t n = min(bytes, (size_t)i->count);
  size_t done = iterate(i, n, [&](const piece &p) -> size_t {
    switch (p.kind) {
      case piece_kind::user: return copy_to_user(p.addr, from + p.off, p.len);
      case piece_kind::kernel: memcpy(p.addr, from + p.off, p.len); return 0;
      case piece_kind::page: {
        page_map m(p);
        memcpy(m.addr, from + p.off, p.len);
        return 0;
      }
    }
    return 0;
  });
  advance(i, done);
  return done;
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) {
  char *to = static_cast<char *>(addr);
  size_t n = min(bytes, (size_t)i->count);
  size_t done = iterate(i, n, [&](const piece &p) -> size_t {
    switch (p.kind) {
      case piece_kind::user: return copy_from_user(to + p.off, p.addr, p.len);
      case piece_kind::kernel: memcpy(to + p.off, p.addr, p.len); return 0;
      case piece_kind::page: {
        page_map m(p);
        memcpy(to + p.off, m.addr, p.len);
        return 0;
      }
    }
    return 0;
  });
  advance(i, done);
  return done;
}

size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i) { return copy_from_iter(addr, bytes, i); }

// Without high memory a page's contents are reached through its kernel address for every kind
// of iterator; offset + bytes must lie within the page.
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i) {
  return copy_to_iter(static_cast<char *>(page_address(page)) + offset, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i) {
  return copy_from_iter(static_cast<char *>(page_address(page)) + offset, bytes, i);
}

// Copies into the page without sleeping and without advancing: buffered writes call it with the
// page locked and advance by the returned count themselves.
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes) {
  char *kaddr = static_cast<char *>(page_address(page)) + offset;
  size_t n = min(bytes, (size_t)i->count);
  pagefault_disable();
  size_t done = iterate(i, n, [&](const piece &p) -> size_t {
    switch (p.kind) {
      case piece_kind::user: return __copy_from_user_inatomic(kaddr + p.off, p.addr, p.len);
      case piece_kind::kernel: memcpy(kaddr + p.off, p.addr, p.len); return 0;
      case piece_kind::page: {
        page_map m(p);
        memcpy(kaddr + p.off, m.addr, p.len);
        return 0;
      }
    }
    return 0;
  });
  pagefault_enable();
  return done;
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i) {
  size_t n = min(bytes, (size_t)i->count);
  size_t done = iterate(i, n, [&](const piece &p) -> size_t {
    switch (p.kind) {
      case piece_kind::user: return clear_user(p.addr, p.len);
      case piece_kind::kernel: memset(p.addr, 0, p.len); return 0;
      case piece_kind::page: {
        page_map m(p);
        memset(m.addr, 0, p.len);
        return 0;
      }
    }
    return 0;
  });
  advance(i, done);
  return done;
}

// Prefaults the user pages of the next `bytes` bytes; 0 or -EFAULT. Other kinds need nothing.
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes) {
  if (!iter_is_iovec(i)) return 0;
  int err = 0;
  iterate(i, bytes, [&](const piece &p) -> size_t {
    err = fault_in_pages_readable(p.addr, p.len);
    return err ? p.len : 0;
  });
  return err;
}

namespace {

// The first non-empty piece of at most maxsize bytes, or false.
bool first_piece(const struct iov_iter *i, size_t maxsize, struct piece *out) {
  bool found = false;
  iterate(i, maxsize, [&](const piece &p) -> size_t {
    *out = p;
    found = true;
    return p.len;
  });
  return found;
}

}  // namespace

// Pins the pages of the first piece (at most maxsize bytes and maxpages pages) into pages and
// returns the bytes they cover from *start, the offset in the first page; does not advance.
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
                           size_t *start) {
  if (maxsize > i->count) maxsize = i->count;
  if (!maxsize || !maxpages) return 0;
  struct piece p;
  if (!first_piece(i, maxsize, &p)) return 0;
  switch (p.kind) {
    case piece_kind::kernel: return -EFAULT;
    case piece_kind::page:
      get_page(p.page);
      pages[0] = p.page;
      *start = p.page_off;
      return (ssize_t)p.len;
    case piece_kind::user: break;
  }
  unsigned long addr = (unsigned long)p.addr;
  *start = addr & (PAGE_SIZE - 1);
  size_t len = p.len + *start;
  if (len > (size_t)maxpages * PAGE_SIZE) len = (size_t)maxpages * PAGE_SIZE;
  int n = (int)DIV_ROUND_UP(len, PAGE_SIZE);
  int res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) != WRITE, pages);
  if (res < 0) return res;
  return (ssize_t)((res == n ? len : (size_t)res * PAGE_SIZE) - *start);
}

// The same with a page array it allocates; the caller frees *pages with kvfree.
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start) {
  if (maxsize > i->count) maxsize = i->count;
  if (!maxsize) return 0;
  struct piece p;
  if (!first_piece(i, maxsize, &p)) return 0;
  if (p.kind == piece_kind::kernel) return -EFAULT;

  size_t n = 1, len = p.len;
  unsigned long addr = (unsigned long)p.addr;
  if (p.kind == piece_kind::user) {
    *start = addr & (PAGE_SIZE - 1);
    len = p.len + *start;
    n = DIV_ROUND_UP(len, PAGE_SIZE);
  }
  struct page **array = static_cast<struct page **>(kmalloc_array(n, sizeof(struct page *), GFP_KERNEL));
  if (!array) array = static_cast<struct page **>(vmalloc(n * sizeof(struct page *)));
  if (!array) return -ENOMEM;

  if (p.kind == piece_kind::page) {
    get_page(p.page);
    array[0] = p.page;
    *start = p.page_off;
    *pages = array;
    return (ssize_t)p.len;
  }
  int res = get_user_pages_fast(addr & PAGE_MASK, (int)n, iov_iter_rw(i) != WRITE, array);
  if (res < 0) {
    kvfree(array);
    return res;
  }
  *pages = array;
  return (ssize_t)(((size_t)res == n ? len : (size_t)res * PAGE_SIZE) - *start);
}

// Copies and checksums in one pass. Each piece's sum joins the running sum at the piece's offset
// in the transfer; a user piece that fails the address check or faults counts as not copied.
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i) {
  char *to = static_cast<char *>(addr);
  __wsum sum = *csum;
  size_t n = min(bytes, (size_t)i->count);
  size_t done = iterate(i, n, [&](const piece &p) -> size_t {
    __wsum next;
    switch (p.kind) {
      case piece_kind::user: {
        int err = 0;
        if (!access_ok(p.addr, p.len)) return p.len;
        next = csum_and_copy_from_user(p.addr, to + p.off, (int)p.len, 0, &err);
        if (err) return p.len;
        break;
      }
      case piece_kind::kernel: next = csum_partial_copy_nocheck(p.addr, to + p.off, (int)p.len, 0); break;
      case piece_kind::page: {
        page_map m(p);
        next = csum_partial_copy_nocheck(m.addr, to + p.off, (int)p.len, 0);
        break;
      }
      default: return p.len;
    }
    sum = csum_block_add(sum, next, (int)p.off);
    return 0;
  });
  *csum = sum;
  advance(i, done);
  return done;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i) {
  const char *from = static_cast<const char *>(addr);
  __wsum sum = *csum;
  size_t n = min(bytes, (size_t)i->count);
  size_t done = iterate(i, n, [&](const piece &p) -> size_t {
    __wsum next;
    switch (p.kind) {
      case piece_kind::user: {
        int err = 0;
        if (!access_ok(p.addr, p.len)) return p.len;
        next = csum_and_copy_to_user(from + p.off, p.addr, (int)p.len, 0, &err);
        if (err) return p.len;
        break;
      }
      case piece_kind::kernel: next = csum_partial_copy_nocheck(from + p.off, p.addr, (int)p.len, 0); break;
      case piece_kind::page: {
        page_map m(p);
        next = csum_partial_copy_nocheck(from + p.off, m.addr, (int)p.len, 0);
        break;
      }
      default: return p.len;
    }
    sum = csum_block_add(sum, next, (int)p.off);
    return 0;
  });
  *csum = sum;
  advance(i, done);
  return done;
}
