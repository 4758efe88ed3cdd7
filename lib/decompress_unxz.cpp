// unxz: XZ streams through XZ Embedded, in single-call mode when the whole input and the whole
// output are in memory, otherwise in multi-call mode through 4 KB buffers with the dictionary
// allocated as the stream asks.
#include <vorex/decompress/unxz.h>
#include <vorex/init.h>
#include <vorex/slab.h>

#include <stddef.h>
#include <stdint.h>
// xz.h takes its types from the C library's headers unless it thinks it is in a kernel of the
// family it was written for; this one keeps them in the compiler's freestanding headers.
#pragma push_macro("__KERNEL__")
#undef __KERNEL__
extern "C" {
#include "xz.h"
}
#pragma pop_macro("__KERNEL__")

static constexpr size_t XZ_IOBUF_SIZE = 4096;

int __init unxz(unsigned char *in, long in_size, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
                unsigned char *out, long *in_used, void (*error)(const char *x)) {
  struct xz_buf b;
  struct xz_dec *s;
  enum xz_ret ret;
  bool must_free_in = false;

  if (in_used) *in_used = 0;
  if (!fill && !flush)
    s = xz_dec_init(XZ_SINGLE, 0);
  else
    s = xz_dec_init(XZ_DYNALLOC, (uint32_t)-1);
  if (!s) goto error_alloc_state;

  if (flush) {
    b.out = (uint8_t *)kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL);
    if (!b.out) goto error_alloc_out;
    b.out_size = XZ_IOBUF_SIZE;
  } else {
    b.out = out;
    b.out_size = (size_t)-1;
  }
  if (!in) {
    in = (unsigned char *)kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL);
    if (!in) goto error_alloc_in;
    must_free_in = true;
  }
  b.in = in;
  b.in_pos = 0;
  b.in_size = in_size;
  b.out_pos = 0;

  if (!fill && !flush) {
    ret = xz_dec_run(s, &b);
  } else {
    do {
      if (b.in_pos == b.in_size && fill) {
        if (in_used) *in_used += b.in_pos;
        b.in_pos = 0;
        long n = fill(in, XZ_IOBUF_SIZE);
        if (n < 0) {
          ret = XZ_BUF_ERROR;  // a read error is reported as corrupt data
          break;
        }
        b.in_size = n;
      }
      ret = xz_dec_run(s, &b);
      if (flush && b.out_pos == b.out_size) {
        if (flush(b.out, b.out_pos) != (long)b.out_pos) ret = XZ_BUF_ERROR;
        b.out_pos = 0;
      }
    } while (ret == XZ_OK);
    if (flush && b.out_pos > 0 && flush(b.out, b.out_pos) != (long)b.out_pos) ret = XZ_BUF_ERROR;
  }
  if (in_used) *in_used += b.in_pos;
  xz_dec_end(s);
  if (must_free_in) kfree(in);
  if (flush) kfree(b.out);

  switch (ret) {
    case XZ_STREAM_END:
      return 0;
    case XZ_MEM_ERROR:
      error("XZ decompressor ran out of memory");
      break;
    case XZ_FORMAT_ERROR:
      error("Input is not in the XZ format (wrong magic bytes)");
      break;
    case XZ_OPTIONS_ERROR:
      error("Input was encoded with settings that are not supported by this XZ decoder");
      break;
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
      error("XZ-compressed data is corrupt");
      break;
    default:
      error("Bug in the XZ decompressor");
      break;
  }
  return -1;

error_alloc_in:
  if (flush) kfree(b.out);
error_alloc_out:
  xz_dec_end(s);
error_alloc_state:
  error("XZ decompressor ran out of memory");
  return -1;
}
