// The core's two chips ("none" on every free line, "dummy" for lines needing no controller work),
// the flow handler of free lines and the descriptor dump they print.
#include <vorex/kallsyms.h>
#include <vorex/printk.h>

#include "internals.h"

// A report: the line may be running on the other CPU, so its state is read as it stands.
void print_irq_desc(unsigned int irq, struct irq_desc *desc) {
  printk(KERN_DEFAULT "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, READ_ONCE(desc->depth),
         desc->irq_count, desc->irqs_unhandled);
  printk(KERN_DEFAULT "->handle_irq():  %p, %pS\n", IRQ_FN(desc->handle_irq), IRQ_FN(desc->handle_irq));
  printk(KERN_DEFAULT "->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
  printk(KERN_DEFAULT "->action(): %p\n", desc->action);
  if (desc->action)
    printk(KERN_DEFAULT "->action->handler(): %p, %pS\n", IRQ_FN(desc->action->handler),
           IRQ_FN(desc->action->handler));
  static const struct { unsigned int bit; bool istate; const char *name; } bits[] = {
      {IRQ_LEVEL, false, "IRQ_LEVEL"},         {IRQ_PER_CPU, false, "IRQ_PER_CPU"},
      {IRQ_NOPROBE, false, "IRQ_NOPROBE"},     {IRQ_NOREQUEST, false, "IRQ_NOREQUEST"},
      {IRQ_NOTHREAD, false, "IRQ_NOTHREAD"},   {IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN"},
      {IRQS_AUTODETECT, true, "IRQS_AUTODETECT"}, {IRQS_REPLAY, true, "IRQS_REPLAY"},
      {IRQS_WAITING, true, "IRQS_WAITING"},    {IRQS_PENDING, true, "IRQS_PENDING"},
  };
  for (const auto &b : bits)
    if ((b.istate ? READ_ONCE(desc->istate) : desc->status_use_accessors) & b.bit) printk(KERN_DEFAULT "%14s set\n", b.name);
}

void handle_bad_irq(struct irq_desc *desc) {
  unsigned int irq = irq_desc_get_irq(desc);
  print_irq_desc(irq, desc);
  kstat_incr_irqs_this_cpu(desc);
  ack_bad_irq(irq);
}

static void ack_bad(struct irq_data *data) {
  struct irq_desc *desc = irq_data_to_desc(data);
  print_irq_desc(data->irq, desc);
  ack_bad_irq(data->irq);
}

static void noop(struct irq_data *) {}
static unsigned int noop_ret(struct irq_data *) { return 0; }

struct irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_unmask = noop,
    .flags = IRQCHIP_SKIP_SET_WAKE,
};
