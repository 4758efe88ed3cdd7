// The formatting engine: vsnprintf and its wrappers, the integer and string output routines and
// the division-free decimal converter.
//
// The engine never allocates, sleeps or locks, so it serves interrupt handlers and crash output.
// Its only state are the one-time warning flags.
#define VOREX_SPRINTF_IMPL 1

#include "vsprintf.h"

#include <stdarg.h>
#include <vorex/bug.h>
#include <vorex/ctype.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/types.h>

namespace {

// ---- decimal digits without division ----

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "decpair stores the units digit in the low byte");

struct decpair_table {
  u16 v[100];
};

// Entry n holds the two digits of n, units first in memory: the digit buffers fill backwards.
consteval decpair_table build_decpair() {
  decpair_table t{};
  for (int n = 0; n < 100; n++)
    t.v[n] = (u16)(('0' + n % 10) | (('0' + n / 10) << 8));
  return t;
}
constinit const decpair_table decpair = build_decpair();

inline void put_pair(char *buf, u32 n) { *(u16 *)buf = decpair.v[n]; }

// Digits of r < 10^8, without leading zeros; nothing for 0.
char *put_dec_trunc8(char *buf, u32 r) {
  u32 q;
  if (r == 0)
    return buf;
  if (r < 100)
    goto out_r;
  // (r * 42949673) >> 32 is r / 100 for every r below 10^8.
  q = (u32)((r * (u64)42949673) >> 32);
  put_pair(buf, r - 100 * q);
  buf += 2;
  if (q < 100)
    goto out_q;
  r = (u32)((q * (u64)42949673) >> 32);
  put_pair(buf, q - 100 * r);
  buf += 2;
  if (r < 100)
    goto out_r;
  // Below 10^4, (n * 5243) >> 19 is n / 100.
  q = (r * 5243) >> 19;
  put_pair(buf, r - 100 * q);
  buf += 2;
out_q:
  r = q;
out_r:
  put_pair(buf, r);
  return buf + (r < 10 ? 1 : 2);
}

// Emits the four low decimal digits of q (zero-padded) and returns q / 10000.
u32 put_dec_helper4(char *buf, u32 q) {
  u32 hi = (u32)((q * (u64)879609303) >> 43);
  u32 r = q - 10000 * hi;
  u32 r_hi = (r * 5243) >> 19;
  put_pair(buf, r - 100 * r_hi);
  put_pair(buf + 2, r_hi);
  return hi;
}

}  // namespace

char *put_dec(char *buf, unsigned long long n) {
  if (n < 100000000)
    return put_dec_trunc8(buf, (u32)n);

  // n = 2^48 d3 + 2^32 d2 + 2^16 d1 + d0, each power written in base 10000:
  // 2^16 = 6 5536, 2^32 = 42 9496 7296, 2^48 = 281 4749 7671 0656.
  u32 d0 = (u32)n & 0xffff;
  u32 d1 = ((u32)n >> 16) & 0xffff;
  u32 d2 = (u32)(n >> 32) & 0xffff;
  u32 d3 = (u32)(n >> 48);
  u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
  q = put_dec_helper4(buf, q);
  q += 7671 * d3 + 9496 * d2 + 6 * d1;
  q = put_dec_helper4(buf + 4, q);
  q += 4749 * d3 + 42 * d2;
  q = put_dec_helper4(buf + 8, q);
  q += 281 * d3;
  buf += 12;
  if (q)
    return put_dec_trunc8(buf, q);
  while (buf[-1] == '0')
    buf--;
  return buf;
}

extern "C" int num_to_str(char *buf, int size, unsigned long long num) {
  char tmp[sizeof(num) * 3] __aligned(2);
  int len;
  if (num <= 9) {
    tmp[0] = (char)('0' + num);
    len = 1;
  } else {
    len = (int)(put_dec(tmp, num) - tmp);
  }
  if (len > size)
    return 0;
  for (int i = 0; i < len; i++)
    buf[i] = tmp[len - i - 1];
  return len;
}

// ---- output routines ----

