// The digest that the kernel's own run of the library must reproduce (see ieee754_digest.h).
#include <gtest/gtest.h>

#include "fcsr_fixture.h"
#include "tests/ieee754_digest.h"

TEST(Ieee754Digest, MatchesTheKernelsExpectation) {
  EXPECT_EQ(ieee754_results_digest(), IEEE754_RESULTS_DIGEST)
      << std::hex << "the library's answers changed: set IEEE754_RESULTS_DIGEST to 0x" << ieee754_results_digest();
}
