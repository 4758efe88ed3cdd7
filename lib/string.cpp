// Byte-string and memory routines.
//
// Natively these definitions must not meet the host's <string.h> declarations (whose C++
// overloads of strchr and friends differ in constness), so the kernel's own declarations are
// used here in both builds.
#define VOREX_STRING_IMPL 1

#include <vorex/compiler.h>
#include <vorex/ctype.h>
#include <vorex/errno.h>
#include <vorex/string.h>
#include <vorex/types.h>

// The compiler recognises copy and fill loops and turns them into calls to memcpy/memset; inside
// the routines that implement those calls that would recurse forever.
#define __no_loop_idioms __attribute__((optimize("no-tree-loop-distribute-patterns")))

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the word-at-a-time scans below pick bytes in little-endian order");

namespace {

constexpr u32 ONES = 0x01010101u;
constexpr u32 HIGHS = 0x80808080u;

// Non-zero exactly when w holds a zero byte; its lowest set bit is bit 7 of the first one.
inline u32 zero_bytes(u32 w) { return (w - ONES) & ~w & HIGHS; }

inline bool word_aligned(const void *p) { return ((uintptr_t)p & 3) == 0; }

}  // namespace

// ---- block copy, move and fill ----
//
// Generic fallback. The C names are weak so that the processor's hand-scheduled routines, once
// linked in, take memcpy, memmove and memset over; these stay available as generic_*.

extern "C" __no_loop_idioms void *generic_memcpy(void *dest, const void *src, size_t n) {
  u8 *d = (u8 *)dest;
  const u8 *s = (const u8 *)src;
  if (word_aligned(d) && word_aligned(s)) {
    for (; n >= 4; n -= 4, d += 4, s += 4)
      *(u32 *)d = *(const u32 *)s;
  }
  while (n--)
    *d++ = *s++;
  return dest;
}

extern "C" __no_loop_idioms void *generic_memmove(void *dest, const void *src, size_t n) {
  u8 *d = (u8 *)dest;
  const u8 *s = (const u8 *)src;
  uintptr_t di = (uintptr_t)d, si = (uintptr_t)s;
  if (di + n <= si || si + n <= di)
    return generic_memcpy(dest, src, n);
  if (s < d) {
    // Overlap with the source below: copy from the end so no byte is read after it was written.
    while (n--)
      d[n] = s[n];
  } else {
    while (n--)
      *d++ = *s++;
  }
  return dest;
}

extern "C" __no_loop_idioms void *generic_memset(void *s, int c, size_t n) {
  u8 *p = (u8 *)s;
  u8 b = (u8)c;
  while (n && !word_aligned(p)) {
    *p++ = b;
    n--;
  }
  u32 w = b * ONES;
  for (; n >= 4; n -= 4, p += 4)
    *(u32 *)p = w;
  while (n--)
    *p++ = b;
  return s;
}

extern "C" __weak __no_loop_idioms void *memcpy(void *dest, const void *src, size_t n) {
  return generic_memcpy(dest, src, n);
}

extern "C" __weak __no_loop_idioms void *memmove(void *dest, const void *src, size_t n) {
  return generic_memmove(dest, src, n);
}

extern "C" __weak __no_loop_idioms void *memset(void *s, int c, size_t n) {
  return generic_memset(s, c, n);
}

extern "C" void memzero_explicit(void *s, size_t count) {
  memset(s, 0, count);
  // The area is "used" afterwards as far as the compiler knows, so the fill cannot be dropped.
  __asm__ __volatile__("" : : "r"(s) : "memory");
}

// ---- comparisons and searches in memory ----

extern "C" int memcmp(const void *s1, const void *s2, size_t n) {
  const u8 *a = (const u8 *)s1, *b = (const u8 *)s2;
  for (; n; n--, a++, b++) {
    if (*a != *b)
      return (int)*a - (int)*b;
  }
  return 0;
}

extern "C" void *memchr(const void *s, int c, size_t n) {
  const u8 *p = (const u8 *)s;
  for (; n; n--, p++) {
    if (*p == (u8)c)
      return (void *)p;
  }
  return nullptr;
}

extern "C" void *memscan(void *addr, int c, size_t size) {
  u8 *p = (u8 *)addr;
  for (; size; size--, p++) {
    if (*p == (u8)c)
      break;
  }
  return p;
}

namespace {

const u8 *check_bytes8(const u8 *start, u8 value, size_t bytes) {
  for (; bytes; bytes--, start++) {
    if (*start != value)
      return start;
  }
  return nullptr;
}

}  // namespace

