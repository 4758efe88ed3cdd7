// Formatting into newly allocated strings.
#pragma once

#include <stdarg.h>
#include <vorex/compiler.h>
#include <vorex/gfp.h>

// The formatted text in a new allocation of its exact size, or NULL when out of memory.
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap) __printf(2, 0);
// As kvasprintf, but a format without "%" (or exactly "%s") gives that constant string through
// kstrdup_const; free the result with kfree_const.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap) __printf(2, 0);
