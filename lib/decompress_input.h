// An input window for the front ends that need whole records in memory (LZ4 chunks, lzop
// headers and blocks): either the caller's buffer, or a buffer of their own refilled through the
// caller's fill callback.
#pragma once
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/types.h>
#include <vorex/vmalloc.h>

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

// The start every record-window front end shares: exactly one of input and fill, and an output
// buffer or a flush callback; then its own out_size-byte output buffer when the caller gave none
// and, in fill mode, an in_size-byte input buffer. The argument texts are the caller's (the front
// ends word the input-and-fill clash differently). Returns 0, or -1 after reporting through
// error() with nothing left allocated; a run that started ends with decompress_window_close().
static inline int decompress_window_open(struct decompress_input *in, unsigned char **outbuf, unsigned char *input,
                                         long in_len, long (*fill)(void *, unsigned long),
                                         long (*flush)(void *, unsigned long), unsigned char *output, long *posp,
                                         long out_size, long in_size, const char *both_text,
                                         void (*error)(const char *x)) {
  if (posp) *posp = 0;
  if (!output && !flush) {
    error("NULL output pointer and no flush function provided");
    return -1;
  }
  if (input && fill) {
    error(both_text);
    return -1;
  }
  if (!input && !fill) {
    error("NULL input pointer and missing fill function");
    return -1;
  }
  *outbuf = output;
  if (!*outbuf) {
    *outbuf = (unsigned char *)vmalloc(out_size);
    if (!*outbuf) {
      error("Could not allocate output buffer");
      return -1;
    }
  }
  *in = {input, in_len, input, in_len, nullptr};
  if (fill) {
    in->buf = in->p = (unsigned char *)vmalloc(in_size);
    in->avail = 0;
    in->size = in_size;
    in->fill = fill;
    if (!in->buf) {
      error("Could not allocate input buffer");
      if (*outbuf != output) vfree(*outbuf);
      return -1;
    }
  }
  return 0;
}

static inline void decompress_window_close(struct decompress_input *in, unsigned char *outbuf,
                                           unsigned char *output) {
  if (in->fill) vfree(in->buf);
  if (outbuf != output) vfree(outbuf);
}

// The streaming front ends' buffers: with a flush callback the output goes through one of
// out_size bytes, and without an input buffer fill reads into one of in_size bytes. The owned_*
// pointers (null otherwise) are what the caller frees; false when an allocation failed.
static inline bool decompress_stream_buffers(unsigned char **inbuf, long *len, unsigned char **outbuf,
                                             long (*flush)(void *, unsigned long), long in_size, long out_size,
                                             unsigned char **owned_in, unsigned char **owned_out) {
  *owned_in = *owned_out = nullptr;
  if (flush) *outbuf = *owned_out = (unsigned char *)kmalloc(out_size, GFP_KERNEL);
  if (!*inbuf) {
    *inbuf = *owned_in = (unsigned char *)kmalloc(in_size, GFP_KERNEL);
    *len = 0;
  }
  return *outbuf && *inbuf;
}

// Passes the `made` bytes a decoder step wrote at *outbuf to flush, or moves *outbuf past them
// when the output is one buffer; false after reporting a short write.
static inline bool decompress_emit(unsigned char **outbuf, long made, long (*flush)(void *, unsigned long),
                                   void (*error)(const char *x)) {
  if (!flush) {
    *outbuf += made;
    return true;
  }
  if (made && flush(*outbuf, made) != made) {
    error("write error");
    return false;
  }
  return true;
}
