// Device-managed interrupt requests: the line is freed when the device goes.
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/interrupt.h>

// The pair handed to free_irq when the device's resources are released; devm_free_irq uses the
// same pair as its search key.
struct irq_devres {
  unsigned int irq;
  void *dev_id;
};

// Release callback given to devres_alloc: frees the recorded line with the recorded cookie.
static void devm_irq_release(struct device *, void *res) {
  auto *dr = static_cast<struct irq_devres *>(res);
  free_irq(dr->irq, dr->dev_id);
}

// Nonzero only when both the line and the cookie match, so two requests on one line with different
// cookies stay apart.
static int devm_irq_match(struct device *, void *res, void *data) {
  auto *this_dr = static_cast<struct irq_devres *>(res), *match = static_cast<struct irq_devres *>(data);
  return this_dr->irq == match->irq && this_dr->dev_id == match->dev_id;
}

// Requests through `request` and records the line on the device; request's result.
template <typename Request>
static int devm_request(struct device *dev, unsigned int irq, void *dev_id, Request request) {
  // The record is allocated before the request, so running out of memory returns -ENOMEM without
  // ever taking the line.
  auto *dr = static_cast<struct irq_devres *>(devres_alloc(devm_irq_release, sizeof(struct irq_devres), GFP_KERNEL));
  if (!dr) return -ENOMEM;
  int rc = request();
  // On a failed request the unused record is freed, not added, so no release callback runs for a
  // line that was never obtained.
  if (rc < 0) {
    devres_free(dr);
    return rc;
  }
  dr->irq = irq;
  dr->dev_id = dev_id;
  devres_add(dev, dr);
  return rc;
}

int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                              unsigned long irqflags, const char *devname, void *dev_id) {
  // The lambda captures by reference, which is enough because devm_request calls it before
  // returning.
  return devm_request(dev, irq, dev_id,
                      [&] { return request_threaded_irq(irq, handler, thread_fn, irqflags, devname, dev_id); });
}

int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
                                 const char *devname, void *dev_id) {
  return devm_request(dev, irq, dev_id,
                      [&] { return request_any_context_irq(irq, handler, irqflags, devname, dev_id); });
}

void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id) {
  struct irq_devres match_data = {irq, dev_id};
  void *res = devres_remove(dev, devm_irq_release, devm_irq_match, &match_data);
  // With no matching record it warns and returns without freeing the line.
  if (WARN_ON(!res)) return;
  // The record is taken off the device before free_irq, so the release callback cannot free the
  // line a second time.
  devres_free(res);
  free_irq(irq, dev_id);
}
