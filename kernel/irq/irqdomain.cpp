// Interrupt domains: a controller's hardware numbers mapped to interrupt numbers and back.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/irqdomain.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/slab.h>

#include "internals.h"

// Every registered domain, newest first; guarded by irq_domain_mutex.
static LIST_HEAD(irq_domain_list);
static DEFINE_MUTEX(irq_domain_mutex);
// Guards the radix trees that hold hardware numbers beyond a domain's linear table.
static DEFINE_MUTEX(revmap_trees_mutex);
// Used by irq_create_mapping and irq_find_mapping when they are passed a null domain.
static struct irq_domain *irq_default_domain;

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, unsigned long hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data) {
  // The linear reverse map of size entries follows the struct in the same allocation; kzalloc
  // zeroes it, and 0 means unmapped.
  auto *domain = static_cast<struct irq_domain *>(
      kzalloc(sizeof(struct irq_domain) + sizeof(unsigned int) * size, GFP_KERNEL));
  if (WARN_ON(!domain)) return nullptr;
  INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
  domain->ops = ops;
  domain->host_data = host_data;
  domain->fwnode = fwnode;
  domain->hwirq_max = hwirq_max;
  domain->revmap_size = size;
  domain->revmap_direct_max_irq = direct_max;
  mutex_lock(&irq_domain_mutex);
  list_add(&domain->link, &irq_domain_list);
  mutex_unlock(&irq_domain_mutex);
  return domain;
}

void irq_domain_remove(struct irq_domain *domain) {
  mutex_lock(&irq_domain_mutex);
  // Warns if hardware numbers beyond the linear table are still mapped, since the tree goes away
  // with the domain.
  WARN_ON(domain->revmap_tree.top);
  list_del(&domain->link);
  // A removed default domain is cleared so that lookups with a null domain find none rather than a
  // freed one.
  if (irq_default_domain == domain) irq_default_domain = nullptr;
  mutex_unlock(&irq_domain_mutex);
  kfree(domain);
}

struct irq_domain *irq_domain_add_simple(struct device_node *, unsigned int size, unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data) {
  // Hardware numbers run from 0 to size - 1, all held in the linear table, with no direct mapping.
  struct irq_domain *domain = __irq_domain_add(nullptr, size, size, 0, ops, host_data);
  // With first_irq 0 no mappings are made here; callers map later through irq_create_mapping.
  if (domain && first_irq > 0) irq_domain_associate_many(domain, first_irq, 0, size);
  return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *, unsigned int size, unsigned int first_irq,
                                         unsigned long first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data) {
  // The table is sized first_hwirq + size so the whole range is linear: first_hwirq 16 and size 8
  // give 24 entries, hwirq 16 to 23 mapped to first_irq to first_irq + 7.
  struct irq_domain *domain =
      __irq_domain_add(nullptr, first_hwirq + size, first_hwirq + size, 0, ops, host_data);
  if (domain) irq_domain_associate_many(domain, first_irq, first_hwirq, size);
  return domain;
}

void irq_set_default_host(struct irq_domain *domain) { irq_default_domain = domain; }

