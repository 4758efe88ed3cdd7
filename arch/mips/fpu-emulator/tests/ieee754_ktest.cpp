// The library as the kernel builds it (MIPS32, 32-bit registers) answers exactly as the native
// build that the unit tests check against the host's IEEE hardware.
#include <vorex/ktest.h>

#include "ieee754_digest.h"

KTEST(ieee754, same_results_as_the_native_build) {
  KEXPECT_EQ(IEEE754_RESULTS_DIGEST, ieee754_results_digest());
}
