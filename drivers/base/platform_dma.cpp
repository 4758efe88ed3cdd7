// The DMA mask a device needs to reach all of memory, from the highest page frame.
#include <vorex/bitops.h>
#include <vorex/bootmem.h>
#include <vorex/pfn.h>
#include <vorex/platform_device.h>

// The smallest all-ones mask covering the last byte of the last page; above 4 GB only the upper
// word is rounded, the lower one is all ones.
u64 dma_get_required_mask(struct device *) {
  u32 low = (u32)((max_pfn - 1) << PAGE_SHIFT);
  u32 high = (u32)((u64)(max_pfn - 1) >> (32 - PAGE_SHIFT));
  if (!high) return (1ull << fls(low)) - 1;
  return (((1ull << fls(high)) - 1) << 32) | 0xffffffffull;
}
