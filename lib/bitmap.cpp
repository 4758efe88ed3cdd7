// Whole-bitmap operations, searches for areas and regions, remapping and word-array conversion.
#include <vorex/bitmap.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>

// Only the bits below bits count, so whatever lies above the end of a partial last word never
// changes the answer.
bool __bitmap_equal(const u32 *a, const u32 *b, unsigned int bits) {
  unsigned int k, lim = bits / 32;
  for (k = 0; k < lim; ++k)
    if (a[k] != b[k]) return false;
  if (bits % 32)
    if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(bits)) return false;
  return true;
}

void __bitmap_complement(u32 *dst, const u32 *src, unsigned int bits) {
  for (unsigned int k = 0; k < BITS_TO_U32(bits); ++k) dst[k] = ~src[k];
}

// Returns whether any result bit is set; the masked last word stores bits past the end as zero.
bool __bitmap_and(u32 *dst, const u32 *a, const u32 *b, unsigned int bits) {
  unsigned int k, lim = bits / 32;
  u32 result = 0;
  for (k = 0; k < lim; k++) result |= (dst[k] = a[k] & b[k]);
  if (bits % 32) result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(bits));
  return result != 0;
}

// Whole words are written, so bits past the end of a partial last word take a | b as they are.
void __bitmap_or(u32 *dst, const u32 *a, const u32 *b, unsigned int bits) {
  for (unsigned int k = 0; k < BITS_TO_U32(bits); k++) dst[k] = a[k] | b[k];
}

void __bitmap_xor(u32 *dst, const u32 *a, const u32 *b, unsigned int bits) {
  for (unsigned int k = 0; k < BITS_TO_U32(bits); k++) dst[k] = a[k] ^ b[k];
}

bool __bitmap_andnot(u32 *dst, const u32 *a, const u32 *b, unsigned int bits) {
  unsigned int k, lim = bits / 32;
  u32 result = 0;
  for (k = 0; k < lim; k++) result |= (dst[k] = a[k] & ~b[k]);
  if (bits % 32) result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(bits));
  return result != 0;
}

bool __bitmap_intersects(const u32 *a, const u32 *b, unsigned int bits) {
  unsigned int k, lim = bits / 32;
  for (k = 0; k < lim; ++k)
    if (a[k] & b[k]) return true;
  if (bits % 32)
    if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(bits)) return true;
  return false;
}

bool __bitmap_subset(const u32 *a, const u32 *b, unsigned int bits) {
  unsigned int k, lim = bits / 32;
  for (k = 0; k < lim; ++k)
    if (a[k] & ~b[k]) return false;
  if (bits % 32)
    if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(bits)) return false;
  return true;
}

// The masked last word keeps bits past the end out of the count.
int __bitmap_weight(const u32 *a, unsigned int bits) {
  unsigned int k, lim = bits / 32;
  int w = 0;
  for (k = 0; k < lim; k++) w += (int)__sw_hweight32(a[k]);
  if (bits % 32) w += (int)__sw_hweight32(a[k] & BITMAP_LAST_WORD_MASK(bits));
  return w;
}

// For start 30 and len 5 the loop sets bits 30 and 31, leaving len 3, and the last word then gets
// ~0 cut to bits 32..34 by the end 35.
void bitmap_set(u32 *map, unsigned int start, int len) {
  u32 *p = map + BIT_WORD(start);
  const unsigned int size = start + len;
  int bits_to_set = 32 - (start % 32);
  u32 mask_to_set = BITMAP_FIRST_WORD_MASK(start);

  while (len - bits_to_set >= 0) {
    *p |= mask_to_set;
    len -= bits_to_set;
    bits_to_set = 32;
    mask_to_set = ~0u;
    p++;
  }
  if (len > 0) {
    mask_to_set &= BITMAP_LAST_WORD_MASK(size);
    *p |= mask_to_set;
  }
}

void bitmap_clear(u32 *map, unsigned int start, int len) {
  u32 *p = map + BIT_WORD(start);
  const unsigned int size = start + len;
  int bits_to_clear = 32 - (start % 32);
  u32 mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

  while (len - bits_to_clear >= 0) {
    *p &= ~mask_to_clear;
    len -= bits_to_clear;
    bits_to_clear = 32;
    mask_to_clear = ~0u;
    p++;
  }
  if (len > 0) {
    mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
    *p &= ~mask_to_clear;
  }
}

