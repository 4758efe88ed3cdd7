// The DMA mask that reaches all of memory, for memory sizes around the 32-bit boundary.
#include <gtest/gtest.h>

#include <vorex/platform_device.h>

unsigned long min_low_pfn, max_low_pfn, max_pfn;

namespace {

TEST(DmaRequiredMask, FromHighestPageFrame) {
  const struct {
    unsigned long pages;
    u64 mask;
  } cases[] = {
      {131072, 0x1fffffffull},          // 512 MB
      {131073, 0x3fffffffull},          // one page more
      {1, 0x0ull},                      // only page 0: nothing above address 0 to reach
      {2, 0x1fffull},
      {1048576, 0xffffffffull},         // 4 GB
      {1048577, 0x1ffffffffull},        // past 4 GB: the upper word is rounded
      {1048576 * 3, 0x3ffffffffull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pages);
    max_pfn = c.pages;
    EXPECT_EQ(c.mask, dma_get_required_mask(nullptr));
  }
}

}  // namespace
