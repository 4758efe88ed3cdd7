// The generic interrupt chip: register helpers for controllers that are banks of 32-bit
// registers with one bit per line, set-up on a fixed range of numbers or per domain, and the
// system-core hooks that reach every generic chip at suspend, resume and shutdown.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irq_generic_chip.h>
#include <vorex/irqdomain.h>
#include <vorex/slab.h>
#include <vorex/syscore_ops.h>

#include <asm/io.h>

#include "internals.h"

static_assert(ENOTSUPP == 524);

// Every generic chip set up by irq_setup_generic_chip or irq_alloc_domain_generic_chips; the
// system-core hooks walk it.
static LIST_HEAD(gc_list);
// Taken around each addition and removal on gc_list.
static DEFINE_RAW_SPINLOCK(gc_lock);

// ---- Register access --------------------------------------------------------------------------

u32 irq_readl_be(void *addr) { return ioread32be(addr); }
// Big-endian accessors; domain chips created with IRQ_GC_BE_IO install this pair as their
// reg_readl and reg_writel.
void irq_writel_be(u32 val, void *addr) { iowrite32be(val, addr); }

// reg_offset is a byte offset from reg_base; the chip's own writer is used when set, else writel.
static void irq_reg_writel(struct irq_chip_generic *gc, u32 val, unsigned long reg_offset) {
  void *addr = (char *)gc->reg_base + reg_offset;
  if (gc->reg_writel) gc->reg_writel(val, addr);
  else writel(val, addr);
}

static u32 irq_reg_readl(struct irq_chip_generic *gc, unsigned long reg_offset) {
  void *addr = (char *)gc->reg_base + reg_offset;
  return gc->reg_readl ? gc->reg_readl(addr) : readl(addr);
}

// The line's chip data is its generic chip, stored by irq_set_chip_data at set-up or by
// irq_domain_set_info at mapping.
static struct irq_chip_generic *gc_of(struct irq_data *d) {
  return static_cast<struct irq_chip_generic *>(irq_data_get_irq_chip_data(d));
}

// ---- Chip helpers -----------------------------------------------------------------------------

void irq_gc_noop(struct irq_data *) {}

// For separate enable and disable registers: only the line's bit is written, and the cache drops
// the bit, so here a set cache bit means enabled.
void irq_gc_mask_disable_reg(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  irq_reg_writel(gc, d->mask, ct->regs.disable);
  *ct->mask_cache &= ~d->mask;
  raw_spin_unlock(&gc->lock);
}

// For a single register where a set bit masks: the cache, shared by all lines of the type, is
// updated and written whole, so the hardware is never read back. gc->lock keeps two lines from
// losing each other's bits.
void irq_gc_mask_set_bit(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  *ct->mask_cache |= d->mask;
  irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
  raw_spin_unlock(&gc->lock);
}

// Same shared-cache scheme as irq_gc_mask_set_bit, clearing the line's bit and writing the whole
// cache.
void irq_gc_mask_clr_bit(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  *ct->mask_cache &= ~d->mask;
  irq_reg_writel(gc, *ct->mask_cache, ct->regs.mask);
  raw_spin_unlock(&gc->lock);
}

// Counterpart of irq_gc_mask_disable_reg: writes only the line's bit to the enable register and
// sets it in the cache.
void irq_gc_unmask_enable_reg(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  irq_reg_writel(gc, d->mask, ct->regs.enable);
  *ct->mask_cache |= d->mask;
  raw_spin_unlock(&gc->lock);
}

// Writes only the line's bit to the acknowledge register.
void irq_gc_ack_set_bit(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  irq_reg_writel(gc, d->mask, ct->regs.ack);
  raw_spin_unlock(&gc->lock);
}

// Writes the inverted mask, so the line's bit is the only zero; a mask of 0x4 writes 0xFFFFFFFB.
void irq_gc_ack_clr_bit(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  irq_reg_writel(gc, ~d->mask, ct->regs.ack);
  raw_spin_unlock(&gc->lock);
}

// Mask and acknowledge in one lock hold, masking first, each write carrying only the line's bit.
void irq_gc_mask_disable_reg_and_ack(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  irq_reg_writel(gc, d->mask, ct->regs.mask);
  irq_reg_writel(gc, d->mask, ct->regs.ack);
  raw_spin_unlock(&gc->lock);
}

