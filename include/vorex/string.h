// The kernel's byte-string and memory routines.
//
// Everything works on bytes: no locale, no multibyte characters. Routines that share a name with
// the C library keep its exact C signature (the compiler itself emits calls to memcpy, memset and
// memmove). Natively (unit tests) the host's <string.h> provides those declarations, and the
// library's own definitions are renamed to vx_NAME at link time; the kernel-only routines below
// keep their names in both builds.
#pragma once

#include <vorex/compiler.h>


#include <stddef.h>
#if defined(VOREX_NATIVE)
#include <sys/types.h>
#else
#include <vorex/types.h>
#endif

#if defined(VOREX_NATIVE) && !defined(VOREX_STRING_IMPL)
#include <string.h>
#include <strings.h>
#else
VX_EXTERN_C_BEGIN
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *s1, const void *s2, size_t n);
void *memchr(const void *s, int c, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
char *strcpy(char *dest, const char *src);
char *strncpy(char *dest, const char *src, size_t n);
char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t n);
int strcmp(const char *s1, const char *s2);
int strncmp(const char *s1, const char *s2, size_t n);
int strcasecmp(const char *s1, const char *s2);
int strncasecmp(const char *s1, const char *s2, size_t n);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strchrnul(const char *s, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *accept);
char *strsep(char **stringp, const char *delim);
char *strstr(const char *haystack, const char *needle);
VX_EXTERN_C_END
#endif

VX_EXTERN_C_BEGIN
// Copies src into dest (size bytes); returns the length copied, or -E2BIG when src does not fit
// (dest then holds size - 1 bytes and a NUL; nothing is written when size is 0).
ssize_t strscpy(char *dest, const char *src, size_t size);
size_t strlcpy(char *dest, const char *src, size_t size);
size_t strlcat(char *dest, const char *src, size_t size);
char *strnchr(const char *s, size_t count, int c);
char *strnstr(const char *haystack, const char *needle, size_t len);
// First occurrence of c in the area, or addr + size when absent (never NULL).
void *memscan(void *addr, int c, size_t size);
// First byte of the area that differs from c, or NULL when all equal c.
void *memchr_inv(const void *start, int c, size_t bytes);
// Zeroes the area in a way the compiler may not drop as a dead store.
void memzero_explicit(void *s, size_t count);
char *skip_spaces(const char *str);
char *strim(char *s);
char *strreplace(char *s, char old_char, char new_char);
bool sysfs_streq(const char *s1, const char *s2);
int match_string(const char *const *array, size_t n, const char *string);
VX_EXTERN_C_END

// The portable C++ block copy, move and fill, used until the processor's hand-written routines
// take over the C names memcpy/memmove/memset. They are always present under these names.
VX_EXTERN_C_BEGIN
void *generic_memcpy(void *dest, const void *src, size_t n);
void *generic_memmove(void *dest, const void *src, size_t n);
void *generic_memset(void *s, int c, size_t n);
VX_EXTERN_C_END

static inline char *strstrip(char *str) { return strim(str); }

// Duplicates of strings and buffers in allocated memory (memory management's utilities): null
// when the allocation fails (or, for kstrdup and kstrndup, when s is null).
#include <vorex/gfp.h>
char *kstrdup(const char *s, gfp_t gfp);
// At most max characters of s, always terminated.
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// Copies from user space (allocated with GFP_KERNEL): error pointers -ENOMEM or -EFAULT.
void *memdup_user(const void *src, size_t len);
// As memdup_user, with a 0 stored after the len bytes.
void *memdup_user_nul(const void *src, size_t len);
// The user string s with its 0, at most n bytes in all: -EFAULT when it cannot be read, -EINVAL
// when its first n bytes hold no 0, -ENOMEM.
char *strndup_user(const char *s, long n);
// Returns s itself when it lies in the kernel's read-only data, else a copy; free with kfree_const.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *s);
