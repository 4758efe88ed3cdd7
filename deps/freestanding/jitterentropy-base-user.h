/* The jitter entropy collector's environment inside the kernel: time stamps from the CP0 Count
 * register, memory from the kernel heap, one CPU's worth of scheduling (no yielding, no internal
 * timer thread) and no FIPS mode. */
#ifndef VOREX_DEPS_JITTERENTROPY_ENV_H
#define VOREX_DEPS_JITTERENTROPY_ENV_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vorex/errno.h>

typedef __PTRDIFF_TYPE__ ssize_t;

static inline void jent_get_nstime(uint64_t *out)
{
	uint32_t count;

	__asm__ __volatile__("mfc0 %0, $9" : "=r"(count));
	*out = count;
}

static inline void *jent_zalloc(size_t len)
{
	return calloc(1, len);
}

static inline void jent_memset_secure(void *s, size_t n)
{
	memset(s, 0, n);
	__asm__ __volatile__("" : : "r"(s) : "memory");
}

static inline void jent_zfree(void *ptr, unsigned int len)
{
	jent_memset_secure(ptr, len);
	free(ptr);
}

static inline int jent_fips_enabled(void)
{
	return 0;
}

static inline long jent_ncpu(void)
{
	return 1;
}

static inline uint32_t jent_cache_size_roundup(void)
{
	return 0;
}

static inline void jent_yield(void)
{
}

static inline uint64_t rol64(uint64_t x, int n)
{
	return (x << (n & 63)) | (x >> ((64 - n) & 63));
}

#endif
