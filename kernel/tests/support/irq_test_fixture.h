// Shared set-up of the interrupt-core suites: the descriptor table and the softirq vectors exist
// (the suites may run before start-up has reached them), and a test chip over the spare numbers
// 137-159 whose operations append one letter each to a log.
#pragma once

#include <vorex/interrupt.h>
#include <vorex/irqdesc.h>
#include <vorex/irqflags.h>
#include <vorex/percpu.h>
#include <vorex/string.h>

// Start-up has not reached early_irq_init yet when the cases run right after the architecture
// set-up; then they run it (and softirq_init) themselves, once. Before the slab allocator the
// first per-CPU chunk's map cannot grow, so that early run counts events only on the first lines
// and would leave the slab caches no room: the counters go back, except on the two lines whose
// events the cases count. Start-up's own early_irq_init gives every line its counter later.
static inline void irq_test_boot() {
  if (irq_desc[0].irq_data.common) return;
  early_irq_init();
  softirq_init();
  for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
    free_percpu(irq_desc[irq].kstat_irqs);
    irq_desc[irq].kstat_irqs = nullptr;
  }
  static const unsigned int counted[] = {140, 150};
  for (unsigned int irq : counted)
    irq_desc[irq].kstat_irqs = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), alignof(unsigned int)));
}

// The operation log: M mask, U unmask, A ack, E eoi, H the test handler.
struct irq_test_log {
  char text[64];
  unsigned int len;
  void add(char c) {
    if (len + 1 < sizeof(text)) text[len++] = c;
    text[len] = '\0';
  }
  void clear() { len = 0; text[0] = '\0'; }
  bool is(const char *want) const { return strcmp(text, want) == 0; }
};
extern struct irq_test_log irq_test_log;
extern struct irq_chip irq_test_chip;

// One event on `irq` as the interrupt entry delivers it: interrupts off, irq_enter,
// generic_handle_irq, irq_exit.
static inline int irq_test_deliver(unsigned int irq) {
  unsigned long flags;
  local_irq_save(flags);
  irq_enter();
  int ret = generic_handle_irq(irq);
  irq_exit();
  local_irq_restore(flags);
  return ret;
}

// Process context as the cases model it: interrupts on (the suites may run while start-up still
// has them off). Restores the state on exit.
class irqs_on_section {
 public:
  irqs_on_section() {
    local_irq_save(flags_);
    local_irq_enable();
  }
  ~irqs_on_section() { local_irq_restore(flags_); }
 private:
  unsigned long flags_;
};