// Messages print an empty name for an unnamed domain.
static const char *domain_name(struct irq_domain *domain) { return domain->name ? domain->name : ""; }

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq) {
  struct irq_data *irq_data = irq_get_irq_data(virq);
  if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain_name(domain)))
    return -EINVAL;
  if (WARN(!irq_data, "error: virq%i is not allocated", virq)) return -EINVAL;
  // A number already tied to some domain is refused; irq_domain_disassociate must undo it first.
  if (WARN(irq_data->domain, "error: virq%i is already associated", virq)) return -EINVAL;

  mutex_lock(&irq_domain_mutex);
  // domain and hwirq are set before map runs, and reset if map fails, so the number is left
  // unassociated on any error.
  irq_data->hwirq = hwirq;
  irq_data->domain = domain;
  if (domain->ops->map) {
    int ret = domain->ops->map(domain, virq, hwirq);
    if (ret != 0) {
      // -EPERM from map is a silent refusal; any other error is logged.
      if (ret != -EPERM)
        printk(KERN_INFO "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain_name(domain), hwirq,
               virq, ret);
      irq_data->domain = nullptr;
      irq_data->hwirq = 0;
      mutex_unlock(&irq_domain_mutex);
      return ret;
    }
    // An unnamed domain takes the name of the first chip that map installed.
    if (!domain->name && irq_data->chip) domain->name = irq_data->chip->name;
  }
  if (hwirq < domain->revmap_size) {
    domain->linear_revmap[hwirq] = virq;
  } else {
    mutex_lock(&revmap_trees_mutex);
    int err = radix_tree_insert(&domain->revmap_tree, hwirq, irq_data);
    mutex_unlock(&revmap_trees_mutex);
    // A mapping that cannot be found again would leave its interrupts unhandled: undo it.
    if (err) {
      if (domain->ops->unmap) domain->ops->unmap(domain, virq);
      irq_data->domain = nullptr;
      irq_data->hwirq = 0;
      mutex_unlock(&irq_domain_mutex);
      return err;
    }
  }
  mutex_unlock(&irq_domain_mutex);
  // Only now can the line be requested: request_threaded_irq refuses lines with IRQ_NOREQUEST.
  irq_clear_status_flags(virq, IRQ_NOREQUEST);
  return 0;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count) {
  // Failures are not reported to the caller; the mappings that succeed stay.
  for (int i = 0; i < count; i++) (void)irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq) {
  struct irq_data *irq_data = irq_get_irq_data(irq);
  if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq)) return;
  unsigned long hwirq = irq_data->hwirq;
  // The order matters: new requests are blocked, the flow handler and chip are removed, and
  // synchronize_irq waits out running handlers before the domain's unmap runs.
  irq_set_status_flags(irq, IRQ_NOREQUEST);
  irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
  synchronize_irq(irq);
  if (domain->ops->unmap) domain->ops->unmap(domain, irq);
  // Makes the unmap's stores visible to other CPUs before domain and hwirq are cleared.
  smp_mb();
  irq_data->domain = nullptr;
  irq_data->hwirq = 0;
  if (hwirq < domain->revmap_size) {
    domain->linear_revmap[hwirq] = 0;
  } else {
    mutex_lock(&revmap_trees_mutex);
    radix_tree_delete(&domain->revmap_tree, hwirq);
    mutex_unlock(&revmap_trees_mutex);
  }
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                           const struct cpumask *affinity) {
  if (virq >= 0) return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);
  // The search starts near the hardware number: with nr_irqs 64, hwirq 130 starts at 2. Hint 0
  // becomes 1, since number 0 means no mapping.
  unsigned int hint = hwirq % nr_irqs;
  if (hint == 0) hint++;
  virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
  // A failure from the hint retries from 1, covering free numbers below the hint.
  if (virq <= 0 && hint > 1) virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
  return virq;
}

unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq) {
  if (!domain) domain = irq_default_domain;
  if (!domain) {
    WARN(1, "%s(, %lx) called with NULL domain\n", "irq_create_mapping", hwirq);
    return 0;
  }
  unsigned int virq = irq_find_mapping(domain, hwirq);
  // An existing mapping is returned unchanged, so repeated calls for one hwirq give one number.
  if (virq) return virq;
  int v = irq_domain_alloc_descs(-1, 1, hwirq, 0, nullptr);
  if (v <= 0) return 0;
  if (irq_domain_associate(domain, v, hwirq)) {
    // A number that could not be associated goes back to the allocator; 0 reports the failure.
    irq_free_descs(v, 1);
    return 0;
  }
  return v;
}

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq) {
  if (!domain) domain = irq_default_domain;
  if (!domain) return 0;
  // Below revmap_direct_max_irq the interrupt number equals the hardware number, as long as that
  // descriptor is tied to this domain with the same hwirq.
  if (hwirq < domain->revmap_direct_max_irq) {
    struct irq_data *data = irq_domain_get_irq_data(domain, hwirq);
    if (data && data->hwirq == hwirq) return hwirq;
  }
  if (hwirq < domain->revmap_size) return domain->linear_revmap[hwirq];
  auto *data = static_cast<struct irq_data *>(radix_tree_lookup(&domain->revmap_tree, hwirq));
  // Numbers beyond the linear table are looked up in the tree; 0 means not mapped.
  return data ? data->irq : 0;
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq) {
  struct irq_data *data = irq_get_irq_data(virq);
  return data && data->domain == domain ? data : nullptr;
}

void irq_domain_set_info(struct irq_domain *, unsigned int virq, unsigned long, struct irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name) {
  irq_set_chip_and_handler_name(virq, chip, handler, handler_name);
  irq_set_chip_data(virq, chip_data);
  irq_set_handler_data(virq, handler_data);
}

void irq_dispose_mapping(unsigned int virq) {
  struct irq_data *irq_data = irq_get_irq_data(virq);
  // Number 0 and numbers without a descriptor are ignored.
  if (!virq || !irq_data) return;
  struct irq_domain *domain = irq_data->domain;
  if (WARN_ON(!domain)) return;
  irq_domain_disassociate(domain, virq);
  // The descriptor is freed after disassociation, so its number returns to the allocator reset.
  irq_free_desc(virq);
}

int irq_domain_xlate_onecell(struct irq_domain *, struct device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = IRQ_TYPE_NONE;
  return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *, struct device_node *, const u32 *intspec, unsigned int intsize,
                             unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON(intsize < 2)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
  return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *, struct device_node *, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type) {
  if (WARN_ON(intsize < 1)) return -EINVAL;
  *out_hwirq = intspec[0];
  *out_type = intsize > 1 ? intspec[1] : (unsigned int)IRQ_TYPE_NONE;
  return 0;
}

// With no map, irq_domain_associate only records the mapping and leaves the domain unnamed.
const struct irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};
