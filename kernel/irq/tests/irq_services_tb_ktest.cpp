// The interrupt services with real events: lines driven by the model's test register block
// (board option --test-block) through the SoC's level-1 controller. The suite runs only when
// named, in a boot with the block.
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irqdesc.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/serial_8250.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "irq_test_fixture.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

constexpr u32 kTestBlock = 0x4FF000;
u32 word_of(int irq) { return kTestBlock + 4 * ((irq - 1) / 32); }
u32 bit_of(int irq) { return 1u << ((irq - 1) % 32); }
void raise(int irq) { tlmd_reg_write_sync(word_of(irq), tlmd_reg_read(word_of(irq)) | bit_of(irq)); }
void lower(int irq) { tlmd_reg_write_sync(word_of(irq), tlmd_reg_read(word_of(irq)) & ~bit_of(irq)); }
bool block_present() {
  raise(70);
  bool there = tlmd_reg_read(word_of(70)) & bit_of(70);
  lower(70);
  return there;
}

int dev;
volatile int hard_runs, thread_runs;
volatile bool hold;
bool masked_during_run;

irqreturn_t lowering_thread(int irq, void *) {
  masked_during_run = irqd_irq_masked(irq_get_irq_data((unsigned int)irq));
  thread_runs = thread_runs + 1;
  while (hold) msleep(1);
  lower(irq);
  return IRQ_HANDLED;
}

irqreturn_t never_lowers(int, void *) {
  hard_runs = hard_runs + 1;
  return IRQ_NONE;
}

}  // namespace

KTEST_ALONE(irq_services_tb, threaded_handler_on_a_real_line) {
  irqs_on_section on;
  KASSERT_TRUE(block_present());
  thread_runs = 0;
  hold = true;
  KASSERT_EQ(0, request_threaded_irq(40, nullptr, lowering_thread, IRQF_ONESHOT, "ktest", &dev));
  struct task_struct *t = irq_to_desc(40)->action->thread;
  KEXPECT_EQ(0, strcmp(t->comm, "irq/40-ktest"));
  KEXPECT_EQ((unsigned int)SCHED_FIFO, t->policy);
  KEXPECT_EQ(50u, t->rt_priority);
  raise(40);
  KEXPECT_WITHIN(100, thread_runs == 1);
  KEXPECT_TRUE(masked_during_run);
  hold = false;
  KEXPECT_WITHIN(100, !irqd_irq_masked(irq_get_irq_data(40)));
  msleep(20);
  KEXPECT_EQ(1, thread_runs);
  free_irq(40, &dev);
}

// A line whose handler never quiets the device storms until spurious detection switches it off.
KTEST_ALONE(irq_services_tb, storm_is_switched_off) {
  irqs_on_section on;
  KASSERT_TRUE(block_present());
  hard_runs = 0;
  u64 from = log_seq_now();
  KASSERT_EQ(0, request_irq(3, never_lowers, 0, "storm", &dev));
  raise(3);
  KEXPECT_WITHIN(10000, irqd_irq_disabled(irq_get_irq_data(3)));
  KEXPECT_TRUE(log_has(from, "Disabling IRQ #3"));
  KEXPECT_TRUE(hard_runs >= 100000);
  int runs = hard_runs;
  msleep(50);
  KEXPECT_EQ(runs, hard_runs);
  lower(3);
  free_irq(3, &dev);
}

KTEST_ALONE(irq_services_tb, autoprobe) {
  irqs_on_section on;
  KASSERT_TRUE(block_present());
  irq_clear_status_flags(40, IRQ_NOPROBE);
  irq_clear_status_flags(70, IRQ_NOPROBE);
  struct {
    int raised[2];
    int want;
  } rows[] = {{{40, 0}, 40}, {{70, 40}, -40}, {{0, 0}, 0}};
  for (auto &row : rows) {
    unsigned long mask = probe_irq_on();
    for (int irq : row.raised)
      if (irq) raise(irq);
    msleep(5);
    KEXPECT_EQ(row.want, probe_irq_off(mask));
    lower(40);
    lower(70);
  }
  irq_set_status_flags(40, IRQ_NOPROBE);
  irq_set_status_flags(70, IRQ_NOPROBE);

  // The 8250 port finds its own line by making the UART raise it.
  struct uart_8250_port *up = serial8250_get_port(0);
  KASSERT_TRUE(up != nullptr && up->port.irq == 62);
  KASSERT_TRUE(irq_to_desc(62)->action == nullptr);
  irq_clear_status_flags(62, IRQ_NOPROBE);
  up->port.irq = 0;
  serial8250_autoconfig_irq(up);
  // The probe's test byte went out on the console: end its line before the next report.
  printk(KERN_INFO "\n");
  KEXPECT_EQ(62u, up->port.irq);
  up->port.irq = 62;
  irq_set_status_flags(62, IRQ_NOPROBE);
}
