// I/O vector iterators: where the data of one read or write goes to or comes from, as user
// segments (iovec), kernel segments (kvec) or page segments (bio_vec), walked alike.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct page;

struct iovec {
  void *base;  // a user address
  u32 len;
};

struct kvec {
  void *base;
  u32 len;
};

struct bio_vec {
  struct page *page;
  u32 len;
  u32 offset;
};

#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct iovec) == 8 && __builtin_offsetof(struct iovec, len) == 4, "o32 iovec layout");
static_assert(sizeof(struct kvec) == sizeof(struct iovec));
#endif

// Direction bit of iov_iter.type: the iterator is the data source (write) or destination (read).
#define READ 0
#define WRITE 1
#define ITER_KVEC 2
#define ITER_BVEC 4

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
#define MAX_RW_COUNT 0x7ffff000u
static_assert(UIO_FASTIOV == 8 && UIO_MAXIOV == 1024 && MAX_RW_COUNT == 0x7ffff000u);

struct iov_iter {
  int type;
  u32 seg_offset;  // bytes already consumed in the current segment
  u32 count;       // bytes left in the whole iterator
  union {
    const void *segs;
    const struct iovec *iov;
    const struct kvec *kvec;
    const struct bio_vec *bvec;
  };
  unsigned long nr_segs;  // segments left, counting the current one
};

static inline bool iter_is_kvec(const struct iov_iter *i) { return i->type & ITER_KVEC; }
static inline bool iter_is_bvec(const struct iov_iter *i) { return i->type & ITER_BVEC; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return !(i->type & (ITER_KVEC | ITER_BVEC)); }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & WRITE; }
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
// Limits the iterator to `count` bytes, and gives back bytes it held before (`count` no more
// than it had then).
static inline void iov_iter_truncate(struct iov_iter *i, u64 count) {
  if (i->count > count) i->count = (u32)count;
}
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = (u32)count; }

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec, unsigned long nr_segs,
                   size_t count);
[[nodiscard]] int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i);
[[nodiscard]] int import_iovec(int type, const struct iovec *uvector, unsigned nr_segs, unsigned fast_segs,
                               struct iovec **iov, struct iov_iter *i);
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
                           size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
