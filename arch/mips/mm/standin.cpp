// Stand-ins for the architecture's DMA operations, which are not built yet.
#include <vorex/device.h>
#include <vorex/dma-mapping.h>
#include <vorex/gfp.h>
#include <vorex/mmzone.h>
#include <vorex/standin.h>
#include <vorex/string.h>
#include <vorex/tlmd_coherent.h>

static unsigned int standin_dma_order(size_t size) {
  unsigned int order = 0;
  while ((4096ul << order) < size) order++;
  return order;
}

// Coherent memory: whole pages from the page allocator, mapped uncached in the coherent window;
// the bus address is the physical address.
VX_STANDIN(arch/mips/mm) void *dma_alloc_coherent(struct device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp) {
  unsigned int order = standin_dma_order(size);
  struct page *page = alloc_pages(gfp & ~(__GFP_ZERO | __GFP_HIGHMEM), order);
  if (!page) return nullptr;
  phys_addr_t phys = (phys_addr_t)page_to_pfn(page) << 12;
  void *va;
  if (tlmd_map_coherent(phys, phys, 4096ul << order, &va, gfp)) {
    __free_pages(page, order);
    return nullptr;
  }
  memset(va, 0, 4096ul << order);
  *dma_handle = phys;
  return va;
}

VX_STANDIN(arch/mips/mm) void dma_free_coherent(struct device *, size_t size, void *cpu_addr, dma_addr_t) {
  phys_addr_t phys = tlmd_unmap_coherent(cpu_addr);
  if (phys) __free_pages(pfn_to_page(phys >> 12), standin_dma_order(size));
}
