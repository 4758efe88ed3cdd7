// Integer parsing: the prefix and digit steps shared by every number reader, the strict
// kstrto* family (whole string, range-checked, for values user space writes into attribute
// files), their user-memory forms, and the lenient simple_strto* family used by the scanner and
// the boot-option helpers.
#include <vorex/compiler.h>
#include <vorex/ctype.h>
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/uaccess.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base) {
  if (*base == 0) {
    if (s[0] == '0') {
      if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
        *base = 16;
      else
        *base = 8;
    } else {
      *base = 10;
    }
  }
  if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x') s += 2;
  return s;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p) {
  unsigned long long res = 0;
  unsigned int rv = 0;

  for (;; s++, rv++) {
    unsigned int c = (unsigned char)*s;
    unsigned int lc = (unsigned char)_tolower((char)c);
    unsigned int val;

    if ('0' <= c && c <= '9')
      val = c - '0';
    else if ('a' <= lc && lc <= 'f')
      val = lc - 'a' + 10;
    else
      break;
    if (val >= base) break;

    // res * base + val in two 32-bit halves: a 32-bit CPU needs no 64-bit division or
    // multiplication helper, and a carry out of the top half is exactly the overflow
    // condition res > (2^64 - 1 - val) / base, for any base. The value keeps wrapping after
    // an overflow; only the flag records it.
    unsigned long long lo = (unsigned long long)(u32)res * base + val;
    unsigned long long hi = (unsigned long long)(u32)(res >> 32) * base + (lo >> 32);
    if (hi >> 32) rv |= KSTRTOX_OVERFLOW;
    res = (hi << 32) | (u32)lo;
  }
  *p = res;
  return rv;
}

// Digits (after the prefix rule), one optional newline, then the end. No sign handling.
static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res) {
  unsigned long long value;
  unsigned int rv;

  s = _parse_integer_fixup_radix(s, &base);
  rv = _parse_integer(s, base, &value);
  if (rv & KSTRTOX_OVERFLOW) return -ERANGE;
  if (rv == 0) return -EINVAL;
  s += rv;
  if (*s == '\n') s++;
  if (*s) return -EINVAL;
  *res = value;
  return 0;
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res) {
  if (s[0] == '+') s++;
  return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res) {
  unsigned long long tmp;
  int rv;

  if (s[0] == '-') {
    rv = _kstrtoull(s + 1, base, &tmp);
    if (rv < 0) return rv;
    // Magnitude 2^63 is the one value whose negation is still representable.
    if (tmp > (unsigned long long)S64_MAX + 1) return -ERANGE;
    *res = (long long)(0ULL - tmp);
  } else {
    rv = kstrtoull(s, base, &tmp);
    if (rv < 0) return rv;
    if (tmp > (unsigned long long)S64_MAX) return -ERANGE;
    *res = (long long)tmp;
  }
  return 0;
}

// The narrower forms parse at full width and then range-check, so "too big" is always -ERANGE
// and never a silently truncated value.
template <typename T> static int kstrto_unsigned(const char *s, unsigned int base, T *res, unsigned long long maxval) {
  unsigned long long tmp;
  int rv = kstrtoull(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp > maxval) return -ERANGE;
  *res = (T)tmp;
  return 0;
}

template <typename T> static int kstrto_signed(const char *s, unsigned int base, T *res, long long minval, long long maxval) {
  long long tmp;
  int rv = kstrtoll(s, base, &tmp);
  if (rv < 0) return rv;
  if (tmp < minval || tmp > maxval) return -ERANGE;
  *res = (T)tmp;
  return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res) { return kstrto_unsigned(s, base, res, U32_MAX); }
