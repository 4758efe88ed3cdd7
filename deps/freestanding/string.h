/* The C library's string routines for the dependency libraries built into the kernel: they bind to
 * the kernel's own implementations (lib/string). */
#ifndef VOREX_DEPS_STRING_H
#define VOREX_DEPS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);

#ifdef __cplusplus
}
#endif

#endif
