// Memory-like mappings of physical ranges, which must never alias System RAM with a second,
// differently cached mapping.
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/ioport.h>
#include <vorex/kernel.h>
#include <vorex/mmzone.h>
#include <vorex/vmalloc.h>
#include <asm/addrspace.h>
#include <asm/io.h>

static_assert(PAGE_OFFSET == 0x80000000u && MEMREMAP_WB == 1 && MEMREMAP_WT == 2 && MEMREMAP_WC == 4);

// RAM that has a memory map is reached through the cached direct mapping.
static void *try_ram_remap(resource_size_t offset) {
  if (pfn_valid(offset >> PAGE_SHIFT)) return (void *)(uintptr_t)(offset + PAGE_OFFSET);
  return nullptr;
}

void *memremap(resource_size_t offset, size_t size, unsigned long flags) {
  void *addr = nullptr;
  if (!flags) return nullptr;
  int is_ram = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM_TYPE, 0);
  if (is_ram == REGION_MIXED) {
    WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, (unsigned long)size);
    return nullptr;
  }
  // Try all the mapping kinds asked for, in order.
  if (flags & MEMREMAP_WB) {
    if (is_ram == REGION_INTERSECTS)
      addr = try_ram_remap(offset);
    else
      addr = (void *)ioremap_cache(offset, size);
  }
  // A second mapping of RAM with other cache attributes would alias the direct one. A request for
  // write-back only that failed says nothing more.
  if (!addr && is_ram == REGION_INTERSECTS && flags != MEMREMAP_WB) {
    WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, (unsigned long)size);
    return nullptr;
  }
  // The SoC has neither write-through nor write-combining: both map uncached.
  if (!addr && (flags & MEMREMAP_WT)) addr = (void *)ioremap_nocache(offset, size);
  if (!addr && (flags & MEMREMAP_WC)) addr = (void *)ioremap_nocache(offset, size);
  return addr;
}

void memunmap(void *addr) {
  if (is_vmalloc_addr(addr)) iounmap(addr);
}

static void devm_memremap_release(struct device *, void *res) { memunmap(*static_cast<void **>(res)); }

static int devm_memremap_match(struct device *, void *res, void *match_data) {
  return *static_cast<void **>(res) == match_data;
}

void *devm_memremap(struct device *dev, resource_size_t offset, size_t size, unsigned long flags) {
  auto **ptr = static_cast<void **>(devres_alloc(devm_memremap_release, sizeof(void *), GFP_KERNEL));
  if (!ptr) return ERR_PTR(-ENOMEM);
  void *addr = memremap(offset, size, flags);
  if (!addr) {
    devres_free(ptr);
    return ERR_PTR(-ENXIO);
  }
  *ptr = addr;
  devres_add(dev, ptr);
  return addr;
}

void devm_memunmap(struct device *dev, void *addr) {
  WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
