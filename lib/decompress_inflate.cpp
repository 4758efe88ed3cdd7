// gunzip: one gzip member. The header is parsed here (fixed part and an optional file name);
// zlib inflates the raw deflate body; the trailer's CRC-32 and length (modulo 2^32) are checked
// against what was produced, so a corrupt image is refused rather than unpacked.
#include <vorex/decompress/gunzip.h>
#include <vorex/init.h>
#include <vorex/slab.h>
#include <vorex/string.h>

extern "C" {
#include "zlib.h"
}

static constexpr long GZIP_IOBUF_SIZE = 16 * 1024;
static constexpr long GZIP_OUTBUF_SIZE = 32 * 1024;
static constexpr long GZIP_HEADER_SIZE = 10;  // magic, method, flags, mtime, xflags, OS
static constexpr long GZIP_TRAILER_SIZE = 8;  // CRC-32, input size, both little-endian
static constexpr unsigned char GZIP_FLAG_NAME = 0x08;
static_assert(GZIP_HEADER_SIZE == 2 + 1 + 1 + 4 + 1 + 1);

static void *gz_alloc(void *, unsigned items, unsigned size) { return kmalloc((size_t)items * size, GFP_KERNEL); }
static void gz_free(void *, void *p) { kfree(p); }

static long __init nofill(void *, unsigned long) { return -1; }

static u32 get_le32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

// Reads the 8 trailer bytes that follow the deflate body into `trailer`, refilling the input
// (and counting what was used of the old buffer in *consumed) when the body ended near its end.
// Returns 0, or -1 when the input ends first.
static int __init read_trailer(z_stream *strm, unsigned char *fillbuf, long (*fill)(void *, unsigned long),
                               long *consumed, unsigned char *trailer) {
  long have = 0;
  while (have < GZIP_TRAILER_SIZE) {
    if (strm->avail_in == 0) {
      if (!fillbuf) return -1;
      *consumed += strm->next_in - fillbuf;
      long n = fill(fillbuf, GZIP_IOBUF_SIZE);
      if (n <= 0) return -1;
      strm->next_in = fillbuf;
      strm->avail_in = (unsigned)n;
    }
    long take = GZIP_TRAILER_SIZE - have;
    if (take > (long)strm->avail_in) take = strm->avail_in;
    memcpy(trailer + have, strm->next_in, take);
    strm->next_in += take;
    strm->avail_in -= take;
    have += take;
  }
  return 0;
}

static int __init __gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
                           long (*flush)(void *, unsigned long), unsigned char *out_buf, long out_len, long *pos,
                           void (*error)(const char *x)) {
  int rc = -1;
  unsigned char *zbuf = buf, *owned_in = nullptr, *owned_out = nullptr;
  z_stream *strm = nullptr;
  bool inflating = false;
  long consumed = 0;  // input bytes used before the current buffer's start
  u32 crc = 0, produced = 0;
  unsigned char trailer[GZIP_TRAILER_SIZE];

  if (flush) {
    out_len = GZIP_OUTBUF_SIZE;
    out_buf = owned_out = (unsigned char *)kmalloc(out_len, GFP_KERNEL);
  } else if (!out_len) {
    out_len = 0x7fffffff;  // the caller's buffer has no stated limit
  }
  if (!out_buf) {
    error("Out of memory while allocating output buffer");
    goto out;
  }
  if (!zbuf) {
    zbuf = owned_in = (unsigned char *)kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL);
    len = 0;
    if (!zbuf) {
      error("Out of memory while allocating input buffer");
      goto out;
    }
  }
  strm = (z_stream *)kzalloc(sizeof(*strm), GFP_KERNEL);
  if (!strm) {
    error("Out of memory while allocating z_stream");
    goto out;
  }
  if (!fill) fill = nofill;
  if (len == 0) len = fill(zbuf, GZIP_IOBUF_SIZE);

  if (len < GZIP_HEADER_SIZE || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
    if (pos) *pos = 0;
    error("Not a gzip file");
    goto out;
  }
  strm->next_in = zbuf + GZIP_HEADER_SIZE;
  strm->avail_in = len - GZIP_HEADER_SIZE;
  if (zbuf[3] & GZIP_FLAG_NAME) {
    while (strm->avail_in && *strm->next_in != 0) {
      strm->next_in++;
      strm->avail_in--;
    }
    if (strm->avail_in == 0) {
      error("header error");
      goto out;
    }
    strm->next_in++;
    strm->avail_in--;
  }

  strm->next_out = out_buf;
  strm->avail_out = out_len;
  strm->zalloc = gz_alloc;
  strm->zfree = gz_free;
  if (inflateInit2(strm, -MAX_WBITS) != Z_OK) {
    error("Out of memory while allocating workspace");
    goto out;
  }
  inflating = true;

  for (;;) {
    if (strm->avail_in == 0) {
      consumed += strm->next_in - zbuf;
      long n = fill(zbuf, GZIP_IOBUF_SIZE);
      if (n < 0) {
        error("read error");
        goto out;
      }
      strm->next_in = zbuf;
      strm->avail_in = n;
    }
    unsigned char *start = strm->next_out;
    int ret = inflate(strm, Z_NO_FLUSH);
    long made = strm->next_out - start;
    crc = crc32(crc, start, made);
    produced += (u32)made;
    if (flush && strm->next_out > out_buf) {
      long l = strm->next_out - out_buf;
      if (l != flush(out_buf, l)) {
        error("write error");
        goto out;
      }
      strm->next_out = out_buf;
      strm->avail_out = out_len;
    }
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK) {
      error("uncompression error");
      goto out;
    }
  }

  if (read_trailer(strm, fill == nofill ? nullptr : zbuf, fill, &consumed, trailer) != 0) {
    error("crc error");
    goto out;
  }
  if (get_le32(trailer) != crc) {
    error("crc error");
    goto out;
  }
  if (get_le32(trailer + 4) != produced) {
    error("length error");
    goto out;
  }
  if (pos) *pos = consumed + (strm->next_in - zbuf);
  rc = 0;

out:
  if (inflating) inflateEnd(strm);
  kfree(strm);
  kfree(owned_in);
  kfree(owned_out);
  return rc;
}

int __init gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
                  unsigned char *out_buf, long *pos, void (*error)(const char *x)) {
  return __gunzip(buf, len, fill, flush, out_buf, 0, pos, error);
}