char *number(char *buf, char *end, unsigned long long num, struct conv_spec spec) {
  // Digits are produced least significant first; 24 bytes hold 22 octal digits of 64 bits.
  char tmp[3 * sizeof(num)] __aligned(2);
  char sign = 0;
  char locase = (char)(spec.flags & F_LOWER);
  bool need_pfx = (spec.flags & F_PREFIX) && spec.base != 10;
  bool is_zero = num == 0;
  int field_width = spec.field_width;
  int precision = spec.precision;
  int i;

  if (spec.flags & F_LEFT)
    spec.flags &= ~F_ZEROPAD;
  if (spec.flags & F_SIGNED) {
    if ((long long)num < 0) {
      sign = '-';
      num = 0 - num;
      field_width--;
    } else if (spec.flags & F_PLUS) {
      sign = '+';
      field_width--;
    } else if (spec.flags & F_SPACE) {
      sign = ' ';
      field_width--;
    }
  }
  if (need_pfx) {
    if (spec.base == 16)
      field_width -= 2;
    else if (!is_zero)
      field_width--;
  }

  i = 0;
  if (num < spec.base) {
    tmp[i++] = (char)(hex_asc_upper[num] | locase);
  } else if (spec.base != 10) {
    unsigned mask = spec.base - 1;
    int shift = spec.base == 16 ? 4 : 3;
    do {
      tmp[i++] = (char)(hex_asc_upper[(unsigned)num & mask] | locase);
      num >>= shift;
    } while (num);
  } else {
    i = (int)(put_dec(tmp, num) - tmp);
  }

  // Precision is a minimum digit count: a value is never cut.
  if (i > precision)
    precision = i;
  field_width -= precision;

  if (!(spec.flags & (F_ZEROPAD | F_LEFT))) {
    while (--field_width >= 0) {
      if (buf < end)
        *buf = ' ';
      ++buf;
    }
  }
  if (sign) {
    if (buf < end)
      *buf = sign;
    ++buf;
  }
  if (need_pfx) {
    if (spec.base == 16 || !is_zero) {
      if (buf < end)
        *buf = '0';
      ++buf;
    }
    if (spec.base == 16) {
      if (buf < end)
        *buf = (char)('X' | locase);
      ++buf;
    }
  }
  if (!(spec.flags & F_LEFT)) {
    char c = (char)(' ' + (spec.flags & F_ZEROPAD));
    while (--field_width >= 0) {
      if (buf < end)
        *buf = c;
      ++buf;
    }
  }
  while (i <= --precision) {
    if (buf < end)
      *buf = '0';
    ++buf;
  }
  while (--i >= 0) {
    if (buf < end)
      *buf = tmp[i];
    ++buf;
  }
  while (--field_width >= 0) {
    if (buf < end)
      *buf = ' ';
    ++buf;
  }
  return buf;
}

namespace {

void move_right(char *buf, char *end, unsigned len, unsigned spaces) {
  if (buf >= end)  // nothing was stored
    return;
  size_t size = end - buf;
  if (size <= spaces) {
    memset(buf, ' ', size);
    return;
  }
  if (len) {
    if (len > size - spaces)
      len = (unsigned)(size - spaces);
    memmove(buf + spaces, buf, len);
  }
  memset(buf, ' ', spaces);
}

}  // namespace

char *widen_string(char *buf, int n, char *end, struct conv_spec spec) {
  if (n >= spec.field_width)
    return buf;
  unsigned spaces = (unsigned)(spec.field_width - n);
  if (!(spec.flags & F_LEFT)) {
    move_right(buf - n, end, (unsigned)n, spaces);
    return buf + spaces;
  }
  while (spaces--) {
    if (buf < end)
      *buf = ' ';
    ++buf;
  }
  return buf;
}

char *string(char *buf, char *end, const char *s, struct conv_spec spec) {
  // The first page covers NULL and small error values passed by mistake.
  if ((uintptr_t)s < 4096)
    s = "(null)";
  int len = 0;
  // A precision of -1 becomes the largest unsigned count: "up to the NUL".
  size_t lim = (size_t)(ssize_t)spec.precision;
  while (lim--) {
    char c = *s++;
    if (!c)
      break;
    if (buf < end)
      *buf = c;
    ++buf;
    ++len;
  }
  return widen_string(buf, len, end, spec);
}

