// Human-readable sizes, escaping and unescaping of byte strings, and quoted string copies.
#include <vorex/bug.h>
#include <vorex/ctype.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/fs.h>
#include <vorex/hexdump.h>
#include <vorex/limits.h>
#include <vorex/mm.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/string_helpers.h>

// Computes size * blk_size and divides it by 1000 or 1024 once per step. Each step moves i up one
// unit name. The result keeps three significant digits.
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len) {
  static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  static const char *const *const units_str[] = {units_10, units_2};
  static const unsigned int divisor[] = {1000, 1024};
  // Each entry is half a unit of the last shown decimal, in thousandths: 500 when no decimal is
  // shown, 50 for one, 5 for two.
  static const unsigned int rounding[] = {500, 50, 5};
  unsigned int i = 0, j;
  u32 remainder = 0, sf_cap;
  // Holds the decimal part. It stays empty for a zero size and for whole values of three digits.
  char tmp[12];
  const char *unit;

  tmp[0] = '\0';
  // A zero block size makes the product zero, which prints as "0 B" with i still 0.
  if (blk_size == 0)
    size = 0;
  if (size == 0)
    goto out;

  // Bring both factors below 2^32 so that their product fits in 64 bits.
  while (blk_size >> 32) {
    blk_size /= divisor[units];
    i++;
  }
  while (size >> 32) {
    size /= divisor[units];
    i++;
  }
  size *= blk_size;
  // Only the remainder of the last division is kept, as the fraction of the final unit (0 to
  // divisor-1).
  while (size >= divisor[units]) {
    remainder = (u32)(size % divisor[units]);
    size /= divisor[units];
    i++;
  }

  // Three significant digits: two decimals after one digit, one after two, none after three.
  sf_cap = (u32)size;
  for (j = 0; sf_cap * 10 < 1000; j++)
    sf_cap *= 10;

  // A binary remainder (0..1023) is rescaled to thousandths, so both bases can share the rounding
  // table.
  if (units == STRING_UNITS_2) {
    remainder *= 1000;
    remainder >>= 10;
  }
  // Example: 1536 bytes in base 2 leave size 1 and remainder 512. That rescales to 500, j is 2,
  // and adding 5 gives 505.
  remainder += rounding[j];
  // Rounding can carry into the integer part. For example, size 1 with remainder 1023 becomes 999,
  // then 1004, so 2 is printed.
  if (remainder >= 1000) {
    remainder -= 1000;
    size += 1;
  }
  if (j) {
    snprintf(tmp, sizeof(tmp), ".%03u", remainder);
    // Cutting after j digits keeps j decimals. For example, ".505" becomes ".50", so 1536 prints
    // "1.50 KiB".
    tmp[j + 1] = '\0';
  }

out:
  // A product that scales past the last unit name prints as "UNK".
  if (i >= ARRAY_SIZE(units_2))
    unit = "UNK";
  else
    unit = units_str[units][i];
  snprintf(buf, len, "%u%s %s", (u32)size, tmp, unit);
}

// ---- unescaping ----

namespace {

// Each helper starts with *src just past the backslash. On a match it writes one byte, advances
// both pointers and returns true. Otherwise it leaves both pointers untouched, so the next helper
// can try.
bool unescape_space(char **src, char **dst) {
  char *p = *dst, *q = *src;
  switch (*q) {
  case 'n': *p = '\n'; break;
  case 'r': *p = '\r'; break;
  case 't': *p = '\t'; break;
  case 'v': *p = '\v'; break;
  case 'f': *p = '\f'; break;
  default: return false;
  }
  *dst += 1;
  *src += 1;
  return true;
}

// One to three octal digits; a further digit is taken only while the value is below 32, so the
// result always fits in a byte.
bool unescape_octal(char **src, char **dst) {
  char *p = *dst, *q = *src;
  if (!isodigit(*q))
    return false;
  u8 num = (u8)(*q++ & 7);
  // The (q - *src) < 3 test caps the escape at three digits.
  while (num < 32 && isodigit(*q) && (q - *src) < 3) {
    num = (u8)(num << 3);
    num = (u8)(num + (*q++ & 7));
  }
  *p = (char)num;
  *dst += 1;
  *src = q;
  return true;
}

// "x" and one or two hexadecimal digits.
bool unescape_hex(char **src, char **dst) {
  char *p = *dst, *q = *src;
  if (*q++ != 'x')
    return false;
  // A bare "x" is refused with src still at the x. The caller then copies the backslash and the x
  // unchanged.
  int digit = hex_to_bin(*q);
  if (digit < 0)
    return false;
  q++;
  u8 num = (u8)digit;
  digit = hex_to_bin(*q);
  if (digit >= 0) {
    q++;
    num = (u8)((num << 4) | digit);
  }
  *p = (char)num;
  *dst += 1;
  *src = q;
  return true;
}

bool unescape_special(char **src, char **dst) {
  char *p = *dst, *q = *src;
  switch (*q) {
  case '\"': *p = '\"'; break;
  case '\\': *p = '\\'; break;
  case 'a': *p = '\a'; break;
  case 'e': *p = '\x1b'; break;
  default: return false;
  }
  *dst += 1;
  *src += 1;
  return true;
}

}  // namespace

