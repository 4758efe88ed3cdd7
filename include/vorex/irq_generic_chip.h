// The generic interrupt chip: a controller that is a bank of 32-bit registers with one bit per
// line, described by a register base, offsets and ready-made operations instead of a hand-written
// irq_chip. One generic chip serves up to 32 consecutive lines and may have several chip types
// (one per trigger type, say). The mask register is cached, so mask and unmask are one write.
#pragma once

#include <vorex/irq.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct irq_domain;
struct syscore_ops;

// Register offsets from the chip's base, in this order.
struct irq_chip_regs {
  unsigned long enable;
  unsigned long disable;
  unsigned long mask;
  unsigned long ack;
  unsigned long eoi;
  unsigned long type;
  unsigned long polarity;
};

struct irq_chip_type {
  struct irq_chip chip;
  struct irq_chip_regs regs;
  irq_flow_handler_t handler;
  u32 type;  // the IRQ_TYPE_* bits this type serves
  u32 mask_cache_priv;
  u32 *mask_cache;
};

struct irq_chip_generic {
  raw_spinlock_t lock;
  void *reg_base;
  u32 (*reg_readl)(void *addr);
  void (*reg_writel)(u32 val, void *addr);
  void (*suspend)(struct irq_chip_generic *gc);
  void (*resume)(struct irq_chip_generic *gc);
  unsigned int irq_base;
  unsigned int irq_cnt;
  u32 mask_cache;
  u32 type_cache;
  u32 polarity_cache;
  u32 wake_enabled;
  u32 wake_active;
  unsigned int num_ct;
  void *private_data;
  unsigned long installed;
  unsigned long unmappable;
  struct irq_domain *domain;
  struct list_head list;
  struct irq_chip_type chip_types[];
};

// Set-up flags.
enum irq_gc_flags {
  IRQ_GC_INIT_MASK_CACHE = 1 << 0,
  IRQ_GC_INIT_NESTED_LOCK = 1 << 1,
  IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2,
  IRQ_GC_NO_MASK = 1 << 3,
  IRQ_GC_BE_IO = 1 << 4,
};
static_assert(IRQ_GC_INIT_MASK_CACHE == 0x1 && IRQ_GC_INIT_NESTED_LOCK == 0x2 && IRQ_GC_MASK_CACHE_PER_TYPE == 0x4 &&
              IRQ_GC_NO_MASK == 0x8 && IRQ_GC_BE_IO == 0x10);

// A domain's generic chips (the domain's `gc`), allocated in one block with them.
struct irq_domain_chip_generic {
  unsigned int irqs_per_chip;
  unsigned int num_chips;
  unsigned int irq_flags_to_clear;
  unsigned int irq_flags_to_set;
  enum irq_gc_flags gc_flags;
  struct irq_chip_generic *gc[];
};

// Register helpers for the chip slots of a chip type.
void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);

// The big-endian register accessors installed for IRQ_GC_BE_IO.
u32 irq_readl_be(void *addr);
void irq_writel_be(u32 val, void *addr);

// A zeroed generic chip with `num_ct` types; null when out of memory.
struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
                                                void *reg_base, irq_flow_handler_t handler);
// Sets up the lines irq_base + each bit of `msk` with the first type's chip and handler.
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set);
// Switches a line to the first type serving `type`: 0 or -EINVAL.
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);

// Generic chips created per domain: lines are set up as they are mapped.
int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                   enum irq_gc_flags gcflags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq);
extern const struct irq_domain_ops irq_generic_chip_ops;
// The system-core hooks that reach every generic chip's first type and whole-chip hooks.
extern struct syscore_ops irq_gc_syscore_ops;

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d) {
  return container_of(d->chip, struct irq_chip_type, chip);
}