namespace {

int skip_atoi(const char **s) {
  unsigned int i = 0;  // wraps silently, as the field limits truncate anyway
  do {
    i = i * 10 + (unsigned)(*((*s)++) - '0');
  } while (isdigit(**s));
  return (int)i;
}

// Decodes one piece of the format: a run of literal text or one conversion (or the first part of
// one, up to a `*` whose argument the caller fetches before calling again). Returns the number of
// format characters consumed and fills *spec. Only spec->type matters on entry.
int format_decode(const char *fmt, struct conv_spec *spec) {
  const char *start = fmt;
  char qualifier;

  if (spec->type == FMT_WIDTH) {
    if (spec->field_width < 0) {
      spec->field_width = -spec->field_width;
      spec->flags |= F_LEFT;
    }
    spec->type = FMT_NONE;
    goto precision;
  }
  if (spec->type == FMT_PRECISION) {
    if (spec->precision < 0)
      spec->precision = 0;
    spec->type = FMT_NONE;
    goto qualifier;
  }

  spec->type = FMT_NONE;
  spec->flags = 0;
  for (; *fmt; ++fmt) {
    if (*fmt == '%')
      break;
  }
  if (fmt != start || !*fmt)
    return (int)(fmt - start);

  for (;;) {
    ++fmt;  // the '%' first, then each flag
    unsigned f = 0;
    switch (*fmt) {
    case '-': f = F_LEFT; break;
    case '+': f = F_PLUS; break;
    case ' ': f = F_SPACE; break;
    case '#': f = F_PREFIX; break;
    case '0': f = F_ZEROPAD; break;
    }
    if (!f)
      break;
    spec->flags |= f;
  }

  spec->field_width = -1;
  if (isdigit(*fmt)) {
    spec->field_width = skip_atoi(&fmt);
  } else if (*fmt == '*') {
    spec->type = FMT_WIDTH;
    return (int)(++fmt - start);
  }

precision:
  spec->precision = -1;
  if (*fmt == '.') {
    ++fmt;
    if (isdigit(*fmt)) {
      spec->precision = skip_atoi(&fmt);
      if (spec->precision < 0)
        spec->precision = 0;
    } else if (*fmt == '*') {
      spec->type = FMT_PRECISION;
      return (int)(++fmt - start);
    }
  }

qualifier:
  qualifier = 0;
  if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
    qualifier = *fmt++;
    if (qualifier == *fmt) {
      if (qualifier == 'l') {
        qualifier = 'L';
        ++fmt;
      } else if (qualifier == 'h') {
        qualifier = 'H';
        ++fmt;
      }
    }
  }

  spec->base = 10;
  switch (*fmt) {
  case 'c':
    spec->type = FMT_CHAR;
    return (int)(++fmt - start);
  case 's':
    spec->type = FMT_STR;
    return (int)(++fmt - start);
  case 'p':
    spec->type = FMT_PTR;
    return (int)(++fmt - start);
  case '%':
    spec->type = FMT_PERCENT_CHAR;
    return (int)(++fmt - start);
  case 'o':
    spec->base = 8;
    break;
  case 'x':
    spec->flags |= F_LOWER;
    spec->base = 16;
    break;
  case 'X':
    spec->base = 16;
    break;
  case 'd':
  case 'i':
    spec->flags |= F_SIGNED;
    break;
  case 'u':
    break;
  default:
    WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
    spec->type = FMT_INVALID;
    return (int)(fmt - start);
  }

  switch (qualifier) {
  case 'L':
    spec->type = FMT_LONG_LONG;
    break;
  case 'l':
    spec->type = FMT_ULONG + (spec->flags & F_SIGNED);
    break;
  case 'z':
  case 'Z':
    spec->type = FMT_SIZE_T;
    break;
  case 't':
    spec->type = FMT_PTRDIFF;
    break;
  case 'H':
    spec->type = FMT_UBYTE + (spec->flags & F_SIGNED);
    break;
  case 'h':
    spec->type = FMT_USHORT + (spec->flags & F_SIGNED);
    break;
  default:
    spec->type = FMT_UINT + (spec->flags & F_SIGNED);
    break;
  }
  return (int)(++fmt - start);
}

void set_field_width(struct conv_spec *spec, int width) {
  if (width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX) {
    WARN_ONCE(1, "field width %d too large", width);
    width = width < 0 ? -FIELD_WIDTH_MAX : FIELD_WIDTH_MAX;
  }
  spec->field_width = width;
}

