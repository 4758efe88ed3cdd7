// unlzma: an LZMA "alone" stream (the format of xz --format=lzma) through liblzma's decoder.
// Messages (the decoder reports codes only): "unlzma: out of memory", "unlzma: not lzma data",
// "unlzma: data corrupted", "unlzma: unexpected end of input", "read error", "write error".
#include <vorex/decompress/unlzma.h>
#include <vorex/init.h>
#include <vorex/slab.h>
#include <vorex/vmalloc.h>

#include "decompress_input.h"

#include <stddef.h>
#include <stdint.h>
#define LZMA_MANUAL_HEADERS 1
extern "C" {
#include "lzma.h"
}

static constexpr long LZMA_IOBUF_SIZE = 16 * 1024;
static constexpr long LZMA_OUTBUF_SIZE = 32 * 1024;

// The dictionary can be many megabytes: no need for contiguous pages.
static void *lz_alloc(void *, size_t nmemb, size_t size) { return vmalloc(nmemb * size); }
static void lz_free(void *, void *p) { vfree(p); }
static const lzma_allocator lz_allocator = {lz_alloc, lz_free, nullptr};

int __init unlzma(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
                  unsigned char *outbuf, long *pos, void (*error)(const char *x)) {
  int rc = -1;
  long consumed = 0;
  // Without a fill callback the caller's buffer already holds the whole input, so the decoder
  // starts at the end of input.
  bool at_end = !fill;
  unsigned char *owned_in = nullptr, *owned_out = nullptr;
  lzma_stream strm = LZMA_STREAM_INIT;
  strm.allocator = &lz_allocator;
  if (pos) *pos = 0;
  if (!outbuf && !flush) {
    error("unlzma: no output buffer");
    return -1;
  }
  if (!decompress_stream_buffers(&inbuf, &len, &outbuf, flush, LZMA_IOBUF_SIZE, LZMA_OUTBUF_SIZE, &owned_in, &owned_out) ||
      lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) {
    error("unlzma: out of memory");
    goto out;
  }
  strm.next_in = inbuf;
  strm.avail_in = len;
  for (;;) {
    if (strm.avail_in == 0 && fill) {
      // Before each refill, the bytes taken from the buffer so far are added up, so the final *pos
      // counts from the start of the input.
      consumed += strm.next_in - inbuf;
      long n = fill(inbuf, LZMA_IOBUF_SIZE);
      if (n < 0) {
        error("read error");
        goto out;
      }
      at_end = n == 0;
      strm.next_in = inbuf;
      strm.avail_in = n;
    }
    strm.next_out = outbuf;
    // Without flush the output is the caller's single buffer of unstated size, so the decoder gets
    // a large bound and decompress_emit moves outbuf forward.
    strm.avail_out = flush ? LZMA_OUTBUF_SIZE : 0x7fffffff;
    lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    long made = strm.next_out - outbuf;
    // Output goes out before ret is checked, so the bytes produced by the step that ends the
    // stream are flushed too.
    if (!decompress_emit(&outbuf, made, flush, error)) goto out;
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_MEM_ERROR || ret == LZMA_MEMLIMIT_ERROR) {
      error("unlzma: out of memory");
      goto out;
    }
    if (ret == LZMA_FORMAT_ERROR) {
      error("unlzma: not lzma data");
      goto out;
    }
    if (ret != LZMA_OK) {
      error("unlzma: data corrupted");
      goto out;
    }
    // With no input left, progress is still possible only if a flushed 32 KB buffer came back
    // full, since the decoder may hold more output; for example, made == 32768 loops again, and
    // made == 100 fails.
    if (strm.avail_in == 0 && at_end && (!flush || made < LZMA_OUTBUF_SIZE)) {
      error("unlzma: unexpected end of input");
      goto out;
    }
  }
  if (pos) *pos = consumed + (strm.next_in - inbuf);
  rc = 0;
out:
  lzma_end(&strm);
  // owned_in and owned_out are null when the caller supplied those buffers, so only this
  // function's own allocations are freed.
  kfree(owned_in);
  kfree(owned_out);
  return rc;
}
