// The driver core.
#pragma once

#include <vorex/types.h>

void driver_init();

// The fields of a device that the platform code fills: its platform data and DMA masks.
struct device {
  void *platform_data;
  u64 *dma_mask;
  u64 coherent_dma_mask;
};