void set_precision(struct conv_spec *spec, int prec) {
  if (prec > PRECISION_MAX || prec < S16_MIN) {
    WARN_ONCE(1, "precision %d too large", prec);
    prec = prec < 0 ? 0 : PRECISION_MAX;
  }
  spec->precision = prec;
}

}  // namespace

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  // A "negative" size is a caller's arithmetic gone wrong; refuse rather than scribble.
  if (WARN_ON_ONCE(size > INT_MAX))
    return 0;

  char *str = buf;
  char *end = buf + size;
  if ((uintptr_t)buf + size < (uintptr_t)buf) {
    // The buffer would wrap past the end of the address space: stop at its last byte.
    end = (char *)~(uintptr_t)0;
    size = end - buf;
  }

  struct conv_spec spec = {};
  // A conversion whose `*` argument was just fetched is decoded on even at the end of the format,
  // so that "%*" alone is reported as incomplete.
  while (*fmt || spec.type == FMT_WIDTH || spec.type == FMT_PRECISION) {
    const char *old_fmt = fmt;
    int read = format_decode(fmt, &spec);
    fmt += read;

    switch (spec.type) {
    case FMT_NONE: {
      if (str < end) {
        size_t copy = (size_t)read;
        if (copy > (size_t)(end - str))
          copy = end - str;
        memcpy(str, old_fmt, copy);
      }
      str += read;
      break;
    }
    case FMT_WIDTH:
      set_field_width(&spec, va_arg(args, int));
      break;
    case FMT_PRECISION:
      set_precision(&spec, va_arg(args, int));
      break;
    case FMT_CHAR: {
      // A plain int: decrementing the 24-bit field itself would wrap at its lower limit.
      int width = spec.field_width;
      if (!(spec.flags & F_LEFT)) {
        while (--width > 0) {
          if (str < end)
            *str = ' ';
          ++str;
        }
      }
      char c = (char)(unsigned char)va_arg(args, int);
      if (str < end)
        *str = c;
      ++str;
      while (--width > 0) {
        if (str < end)
          *str = ' ';
        ++str;
      }
      break;
    }
    case FMT_STR:
      str = string(str, end, va_arg(args, char *), spec);
      break;
    case FMT_PTR:
      str = pointer(fmt, str, end, va_arg(args, void *), spec);
      // Every alphanumeric after the 'p' is an extension letter, used or not.
      while (isalnum(*fmt))
        fmt++;
      break;
    case FMT_PERCENT_CHAR:
      if (str < end)
        *str = '%';
      ++str;
      break;
    case FMT_INVALID:
      // Stop here: the rest of the format and its arguments are no longer in step.
      goto out;
    default: {
      unsigned long long num;
      switch (spec.type) {
      case FMT_LONG_LONG:
        num = va_arg(args, long long);
        break;
      case FMT_ULONG:
        num = va_arg(args, unsigned long);
        break;
      case FMT_LONG:
        num = va_arg(args, long);
        break;
      case FMT_SIZE_T:
        if (spec.flags & F_SIGNED)
          num = va_arg(args, ssize_t);
        else
          num = va_arg(args, size_t);
        break;
      case FMT_PTRDIFF:
        num = va_arg(args, ptrdiff_t);
        break;
      case FMT_UBYTE:
        num = (unsigned char)va_arg(args, int);
        break;
      case FMT_BYTE:
        num = (signed char)va_arg(args, int);
        break;
      case FMT_USHORT:
        num = (unsigned short)va_arg(args, int);
        break;
      case FMT_SHORT:
        num = (short)va_arg(args, int);
        break;
      case FMT_INT:
        num = va_arg(args, int);
        break;
      default:
        num = va_arg(args, unsigned int);
        break;
      }
      str = number(str, end, num, spec);
    }
    }
  }

out:
  if (size > 0) {
    if (str < end)
      *str = '\0';
    else
      end[-1] = '\0';
  }
  return (int)(str - buf);
}

extern "C" int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
  int i = vsnprintf(buf, size, fmt, args);
  if (likely((size_t)i < size))
    return i;
  if (size != 0)
    return (int)(size - 1);
  return 0;
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}

extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vscnprintf(buf, size, fmt, args);
  va_end(args);
  return i;
}

extern "C" int vsprintf(char *buf, const char *fmt, va_list args) {
  return vsnprintf(buf, INT_MAX, fmt, args);
}

extern "C" int sprintf(char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsnprintf(buf, INT_MAX, fmt, args);
  va_end(args);
  return i;
}