extern "C" void *memchr_inv(const void *start, int c, size_t bytes) {
  const u8 *p = (const u8 *)start;
  u8 value = (u8)c;
  if (bytes <= 16)
    return (void *)check_bytes8(p, value, bytes);

  // Up to the next 8-byte boundary byte by byte, then two words at a time.
  size_t prefix = (8 - ((uintptr_t)p & 7)) & 7;
  if (prefix) {
    if (const u8 *r = check_bytes8(p, value, prefix))
      return (void *)r;
    p += prefix;
    bytes -= prefix;
  }
  u32 word = value * ONES;
  for (size_t blocks = bytes / 8; blocks; blocks--, p += 8) {
    const u32 *w = (const u32 *)p;
    if (w[0] != word || w[1] != word)
      return (void *)check_bytes8(p, value, 8);
  }
  return (void *)check_bytes8(p, value, bytes % 8);
}

// ---- string lengths, copies and concatenation ----

extern "C" size_t strlen(const char *s) {
  const char *p = s;
  while (*p)
    p++;
  return p - s;
}

extern "C" size_t strnlen(const char *s, size_t maxlen) {
  const char *p = s;
  for (; maxlen && *p; maxlen--)
    p++;
  return p - s;
}

extern "C" __no_loop_idioms char *strcpy(char *dest, const char *src) {
  char *d = dest;
  while ((*d++ = *src++) != '\0') {
  }
  return dest;
}

extern "C" __no_loop_idioms char *strncpy(char *dest, const char *src, size_t n) {
  char *d = dest;
  // Copy up to the NUL, then pad the rest of the n bytes with NULs.
  for (; n; n--) {
    if ((*d++ = *src) != '\0')
      src++;
  }
  return dest;
}

// The word loop reads a whole aligned word around the terminator, which the host's address
// checker reports as a read past the string; the reads are safe (a word never crosses a page).
#if defined(__SANITIZE_ADDRESS__)
#define STRSCPY_WORD_READS __attribute__((no_sanitize_address))
#else
#define STRSCPY_WORD_READS
#endif
extern "C" STRSCPY_WORD_READS ssize_t strscpy(char *dest, const char *src, size_t size) {
  if (size == 0)
    return -E2BIG;
  size_t res = 0, max = size;

  if (word_aligned(dest) && word_aligned(src)) {
    // An aligned word never crosses a page, so reading past the terminator inside it is safe.
    while (max >= 4) {
      u32 c = *(const u32 *)(src + res);
      if (u32 z = zero_bytes(c)) {
        u32 first = z & (0u - z);                 // bit 7 of the first zero byte
        u32 keep = (first >> 7) - 1;               // the bytes before it
        *(u32 *)(dest + res) = c & keep;           // terminator and the bytes after it: 0
        return (ssize_t)(res + __builtin_ctz(first) / 8);
      }
      *(u32 *)(dest + res) = c;
      res += 4;
      max -= 4;
    }
  }
  while (max) {
    char c = src[res];
    dest[res] = c;
    if (!c)
      return (ssize_t)res;
    res++;
    max--;
  }
  // No terminator within size: cut to size - 1 characters.
  dest[res - 1] = '\0';
  return -E2BIG;
}

extern "C" size_t strlcpy(char *dest, const char *src, size_t size) {
  size_t ret = strlen(src);
  if (size) {
    size_t len = ret >= size ? size - 1 : ret;
    memcpy(dest, src, len);
    dest[len] = '\0';
  }
  return ret;
}

extern "C" char *strcat(char *dest, const char *src) {
  strcpy(dest + strlen(dest), src);
  return dest;
}

extern "C" char *strncat(char *dest, const char *src, size_t count) {
  if (count) {
    char *d = dest + strlen(dest);
    while (count && *src) {
      *d++ = *src++;
      count--;
    }
    *d = '\0';
  }
  return dest;
}

extern "C" size_t strlcat(char *dest, const char *src, size_t size) {
  size_t dsize = strnlen(dest, size);
  size_t len = strlen(src);
  // A destination without a NUL within size is left alone; the result still tells the length
  // the full concatenation needs, so a caller checking "result >= size" sees the overflow.
  if (dsize == size)
    return size + len;
  size_t res = dsize + len;
  size_t room = size - dsize;
  if (len >= room)
    len = room - 1;
  memcpy(dest + dsize, src, len);
  dest[dsize + len] = '\0';
  return res;
}

// ---- comparisons ----

extern "C" int strcmp(const char *s1, const char *s2) {
  for (;; s1++, s2++) {
    unsigned char a = *s1, b = *s2;
    if (a != b)
      return a < b ? -1 : 1;
    if (!a)
      return 0;
  }
}

