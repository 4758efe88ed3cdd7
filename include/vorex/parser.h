// Option-word parsing against tables of patterns ("uid=%u", "errors=%s", "ro"), the
// converters for the arguments it finds, and shell-style wildcard matching.
#pragma once

#include <vorex/types.h>

// Arguments one pattern can capture.
#define MAX_OPT_ARGS 3

// One argument: the characters from `from` up to, not including, `to` (not NUL-terminated).
struct option_arg {
  char *from;
  char *to;
};

// A table row. A table ends with a row whose pattern is NULL; that row's token is returned
// when nothing else matched.
struct match_token_entry {
  int token;
  const char *pattern;
};
typedef const struct match_token_entry match_table_t[];

// Returns the token of the first row whose pattern matches all of `s`, with its arguments in
// args[0..MAX_OPT_ARGS-1]. Never fails.
int match_token(char *s, const struct match_token_entry *table, struct option_arg args[]);

// Convert an argument in base 0 (match_int), 8 or 16. 0, -ENOMEM, or -EINVAL when it holds no
// digit. Characters after the digits are ignored; values wrap to 32 bits. May sleep.
[[nodiscard]] int match_int(const struct option_arg *s, int *result);
[[nodiscard]] int match_octal(const struct option_arg *s, int *result);
[[nodiscard]] int match_hex(const struct option_arg *s, int *result);

// Copies at most size - 1 characters and a NUL (when size > 0); returns the argument's length.
size_t match_strlcpy(char *dest, const struct option_arg *src, size_t size);
// A new NUL-terminated copy from kmalloc, or NULL. May sleep.
char *match_strdup(const struct option_arg *s);

// "*" matches any run, "?" one character; everything else itself.
bool match_wildcard(const char *pattern, const char *str);
