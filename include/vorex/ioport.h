// The resource tree.
#pragma once

#include <vorex/types.h>

struct resource {
  u32 start;
  u32 end;
  const char *name;
  unsigned long flags;
  struct resource *parent;  // the tree node it is claimed in, or NULL
};
#define IORESOURCE_BITS 0x000000ff  // bus-specific bits (interrupt triggers)
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_SYSTEM_RAM 0x01000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000

extern struct resource iomem_resource;
extern struct resource ioport_resource;
static inline unsigned long resource_type(const struct resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }
// Claims res inside root; 0 or a negative errno.
int request_resource(struct resource *root, struct resource *res);
// Inserts res into the tree under root, taking over conflicting children it covers: 0 or a
// negative errno.
int insert_resource(struct resource *root, struct resource *res);
// Takes a claimed resource out of its tree: 0, or -EINVAL when it is not claimed.
int release_resource(struct resource *res);

// Claims [start, start + n) in the tree `parent` as busy: the claim, or NULL when taken.
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

// The same claims, given back with the device's other managed resources.
struct device;
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n);
#define devm_request_region(dev, start, n, name) __devm_request_region(dev, &ioport_resource, (start), (n), (name))
#define devm_request_mem_region(dev, start, n, name) __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) __devm_release_region(dev, &iomem_resource, (start), (n))