extern "C" int strncmp(const char *s1, const char *s2, size_t n) {
  for (; n; n--, s1++, s2++) {
    unsigned char a = *s1, b = *s2;
    if (a != b)
      return a < b ? -1 : 1;
    if (!a)
      break;
  }
  return 0;
}

extern "C" int strcasecmp(const char *s1, const char *s2) {
  int c1, c2;
  do {
    c1 = tolower(*s1++);
    c2 = tolower(*s2++);
  } while (c1 == c2 && c1 != 0);
  return c1 - c2;
}

extern "C" int strncasecmp(const char *s1, const char *s2, size_t len) {
  if (!len)
    return 0;
  unsigned char c1, c2;
  do {
    c1 = *s1++;
    c2 = *s2++;
    if (!c1 || !c2)
      break;
    if (c1 == c2)
      continue;
    c1 = tolower(c1);
    c2 = tolower(c2);
    if (c1 != c2)
      break;
  } while (--len);
  return (int)c1 - (int)c2;
}

extern "C" bool sysfs_streq(const char *s1, const char *s2) {
  while (*s1 && *s1 == *s2) {
    s1++;
    s2++;
  }
  if (*s1 == *s2)
    return true;
  if (!*s1 && *s2 == '\n' && !s2[1])
    return true;
  if (*s1 == '\n' && !s1[1] && !*s2)
    return true;
  return false;
}

extern "C" int match_string(const char *const *array, size_t n, const char *string) {
  for (size_t i = 0; i < n; i++) {
    if (!array[i])
      break;
    if (!strcmp(array[i], string))
      return (int)i;
  }
  return -EINVAL;
}

// ---- searches in strings ----

extern "C" char *strchr(const char *s, int c) {
  for (; *s != (char)c; s++) {
    if (*s == '\0')
      return nullptr;
  }
  return (char *)s;
}

extern "C" char *strchrnul(const char *s, int c) {
  while (*s && *s != (char)c)
    s++;
  return (char *)s;
}

extern "C" char *strnchr(const char *s, size_t count, int c) {
  for (; count && *s; count--, s++) {
    if (*s == (char)c)
      return (char *)s;
  }
  return nullptr;
}

extern "C" char *strrchr(const char *s, int c) {
  const char *last = nullptr;
  do {
    if (*s == (char)c)
      last = s;
  } while (*s++);
  return (char *)last;
}

extern "C" size_t strspn(const char *s, const char *accept) {
  const char *p = s;
  for (; *p; p++) {
    if (!strchr(accept, *p))
      break;
  }
  return p - s;
}

extern "C" size_t strcspn(const char *s, const char *reject) {
  const char *p = s;
  for (; *p; p++) {
    if (strchr(reject, *p))
      break;
  }
  return p - s;
}

extern "C" char *strpbrk(const char *s, const char *accept) {
  for (; *s; s++) {
    if (strchr(accept, *s))
      return (char *)s;
  }
  return nullptr;
}

extern "C" char *strsep(char **stringp, const char *delim) {
  char *start = *stringp;
  if (!start)
    return nullptr;
  char *end = strpbrk(start, delim);
  if (end)
    *end++ = '\0';
  *stringp = end;
  return start;
}

extern "C" char *strstr(const char *haystack, const char *needle) {
  size_t l2 = strlen(needle);
  if (!l2)
    return (char *)haystack;
  for (size_t l1 = strlen(haystack); l1 >= l2; l1--, haystack++) {
    if (!memcmp(haystack, needle, l2))
      return (char *)haystack;
  }
  return nullptr;
}

extern "C" char *strnstr(const char *haystack, const char *needle, size_t len) {
  size_t l2 = strlen(needle);
  if (!l2)
    return (char *)haystack;
  // A match cannot span the haystack's NUL, so the scan stops there even when len reaches
  // further: nothing after the string is read.
  for (; len >= l2 && *haystack; len--, haystack++) {
    if (!memcmp(haystack, needle, l2))
      return (char *)haystack;
  }
  return nullptr;
}

// ---- in-place edits ----

extern "C" char *skip_spaces(const char *str) {
  while (isspace(*str))
    str++;
  return (char *)str;
}

extern "C" char *strim(char *s) {
  size_t size = strlen(s);
  if (!size)
    return s;
  while (size && isspace(s[size - 1]))
    size--;
  s[size] = '\0';
  return skip_spaces(s);
}

extern "C" char *strreplace(char *s, char old_char, char new_char) {
  for (; *s; s++) {
    if (*s == old_char)
      *s = new_char;
  }
  return s;
}
