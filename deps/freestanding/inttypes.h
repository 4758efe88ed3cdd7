/* The fixed-width integer types without the C library's formatting macros, which the dependency
 * libraries built into the kernel do not use. */
#ifndef VOREX_DEPS_INTTYPES_H
#define VOREX_DEPS_INTTYPES_H
#include <stdint.h>
#endif
