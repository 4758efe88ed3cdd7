// unlzo: files written by lzop. The header (magic, versions, method, flags, mode, times, name)
// and every block are checked against the checksums their flags announce: Adler-32, or CRC-32
// where the flags ask for it. Blocks carry one checksum of the uncompressed data (lzop's
// default layout); a block whose compressed length equals its uncompressed length is stored.
// LZO's configuration tests the C limits in #if: its headers come before ours, whose
// INT_MAX is a cast.
extern "C" {
#include "minilzo.h"
#include "zlib.h"
}

#include "decompress_input.h"

#include <vorex/decompress/unlzo.h>
#include <vorex/init.h>
#include <vorex/vmalloc.h>

static const unsigned char lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
static_assert(sizeof(lzop_magic) == 9);

static constexpr long LZO_BLOCK_SIZE = 256 * 1024;
static constexpr long LZO_INPUT_SIZE = LZO_BLOCK_SIZE + LZO_BLOCK_SIZE / 16 + 64 + 3;  // worst-case expansion
static_assert(LZO_INPUT_SIZE == 278595);
// magic, version + library version + needed version + method, flags, mode + mtime, name length,
// header checksum; the largest adds a level, a filter, the high mtime and a 255-byte name.
static constexpr long HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
static constexpr long HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;
static_assert(HEADER_SIZE_MIN == 33 && HEADER_SIZE_MAX == 297);

static constexpr u32 F_ADLER32_D = 0x00000001;  // block checksum: Adler-32 of the data
static constexpr u32 F_CRC32_D = 0x00000100;    // block checksum: CRC-32 of the data
static constexpr u32 F_H_FILTER = 0x00000800;
static constexpr u32 F_H_CRC32 = 0x00001000;    // header checksum is a CRC-32, not an Adler-32

static u16 get_be16(const unsigned char *p) { return (u16)((p[0] << 8) | p[1]); }

// Parses and checks the header at in[0, in_len); sets *skip to its length and *flags.
static int __init parse_header(const unsigned char *input, long in_len, long *skip, u32 *flags,
                               void (*error)(const char *x)) {
  const unsigned char *p = input, *end = input + in_len;
  if (in_len < HEADER_SIZE_MIN || memcmp(p, lzop_magic, sizeof(lzop_magic)) != 0) goto invalid;
  p += sizeof(lzop_magic);
  {
    u16 version = get_be16(p);
    p += 7;  // version, library version, version needed to extract, method
    if (version >= 0x0940) p++;  // level
    *flags = decompress_be32(p);
    p += 4;
    if (*flags & F_H_FILTER) p += 4;
    if (end - p < 13) goto invalid;
    p += 8;  // mode, low mtime
    if (version >= 0x0940) p += 4;  // high mtime
    long name_len = *p++;
    if (end - p < name_len + 4) goto invalid;
    p += name_len;
    const unsigned char *body = input + sizeof(lzop_magic);
    u32 sum = (*flags & F_H_CRC32) ? (u32)crc32(0, body, p - body) : (u32)adler32(1, body, p - body);
    if (sum != decompress_be32(p)) {
      error("checksum error");
      return -1;
    }
    p += 4;
  }
  *skip = p - input;
  return 0;
invalid:
  error("invalid header");
  return -1;
}

static int __init unlzo_run(struct decompress_input *in, long (*flush)(void *, unsigned long), unsigned char *outp,
                            long *posp, void (*error)(const char *x)) {
  long skip = 0, pos = 0;
  u32 flags = 0;
  long have = decompress_need(in, HEADER_SIZE_MAX);
  if (parse_header(in->p, have, &skip, &flags, error) < 0) return -1;
  decompress_skip(in, skip);
  pos = skip;

  for (;;) {
    if (decompress_need(in, 4) < 4) goto corrupted;
    u32 dst_len = decompress_be32(in->p);
    decompress_skip(in, 4);
    pos += 4;
    if (dst_len == 0) break;  // end of the stream
    if (dst_len > (u32)LZO_BLOCK_SIZE) {
      error("dest len longer than block size");
      return -1;
    }
    if (decompress_need(in, 8) < 8) goto corrupted;
    u32 src_len = decompress_be32(in->p);
    u32 sum = decompress_be32(in->p + 4);
    decompress_skip(in, 8);
    if (src_len == 0 || src_len > dst_len) goto corrupted;
    if (decompress_need(in, src_len) < (long)src_len) goto corrupted;

    if (src_len < dst_len) {
      lzo_uint tmp = dst_len;
      int r = lzo1x_decompress_safe(in->p, src_len, outp, &tmp, nullptr);
      if (r != LZO_E_OK || tmp != dst_len) {
        error("Compressed data violation");
        return -1;
      }
    } else {
      memcpy(outp, in->p, dst_len);  // stored: the block did not compress
    }
    if (flags & F_ADLER32_D) {
      if ((u32)adler32(1, outp, dst_len) != sum) goto bad_sum;
    } else if (flags & F_CRC32_D) {
      if ((u32)crc32(0, outp, dst_len) != sum) goto bad_sum;
    }
    if (flush) {
      if (flush(outp, dst_len) != (long)dst_len) return -1;
    } else {
      outp += dst_len;
    }
    decompress_skip(in, src_len);
    pos += src_len + 8;
  }
  if (posp) *posp = pos;
  return 0;
corrupted:
  error("file corrupted");
  return -1;
bad_sum:
  error("checksum error");
  return -1;
}

int __init unlzo(unsigned char *input, long in_len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
                 unsigned char *output, long *posp, void (*error)(const char *x)) {
  struct decompress_input in;
  unsigned char *outbuf;
  if (decompress_window_open(&in, &outbuf, input, in_len, fill, flush, output, posp, LZO_BLOCK_SIZE, LZO_INPUT_SIZE,
                             "Both input pointer and fill function provided, don't know what to do", error) < 0)
    return -1;
  int ret = unlzo_run(&in, flush, outbuf, posp, error);
  decompress_window_close(&in, outbuf, output);
  return ret;
}
