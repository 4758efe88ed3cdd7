// The Internet checksum (RFC 1071): 32-bit partial sums with end-around carry over buffers,
// alone or fused with a copy, and the inline folding and pseudo-header helpers built on them.
//
// A partial sum is congruent, modulo 0xffff, to the one's-complement sum of the data read as
// little-endian 16-bit words from an even offset.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

// The routines are written in assembly for the kernel, hence C linkage.
extern "C" {
// Partial sum of len bytes at buff, added to sum.
__wsum csum_partial(const void *buff, int len, __wsum sum);
// Copies len bytes and returns their partial sum added to sum. No fault may happen.
__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum);
// The same with fault handling: a faulting read copies and sums what it could, zeroes the rest of
// dst and sets *err_ptr to -EFAULT; a faulting write sets *err_ptr and returns 0xffffffff.
// *err_ptr is written only on a fault.
__wsum __csum_partial_copy_kernel(const void *src, void *dst, int len, __wsum sum, int *err_ptr);
__wsum __csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum sum, int *err_ptr);
__wsum __csum_partial_copy_to_user(const void *src, void *dst, int len, __wsum sum, int *err_ptr);
}

static inline __wsum csum_and_copy_from_user(const void *src, void *dst, int len, __wsum sum, int *err_ptr) {
  return __csum_partial_copy_from_user(src, dst, len, sum, err_ptr);
}
static inline __wsum csum_and_copy_to_user(const void *src, void *dst, int len, __wsum sum, int *err_ptr) {
  return __csum_partial_copy_to_user(src, dst, len, sum, err_ptr);
}

// a + b with the carry out of bit 31 added back into bit 0.
static inline __wsum csum_add(__wsum a, __wsum b) {
  u32 r = a + b;
  return r + (r < b);
}
static inline __wsum csum_sub(__wsum a, __wsum b) { return csum_add(a, ~b); }
static inline __wsum csum_unfold(__sum16 n) { return (__wsum)n; }

// The byte-rotated sum of data that started at an odd offset of the whole, so that it adds up
// with the sums of the pieces before it.
static inline __wsum csum_shift(__wsum sum, int offset) {
  return (offset & 1) ? (sum << 24) | (sum >> 8) : sum;
}
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset) {
  return csum_add(csum, csum_shift(csum2, offset));
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset) {
  return csum_sub(csum, csum_shift(csum2, offset));
}

// Folds a partial sum to 16 bits and complements it: the value stored in a header.
static inline __sum16 csum_fold(__wsum sum) {
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__sum16)~sum;
}

// Checksum of an IPv4 header of ihl 32-bit words (ihl >= 5, the header 4-byte aligned).
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl) {
  const u32 *w = static_cast<const u32 *>(iph);
  __wsum sum = 0;
  for (unsigned int i = 0; i < ihl; i++) sum = csum_add(sum, w[i]);
  return csum_fold(sum);
}

// Adds the TCP/UDP pseudo header (addresses and ports as stored, in network order) to sum.
static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum) {
  sum = csum_add(sum, saddr);
  sum = csum_add(sum, daddr);
  // Length and protocol in network byte order as one little-endian word: proto << 8 in the low
  // half, the length byte-swapped into the high half.
  u32 lp = (u32)proto << 8 | (u32)__builtin_bswap16((u16)len) << 16;
  return csum_add(sum, lp);
}
static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum) {
  return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}
static inline __sum16 ip_compute_csum(const void *buff, int len) { return csum_fold(csum_partial(buff, len, 0)); }
