// Bitmaps of any length: arrays of 32-bit words, bit n in word n / 32 (see <vorex/bitops.h>).
//
// Bits at positions nbits and above in the last word carry no meaning: operations that report
// a result mask them off; operations that only write (or, xor, complement) may set them.
// Nothing here takes a lock; callers serialise writers.
#pragma once

#include <vorex/bitops.h>
#include <vorex/types.h>

#define DECLARE_BITMAP(name, bits) u32 name[BITS_TO_U32(bits)]
#define BITMAP_LAST_WORD_MASK(nbits) (~0u >> (-(nbits) & 31))
#define BITMAP_FIRST_WORD_MASK(start) (~0u << ((start) & 31))

bool __bitmap_equal(const u32 *a, const u32 *b, unsigned int nbits);
void __bitmap_complement(u32 *dst, const u32 *src, unsigned int nbits);
bool __bitmap_and(u32 *dst, const u32 *a, const u32 *b, unsigned int nbits);
void __bitmap_or(u32 *dst, const u32 *a, const u32 *b, unsigned int nbits);
void __bitmap_xor(u32 *dst, const u32 *a, const u32 *b, unsigned int nbits);
bool __bitmap_andnot(u32 *dst, const u32 *a, const u32 *b, unsigned int nbits);
bool __bitmap_intersects(const u32 *a, const u32 *b, unsigned int nbits);
bool __bitmap_subset(const u32 *a, const u32 *b, unsigned int nbits);
int __bitmap_weight(const u32 *a, unsigned int nbits);
void __bitmap_shift_right(u32 *dst, const u32 *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(u32 *dst, const u32 *src, unsigned int shift, unsigned int nbits);
void bitmap_set(u32 *map, unsigned int start, int count);
void bitmap_clear(u32 *map, unsigned int start, int count);

// First index i >= start (i + align_offset a multiple of align_mask + 1) with bits i .. i + nr - 1
// clear. An area that would pass `size` is returned as its end (> size): callers treat any
// result above size - nr as failure.
unsigned long bitmap_find_next_zero_area_off(const u32 *map, unsigned long size, unsigned long start,
                                             unsigned int nr, unsigned long align_mask,
                                             unsigned long align_offset);
static inline unsigned long bitmap_find_next_zero_area(const u32 *map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask) {
  return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}
unsigned int bitmap_ord_to_pos(const u32 *map, unsigned int ord, unsigned int nbits);

// Power-of-two regions of 2^order bits at positions aligned to their size.
int bitmap_find_free_region(u32 *map, unsigned int nbits, int order);  // position or -ENOMEM
int bitmap_allocate_region(u32 *map, unsigned int pos, int order);     // 0 or -EBUSY
void bitmap_release_region(u32 *map, unsigned int pos, int order);

// Remapping between sets; nothing happens when dst and the source are the same bitmap.
void bitmap_remap(u32 *dst, const u32 *src, const u32 *old, const u32 *news, unsigned int nbits);
int bitmap_bitremap(int oldbit, const u32 *old, const u32 *news, int bits);
void bitmap_onto(u32 *dst, const u32 *orig, const u32 *relmap, unsigned int bits);
void bitmap_fold(u32 *dst, const u32 *orig, unsigned int sz, unsigned int nbits);

// Conversion to and from arrays of 32-bit words; both return min(nbits, 32 * nwords).
unsigned int bitmap_from_u32array(u32 *bitmap, unsigned int nbits, const u32 *buf, unsigned int nwords);
unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const u32 *bitmap, unsigned int nbits);

// Text forms. The hexadecimal form is comma-separated 32-bit chunks, most significant first
// ("f,ffffffff"); the list form is comma-separated decimal numbers and ranges ("0-3,5").
// Each returns 0 or a negative errno (-EINVAL malformed, -EOVERFLOW too wide for the hexadecimal
// form, -ERANGE beyond the map for the list form, -EFAULT for an unreadable user buffer);
// on failure the map holds a partial result.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, u32 *maskp, int nmaskbits);
int bitmap_parse_user(const char *ubuf, unsigned int ulen, u32 *maskp, int nmaskbits);
int bitmap_parselist(const char *buf, u32 *maskp, int nmaskbits);
int bitmap_parselist_user(const char *ubuf, unsigned int ulen, u32 *maskp, int nmaskbits);
static inline int bitmap_parse(const char *buf, unsigned int buflen, u32 *maskp, int nmaskbits) {
  return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
// Prints "%*pbl\n" (list) or "%*pb\n" into buf, within the page holding buf + 4095.
int bitmap_print_to_pagebuf(bool list, char *buf, const u32 *maskp, int nmaskbits);

// Whole-map helpers.
static inline void bitmap_zero(u32 *dst, unsigned int nbits) {
  for (unsigned int i = 0; i < BITS_TO_U32(nbits); i++) dst[i] = 0;
}
static inline void bitmap_fill(u32 *dst, unsigned int nbits) {
  unsigned int n = BITS_TO_U32(nbits);
  for (unsigned int i = 0; i < n; i++) dst[i] = ~0u;
  if (n) dst[n - 1] = BITMAP_LAST_WORD_MASK(nbits);
}
static inline void bitmap_copy(u32 *dst, const u32 *src, unsigned int nbits) {
  for (unsigned int i = 0; i < BITS_TO_U32(nbits); i++) dst[i] = src[i];
}
static inline bool bitmap_equal(const u32 *a, const u32 *b, unsigned int nbits) { return __bitmap_equal(a, b, nbits); }
static inline bool bitmap_and(u32 *d, const u32 *a, const u32 *b, unsigned int n) { return __bitmap_and(d, a, b, n); }
static inline void bitmap_or(u32 *d, const u32 *a, const u32 *b, unsigned int n) { __bitmap_or(d, a, b, n); }
static inline void bitmap_xor(u32 *d, const u32 *a, const u32 *b, unsigned int n) { __bitmap_xor(d, a, b, n); }
static inline bool bitmap_andnot(u32 *d, const u32 *a, const u32 *b, unsigned int n) { return __bitmap_andnot(d, a, b, n); }
static inline void bitmap_complement(u32 *d, const u32 *s, unsigned int n) { __bitmap_complement(d, s, n); }
static inline bool bitmap_intersects(const u32 *a, const u32 *b, unsigned int n) { return __bitmap_intersects(a, b, n); }
static inline bool bitmap_subset(const u32 *a, const u32 *b, unsigned int n) { return __bitmap_subset(a, b, n); }
static inline int bitmap_weight(const u32 *a, unsigned int n) { return __bitmap_weight(a, n); }
static inline bool bitmap_empty(const u32 *src, unsigned int nbits) { return find_first_bit(src, nbits) >= nbits; }
static inline bool bitmap_full(const u32 *src, unsigned int nbits) { return find_first_zero_bit(src, nbits) >= nbits; }
static inline void bitmap_shift_right(u32 *d, const u32 *s, unsigned int sh, unsigned int n) { __bitmap_shift_right(d, s, sh, n); }
static inline void bitmap_shift_left(u32 *d, const u32 *s, unsigned int sh, unsigned int n) { __bitmap_shift_left(d, s, sh, n); }
