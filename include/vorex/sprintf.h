// The formatting engine: printf-style output into bounded buffers.
//
// Conversions: %c %s %p %% and the integers d i u o x X with the qualifiers hh h l ll L z Z t;
// flags - + blank # 0; width and precision, also as `*`. There is no floating point and no %n:
// an unsupported conversion stops the output there (with a one-time warning). %p takes extension
// letters (every alphanumeric character after the p is consumed as one).
//
// Natively the host's <stdio.h> declares the C-library names; the library's definitions are
// renamed to vx_NAME at link time.
#pragma once

#include <vorex/compiler.h>


#include <stdarg.h>
#include <stddef.h>

#if defined(VOREX_NATIVE) && !defined(VOREX_SPRINTF_IMPL)
#include <stdio.h>
#else
VX_EXTERN_C_BEGIN
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
VX_EXTERN_C_END
#endif

VX_EXTERN_C_BEGIN
// As vsnprintf, but returns the number of characters actually stored (without the NUL): 0 when
// size is 0, at most size - 1.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

// Writes the decimal digits of num (no sign, no NUL) into buf; returns their count, or 0 when
// they do not fit in size bytes (then nothing is written).
int num_to_str(char *buf, int size, unsigned long long num);
VX_EXTERN_C_END
