// unlz4: the LZ4 legacy frame format. A stream is a 4-byte magic followed by chunks, each a
// 4-byte compressed length and an LZ4 block of at most 8 MB of output. There is no end marker:
// a stream ends with its input, and a further magic number starts another stream.
#include "decompress_input.h"

#include <vorex/decompress/unlz4.h>
#include <vorex/init.h>
#include <vorex/vmalloc.h>

extern "C" {
#include "lz4.h"
}

static constexpr u32 LZ4_ARCHIVE_MAGIC = 0x184C2102;
static constexpr long LZ4_CHUNK_SIZE = 8 << 20;  // uncompressed bytes per chunk
static constexpr long LZ4_INPUT_SIZE = LZ4_COMPRESSBOUND(LZ4_CHUNK_SIZE);
static_assert(LZ4_INPUT_SIZE == 8421520, "worst-case compressed chunk: 8 MB + 8 MB / 255 + 16");

static int __init unlz4_run(struct decompress_input *in, long (*flush)(void *, unsigned long), unsigned char *outp,
                            long *posp, void (*error)(const char *x)) {
  long pos = 0;
  if (decompress_need(in, 4) < 4) {
    error(in->fill ? "data corrupted" : "invalid header");
    return -1;
  }
  if (decompress_le32(in->p) != LZ4_ARCHIVE_MAGIC) {
    error("invalid header");
    return -1;
  }
  decompress_skip(in, 4);
  pos += 4;

  for (;;) {
    long have = decompress_need(in, 4);
    if (have == 0) break;  // the input ends at a chunk boundary
    if (have < 4) {
      error("data corrupted");
      return -1;
    }
    u32 chunksize = decompress_le32(in->p);
    decompress_skip(in, 4);
    pos += 4;
    if (chunksize == LZ4_ARCHIVE_MAGIC) continue;  // the next of concatenated streams
    if (in->fill && chunksize > (u32)LZ4_INPUT_SIZE) {
      error("chunk length is longer than allocated");
      return -1;
    }
    if (chunksize > (u32)in->avail && decompress_need(in, chunksize) < (long)chunksize) {
      error("data corrupted");
      return -1;
    }
    int ret = LZ4_decompress_safe((const char *)in->p, (char *)outp, (int)chunksize, LZ4_CHUNK_SIZE);
    if (ret < 0) {
      error("Decoding failed");
      return ret;
    }
    if (flush) {
      if (flush(outp, ret) != ret) return -1;
    } else {
      outp += ret;
    }
    decompress_skip(in, chunksize);
    pos += chunksize;
    if (posp) *posp = pos;
  }
  if (posp) *posp = pos;
  return 0;
}

int __init unlz4(unsigned char *input, long in_len, long (*fill)(void *, unsigned long), long (*flush)(void *, unsigned long),
                 unsigned char *output, long *posp, void (*error)(const char *x)) {
  struct decompress_input in;
  unsigned char *outbuf;
  if (decompress_window_open(&in, &outbuf, input, in_len, fill, flush, output, posp, LZ4_CHUNK_SIZE, LZ4_INPUT_SIZE,
                             "Both input pointer and fill function provided,", error) < 0)
    return -1;
  int ret = unlz4_run(&in, flush, outbuf, posp, error);
  decompress_window_close(&in, outbuf, output);
  return ret;
}
