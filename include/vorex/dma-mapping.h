// Coherent DMA memory: buffers the CPU (uncached) and the device see alike.
#pragma once

#include <vorex/gfp.h>
#include <vorex/types.h>

struct device;

// `size` bytes for the device: the CPU address, and the bus address in *dma_handle; NULL on
// failure.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle);
