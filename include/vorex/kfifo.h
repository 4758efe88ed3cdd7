// Lock-free single-producer single-consumer ring buffers of fixed-size elements, plain or
// holding records behind a 1- or 2-byte little-endian length header.
//
// One writer and one reader may run concurrently without a lock (the writer only moves `in`,
// the reader only `out`); any other sharing needs a lock held by the callers.
#pragma once

#include <vorex/gfp.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct __kfifo {
  unsigned int in;    // elements ever written (wraps at 2^32)
  unsigned int out;   // elements ever read
  unsigned int mask;  // capacity - 1; capacity is a power of two; 0 when unusable
  unsigned int esize; // element size in bytes
  void *data;         // capacity * esize bytes
};
static_assert(sizeof(unsigned int) == 4);

// Allocates a FIFO of `size` elements rounded up to a power of two; -EINVAL for fewer than 2,
// -ENOMEM when the memory is not there.
int __kfifo_alloc(struct __kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(struct __kfifo *fifo);
// Uses the caller's buffer of `size` bytes: the capacity is the largest power of two of whole
// elements that fits; -EINVAL (mask 0) when that is fewer than 2.
int __kfifo_init(struct __kfifo *fifo, void *buffer, unsigned int size, size_t esize);

unsigned int __kfifo_in(struct __kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(struct __kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(struct __kfifo *fifo, void *buf, unsigned int len);
// User copies; lengths in bytes. 0, or -EFAULT when part of the range could not be copied
// (the FIFO then advances over what was copied and *copied says how many bytes that was).
int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied);
int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied);

// Record FIFOs (esize 1); recsize is the header size, 1 or 2.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
unsigned int __kfifo_in_r(struct __kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(struct __kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_len_r(struct __kfifo *fifo, size_t recsize);
unsigned int __kfifo_skip_r(struct __kfifo *fifo, size_t recsize);
int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied,
                        size_t recsize);
int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize);

// Capacity, fill level and free space in elements. A FIFO whose set-up failed (mask 0) has no
// capacity and takes nothing.
static inline unsigned int kfifo_size(const struct __kfifo *f) { return f->mask ? f->mask + 1 : 0; }
static inline unsigned int kfifo_len(const struct __kfifo *f) { return f->in - f->out; }
static inline unsigned int kfifo_avail(const struct __kfifo *f) { return kfifo_size(f) - kfifo_len(f); }
static inline bool kfifo_is_empty(const struct __kfifo *f) { return f->in == f->out; }
static inline bool kfifo_is_full(const struct __kfifo *f) { return kfifo_len(f) > f->mask; }
// Only safe with no reader and writer active.
static inline void kfifo_reset(struct __kfifo *f) { f->in = f->out = 0; }

// ---- Typed FIFOs ----
//
// kfifo_of<T, R> is a FIFO of elements of type T whose storage comes from kfifo_alloc or
// kfifo_init; kfifo_buf<T, N, R> carries its own N elements (INIT_KFIFO sets it up). R is the
// record header size: 0 for a plain FIFO, 1 or 2 for a record FIFO of bytes. The calls below
// pick the plain or record routine from the type, so a caller cannot mix them up.

template <typename T, size_t RecSize = 0>
struct kfifo_of {
  static_assert(RecSize <= 2, "record headers are 1 or 2 bytes");
  static_assert(RecSize == 0 || sizeof(T) == 1, "record FIFOs hold bytes");
  using elem_type = T;
  static constexpr size_t recsize = RecSize;
  struct __kfifo kfifo;
};

template <typename T, unsigned int N, size_t RecSize = 0>
struct kfifo_buf : kfifo_of<T, RecSize> {
  static_assert(N >= 2 && (N & (N - 1)) == 0, "an embedded FIFO holds a power of two of at least 2 elements");
  T buf[N];
};

#define DECLARE_KFIFO_PTR(fifo, type) kfifo_of<type> fifo
#define DECLARE_KFIFO(fifo, type, size) kfifo_buf<type, size> fifo
#define STRUCT_KFIFO_REC_1(size) kfifo_buf<unsigned char, size, 1>
#define STRUCT_KFIFO_REC_2(size) kfifo_buf<unsigned char, size, 2>
#define STRUCT_KFIFO_PTR(type) kfifo_of<type>

template <typename T, unsigned int N, size_t R>
static inline void INIT_KFIFO(kfifo_buf<T, N, R> &f) {
  f.kfifo.in = f.kfifo.out = 0;
  f.kfifo.mask = N - 1;
  f.kfifo.esize = sizeof(T);
  f.kfifo.data = f.buf;
}

template <typename F>
static inline int kfifo_alloc(F *f, unsigned int size, gfp_t gfp) {
  return __kfifo_alloc(&f->kfifo, size, sizeof(typename F::elem_type), gfp);
}
template <typename F>
static inline void kfifo_free(F *f) { __kfifo_free(&f->kfifo); }
template <typename F>
static inline int kfifo_init(F *f, void *buffer, unsigned int bytes) {
  return __kfifo_init(&f->kfifo, buffer, bytes, sizeof(typename F::elem_type));
}

template <typename F>
static inline unsigned int kfifo_size(const F *f) { return kfifo_size(&f->kfifo); }
template <typename F>
static inline unsigned int kfifo_len(const F *f) { return kfifo_len(&f->kfifo); }
template <typename F>
static inline unsigned int kfifo_avail(const F *f) { return kfifo_avail(&f->kfifo); }
template <typename F>
static inline bool kfifo_is_empty(const F *f) { return kfifo_is_empty(&f->kfifo); }
template <typename F>
static inline bool kfifo_is_full(const F *f) { return kfifo_is_full(&f->kfifo); }
template <typename F>
static inline void kfifo_reset(F *f) { kfifo_reset(&f->kfifo); }

// Elements (plain) or the record's length (record FIFOs) actually moved.
template <typename F>
static inline unsigned int kfifo_in(F *f, const typename F::elem_type *buf, unsigned int n) {
  if constexpr (F::recsize) return __kfifo_in_r(&f->kfifo, buf, n, F::recsize);
  else return __kfifo_in(&f->kfifo, buf, n);
}
template <typename F>
static inline unsigned int kfifo_out(F *f, typename F::elem_type *buf, unsigned int n) {
  if constexpr (F::recsize) return __kfifo_out_r(&f->kfifo, buf, n, F::recsize);
  else return __kfifo_out(&f->kfifo, buf, n);
}
template <typename F>
static inline unsigned int kfifo_out_peek(F *f, typename F::elem_type *buf, unsigned int n) {
  if constexpr (F::recsize) return __kfifo_out_peek_r(&f->kfifo, buf, n, F::recsize);
  else return __kfifo_out_peek(&f->kfifo, buf, n);
}
// The length of the next record (record FIFOs) or the fill level.
template <typename F>
static inline unsigned int kfifo_peek_len(F *f) {
  if constexpr (F::recsize) return __kfifo_len_r(&f->kfifo, F::recsize);
  else return kfifo_len(&f->kfifo);
}
// Drops the next record, or the next element.
template <typename F>
static inline void kfifo_skip(F *f) {
  if constexpr (F::recsize) __kfifo_skip_r(&f->kfifo, F::recsize);
  else if (!kfifo_is_empty(&f->kfifo)) f->kfifo.out++;
}
template <typename F>
static inline int kfifo_from_user(F *f, const void *from, unsigned long len, unsigned int *copied) {
  if constexpr (F::recsize) return __kfifo_from_user_r(&f->kfifo, from, len, copied, F::recsize);
  else return __kfifo_from_user(&f->kfifo, from, len, copied);
}
template <typename F>
static inline int kfifo_to_user(F *f, void *to, unsigned long len, unsigned int *copied) {
  if constexpr (F::recsize) return __kfifo_to_user_r(&f->kfifo, to, len, copied, F::recsize);
  else return __kfifo_to_user(&f->kfifo, to, len, copied);
}

// For FIFOs with several writers or readers: the caller's lock around the operation.
template <typename F>
static inline unsigned int kfifo_in_spinlocked(F *f, const typename F::elem_type *buf, unsigned int n,
                                               spinlock_t *lock) {
  spin_guard_irqsave g(lock);
  return kfifo_in(f, buf, n);
}
template <typename F>
static inline unsigned int kfifo_out_spinlocked(F *f, typename F::elem_type *buf, unsigned int n,
                                                spinlock_t *lock) {
  spin_guard_irqsave g(lock);
  return kfifo_out(f, buf, n);
}
