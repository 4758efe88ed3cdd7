// Internet checksum partial sums over buffers, alone and fused with copies.
//
// Sums are kept as 32-bit words with end-around carry. A buffer that starts at an odd address
// is summed from the next even address with its first byte placed in the high half of a 16-bit
// word; the whole sum is then byte-swapped within its halves, which is the same as having summed
// the data from an even offset.
#include <vorex/checksum.h>
#include <vorex/errno.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>

// The kernel runs the MIPS routines of arch/mips/machine-lib/csum, which compute the same sums
// (with the fault handling of the user-copy layer); natively this is their model.
#if defined(VOREX_NATIVE)

namespace {

inline u32 addc(u32 sum, u32 v) {
  sum += v;
  return sum + (sum < v);
}

inline u32 load_le16(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8; }
inline u32 load_le32(const u8 *p) { return load_le16(p) | load_le16(p + 2) << 16; }
inline u32 load_word(const u8 *p) { return *reinterpret_cast<const u32 *>(p); }  // p 4-byte aligned

inline u32 swap_halves_bytes(u32 sum) { return ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu); }

// Sums n whole words at a 4-byte aligned p, 32 at a time while it can.
u32 sum_words(const u8 *p, size_t n, u32 sum) {
  for (; n >= 32; n -= 32, p += 128) {
    for (int i = 0; i < 32; i += 2) {
      u32 a = load_word(p + 4 * i), b = load_word(p + 4 * i + 4);
      sum = addc(sum, addc(a, b));
    }
  }
  for (; n; n--, p += 4) sum = addc(sum, load_word(p));
  return sum;
}

// The sum of the last len (< 4 after the words, < 8 for a short buffer) bytes at p.
u32 sum_tail(const u8 *p, size_t len, u32 sum) {
  if (len >= 4) {
    sum = addc(sum, load_le32(p));
    p += 4;
    len -= 4;
  }
  u32 w = 0;
  if (len >= 2) {
    w = load_le16(p) << 16;
    p += 2;
    len -= 2;
  }
  if (len) w |= p[0];
  return addc(sum, w);
}

// The raw sum of a buffer, odd start included, before the caller's sum is added.
u32 do_csum(const u8 *p, size_t len) {
  if (len < 8) return sum_tail(p, len, 0);
  u32 sum = 0;
  bool odd = (uintptr_t)p & 1;
  if (odd) {
    sum = (u32)p[0] << 8;
    p++;
    len--;
  }
  if ((uintptr_t)p & 2) {
    sum = addc(sum, load_le16(p));
    p += 2;
    len -= 2;
  }
  sum = sum_words(p, len / 4, sum);
  p += len & ~(size_t)3;
  sum = sum_tail(p, len & 3, sum);
  return odd ? swap_halves_bytes(sum) : sum;
}

// The sum of a copy's destination: aligned on the destination, the last 1..3 bytes assembled
// little-endian into one word.
u32 do_csum_copy(const u8 *dst, size_t len) {
  u32 sum = 0;
  bool odd = (uintptr_t)dst & 1;
  if (odd && len) {
    sum = (u32)dst[0] << 8;
    dst++;
    len--;
  }
  if (((uintptr_t)dst & 2) && len >= 2) {
    sum = addc(sum, load_le16(dst));
    dst += 2;
    len -= 2;
  }
  sum = sum_words(dst, len / 4, sum);
  dst += len & ~(size_t)3;
  u32 w = 0;
  for (size_t i = 0; i < (len & 3); i++) w |= (u32)dst[i] << (8 * i);
  sum = addc(sum, w);
  return odd ? swap_halves_bytes(sum) : sum;
}

}  // namespace

__wsum csum_partial(const void *buff, int len, __wsum sum) {
  if (len <= 0) return sum;
  return addc(do_csum(static_cast<const u8 *>(buff), (size_t)len), sum);
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum) {
  if (len <= 0) return sum;
  memcpy(dst, src, (size_t)len);
  return addc(do_csum_copy(static_cast<const u8 *>(dst), (size_t)len), sum);
}

__wsum __csum_partial_copy_kernel(const void *src, void *dst, int len, __wsum sum, int *) {
  return csum_partial_copy_nocheck(src, dst, len, sum);
}

__wsum __csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum sum, int *err_ptr) {
  if (len <= 0) return sum;
  // A faulting read leaves the rest of dst zeroed, which adds nothing to the sum.
  if (copy_from_user(dst, src, (unsigned long)len)) *err_ptr = -EFAULT;
  return addc(do_csum_copy(static_cast<const u8 *>(dst), (size_t)len), sum);
}

__wsum __csum_partial_copy_to_user(const void *src, void *dst, int len, __wsum sum, int *err_ptr) {
  if (len <= 0) return sum;
  u32 partial = addc(do_csum(static_cast<const u8 *>(src), (size_t)len), sum);
  if (copy_to_user(dst, src, (unsigned long)len)) {
    *err_ptr = -EFAULT;
    return 0xffffffffu;
  }
  return partial;
}

#endif  // VOREX_NATIVE