void irq_gc_eoi(struct irq_data *d) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = irq_data_get_chip_type(d);
  raw_spin_lock(&gc->lock);
  irq_reg_writel(gc, d->mask, ct->regs.eoi);
  raw_spin_unlock(&gc->lock);
}

// Only records the wish: the controller's suspend hook programs the wake-up register.
int irq_gc_set_wake(struct irq_data *d, unsigned int on) {
  struct irq_chip_generic *gc = gc_of(d);
  // A line whose bit is not in wake_enabled cannot be a wake-up source and gets -EINVAL.
  if (!(d->mask & gc->wake_enabled)) return -EINVAL;
  raw_spin_lock(&gc->lock);
  if (on) gc->wake_active |= d->mask;
  else gc->wake_active &= ~d->mask;
  raw_spin_unlock(&gc->lock);
  return 0;
}

// ---- Set-up ---------------------------------------------------------------------------------

static void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct, unsigned int irq_base,
                                  void *reg_base, irq_flow_handler_t handler) {
  raw_spin_lock_init(&gc->lock);
  gc->num_ct = (unsigned int)num_ct;
  gc->irq_base = irq_base;
  gc->reg_base = reg_base;
  // Only the first chip type receives the name and flow handler; the other types keep whatever is
  // already there.
  gc->chip_types->chip.name = name;
  gc->chip_types->handler = handler;
}

struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
                                                void *reg_base, irq_flow_handler_t handler) {
  // The chip types are appended to the header; num_ct 2 gives sizeof(irq_chip_generic) plus two
  // irq_chip_type. kzalloc zeroes the caches, masks and wake bits; on failure nullptr is returned.
  size_t sz = sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
  auto *gc = static_cast<struct irq_chip_generic *>(kzalloc(sz, GFP_KERNEL));
  if (gc) irq_init_generic_chip(gc, name, num_ct, irq_base, reg_base, handler);
  return gc;
}

// Points each type's mask_cache at its private word with IRQ_GC_MASK_CACHE_PER_TYPE, else at the
// chip's shared word, and optionally seeds it from hardware.
static void irq_gc_init_mask_cache(struct irq_chip_generic *gc, enum irq_gc_flags flags) {
  bool mskperct = flags & IRQ_GC_MASK_CACHE_PER_TYPE;
  struct irq_chip_type *ct = gc->chip_types;
  for (unsigned int i = 0; i < gc->num_ct; i++) {
    u32 *mskptr = mskperct ? &ct[i].mask_cache_priv : &gc->mask_cache;
    ct[i].mask_cache = mskptr;
    // Per type each type reads its own mask register; shared, the first type's read serves all.
    if ((flags & IRQ_GC_INIT_MASK_CACHE) && (mskperct || i == 0)) *mskptr = irq_reg_readl(gc, ct[i].regs.mask);
  }
}

static void gc_list_add(struct irq_chip_generic *gc) {
  raw_spin_lock(&gc_lock);
  list_add_tail(&gc->list, &gc_list);
  raw_spin_unlock(&gc_lock);
}

// The line's mask bit: the type's own computation, else the bit's position.
static void gc_set_line_mask(struct irq_chip_type *ct, struct irq_data *d, unsigned int bit) {
  if (ct->chip.irq_calc_mask) ct->chip.irq_calc_mask(d);
  else d->mask = 1u << bit;
}

void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags, unsigned int clr,
                            unsigned int set) {
  struct irq_chip_type *ct = gc->chip_types;
  gc_list_add(gc);
  irq_gc_init_mask_cache(gc, flags);
  for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
    if (!(msk & 1)) continue;
    if (!(flags & IRQ_GC_NO_MASK)) gc_set_line_mask(ct, irq_get_irq_data(i), i - gc->irq_base);
    irq_set_chip_and_handler(i, &ct->chip, ct->handler);
    irq_set_chip_data(i, gc);
    irq_modify_status(i, clr, set);
    // One past the highest line set up, relative to the base, not a count of set bits: the example
    // above leaves 4.
    gc->irq_cnt = i - gc->irq_base + 1;
  }
}

// Picks the first chip type whose type bits overlap the request and writes its chip and flow
// handler straight into the line; -EINVAL when none overlaps.
int irq_setup_alt_chip(struct irq_data *d, unsigned int type) {
  struct irq_chip_generic *gc = gc_of(d);
  struct irq_chip_type *ct = gc->chip_types;
  for (unsigned int i = 0; i < gc->num_ct; i++, ct++) {
    if (ct->type & type) {
      d->chip = &ct->chip;
      irq_data_to_desc(d)->handle_irq = ct->handler;
      return 0;
    }
  }
  return -EINVAL;
}

