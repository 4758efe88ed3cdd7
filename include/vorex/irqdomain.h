// Interrupt domains: one controller's hardware line numbers translated to interrupt numbers and
// back (a linear map for small hardware numbers, a radix tree for the rest).
#pragma once

#include <vorex/irq.h>
#include <vorex/list.h>
#include <vorex/radix-tree.h>

struct device_node;
struct irq_domain;
struct fwnode_handle;

enum irq_domain_bus_token {
  DOMAIN_BUS_ANY = 0,
  DOMAIN_BUS_WIRED = 1,
};

// A firmware interrupt specifier.
#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16
struct irq_fwspec {
  struct fwnode_handle *fwnode;
  int param_count;
  u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

struct irq_domain_ops {
  int (*match)(struct irq_domain *d, struct device_node *node, enum irq_domain_bus_token bus_token);
  int (*select)(struct irq_domain *d, struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token);
  int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
  void (*unmap)(struct irq_domain *d, unsigned int virq);
  int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
               unsigned long *out_hwirq, unsigned int *out_type);
};

struct irq_domain {
  struct list_head link;
  const char *name;
  const struct irq_domain_ops *ops;
  void *host_data;
  struct fwnode_handle *fwnode;
  enum irq_domain_bus_token bus_token;
  void *gc;
  unsigned long hwirq_max;
  unsigned int revmap_direct_max_irq;
  unsigned int revmap_size;
  struct radix_tree_root revmap_tree;
  unsigned int linear_revmap[];
};

extern const struct irq_domain_ops irq_domain_simple_ops;

// A domain with a linear map of `size` entries; null (with a warning) when it cannot be
// allocated. May sleep.
struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, unsigned long hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         unsigned long first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data);
static inline struct irq_domain *irq_domain_add_linear(struct device_node *, unsigned int size,
                                                       const struct irq_domain_ops *ops, void *host_data) {
  return __irq_domain_add(nullptr, size, size, 0, ops, host_data);
}
static inline struct irq_domain *irq_domain_add_tree(struct device_node *, const struct irq_domain_ops *ops,
                                                     void *host_data) {
  return __irq_domain_add(nullptr, 0, ~0ul, 0, ops, host_data);
}
void irq_domain_remove(struct irq_domain *domain);
void irq_set_default_host(struct irq_domain *domain);

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count);
void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq);
// The line mapped to `hwirq` (creating it when needed), 0 on failure.
unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq);
// The line mapped to `hwirq`, 0 when none. Takes no lock.
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq);
void irq_dispose_mapping(unsigned int virq);
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
                           const struct cpumask *affinity);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
// Sets a mapped line's chip, chip data, flow handler (with its name) and handler data.
void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, unsigned long hwirq, struct irq_chip *chip,
                         void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