void __bitmap_shift_right(u32 *dst, const u32 *src, unsigned int shift, unsigned int nbits) {
  unsigned int k, lim = BITS_TO_U32(nbits);
  unsigned int off = shift / 32, rem = shift % 32;
  u32 mask = BITMAP_LAST_WORD_MASK(nbits);

  // Words are read at or above the one written, so dst may be src.
  for (k = 0; off + k < lim; ++k) {
    u32 upper, lower;
    // For nbits 64 and shift 40, off is 1 and rem 8, so dst[0] is src[1] >> 8 and dst[1] is zeroed
    // afterwards.
    if (!rem || off + k + 1 >= lim) {
      upper = 0;
    } else {
      upper = src[off + k + 1];
      // Bits past nbits in the last word are masked off before they can shift into range.
      if (off + k + 1 == lim - 1) upper &= mask;
      upper <<= (32 - rem);
    }
    lower = src[off + k];
    if (off + k == lim - 1) lower &= mask;
    lower >>= rem;
    dst[k] = lower | upper;
  }
  // A shift by the whole map or more leaves nothing.
  for (k = lim - min(off, lim); k < lim; k++) dst[k] = 0;
}

void __bitmap_shift_left(u32 *dst, const u32 *src, unsigned int shift, unsigned int nbits) {
  int k;
  unsigned int lim = BITS_TO_U32(nbits);
  unsigned int off = shift / 32, rem = shift % 32;

  // Words are read at or below the one written, from the top down, so dst may be src.
  for (k = (int)lim - (int)off - 1; k >= 0; --k) {
    u32 upper, lower;
    // For nbits 64 and shift 40, only k 0 runs: dst[1] = src[0] << 8, and dst[0] is zeroed below.
    if (rem && k > 0)
      lower = src[k - 1] >> (32 - rem);
    else
      lower = 0;
    upper = src[k] << rem;
    dst[k + off] = lower | upper;
  }
  for (unsigned int i = 0; i < min(off, lim); i++) dst[i] = 0;
}

unsigned long bitmap_find_next_zero_area_off(const u32 *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset) {
  unsigned long index, end, i;
again:
  index = find_next_zero_bit(map, size, start);
  // Round up so that index + align_offset is a multiple of align_mask + 1.
  index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
  end = index + nr;
  // Failure is a value greater than size, so callers compare the result with size.
  if (end > size) return end;
  // A set bit inside the candidate area restarts the search just past it.
  i = find_next_bit(map, end, index);
  if (i < end) {
    start = i + 1;
    goto again;
  }
  return index;
}

// Returns the position of the ord-th set bit, counting from 0, or nbits when there are fewer; for
// set bits {2, 5, 9}, ord 1 gives 5.
unsigned int bitmap_ord_to_pos(const u32 *buf, unsigned int ord, unsigned int nbits) {
  unsigned int pos;
  for (pos = find_first_bit(buf, nbits); pos < nbits && ord; pos = find_next_bit(buf, nbits, pos + 1))
    ord--;
  return pos;
}

