// The product image checks no lock assertion; the test image's definition replaces this one.
#include <vorex/lock_assert.h>

__attribute__((weak)) extern const bool vx_lock_asserts = false;
