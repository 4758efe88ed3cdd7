// Ring FIFOs: plain element FIFOs and record FIFOs with a length header.
//
// The counters run freely and wrap at 2^32; element p lives at (p & mask) * esize. The writer
// publishes data before moving `in` and the reader finishes reading before moving `out`, each
// with a barrier between, so one writer and one reader need no lock.
#include <vorex/errno.h>
#include <vorex/kfifo.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>

namespace {

inline unsigned int min_u(unsigned int a, unsigned int b) { return a < b ? a : b; }

// Data stores (or loads) complete before the counter store that follows.
inline void kfifo_release() { __atomic_thread_fence(__ATOMIC_RELEASE); }
// The other side's counter is read before the data it covers.
inline void kfifo_acquire() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }

inline unsigned int kfifo_unused(struct __kfifo *fifo) {
  unsigned int used = __atomic_load_n(&fifo->in, __ATOMIC_RELAXED) - __atomic_load_n(&fifo->out, __ATOMIC_RELAXED);
  kfifo_acquire();
  return kfifo_size(fifo) - used;
}

inline unsigned int kfifo_used(struct __kfifo *fifo) {
  unsigned int used = __atomic_load_n(&fifo->in, __ATOMIC_RELAXED) - __atomic_load_n(&fifo->out, __ATOMIC_RELAXED);
  kfifo_acquire();
  return used;
}

inline void advance(unsigned int *counter, unsigned int n) {
  __atomic_store_n(counter, *counter + n, __ATOMIC_RELAXED);
}

void kfifo_copy_in(struct __kfifo *fifo, const void *src, unsigned int len, unsigned int off) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l = min_u(len, size - off);
  __builtin_memcpy((u8 *)fifo->data + off, src, l);
  __builtin_memcpy(fifo->data, (const u8 *)src + l, len - l);
  kfifo_release();
}

void kfifo_copy_out(struct __kfifo *fifo, void *dst, unsigned int len, unsigned int off) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l = min_u(len, size - off);
  __builtin_memcpy(dst, (const u8 *)fifo->data + off, l);
  __builtin_memcpy((u8 *)dst + l, fifo->data, len - l);
  kfifo_release();
}

// Returns the elements not copied; *copied gets the bytes that were.
unsigned long kfifo_copy_from_user(struct __kfifo *fifo, const void *from, unsigned int len, unsigned int off,
                                   unsigned int *copied) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l = min_u(len, size - off);
  unsigned long ret = copy_from_user((u8 *)fifo->data + off, from, l);
  if (ret) {
    ret = (ret + len - l + esize - 1) / esize;
  } else {
    ret = copy_from_user(fifo->data, (const u8 *)from + l, len - l);
    if (ret) ret = (ret + esize - 1) / esize;
  }
  kfifo_release();
  *copied = len - (unsigned int)ret * esize;
  return ret;
}

unsigned long kfifo_copy_to_user(struct __kfifo *fifo, void *to, unsigned int len, unsigned int off,
                                 unsigned int *copied) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l = min_u(len, size - off);
  unsigned long ret = copy_to_user(to, (const u8 *)fifo->data + off, l);
  if (ret) {
    ret = (ret + len - l + esize - 1) / esize;
  } else {
    ret = copy_to_user((u8 *)to + l, fifo->data, len - l);
    if (ret) ret = (ret + esize - 1) / esize;
  }
  kfifo_release();
  *copied = len - (unsigned int)ret * esize;
  return ret;
}

// Record header: the length, low byte first, at position `at`.
unsigned int peek_header(struct __kfifo *fifo, unsigned int at, size_t recsize) {
  const u8 *data = static_cast<const u8 *>(fifo->data);
  unsigned int l = data[at & fifo->mask];
  if (recsize > 1) l |= (unsigned int)data[(at + 1) & fifo->mask] << 8;
  return l;
}

void poke_header(struct __kfifo *fifo, unsigned int n, size_t recsize) {
  u8 *data = static_cast<u8 *>(fifo->data);
  data[fifo->in & fifo->mask] = (u8)n;
  if (recsize > 1) data[(fifo->in + 1) & fifo->mask] = (u8)(n >> 8);
}

}  // namespace

int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask) {
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = (unsigned int)esize;
  fifo->data = nullptr;
  fifo->mask = 0;
  if (size < 2 || esize == 0) return -EINVAL;
  if (size > 0x80000000u) return -ENOMEM;  // no power of two above it fits the counters
  if (size & (size - 1)) size = 1u << (32 - __builtin_clz(size));
  fifo->data = kmalloc_array(size, esize, gfp_mask);
  if (!fifo->data) return -ENOMEM;
  fifo->mask = size - 1;
  return 0;
}

void __kfifo_free(struct __kfifo *fifo) {
  kfree(fifo->data);
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = 0;
  fifo->data = nullptr;
  fifo->mask = 0;
}

