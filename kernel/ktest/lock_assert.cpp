// The test image checks lock assertions.
#include <vorex/lock_assert.h>

extern const bool vx_lock_asserts = true;