void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set) {
  // Leaving the list first means the system-core hooks no longer reach the chip while its lines
  // are torn down.
  raw_spin_lock(&gc_lock);
  list_del(&gc->list);
  raw_spin_unlock(&gc_lock);
  // Each line in msk loses its flow handler, goes back to no_irq_chip with no chip data, and has
  // its status flags changed by clr and set.
  for (unsigned int i = gc->irq_base; msk; msk >>= 1, i++) {
    if (!(msk & 1)) continue;
    irq_set_handler(i, nullptr);
    irq_set_chip(i, &no_irq_chip);
    irq_set_chip_data(i, nullptr);
    irq_modify_status(i, clr, set);
  }
}

// ---- Domain chips -----------------------------------------------------------------------------

int irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct, const char *name,
                                   irq_flow_handler_t handler, unsigned int clr, unsigned int set,
                                   enum irq_gc_flags gcflags) {
  // A domain holds one set of generic chips; a second call gets -EBUSY.
  if (d->gc) return -EBUSY;
  if (irqs_per_chip <= 0) return -EINVAL;
  // Rounded-up division: revmap_size 70 with 32 per chip gives 3 chips, the last covering hardware
  // numbers 64 to 95.
  int numchips = (int)((d->revmap_size + (unsigned int)irqs_per_chip - 1) / (unsigned int)irqs_per_chip);
  // A domain with revmap_size 0 yields no chips and is refused.
  if (!numchips) return -EINVAL;
  size_t gc_sz = sizeof(struct irq_chip_generic) + (size_t)num_ct * sizeof(struct irq_chip_type);
  // One block holds the header, numchips chip pointers, then the chips themselves at gc_sz each.
  size_t sz = sizeof(struct irq_domain_chip_generic) + (size_t)numchips * (sizeof(void *) + gc_sz);
  auto *dgc = static_cast<struct irq_domain_chip_generic *>(kzalloc(sz, GFP_KERNEL));
  if (!dgc) return -ENOMEM;
  dgc->irqs_per_chip = (unsigned int)irqs_per_chip;
  dgc->num_chips = (unsigned int)numchips;
  dgc->irq_flags_to_set = set;
  dgc->irq_flags_to_clear = clr;
  dgc->gc_flags = gcflags;
  d->gc = dgc;
  // The chips follow the pointer array in the same block.
  char *tmp = reinterpret_cast<char *>(&dgc->gc[numchips]);
  for (int i = 0; i < numchips; i++) {
    auto *gc = reinterpret_cast<struct irq_chip_generic *>(tmp);
    dgc->gc[i] = gc;
    // For a domain chip irq_base is its first hardware number, i times irqs_per_chip, and reg_base
    // starts null.
    irq_init_generic_chip(gc, name, num_ct, (unsigned int)(i * irqs_per_chip), nullptr, handler);
    gc->domain = d;
    if (gcflags & IRQ_GC_BE_IO) {
      gc->reg_readl = irq_readl_be;
      gc->reg_writel = irq_writel_be;
    }
    // Chips are listed before any line is mapped; irq_gc_get_irq_data returns null for them, so
    // the chip-type hooks skip them while gc->suspend and gc->resume still run.
    gc_list_add(gc);
    tmp += gc_sz;
  }
  d->name = name;
  return 0;
}

static struct irq_chip_generic *__irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq, int *err) {
  auto *dgc = static_cast<struct irq_domain_chip_generic *>(d->gc);
  if (!dgc) {
    *err = -ENODEV;
    return nullptr;
  }
  // hw_irq 40 with 32 per chip selects chip 1; an index past the last chip gets -EINVAL, a domain
  // without chips -ENODEV.
  unsigned int idx = hw_irq / dgc->irqs_per_chip;
  if (idx >= dgc->num_chips) {
    *err = -EINVAL;
    return nullptr;
  }
  return dgc->gc[idx];
}

struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq) {
  int err;
  // The error code is dropped; either failure yields nullptr.
  return __irq_get_domain_generic_chip(d, hw_irq, &err);
}

