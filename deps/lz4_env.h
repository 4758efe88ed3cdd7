/* Forced into the LZ4 build: block functions only, no allocation, and with no C library behind it
 * copies and fills through the compiler's builtins (which become calls to the kernel's memcpy and
 * memset where the compiler emits a call at all). */
#define LZ4_FREESTANDING 1
#define LZ4_memcpy(dst, src, size) __builtin_memcpy(dst, src, size)
#define LZ4_memmove(dst, src, size) __builtin_memmove(dst, src, size)
#define LZ4_memset(p, v, size) __builtin_memset(p, v, size)
