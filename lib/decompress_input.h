// An input window for the front ends that need whole records in memory (LZ4 chunks, lzop
// headers and blocks): either the caller's buffer, or a buffer of their own refilled through the
// caller's fill callback.
#pragma once
#include <vorex/string.h>
#include <vorex/types.h>

struct decompress_input {
  unsigned char *p;  // next unread byte
  long avail;        // unread bytes at p
  unsigned char *buf;
  long size;         // capacity of buf (fill mode)
  long (*fill)(void *, unsigned long);
};

// Makes at least `n` bytes (n <= size) readable at in->p when the input has them, refilling in
// fill mode; returns how many are readable (fewer than n at the end of the input or on a fill
// error).
static inline long decompress_need(struct decompress_input *in, long n) {
  if (in->avail >= n || !in->fill) return in->avail;
  if (in->p != in->buf) {
    memmove(in->buf, in->p, in->avail);
    in->p = in->buf;
  }
  while (in->avail < n) {
    long got = in->fill(in->buf + in->avail, in->size - in->avail);
    if (got <= 0) break;
    in->avail += got;
  }
  return in->avail;
}

static inline void decompress_skip(struct decompress_input *in, long n) {
  in->p += n;
  in->avail -= n;
}

static inline u32 decompress_be32(const unsigned char *p) {
  return ((u32)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
static inline u32 decompress_le32(const unsigned char *p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24);
}