int irq_map_generic_chip(struct irq_domain *d, unsigned int virq, unsigned long hw_irq) {
  int err = 0;
  struct irq_chip_generic *gc = __irq_get_domain_generic_chip(d, (unsigned int)hw_irq, &err);
  if (!gc) return err;
  auto *dgc = static_cast<struct irq_domain_chip_generic *>(d->gc);
  // The bit inside the chip: hw_irq 40 with 32 per chip is bit 8 of chip 1.
  unsigned int idx = (unsigned int)hw_irq % dgc->irqs_per_chip;
  if (gc->unmappable & (1ul << idx)) return -ENOTSUPP;
  // A hardware line can be mapped once; a second mapping gets -EBUSY.
  if (gc->installed & (1ul << idx)) return -EBUSY;
  struct irq_chip_type *ct = gc->chip_types;
  // The mask cache is seeded on the chip's first mapping only, under the chip lock with interrupts
  // saved.
  if (!gc->installed) {
    unsigned long flags;
    raw_spin_lock_irqsave(&gc->lock, flags);
    irq_gc_init_mask_cache(gc, dgc->gc_flags);
    raw_spin_unlock_irqrestore(&gc->lock, flags);
  }
  gc->installed |= 1ul << idx;
  struct irq_data *data = irq_domain_get_irq_data(d, virq);
  if (!(dgc->gc_flags & IRQ_GC_NO_MASK)) gc_set_line_mask(ct, data, idx);
  // Every mapped line gets the first chip type's chip and flow handler, with the generic chip as
  // chip data.
  irq_domain_set_info(d, virq, hw_irq, &ct->chip, gc, ct->handler, nullptr, nullptr);
  irq_modify_status(virq, dgc->irq_flags_to_clear, dgc->irq_flags_to_set);
  return 0;
}

const struct irq_domain_ops irq_generic_chip_ops = {
    .map = irq_map_generic_chip,
    .xlate = irq_domain_xlate_onetwocell,
};

// ---- System-core hooks ------------------------------------------------------------------------

// A line of the chip for the hooks: the first of a fixed range, the lowest mapped of a domain.
static struct irq_data *irq_gc_get_irq_data(struct irq_chip_generic *gc) {
  if (!gc->domain) return irq_get_irq_data(gc->irq_base);
  if (!gc->installed) return nullptr;
  // For a domain chip irq_base is a hardware number: irq_base 32 with installed 0b100 looks up
  // hardware 34, and no mapping yields null.
  unsigned int virq = irq_find_mapping(gc->domain, gc->irq_base + (unsigned int)__builtin_ctzl(gc->installed));
  return virq ? irq_get_irq_data(virq) : nullptr;
}

// Per chip, the first type's irq_suspend runs before gc->suspend; the result is always 0.
static int irq_gc_suspend() {
  struct irq_chip_generic *gc;
  list_for_each_entry(gc, &gc_list, list) {
    struct irq_chip_type *ct = gc->chip_types;
    if (ct->chip.irq_suspend) {
      struct irq_data *data = irq_gc_get_irq_data(gc);
      if (data) ct->chip.irq_suspend(data);
    }
    if (gc->suspend) gc->suspend(gc);
  }
  return 0;
}

// The reverse of suspend: gc->resume first, then the first type's irq_resume.
static void irq_gc_resume() {
  struct irq_chip_generic *gc;
  list_for_each_entry(gc, &gc_list, list) {
    struct irq_chip_type *ct = gc->chip_types;
    if (gc->resume) gc->resume(gc);
    if (ct->chip.irq_resume) {
      struct irq_data *data = irq_gc_get_irq_data(gc);
      if (data) ct->chip.irq_resume(data);
    }
  }
}

// Only the first chip type's irq_pm_shutdown runs; gc has no shutdown callback here.
static void irq_gc_shutdown() {
  struct irq_chip_generic *gc;
  list_for_each_entry(gc, &gc_list, list) {
    struct irq_chip_type *ct = gc->chip_types;
    if (ct->chip.irq_pm_shutdown) {
      struct irq_data *data = irq_gc_get_irq_data(gc);
      if (data) ct->chip.irq_pm_shutdown(data);
    }
  }
}

struct syscore_ops irq_gc_syscore_ops = {
    .suspend = irq_gc_suspend,
    .resume = irq_gc_resume,
    .shutdown = irq_gc_shutdown,
};

static int irq_gc_init_ops() {
  register_syscore_ops(&irq_gc_syscore_ops);
  return 0;
}
// Registered once; chips are reached whenever they were added, because each hook walks gc_list at
// the time it runs.
device_initcall(irq_gc_init_ops);
