// Managed mappings and regions: I/O memory and port mappings, and claimed regions, undone with
// the device's other resources.
#include <asm/io.h>
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/ioport.h>

// ---- Mappings ----

static void devm_ioremap_release(struct device *, void *res) { iounmap(*static_cast<void __iomem **>(res)); }
// Matches the record whose stored mapping equals the address the caller gives.
static int devm_ioremap_match(struct device *, void *res, void *match_data) {
  return *static_cast<void **>(res) == match_data;
}

void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size) {
  // The record is allocated before mapping, so a failed allocation leaves nothing mapped. A failed
  // mapping frees the still unlisted record.
  void __iomem **ptr = static_cast<void __iomem **>(devres_alloc(devm_ioremap_release, sizeof(void *), GFP_KERNEL));
  if (!ptr) return nullptr;
  void __iomem *addr = ioremap(offset, size);
  if (!addr) {
    devres_free(ptr);
    return nullptr;
  }
  *ptr = addr;
  devres_add(dev, ptr);
  return addr;
}

// Takes the same path as devm_ioremap, so devm_iounmap finds its record.
void __iomem *devm_ioremap_nocache(struct device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}

void __iomem *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}

void devm_iounmap(struct device *dev, void __iomem *addr) {
  // devres_destroy frees the record without running its release function, so the mapping is undone
  // only by the iounmap that follows.
  WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, (void *)addr));
  iounmap(addr);
}

// Errors come back as ERR_PTR values, never as null.
void __iomem *devm_ioremap_resource(struct device *dev, struct resource *res) {
  BUG_ON(!dev);
  if (!res || resource_type(res) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return (void __iomem *)ERR_PTR(-EINVAL);
  }
  // The resource end is inclusive: start 0x1000 and end 0x1fff give 0x1000 bytes.
  resource_size_t size = res->end - res->start + 1;
  const char *name = res->name ? res->name : dev_name(dev);
  // The region is claimed before mapping, and both are managed. A failed mapping gives the claim
  // back at once rather than leaving it until detach.
  if (!devm_request_mem_region(dev, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return (void __iomem *)ERR_PTR(-EBUSY);
  }
  void __iomem *dest_ptr = devm_ioremap(dev, res->start, size);
  if (!dest_ptr) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    devm_release_mem_region(dev, res->start, size);
    return (void __iomem *)ERR_PTR(-ENOMEM);
  }
  return dest_ptr;
}

// Same shape as the memory mappings, undone with ioport_unmap.
static void devm_ioport_map_release(struct device *, void *res) { ioport_unmap(*static_cast<void __iomem **>(res)); }
static int devm_ioport_map_match(struct device *, void *res, void *match_data) {
  return *static_cast<void **>(res) == match_data;
}

void __iomem *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr) {
  void __iomem **ptr = static_cast<void __iomem **>(devres_alloc(devm_ioport_map_release, sizeof(void *), GFP_KERNEL));
  if (!ptr) return nullptr;
  void __iomem *addr = ioport_map(port, nr);
  if (!addr) {
    devres_free(ptr);
    return nullptr;
  }
  *ptr = addr;
  devres_add(dev, ptr);
  return addr;
}

// The port mapping is undone here; the destroy that follows drops the record without running its
// release function.
void devm_ioport_unmap(struct device *dev, void __iomem *addr) {
  ioport_unmap(addr);
  WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, (void *)addr));
}

// ---- Pages ----

namespace {
struct pages_devres {
  unsigned long addr;
  // Kept so that release frees as many pages as were taken.
  unsigned int order;
};
}  // namespace

static void devm_pages_release(struct device *, void *res) {
  auto *devres = static_cast<struct pages_devres *>(res);
  free_pages(devres->addr, devres->order);
}
// Matches on the address only; the caller's order is ignored.
static int devm_pages_match(struct device *, void *res, void *p) {
  return static_cast<struct pages_devres *>(res)->addr == static_cast<struct pages_devres *>(p)->addr;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order) {
  // Pages come first. If the record cannot be allocated they are freed again and 0 is returned.
  unsigned long addr = __get_free_pages(gfp, order);
  if (unlikely(!addr)) return 0;
  auto *devres = static_cast<struct pages_devres *>(devres_alloc(devm_pages_release, sizeof(struct pages_devres), GFP_KERNEL));
  if (unlikely(!devres)) {
    free_pages(addr, order);
    return 0;
  }
  devres->addr = addr;
  devres->order = order;
  devres_add(dev, devres);
  return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr) {
  // The order 0 here only fills the search key. devres_release hands release the stored record, so
  // pages taken with order 2 are freed as order 2.
  struct pages_devres devres = {addr, 0};
  WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

// ---- Regions ----

namespace {
struct region_devres {
  struct resource *parent;
  resource_size_t start;
  resource_size_t n;
};
}  // namespace

static void devm_region_release(struct device *, void *res) {
  auto *this_ = static_cast<struct region_devres *>(res);
  __release_region(this_->parent, this_->start, this_->n);
}
static int devm_region_match(struct device *, void *res, void *match_data) {
  auto *this_ = static_cast<struct region_devres *>(res), *match = static_cast<struct region_devres *>(match_data);
  // Parent, start and length must all match, so separate claims on one parent are told apart.
  return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name) {
  // The record is allocated before the claim, so a failed allocation claims nothing. A failed
  // claim frees the still unlisted record.
  auto *dr = static_cast<struct region_devres *>(devres_alloc(devm_region_release, sizeof(struct region_devres), GFP_KERNEL));
  if (!dr) return nullptr;
  *dr = {parent, start, n};
  struct resource *res = __request_region(parent, start, n, name, 0);
  if (res)
    devres_add(dev, dr);
  else
    devres_free(dr);
  return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n) {
  struct region_devres match_data = {parent, start, n};
  // Releases the region here; devres_destroy drops the record without running devm_region_release,
  // so the region is released only once.
  __release_region(parent, start, n);
  WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}
