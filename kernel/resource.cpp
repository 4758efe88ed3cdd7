// The resource tree: the root of memory space, and the claims made on it.
#include <vorex/errno.h>
#include <vorex/ioport.h>
#include <vorex/kernel.h>

struct resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM};

namespace {
// Inserted resources, recorded in order.
struct resource *inserted_resources[8];
int nr_inserted_resources;
}  // namespace

// VX_STANDIN(kernel): no tree is kept yet; a request always succeeds.
int request_resource(struct resource *, struct resource *) { return 0; }

// VX_STANDIN(kernel): inserted resources are only recorded, in order, without conflicts checked.
int insert_resource(struct resource *, struct resource *res) {
  if (nr_inserted_resources == (int)ARRAY_SIZE(inserted_resources)) return -EBUSY;
  inserted_resources[nr_inserted_resources++] = res;
  return 0;
}
