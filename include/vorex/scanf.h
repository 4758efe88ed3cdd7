// Formatted input: sscanf and vsscanf over a reduced dialect (integers, characters, strings and a
// simple character set). The result is the number of conversions that stored a value; a directive
// that fails ends the scan. Natively the host's <stdio.h> declares these names; the library's
// definitions are renamed to vx_NAME at link time.
#pragma once

#include <vorex/compiler.h>

#include <stdarg.h>

#if defined(VOREX_NATIVE) && !defined(VOREX_SCANF_IMPL)
#include <stdio.h>
#else
#ifdef __cplusplus
extern "C" {
#endif
int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
#ifdef __cplusplus
}
#endif
#endif
