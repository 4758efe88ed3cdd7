// sscanf/vsscanf: reading values back out of text.
//
// The dialect is deliberately small and every rule about where a conversion stops is explicit, so
// that callers parsing sysfs, /proc and command-line text get the same split on every build.
// Integers go through the lenient simple_strto* parsers; overflow wraps and is not reported.
#define VOREX_SCANF_IMPL 1

#include <vorex/bitops.h>
#include <vorex/ctype.h>
#include <vorex/kstrtox.h>
#include <vorex/scanf.h>
#include <vorex/string.h>
#include <vorex/types.h>


namespace {

// Decimal digits at *s, as the output engine reads its widths.
int skip_atoi(const char **s) {
  int i = 0;
  do {
    i = i * 10 + *((*s)++) - '0';
  } while (isdigit(**s));
  return i;
}

bool first_digit_ok(char c, unsigned int base) {
  switch (base) {
  case 16:
    return isxdigit(c);
  case 8:
    return c >= '0' && c <= '7';
  default:  // 10, and 0 ("i"): the text must start with a decimal digit
    return isdigit(c);
  }
}

}  // namespace

extern "C" int vsscanf(const char *buf, const char *fmt, va_list args) {
  const char *str = buf;
  char *next;
  int num = 0;

  while (*fmt) {
    // White space in the format matches any amount of white space in the input, none included.
    if (isspace(*fmt)) {
      fmt = skip_spaces(++fmt);
      str = skip_spaces(str);
    }

    // Anything but a conversion must match the input literally.
    if (*fmt != '%' && *fmt) {
      if (*fmt++ != *str++)
        break;
      continue;
    }
    if (!*fmt)
      break;
    ++fmt;

    // Suppressed conversion: skip one input word without storing or counting it.
    if (*fmt == '*') {
      if (!*str)
        break;
      while (!isspace(*fmt) && *fmt != '%' && *fmt) {
        // A suppressed character set would need its own matcher; refuse it.
        if (*fmt++ == '[')
          return num;
      }
      while (!isspace(*str) && *str)
        str++;
      continue;
    }

    // The width is kept in 16 bits: a huge width wraps and is then refused like 0.
    s16 field_width = -1;
    if (isdigit(*fmt)) {
      field_width = (s16)skip_atoi(&fmt);
      if (field_width <= 0)
        break;
    }

    int qualifier = -1;
    if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z') {
      qualifier = *fmt++;
      if (qualifier == *fmt) {
        if (qualifier == 'h') {
          qualifier = 'H';
          fmt++;
        } else if (qualifier == 'l') {
          qualifier = 'L';
          fmt++;
        }
      }
    }
    if (!*fmt)
      break;

    if (*fmt == 'n') {
      // Counts consumed characters; not a conversion, and valid at the end of the input.
      *va_arg(args, int *) = (int)(str - buf);
      ++fmt;
      continue;
    }

    if (!*str)
      break;

    unsigned int base = 10;
    bool is_sign = false;

    switch (*fmt++) {
    case 'c': {
      char *s = va_arg(args, char *);
      if (field_width == -1)
        field_width = 1;
      do {
        *s++ = *str++;
      } while (--field_width > 0 && *str);
      num++;
      continue;
    }
    case 's': {
      char *s = va_arg(args, char *);
      if (field_width == -1)
        field_width = S16_MAX;
      str = skip_spaces(str);
      while (*str && !isspace(*str) && field_width--)
        *s++ = *str++;
      *s = '\0';
      num++;
      continue;
    }
    case '[': {
      char *s = va_arg(args, char *);
      u32 set[256 / 32] = {};
      unsigned int len = 0;
      bool negate = (*fmt == '^');

      // Without a width the destination size is unknown.
      if (field_width == -1)
        return num;
      if (negate)
        ++fmt;
      for (; *fmt && *fmt != ']'; ++fmt, ++len)
        __set_bit((u8)*fmt, set);
      if (!*fmt || !len)
        return num;
      ++fmt;
      if (negate) {
        for (u32 &w : set)
          w = ~w;
        // The terminator always ends the match.
        __clear_bit(0, set);
      }
      if (!test_bit((u8)*str, set))
        return num;
      while (test_bit((u8)*str, set) && field_width--)
        *s++ = *str++;
      *s = '\0';
      ++num;
      continue;
    }
    case 'o':
      base = 8;
      break;
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'i':
      base = 0;
      [[fallthrough]];
    case 'd':
      is_sign = true;
      [[fallthrough]];
    case 'u':
      break;
    case '%':
      if (*str++ != '%')
        return num;
      continue;
    default:
      return num;
    }

    // Integer conversions: white space first, then at most a minus sign for the signed ones.
    str = skip_spaces(str);
    char digit = *str;
    if (is_sign && digit == '-')
      digit = *(str + 1);
    if (!digit || !first_digit_ok(digit, base))
      break;

    union {
      long long s;
      unsigned long long u;
    } val;
    if (is_sign)
      val.s = qualifier != 'L' ? (long long)simple_strtol(str, &next, base) : simple_strtoll(str, &next, base);
    else
      val.u = qualifier != 'L' ? (unsigned long long)simple_strtoul(str, &next, base)
                               : simple_strtoull(str, &next, base);

    // Text beyond the width is left for the next directive: drop one digit's worth of value per
    // excess character.
    if (field_width > 0 && next - str > field_width) {
      if (base == 0)
        _parse_integer_fixup_radix(str, &base);
      while (next - str > field_width) {
        if (is_sign)
          val.s /= (long long)base;
        else
          val.u /= base;
        --next;
      }
    }

    switch (qualifier) {
    case 'H':
      if (is_sign)
        *va_arg(args, signed char *) = (signed char)val.s;
      else
        *va_arg(args, unsigned char *) = (unsigned char)val.u;
      break;
    case 'h':
      if (is_sign)
        *va_arg(args, short *) = (short)val.s;
      else
        *va_arg(args, unsigned short *) = (unsigned short)val.u;
      break;
    case 'L':
      if (is_sign)
        *va_arg(args, long long *) = val.s;
      else
        *va_arg(args, unsigned long long *) = val.u;
      break;
    default:
      // "l", "z", "Z" and no qualifier all store 32 bits.
      if (is_sign)
        *va_arg(args, s32 *) = (s32)val.s;
      else
        *va_arg(args, u32 *) = (u32)val.u;
      break;
    }
    num++;
    str = next;
  }
  return num;
}

extern "C" int sscanf(const char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int i = vsscanf(buf, fmt, args);
  va_end(args);
  return i;
}
