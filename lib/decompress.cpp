// Choosing a decompressor by the magic bytes at the start of a boot image.
#include <vorex/decompress/bunzip2.h>
#include <vorex/decompress/generic.h>
#include <vorex/decompress/gunzip.h>
#include <vorex/decompress/unlz4.h>
#include <vorex/decompress/unlzma.h>
#include <vorex/decompress/unlzo.h>
#include <vorex/decompress/unxz.h>
#include <vorex/init.h>

struct compress_format {
  unsigned char magic[2];
  const char *name;
  decompress_fn decompressor;
};

// Tried in order; the row without a name ends the table.
static const struct compress_format compressed_formats[] __initconst = {
    {{0x1f, 0x8b}, "gzip", gunzip},  {{0x1f, 0x9e}, "gzip", gunzip}, {{0x42, 0x5a}, "bzip2", bunzip2},
    {{0x5d, 0x00}, "lzma", unlzma}, {{0xfd, 0x37}, "xz", unxz},      {{0x89, 0x4c}, "lzo", unlzo},
    {{0x02, 0x21}, "lz4", unlz4},    {{0, 0}, nullptr, nullptr},
};

decompress_fn __init decompress_method(const unsigned char *inbuf, long len, const char **name) {
  if (len < 2) {
    if (name) *name = nullptr;
    return nullptr;
  }
  const struct compress_format *cf = compressed_formats;
  for (; cf->name; cf++)
    if (inbuf[0] == cf->magic[0] && inbuf[1] == cf->magic[1]) break;
  if (name) *name = cf->name;
  return cf->decompressor;
}