int _kstrtol(const char *s, unsigned int base, long *res) { return kstrto_signed(s, base, res, S32_MIN, S32_MAX); }
int kstrtouint(const char *s, unsigned int base, unsigned int *res) { return kstrto_unsigned(s, base, res, U32_MAX); }
int kstrtoint(const char *s, unsigned int base, int *res) { return kstrto_signed(s, base, res, S32_MIN, S32_MAX); }
int kstrtou16(const char *s, unsigned int base, u16 *res) { return kstrto_unsigned(s, base, res, U16_MAX); }
int kstrtos16(const char *s, unsigned int base, s16 *res) { return kstrto_signed(s, base, res, S16_MIN, S16_MAX); }
int kstrtou8(const char *s, unsigned int base, u8 *res) { return kstrto_unsigned(s, base, res, U8_MAX); }
int kstrtos8(const char *s, unsigned int base, s8 *res) { return kstrto_signed(s, base, res, S8_MIN, S8_MAX); }

// Only the first one or two characters decide, so "yes", "1x" and "offline" are all accepted.
int kstrtobool(const char *s, bool *res) {
  if (!s) return -EINVAL;
  switch (s[0]) {
  case 'y':
  case 'Y':
  case '1':
    *res = true;
    return 0;
  case 'n':
  case 'N':
  case '0':
    *res = false;
    return 0;
  case 'o':
  case 'O':
    switch (s[1]) {
    case 'n':
    case 'N':
      *res = true;
      return 0;
    case 'f':
    case 'F':
      *res = false;
      return 0;
    default:
      break;
    }
    break;
  default:
    break;
  }
  return -EINVAL;
}

// ---- User memory ----------------------------------------------------------------------------

// Bytes worth copying for a type: a sign, its digits in base 2 and a newline. Longer input is
// cut at this size and the cut text parsed.
template <size_t Cap> static int copy_number_from_user(char (&buf)[Cap + 1], const char *s, size_t count) {
  count = count < Cap ? count : Cap;
  if (copy_from_user(buf, s, count)) return -EFAULT;
  buf[count] = '\0';
  return 0;
}

#define KSTRTO_FROM_USER(name, type, cap)                                             \
  int name##_from_user(const char *s, size_t count, unsigned int base, type *res) {   \
    char buf[(cap) + 1];                                                              \
    int rv = copy_number_from_user<(cap)>(buf, s, count);                             \
    if (rv < 0) return rv;                                                            \
    return name(buf, base, res);                                                      \
  }

KSTRTO_FROM_USER(kstrtoull, unsigned long long, 66)
KSTRTO_FROM_USER(kstrtoll, long long, 66)
KSTRTO_FROM_USER(kstrtoul, unsigned long, 34)
KSTRTO_FROM_USER(kstrtol, long, 34)
KSTRTO_FROM_USER(kstrtouint, unsigned int, 34)
KSTRTO_FROM_USER(kstrtoint, int, 34)
KSTRTO_FROM_USER(kstrtou16, u16, 18)
KSTRTO_FROM_USER(kstrtos16, s16, 18)
KSTRTO_FROM_USER(kstrtou8, u8, 10)
KSTRTO_FROM_USER(kstrtos8, s8, 10)

int kstrtobool_from_user(const char *s, size_t count, bool *res) {
  char buf[3 + 1];
  int rv = copy_number_from_user<3>(buf, s, count);
  if (rv < 0) return rv;
  return kstrtobool(buf, res);
}

// ---- Lenient parsers -----------------------------------------------------------------------

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base) {
  unsigned long long result;
  unsigned int rv;

  cp = _parse_integer_fixup_radix(cp, &base);
  rv = _parse_integer(cp, base, &result);
  // The overflow flag is ignored: the value wraps.
  cp += rv & ~KSTRTOX_OVERFLOW;
  if (endp) *endp = (char *)cp;
  return result;
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base) {
  if (*cp == '-') return (long long)(0ULL - simple_strtoull(cp + 1, endp, base));
  return (long long)simple_strtoull(cp, endp, base);
}

// The `long` forms are 32 bits wide in the kernel; they wrap there in every build.
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base) {
  return (u32)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base) {
  if (*cp == '-') return (s32)(0U - simple_strtoul(cp + 1, endp, base));
  return (s32)simple_strtoul(cp, endp, base);
}