// The capacity is rounded down: rounding the element count up would let the FIFO write past
// the end of a caller's buffer whose count is not a power of two.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize) {
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = (unsigned int)esize;
  fifo->data = buffer;
  if (esize) size = (unsigned int)(size / esize);
  if (esize == 0 || size < 2) {
    fifo->mask = 0;
    return -EINVAL;
  }
  if (size & (size - 1)) size = 1u << (31 - __builtin_clz(size));
  fifo->mask = size - 1;
  return 0;
}

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len) {
  len = min_u(len, kfifo_unused(fifo));
  if (!len) return 0;
  kfifo_copy_in(fifo, buf, len, fifo->in);
  advance(&fifo->in, len);
  return len;
}

unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len) {
  len = min_u(len, kfifo_used(fifo));
  if (!len) return 0;
  kfifo_copy_out(fifo, buf, len, fifo->out);
  return len;
}

unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len) {
  len = __kfifo_out_peek(fifo, buf, len);
  advance(&fifo->out, len);
  return len;
}

namespace {

// Moves up to `len` elements between the FIFO and user memory through `copy`, starting at the
// FIFO index `*index` (in for writes into the FIFO, out for reads) and limited to `room`. What
// was copied before a fault still counts; a fault makes the result -EFAULT.
template <class Copy>
int kfifo_user_transfer(unsigned long len, unsigned int room, unsigned int *index, unsigned int *copied,
                        Copy copy) {
  if (len > room) len = room;
  if (!len) {
    *copied = 0;
    return 0;
  }
  unsigned long ret = copy((unsigned int)len, *index);
  int err = 0;
  if (ret) {
    len -= ret;
    err = -EFAULT;
  }
  advance(index, (unsigned int)len);
  return err;
}

}  // namespace

int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied) {
  if (fifo->esize != 1) len /= fifo->esize;
  return kfifo_user_transfer(len, kfifo_unused(fifo), &fifo->in, copied,
                             [&](unsigned int n, unsigned int off) {
                               return kfifo_copy_from_user(fifo, from, n, off, copied);
                             });
}

int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied) {
  if (fifo->esize != 1) len /= fifo->esize;
  return kfifo_user_transfer(len, kfifo_used(fifo), &fifo->out, copied,
                             [&](unsigned int n, unsigned int off) {
                               return kfifo_copy_to_user(fifo, to, n, off, copied);
                             });
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
  unsigned int max = (1u << (recsize << 3)) - 1;
  return len > max ? max : len;
}

// A record longer than the header can express is cut to the longest one it can: writing its
// true length into a too-small header would make the reader lose its place in the stream.
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize) {
  len = __kfifo_max_r(len, recsize);
  if ((u64)len + recsize > kfifo_unused(fifo)) return 0;
  poke_header(fifo, len, recsize);
  kfifo_copy_in(fifo, buf, len, fifo->in + (unsigned int)recsize);
  advance(&fifo->in, len + (unsigned int)recsize);
  return len;
}

unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (!kfifo_used(fifo)) return 0;
  unsigned int n = peek_header(fifo, fifo->out, recsize);
  len = min_u(len, n);
  kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
  return len;
}

unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (!kfifo_used(fifo)) return 0;
  unsigned int n = peek_header(fifo, fifo->out, recsize);
  len = min_u(len, n);
  kfifo_copy_out(fifo, buf, len, fifo->out + (unsigned int)recsize);
  advance(&fifo->out, n + (unsigned int)recsize);
  return len;
}

// An empty FIFO has no header to read: 0, and skipping leaves `out` alone instead of moving it
// past `in`.
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize) {
  return kfifo_used(fifo) ? peek_header(fifo, fifo->out, recsize) : 0;
}

unsigned int __kfifo_skip_r(struct __kfifo *fifo, size_t recsize) {
  if (!kfifo_used(fifo)) return 0;
  unsigned int n = peek_header(fifo, fifo->out, recsize);
  advance(&fifo->out, n + (unsigned int)recsize);
  return n;
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied,
                        size_t recsize) {
  unsigned int n = __kfifo_max_r(len > 0xffffffffu ? 0xffffffffu : (unsigned int)len, recsize);
  if ((u64)n + recsize > kfifo_unused(fifo)) {
    *copied = 0;
    return 0;
  }
  poke_header(fifo, n, recsize);
  if (kfifo_copy_from_user(fifo, from, n, fifo->in + (unsigned int)recsize, copied)) {
    *copied = 0;
    return -EFAULT;
  }
  advance(&fifo->in, n + (unsigned int)recsize);
  return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize) {
  if (!kfifo_used(fifo)) {
    *copied = 0;
    return 0;
  }
  unsigned int n = peek_header(fifo, fifo->out, recsize);
  unsigned int l = len < n ? (unsigned int)len : n;
  if (kfifo_copy_to_user(fifo, to, l, fifo->out + (unsigned int)recsize, copied)) {
    *copied = 0;
    return -EFAULT;
  }
  advance(&fifo->out, n + (unsigned int)recsize);
  return 0;
}
