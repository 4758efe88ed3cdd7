/* The XZ Embedded stream decoder as one unit: single-call mode, and multi-call mode with the
 * dictionary allocated as the stream header demands. No BCJ filters. Its CRC-32 is zlib's (the same
 * polynomial and the same pre- and post-inversion). */
#define XZ_DEC_SINGLE
#define XZ_DEC_DYNALLOC
#define XZ_INTERNAL_CRC32 0
#define NOINLINE __attribute__((__noinline__))

#include "xz_private.h"

#if defined(VOREX_DEPS_KERNEL)
/* The dictionary can be megabytes: take it from vmalloc, not the slab. */
#undef vmalloc
#undef vfree
#define vmalloc(size) vx_deps_vmalloc(size)
#define vfree(ptr) vx_deps_vfree(ptr)
#endif

#include "zlib.h"

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
	return (uint32_t)crc32(crc, buf, (uInt)size);
}

#include "xz_dec_lzma2.c"
#include "xz_dec_stream.c"
