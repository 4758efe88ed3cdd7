// The CPU's own interrupt lines IP0 to IP7 ("MIPS"): masked and unmasked in Status, numbered
// 129 to 136 through a legacy domain, each with the per-CPU flow handler.
#include <asm/cpu-info.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <vorex/init.h>
#include <vorex/irq.h>
#include <vorex/irqdomain.h>
#include <vorex/printk.h>

static inline void irq_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tehb" ::: "memory"); }

static void unmask_mips_irq(struct irq_data *d) {
  write_c0_status(read_c0_status() | (1u << (8 + d->irq - MIPS_CPU_IRQ_BASE)));
  irq_hazard();
}

static void mask_mips_irq(struct irq_data *d) {
  write_c0_status(read_c0_status() & ~(1u << (8 + d->irq - MIPS_CPU_IRQ_BASE)));
  irq_hazard();
}

struct irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

// For CPUs with the MT extension, the software interrupts also clear their Cause bit when
// acknowledged. TLMIPSC has no MT extension, so this chip is never chosen here; the
// multithreading suspension around the Cause update is not needed on a CPU without MT.
static unsigned int mips_mt_cpu_irq_startup(struct irq_data *d) {
  write_c0_cause(read_c0_cause() & ~(1u << (8 + d->irq - MIPS_CPU_IRQ_BASE)));
  unmask_mips_irq(d);
  return 0;
}

static void mips_mt_cpu_irq_ack(struct irq_data *d) {
  write_c0_cause(read_c0_cause() & ~(1u << (8 + d->irq - MIPS_CPU_IRQ_BASE)));
  mask_mips_irq(d);
}

struct irq_chip mips_mt_cpu_irq_controller = {
    .name = "MIPS",
    .irq_startup = mips_mt_cpu_irq_startup,
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mips_mt_cpu_irq_ack,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mips_mt_cpu_irq_ack,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

static int mips_cpu_intc_map(struct irq_domain *, unsigned int irq, unsigned long hw) {
  struct irq_chip *chip = &mips_cpu_irq_controller;
  if (hw < 2 && (boot_cpu_data.ase_bits & CPU_ASE_MT)) chip = &mips_mt_cpu_irq_controller;
  irq_set_chip_and_handler(irq, chip, handle_percpu_irq);
  return 0;
}

static const struct irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

static void __init __mips_cpu_irq_init(struct device_node *of_node) {
  // Mask every CPU line and withdraw the software interrupts.
  write_c0_status(read_c0_status() & ~ST0_IM);
  write_c0_cause(read_c0_cause() & ~ST0_IM);
  struct irq_domain *domain =
      irq_domain_add_legacy(of_node, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops, nullptr);
  if (!domain) panic("Failed to add irqdomain for MIPS CPU");
}

void __init mips_cpu_irq_init() { __mips_cpu_irq_init(nullptr); }

int __init mips_cpu_irq_of_init(struct device_node *of_node, struct device_node *) {
  __mips_cpu_irq_init(of_node);
  return 0;
}