namespace {

// Ordinal of set bit `pos` among the set bits of buf, or -1 when pos is not set (or beyond).
int bitmap_pos_to_ord(const u32 *buf, unsigned int pos, unsigned int nbits) {
  if (pos >= nbits || !test_bit(pos, buf)) return -1;
  // The number of set bits below pos is its ordinal: for set bits {2, 5, 9}, pos 9 gives 2.
  return __bitmap_weight(buf, pos);
}

enum { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// A region of 2^order bits at an aligned position: one mask within one word when it has at most
// 32 bits, otherwise whole words.
int reg_op(u32 *bitmap, unsigned int pos, int order, int op) {
  int nbits_reg = 1 << order;
  unsigned int index = pos / 32;
  int offset = pos - index * 32;
  int nwords_reg = BITS_TO_U32(nbits_reg);
  int nbits_in_word = nbits_reg < 32 ? nbits_reg : 32;
  // The 64-bit shift keeps a full 32-bit mask defined. Order 2 at pos 36 gives index 1 and mask
  // 0xf0; order 6 at pos 64 gives two whole words from index 2.
  u32 mask = (u32)((1ull << nbits_in_word) - 1) << offset;

  switch (op) {
  case REG_OP_ISFREE:
    for (int i = 0; i < nwords_reg; i++)
      if (bitmap[index + i] & mask) return 0;
    return 1;
  case REG_OP_ALLOC:
    for (int i = 0; i < nwords_reg; i++) bitmap[index + i] |= mask;
    break;
  case REG_OP_RELEASE:
    for (int i = 0; i < nwords_reg; i++) bitmap[index + i] &= ~mask;
    break;
  }
  return 0;
}

}  // namespace

int bitmap_find_free_region(u32 *bitmap, unsigned int bits, int order) {
  unsigned int pos, end;
  // Candidates step by the region size, so each is aligned; for bits 10 and order 2 only 0 and 4
  // are tried.
  for (pos = 0; (end = pos + (1u << order)) <= bits; pos = end) {
    if (!reg_op(bitmap, pos, order, REG_OP_ISFREE)) continue;
    reg_op(bitmap, pos, order, REG_OP_ALLOC);
    return (int)pos;
  }
  return -ENOMEM;
}

int bitmap_allocate_region(u32 *bitmap, unsigned int pos, int order) {
  if (!reg_op(bitmap, pos, order, REG_OP_ISFREE)) return -EBUSY;
  reg_op(bitmap, pos, order, REG_OP_ALLOC);
  return 0;
}

void bitmap_release_region(u32 *bitmap, unsigned int pos, int order) {
  reg_op(bitmap, pos, order, REG_OP_RELEASE);
}

void bitmap_remap(u32 *dst, const u32 *src, const u32 *old, const u32 *news, unsigned int nbits) {
  // dst is zeroed before being filled, so dst equal to src returns at once rather than erase the
  // input.
  if (dst == src) return;
  bitmap_zero(dst, nbits);

  int w = bitmap_weight(news, nbits);
  unsigned int oldbit;
  // The n-th set bit of old goes to the (n mod w)-th set bit of news; other bits keep their place.
  // For old {1, 3} and news {4, 6, 8}, bit 3 goes to 6.
  for_each_set_bit(oldbit, src, nbits) {
    int n = bitmap_pos_to_ord(old, oldbit, nbits);
    if (n < 0 || w == 0)
      set_bit(oldbit, dst);
    else
      set_bit(bitmap_ord_to_pos(news, n % w, nbits), dst);
  }
}

// Applies bitmap_remap's rule to one bit number.
int bitmap_bitremap(int oldbit, const u32 *old, const u32 *news, int bits) {
  int w = bitmap_weight(news, bits);
  int n = bitmap_pos_to_ord(old, oldbit, bits);
  if (n < 0 || w == 0) return oldbit;
  return (int)bitmap_ord_to_pos(news, n % w, bits);
}

void bitmap_onto(u32 *dst, const u32 *orig, const u32 *relmap, unsigned int bits) {
  if (dst == orig) return;
  bitmap_zero(dst, bits);

  // m is the ordinal of n among relmap's set bits.
  unsigned int n, m = 0;
  // Bit m of orig lands on the m-th set bit of relmap: for relmap {2, 5, 7} and orig {0, 2}, dst
  // becomes {2, 7}.
  for_each_set_bit(n, relmap, bits) {
    if (test_bit(m, orig)) set_bit(n, dst);
    m++;
  }
}

void bitmap_fold(u32 *dst, const u32 *orig, unsigned int sz, unsigned int nbits) {
  if (dst == orig) return;
  bitmap_zero(dst, nbits);
  if (!sz) return;  // nothing to fold onto

  unsigned int oldbit;
  // Each set bit moves to its remainder modulo sz, so with sz 8 bit 13 becomes bit 5.
  for_each_set_bit(oldbit, orig, nbits) set_bit(oldbit % sz, dst);
}

unsigned int bitmap_from_u32array(u32 *bitmap, unsigned int nbits, const u32 *buf, unsigned int nwords) {
  unsigned int words = BITS_TO_U32(nbits);
  for (unsigned int i = 0; i < words; i++) {
    u32 part = i < nwords ? buf[i] : 0;
    // The last partial word keeps its bits above nbits; for nbits 40 and nwords 1, bitmap[0] takes
    // buf[0], the low 8 bits of bitmap[1] are cleared, and 32 is returned.
    if (i == words - 1 && nbits % 32) {
      u32 mask = BITMAP_LAST_WORD_MASK(nbits);
      bitmap[i] = (bitmap[i] & ~mask) | (part & mask);
    } else {
      bitmap[i] = part;
    }
  }
  return min(nbits, 32 * nwords);
}

unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const u32 *bitmap, unsigned int nbits) {
  unsigned int words = BITS_TO_U32(nbits);
  // Every one of the nwords words is written: those past the bitmap are zero, and the last bitmap
  // word is masked to nbits.
  for (unsigned int i = 0; i < nwords; i++) {
    u32 part = 0;
    if (i < words) {
      part = bitmap[i];
      if (i == words - 1) part &= BITMAP_LAST_WORD_MASK(nbits);
    }
    buf[i] = part;
  }
  return min(nbits, 32 * nwords);
}