// Returns the number of bytes written, without the NUL. Each escape writes at most as many bytes
// as it reads, so out never passes src and dst may equal src.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags) {
  char *out = dst;

  // size counts the terminating NUL; 0 wraps to "no limit".
  while (*src && --size) {
    // An escape is taken only when a character follows the backslash and the budget covers both
    // bytes.
    if (src[0] == '\\' && src[1] != '\0' && size > 1) {
      src++;
      size--;
      if ((flags & UNESCAPE_SPACE) && unescape_space(&src, &out))
        continue;
      if ((flags & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
        continue;
      if ((flags & UNESCAPE_HEX) && unescape_hex(&src, &out))
        continue;
      if ((flags & UNESCAPE_SPECIAL) && unescape_special(&src, &out))
        continue;
      *out++ = '\\';
    }
    *out++ = *src++;
  }
  *out = '\0';
  return (int)(out - dst);
}

// ---- escaping ----

namespace {

// The output sink: characters land only below osz, the count goes on regardless.
struct esc_out {
  char *dst;
  size_t osz;
  size_t pos;
  // With osz 0 nothing is stored, so a call only measures the escaped length.
  void put(char c) {
    if (pos < osz)
      dst[pos] = c;
    pos++;
  }
};

bool escape_space(unsigned char c, esc_out &o) {
  char to;
  switch (c) {
  case '\n': to = 'n'; break;
  case '\r': to = 'r'; break;
  case '\t': to = 't'; break;
  case '\v': to = 'v'; break;
  case '\f': to = 'f'; break;
  default: return false;
  }
  o.put('\\');
  o.put(to);
  return true;
}

bool escape_special(unsigned char c, esc_out &o) {
  char to;
  switch (c) {
  case '\\': to = '\\'; break;
  case '\a': to = 'a'; break;
  case 0x1b: to = 'e'; break;
  default: return false;
  }
  o.put('\\');
  o.put(to);
  return true;
}

bool escape_null(unsigned char c, esc_out &o) {
  if (c)
    return false;
  o.put('\\');
  o.put('0');
  return true;
}

void escape_octal(unsigned char c, esc_out &o) {
  o.put('\\');
  o.put((char)(((c >> 6) & 07) + '0'));
  o.put((char)(((c >> 3) & 07) + '0'));
  o.put((char)((c & 07) + '0'));
}

void escape_hex(unsigned char c, esc_out &o) {
  o.put('\\');
  o.put('x');
  o.put(hex_asc_hi(c));
  o.put(hex_asc_lo(c));
}

}  // namespace

// The enabled escapes are tried in a fixed order, and octal and hex take every byte that reaches
// them. Returns the full escaped length even when osz cut the output short. The output is never
// NUL-terminated.
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only) {
  esc_out o{dst, osz, 0};
  size_t only_len = only ? strlen(only) : 0;

  while (isz--) {
    unsigned char c = (unsigned char)*src++;

    // The NUL that ends `only` is not a member of it.
    bool pass = ((flags & ESC_NP) && isprint(c)) || (only_len && !memchr(only, c, only_len));
    if (!pass) {
      if ((flags & ESC_SPACE) && escape_space(c, o))
        continue;
      if ((flags & ESC_SPECIAL) && escape_special(c, o))
        continue;
      if ((flags & ESC_NULL) && escape_null(c, o))
        continue;
      if (flags & ESC_OCTAL) {
        escape_octal(c, o);
        continue;
      }
      if (flags & ESC_HEX) {
        escape_hex(c, o);
        continue;
      }
    }
    o.put((char)c);
  }
  return (int)o.pos;
}

// ---- quoted copies ----

char *kstrdup_quotable(const char *src, gfp_t gfp) {
  // Each byte listed here becomes \xHH (for example '"' becomes \x22); all other bytes are copied
  // as they are. The first pass measures and the second fills.
  static const char esc[] = "\f\n\r\t\v\a\x1b\\\"";
  const unsigned int flags = ESC_HEX;

  if (!src)
    return nullptr;
  size_t slen = strlen(src);
  int dlen = string_escape_mem(src, slen, nullptr, 0, flags, esc);
  char *dst = static_cast<char *>(kmalloc((size_t)dlen + 1, gfp));
  if (!dst)
    return nullptr;
  WARN_ON(string_escape_mem(src, slen, dst, dlen, flags, esc) != dlen);
  dst[dlen] = '\0';
  return dst;
}

char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp) {
  const int size = 4096;
  char *buffer = static_cast<char *>(kmalloc(size, gfp));
  if (!buffer)
    return nullptr;

  // One byte is held back for the NUL written below.
  int res = get_cmdline(task, buffer, size - 1);
  buffer[res] = '\0';

  // Drop the trailing NULs, then join the arguments with blanks.
  while (--res >= 0 && buffer[res] == '\0')
    ;
  for (int i = 0; i <= res; i++)
    if (buffer[i] == '\0')
      buffer[i] = ' ';

  char *quoted = kstrdup_quotable(buffer, gfp);
  kfree(buffer);
  return quoted;
}

char *kstrdup_quotable_file(struct file *file, gfp_t gfp) {
  // Each failure path still returns a heap copy, so the caller frees the result the same way in
  // every case.
  if (!file)
    return kstrdup("<unknown>", gfp);

  // The path may carry a " (deleted)" mark and still fit.
  char *temp = static_cast<char *>(kmalloc(PATH_MAX + 11, gfp));
  if (!temp)
    return kstrdup("<no_memory>", gfp);

  char *pathname = file_path(file, temp, PATH_MAX + 11);
  if (IS_ERR(pathname))
    pathname = kstrdup("<too_long>", gfp);
  else
    pathname = kstrdup_quotable(pathname, gfp);

  kfree(temp);
  return pathname;
}
