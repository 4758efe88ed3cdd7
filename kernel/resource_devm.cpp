// Resource claims kept with a device's managed resources, released when its driver detaches.
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/ioport.h>
#include <vorex/kernel.h>

// Runs when the device's managed resources are released; it takes the claim and its children out
// of the tree.
static void devm_resource_release(struct device *, void *ptr) {
  release_resource(*static_cast<struct resource **>(ptr));
}

// A record matches when it holds exactly this resource pointer.
static int devm_resource_match(struct device *, void *res, void *data) {
  return *static_cast<struct resource **>(res) == data;
}

int devm_request_resource(struct device *dev, struct resource *root, struct resource *res) {
  // The record is registered with the device only after the claim succeeds. On a conflict it is
  // freed unregistered.
  auto **ptr = static_cast<struct resource **>(devres_alloc(devm_resource_release, sizeof(struct resource *), GFP_KERNEL));
  if (!ptr) return -ENOMEM;
  *ptr = res;
  struct resource *conflict = request_resource_conflict(root, res);
  if (conflict) {
    dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", res, conflict->name, conflict);
    devres_free(ptr);
    return -EBUSY;
  }
  devres_add(dev, ptr);
  return 0;
}

void devm_release_resource(struct device *dev, struct resource *res) {
  // Releases the claim through devm_resource_release and drops its record. The warning fires when
  // dev holds no record for res.
  WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, res));
}
