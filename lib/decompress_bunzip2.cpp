// bunzip2: one bzip2 stream through libbz2's decoder. Messages (the decoder reports codes only):
// "bunzip2: out of memory", "bunzip2: not bzip2 data", "bunzip2: data corrupted",
// "bunzip2: unexpected end of input", "read error", "write error".
#include <vorex/decompress/bunzip2.h>
#include <vorex/init.h>
#include <vorex/slab.h>
#include <vorex/vmalloc.h>

#include "decompress_input.h"

extern "C" {
#include "bzlib.h"
}

// Size of each refill read into the input buffer.
static constexpr long BZ_IOBUF_SIZE = 16 * 1024;
// With flush, output is passed on in chunks of this size.
static constexpr long BZ_OUTBUF_SIZE = 32 * 1024;

// The decoder's tables are a few megabytes: no need for contiguous pages.
static void *bz_alloc(void *, int items, int size) { return vmalloc((unsigned long)items * size); }
static void bz_free(void *, void *p) { vfree(p); }

int __init bunzip2(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
                   unsigned char *outbuf, long *pos, void (*error)(const char *x)) {
  // Stays -1 unless the stream ends cleanly.
  int rc = -1;
  long consumed = 0;
  // Without fill, the given input is all there is; the end-of-input check below relies on this.
  bool at_end = !fill;  // no more input to come
  unsigned char *owned_in = nullptr, *owned_out = nullptr;
  bz_stream *strm = (bz_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
  if (pos) *pos = 0;
  if (!strm) {
    error("bunzip2: out of memory");
    return -1;
  }
  if (!outbuf && !flush) {
    error("bunzip2: no output buffer");
    kfree(strm);
    return -1;
  }
  // Any buffers handed back through owned_in and owned_out belong to this call and are freed on
  // every exit.
  bool have_buffers = decompress_stream_buffers(&inbuf, &len, &outbuf, flush, BZ_IOBUF_SIZE, BZ_OUTBUF_SIZE, &owned_in, &owned_out);
  strm->bzalloc = bz_alloc;
  strm->bzfree = bz_free;
  // The hooks are set first because BZ2_bzDecompressInit allocates through them; both failures are
  // reported as out of memory.
  if (!have_buffers || BZ2_bzDecompressInit(strm, 0, 0) != BZ_OK) {
    error("bunzip2: out of memory");
    kfree(owned_in);
    kfree(owned_out);
    kfree(strm);
    return -1;
  }
  strm->next_in = (char *)inbuf;
  strm->avail_in = len;
  for (;;) {
    if (strm->avail_in == 0 && fill) {
      // Counts what the decoder took from the old buffer before fill overwrites it, so *pos can
      // report the total.
      consumed += (unsigned char *)strm->next_in - inbuf;
      long n = fill(inbuf, BZ_IOBUF_SIZE);
      if (n < 0) {
        error("read error");
        goto out;
      }
      at_end = n == 0;
      strm->next_in = (char *)inbuf;
      strm->avail_in = n;
    }
    strm->next_out = (char *)outbuf;
    // Without flush the output goes straight into the caller's buffer, with no limit stated.
    strm->avail_out = flush ? BZ_OUTBUF_SIZE : 0x7fffffff;
    int ret = BZ2_bzDecompress(strm);
    long made = (unsigned char *)strm->next_out - outbuf;
    // Output is passed on before ret is checked, so the last chunk before stream end is kept.
    if (!decompress_emit(&outbuf, made, flush, error)) goto out;
    if (ret == BZ_STREAM_END) break;
    if (ret == BZ_MEM_ERROR) {
      error("bunzip2: out of memory");
      goto out;
    }
    if (ret == BZ_DATA_ERROR_MAGIC) {
      error("bunzip2: not bzip2 data");
      goto out;
    }
    if (ret != BZ_OK) {
      error("bunzip2: data corrupted");
      goto out;
    }
    // With input exhausted and none to come, a decoder that also left output room can make no
    // progress. A full output chunk may hide pending output, so one more round is allowed.
    if (strm->avail_in == 0 && at_end && (!flush || made < BZ_OUTBUF_SIZE)) {
      error("bunzip2: unexpected end of input");
      goto out;
    }
  }
  // Bytes from earlier buffers plus those used from the current one; any data after the stream is
  // not counted.
  if (pos) *pos = consumed + ((unsigned char *)strm->next_in - inbuf);
  rc = 0;
// Both success and failure end here, and the decoder state is released before the buffers.
out:
  BZ2_bzDecompressEnd(strm);
  kfree(owned_in);
  kfree(owned_out);
  kfree(strm);
  return rc;
}
