// Human-readable sizes, backslash escaping and unescaping, and quoted copies of strings.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct file;
struct task_struct;

enum string_size_units {
  STRING_UNITS_10 = 0,  // 1000: B, kB, MB ...
  STRING_UNITS_2 = 1,   // 1024: B, KiB, MiB ...
};

// size x blk_size as "integer[.decimals] unit", at most three significant digits, into buf.
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

#define UNESCAPE_SPACE 0x01
#define UNESCAPE_OCTAL 0x02
#define UNESCAPE_HEX 0x04
#define UNESCAPE_SPECIAL 0x08
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

// Decodes the selected escape classes of src into dst, writing at most size - 1 characters (size
// 0: no limit) and always a NUL. Returns the length written without the NUL.
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
static inline int string_unescape_inplace(char *buf, unsigned int flags) {
  return string_unescape(buf, buf, 0, flags);
}
static inline int string_unescape_any(char *src, char *dst, size_t size) {
  return string_unescape(src, dst, size, UNESCAPE_ANY);
}

#define ESC_SPACE 0x01
#define ESC_SPECIAL 0x02
#define ESC_NULL 0x04
#define ESC_OCTAL 0x08
#define ESC_ANY (ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL)
#define ESC_NP 0x10
#define ESC_ANY_NP (ESC_ANY | ESC_NP)
#define ESC_HEX 0x20

// Escapes isz bytes of src by the flags into dst (osz bytes, not terminated). Only bytes listed in
// `only` are escaped when it is non-empty. Returns the length of the whole escaped text, which
// may exceed osz (call with osz 0 to measure).
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);
static inline int string_escape_str(const char *src, char *dst, size_t sz, unsigned int flags,
                                    const char *only) {
  return string_escape_mem(src, __builtin_strlen(src), dst, sz, flags, only);
}

// New copies with control characters, backslash and double quote escaped as \xNN; NULL when out of
// memory (or for a NULL string).
char *kstrdup_quotable(const char *src, gfp_t gfp);
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);
// Never NULL unless the fixed fallback texts cannot be copied either.
char *kstrdup_quotable_file(struct file *file, gfp_t gfp);
