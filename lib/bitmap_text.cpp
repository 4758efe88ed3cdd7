// Bitmap text forms: comma-separated 32-bit hexadecimal chunks and decimal range lists, as
// read from and written to /proc and sysfs.
#include <vorex/bitmap.h>
#include <vorex/ctype.h>
#include <vorex/errno.h>
#include <vorex/sprintf.h>
#include <vorex/uaccess.h>

namespace {

// Reads text from kernel or user memory one character at a time.
struct text_reader {
  const char *p;
  bool user;

  // The next character, or -EFAULT when the user buffer cannot be read.
  int next() {
    char c;
    if (user) {
      if (copy_from_user(&c, p, 1)) return -EFAULT;
    } else {
      c = *p;
    }
    p++;
    return (unsigned char)c;
  }
};

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

int parse_hex(const char *buf, unsigned int buflen, bool is_user, u32 *maskp, int nmaskbits) {
  text_reader in{buf, is_user};
  int c = 0, old_c;
  int totaldigits = 0, nchunks = 0, nbits = 0;

  bitmap_zero(maskp, nmaskbits);
  do {
    u32 chunk = 0;
    int ndigits = totaldigits;

    while (buflen) {
      old_c = c;
      c = in.next();
      if (c < 0) return c;
      buflen--;
      if (isspace(c)) continue;
      // Blanks may lead or trail, but once digits were seen nothing may follow a blank.
      if (totaldigits && c && isspace(old_c)) return -EINVAL;
      if (c == '\0' || c == ',') break;
      if (!isxdigit(c)) return -EINVAL;
      if (chunk & ~((1u << 28) - 1)) return -EOVERFLOW;  // a ninth significant digit
      chunk = (chunk << 4) | (u32)hex_digit(c);
      totaldigits++;
    }
    if (ndigits == totaldigits) return -EINVAL;  // empty chunk
    if (nchunks == 0 && chunk == 0) continue;    // leading zero chunks do not count

    // Check the width before writing, so a map too small for the chunk is never written.
    int chunk_bits = nchunks == 0 ? 32 - __builtin_clz(chunk) : 32;
    if (nbits + chunk_bits > nmaskbits) return -EOVERFLOW;
    nbits += chunk_bits;
    __bitmap_shift_left(maskp, maskp, 32, nmaskbits);
    maskp[0] |= chunk;
    nchunks++;
  } while (c == ',');  // a trailing "," still owes a chunk
  return 0;
}

int parse_list(const char *buf, unsigned int buflen, bool is_user, u32 *maskp, int nmaskbits) {
  text_reader in{buf, is_user};
  int c = 0, old_c;
  int totaldigits = 0;

  bitmap_zero(maskp, nmaskbits);
  do {
    bool at_start = true, in_range = false;
    u32 a = 0, b = 0;
    bool too_big = false;
    int ndigits = totaldigits;

    while (buflen) {
      old_c = c;
      c = in.next();
      if (c < 0) return c;
      buflen--;
      if (isspace(c)) continue;
      // Blanks may surround an element but not split one that has digits.
      if (ndigits != totaldigits && c && c != ',' && isspace(old_c)) return -EINVAL;
      if (c == '\0' || c == ',') break;
      if (c == '-') {
        if (at_start || in_range) return -EINVAL;
        b = 0;
        in_range = true;
        at_start = true;
        continue;
      }
      if (!isdigit(c)) return -EINVAL;
      // A number too large for 32 bits is certainly beyond the map; do not let it wrap.
      if (b > (U32_MAX - 9) / 10) too_big = true;
      b = b * 10 + (u32)(c - '0');
      if (!in_range) a = b;
      at_start = false;
      totaldigits++;
    }
    if (ndigits == totaldigits) continue;  // empty element
    if (at_start) return -EINVAL;          // "a-" without an upper bound
    if (too_big) return -ERANGE;
    if (a > b) return -EINVAL;
    if (b >= (u32)nmaskbits) return -ERANGE;
    for (;;) {
      set_bit(a, maskp);
      if (a == b) break;
      a++;
    }
  } while (buflen && c == ',');
  return 0;
}

}  // namespace

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, u32 *maskp, int nmaskbits) {
  return parse_hex(buf, buflen, is_user != 0, maskp, nmaskbits);
}

int bitmap_parse_user(const char *ubuf, unsigned int ulen, u32 *maskp, int nmaskbits) {
  return parse_hex(ubuf, ulen, true, maskp, nmaskbits);
}

int bitmap_parselist(const char *bp, u32 *maskp, int nmaskbits) {
  unsigned int len = 0;
  while (bp[len] && bp[len] != '\n') len++;
  return parse_list(bp, len, false, maskp, nmaskbits);
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, u32 *maskp, int nmaskbits) {
  return parse_list(ubuf, ulen, true, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char *buf, const u32 *maskp, int nmaskbits) {
  // The rest of the page buf lies in (the whole page when buf is page-aligned).
  long len = (long)(4096 - ((uintptr_t)buf & 4095));
  if (len < 2) return 0;
  return list ? scnprintf(buf, (size_t)len, "%*pbl\n", nmaskbits, maskp)
              : scnprintf(buf, (size_t)len, "%*pb\n", nmaskbits, maskp);
}
