// The resource tree: the root of memory space, and the claims made on it.
#include <vorex/errno.h>
#include <vorex/ioport.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>

struct resource iomem_resource = {0, 0xffffffffu, "PCI mem", IORESOURCE_MEM, nullptr};
struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr};

// VX_STANDIN(kernel): no tree is kept yet; a request always succeeds.
int request_resource(struct resource *, struct resource *) { return 0; }

// VX_STANDIN(kernel): an inserted resource only records its tree, without conflicts checked,
// and any number of them may be inserted.
int insert_resource(struct resource *root, struct resource *res) {
  res->parent = root;
  return 0;
}

// VX_STANDIN(kernel): releasing forgets the tree.
int release_resource(struct resource *res) {
  if (!res->parent) return -EINVAL;
  res->parent = nullptr;
  return 0;
}

// VX_STANDIN(kernel): a region request always succeeds; the claim is kept on a list only so that
// its release can free it.
namespace {
struct standin_region {
  struct list_head link;
  struct resource res;
};
LIST_HEAD(standin_regions);
DEFINE_SPINLOCK(standin_regions_lock);
}  // namespace

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags) {
  auto *r = static_cast<struct standin_region *>(kzalloc(sizeof(struct standin_region), GFP_KERNEL));
  if (!r) return nullptr;
  r->res = {start, start + n - 1, name, resource_type(parent) | IORESOURCE_BUSY | (unsigned long)flags, parent};
  spin_guard g(&standin_regions_lock);
  list_add_tail(&r->link, &standin_regions);
  return &r->res;
}

// VX_STANDIN(kernel): forgets the matching request.
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n) {
  struct standin_region *found = nullptr, *r;
  {
    spin_guard g(&standin_regions_lock);
    list_for_each_entry(r, &standin_regions, link) {
      if (r->res.parent == parent && r->res.start == start && r->res.end == start + n - 1) {
        list_del(&r->link);
        found = r;
        break;
      }
    }
  }
  kfree(found);
}
