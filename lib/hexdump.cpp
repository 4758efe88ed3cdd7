// Hexadecimal conversions and hex dumps.
#include <vorex/hexdump.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/types.h>

// Gives 0..15 for a hex digit in either case and -1 for anything else. Decimal digits are tested
// before tolower, so only letters are folded.
int hex_to_bin(char ch) {
  if (ch >= '0' && ch <= '9')
    return ch - '0';
  ch = (char)tolower(ch);
  if (ch >= 'a' && ch <= 'f')
    return ch - 'a' + 10;
  return -1;
}

// Consumes 2 * count characters, high digit first. On a bad digit it returns -1, and the bytes
// decoded before it are already in dst.
int hex2bin(u8 *dst, const char *src, size_t count) {
  while (count--) {
    int hi = hex_to_bin(*src++);
    if (hi < 0)
      return -1;
    // src[-1] was a digit, so this read stays inside the string.
    int lo = hex_to_bin(*src++);
    if (lo < 0)
      return -1;
    *dst++ = (u8)((hi << 4) | lo);
  }
  return 0;
}

// Writes two lowercase digits per byte and returns the position after them. No terminating NUL is
// written.
char *bin2hex(char *dst, const void *src, size_t count) {
  const u8 *s = static_cast<const u8 *>(src);
  while (count--)
    dst = hex_byte_pack(dst, *s++);
  return dst;
}

namespace {

// Unaligned little-endian reads of one group: the dump may start anywhere.
template <typename T> T load_group(const u8 *p) {
  T v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Formats at most one row. The return is the length written without the NUL, or, when linebuf is
// too short, the length the full line would need.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii) {
  const u8 *ptr = static_cast<const u8 *>(buf);
  int ngroups, ascii_column, ret;
  size_t lx = 0;
  size_t j;

  if (rowsize != 16 && rowsize != 32)
    rowsize = 16;
  if (len > (size_t)rowsize)
    len = rowsize;
  if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
    groupsize = 1;
  // A length that is not a whole number of groups falls back to bytes: 6 bytes with groupsize 4
  // give six single-byte groups.
  if (len % groupsize)
    groupsize = 1;

  ngroups = (int)len / groupsize;
  // With rowsize 16 and groupsize 1 this is 32 + 16 + 1 = 49. Short rows are padded to it so the
  // ASCII text lines up between rows.
  ascii_column = rowsize * 2 + rowsize / groupsize + 1;

  if (!linebuflen)
    goto overflow1;
  if (!len)
    goto nil;

  if (groupsize == 8) {
    for (j = 0; j < (size_t)ngroups; j++) {
      ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", j ? " " : "",
                     (unsigned long long)load_group<u64>(ptr + 8 * j));
      if ((size_t)ret >= linebuflen - lx)
        goto overflow1;
      lx += ret;
    }
  } else if (groupsize == 4) {
    for (j = 0; j < (size_t)ngroups; j++) {
      ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", j ? " " : "", load_group<u32>(ptr + 4 * j));
      if ((size_t)ret >= linebuflen - lx)
        goto overflow1;
      lx += ret;
    }
  } else if (groupsize == 2) {
    for (j = 0; j < (size_t)ngroups; j++) {
      ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", j ? " " : "", load_group<u16>(ptr + 2 * j));
      if ((size_t)ret >= linebuflen - lx)
        goto overflow1;
      lx += ret;
    }
  } else {
    for (j = 0; j < len; j++) {
      // Each check keeps room for one more character and the final NUL.
      if (linebuflen < lx + 2)
        goto overflow2;
      u8 ch = ptr[j];
      linebuf[lx++] = hex_asc_hi(ch);
      if (linebuflen < lx + 2)
        goto overflow2;
      linebuf[lx++] = hex_asc_lo(ch);
      if (linebuflen < lx + 2)
        goto overflow2;
      linebuf[lx++] = ' ';
    }
    // Drops the space after the last byte.
    if (j)
      lx--;
  }
  if (!ascii)
    goto nil;

  while (lx < (size_t)ascii_column) {
    if (linebuflen < lx + 2)
      goto overflow2;
    linebuf[lx++] = ' ';
  }
  for (j = 0; j < len; j++) {
    if (linebuflen < lx + 2)
      goto overflow2;
    u8 ch = ptr[j];
    linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
  }
nil:
  linebuf[lx] = '\0';
  return (int)lx;
overflow2:
  linebuf[lx++] = '\0';
overflow1:
  // For 16 single bytes this gives 49 + 16 = 65 with ASCII and (2 + 1) * 16 - 1 = 47 without.
  return ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
                    int groupsize, const void *buf, size_t len, bool ascii) {
  const u8 *ptr = static_cast<const u8 *>(buf);
  char linebuf[32 * 3 + 2 + 32 + 1];  // 131: the longest row of single bytes with ASCII

  if (rowsize != 16 && rowsize != 32)
    rowsize = 16;

  // The last row may be shorter than rowsize. The result is not checked, because linebuf is sized
  // for the longest row.
  for (size_t i = 0; i < len; i += rowsize) {
    size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
    hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);

    switch (prefix_type) {
    case DUMP_PREFIX_ADDRESS:
      printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
      break;
    case DUMP_PREFIX_OFFSET:
      printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
      break;
    default:
      printk("%s%s%s\n", level, prefix_str, linebuf);
      break;
    }
  }
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len) {
  // Rows of 16 single bytes with their ASCII text, at debug level.
  print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
