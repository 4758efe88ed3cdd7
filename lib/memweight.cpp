// Set bits in a memory area: bytes up to word alignment, whole words, then the tail bytes.
#include <vorex/bitmap.h>
#include <vorex/bitops.h>

size_t memweight(const void *ptr, size_t bytes) {
  size_t ret = 0;
  const u8 *bitmap = static_cast<const u8 *>(ptr);

  for (; bytes > 0 && ((uintptr_t)bitmap) % sizeof(u32); bytes--, bitmap++)
    ret += __sw_hweight8(*bitmap);

  // A word count's bit count must fit __bitmap_weight's int result, so the middle goes in
  // pieces of fewer than 0x3FFFFFF words.
  size_t words = bytes / sizeof(u32);
  bytes %= sizeof(u32);
  while (words) {
    size_t n = words < 0x3FFFFFE ? words : 0x3FFFFFE;
    ret += (size_t)__bitmap_weight(reinterpret_cast<const u32 *>(bitmap), (unsigned int)(n * 32));
    bitmap += n * sizeof(u32);
    words -= n;
  }

  for (; bytes > 0; bytes--, bitmap++) ret += __sw_hweight8(*bitmap);
  return ret;
}
