// Option-word parsing against pattern tables, the converters for the captured arguments, and
// the simple "*"/"?" wildcard matcher.
#include <vorex/ctype.h>
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/parser.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// Matches all of `s` against one pattern, filling args[] for its conversions. See parser.h for
// the pattern language; "%s" takes the rest (or at most its width), the numeric conversions
// take what the lenient parser would read.
static bool match_one(char *s, const char *p, struct option_arg args[]) {
  int argc = 0;

  if (!p) return true;
  for (;;) {
    const char *meta = strchr(p, '%');
    if (!meta) return strcmp(p, s) == 0;
    size_t lit = (size_t)(meta - p);
    if (strncmp(p, s, lit)) return false;
    s += lit;
    p = meta + 1;

    bool has_width = false;
    unsigned long width = 0;
    if (isdigit(*p)) {
      char *end;
      has_width = true;
      width = simple_strtoul(p, &end, 10);
      p = end;
    } else if (*p == '%') {
      if (*s != '%') return false;
      s++;
      p++;
      continue;
    }

    if (argc >= MAX_OPT_ARGS) return false;
    struct option_arg *arg = &args[argc];
    arg->from = s;
    switch (*p++) {
    case 's': {
      size_t rest = strlen(s);
      if (rest == 0) return false;
      if (!has_width || width > rest) width = rest;
      arg->to = s + width;
      break;
    }
    case 'd':
      simple_strtol(s, &arg->to, 0);
      goto number;
    case 'u':
      simple_strtoul(s, &arg->to, 0);
      goto number;
    case 'o':
      simple_strtoul(s, &arg->to, 8);
      goto number;
    case 'x':
      simple_strtoul(s, &arg->to, 16);
    number:
      if (arg->to == arg->from) return false;
      break;
    default:
      return false;
    }
    s = arg->to;
    argc++;
  }
}

int match_token(char *s, const struct match_token_entry *table, struct option_arg args[]) {
  const struct match_token_entry *p;

  for (p = table; !match_one(s, p->pattern, args); p++) {
  }
  return p->token;
}

// Converts an argument like simple_strtol in `base`, failing when no digit was read: besides an
// empty text that also covers a lone "-" and a "0x" with nothing after it.
static int match_number(const struct option_arg *s, int *result, unsigned int base) {
  size_t len = (size_t)(s->to - s->from);
  char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  memcpy(buf, s->from, len);
  buf[len] = '\0';

  const char *digits = buf[0] == '-' ? buf + 1 : buf;
  digits = _parse_integer_fixup_radix(digits, &base);
  unsigned long long unused;
  int ret = -EINVAL;
  if (_parse_integer(digits, base, &unused) & ~KSTRTOX_OVERFLOW) {
    *result = (int)simple_strtol(buf, nullptr, base);
    ret = 0;
  }
  kfree(buf);
  return ret;
}

int match_int(const struct option_arg *s, int *result) { return match_number(s, result, 0); }
int match_octal(const struct option_arg *s, int *result) { return match_number(s, result, 8); }
int match_hex(const struct option_arg *s, int *result) { return match_number(s, result, 16); }

size_t match_strlcpy(char *dest, const struct option_arg *src, size_t size) {
  size_t ret = (size_t)(src->to - src->from);

  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src->from, len);
    dest[len] = '\0';
  }
  return ret;
}

char *match_strdup(const struct option_arg *s) {
  size_t len = (size_t)(s->to - s->from);
  char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!p) return nullptr;
  memcpy(p, s->from, len);
  p[len] = '\0';
  return p;
}

// Only the last "*" is ever retried: on a mismatch the text position it was first tried at
// moves on by one and the pattern restarts after that star.
bool match_wildcard(const char *pattern, const char *str) {
  const char *s = str;
  const char *p = pattern;
  bool star = false;

  while (*s) {
    switch (*p) {
    case '?':
      s++;
      p++;
      break;
    case '*':
      star = true;
      str = s;
      if (!*++p) return true;
      pattern = p;
      break;
    default:
      if (*s == *p) {
        s++;
        p++;
      } else {
        if (!star) return false;
        str++;
        s = str;
        p = pattern;
      }
      break;
    }
  }
  if (*p == '*') ++p;
  return !*p;
}
