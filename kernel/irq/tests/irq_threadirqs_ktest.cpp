// Forced threading, in a boot with "threadirqs": plain handlers run in their line's thread with
// bottom halves off, handlers that must stay in hard-interrupt context do, and softirqs raised
// in hard interrupts go to ksoftirqd.
#include <vorex/interrupt.h>
#include <vorex/irqdesc.h>
#include <vorex/ktest.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/string.h>

#include "irq_test_fixture.h"
#include "wait_until.h"

namespace {

// A chip with only a name and no operations, so handle_simple_irq has nothing to call on it.
struct irq_chip forced_chip = {.name = "forced"};

// Context seen by the last run. The test polls runs while another context writes it, hence
// volatile.
struct seen {
  volatile int runs;
  bool hardirq, softirq;
  char comm[16];
} seen_plain, seen_nothread, seen_tasklet;

void record(struct seen *s) {
  s->hardirq = in_irq();
  s->softirq = in_softirq();
  memcpy(s->comm, current->comm, sizeof(s->comm));
  s->runs = s->runs + 1;
}

void tasklet_fn(unsigned long) { record(&seen_tasklet); }
// The IRQF_NO_THREAD handler schedules this tasklet from a hard interrupt.
DECLARE_TASKLET(forced_tasklet, tasklet_fn, 0);

irqreturn_t plain_handler(int, void *) {
  record(&seen_plain);
  return IRQ_HANDLED;
}
irqreturn_t nothread_handler(int, void *) {
  record(&seen_nothread);
  tasklet_schedule(&forced_tasklet);
  return IRQ_HANDLED;
}

int dev;

}  // namespace

KTEST_ALONE(irq_threadirqs, handlers_run_in_threads) {
  irqs_on_section on;
  // A boot without "threadirqs" stops here, because nothing below would hold.
  KASSERT_TRUE(force_irqthreads);
  irq_test_boot();
  irq_set_chip_and_handler(151, &forced_chip, handle_simple_irq);
  irq_set_chip_and_handler(152, &forced_chip, handle_simple_irq);
  KASSERT_EQ(0, request_irq(151, plain_handler, 0, "plain", &dev));
  KASSERT_EQ(0, request_irq(152, nothread_handler, IRQF_NO_THREAD, "nothread", &dev));
  KEXPECT_TRUE(irq_to_desc(151)->action->thread != nullptr);
  // Forced threading makes the action oneshot, so the line stays masked until the thread finishes.
  KEXPECT_TRUE(irq_to_desc(151)->action->flags & IRQF_ONESHOT);
  KEXPECT_TRUE(irq_to_desc(152)->action->thread == nullptr);

  irq_test_deliver(151);
  KEXPECT_WITHIN(100, seen_plain.runs == 1);
  KEXPECT_EQ(0, strcmp(seen_plain.comm, "irq/151-plain"));
  // The handler runs in its thread with bottom halves off, so in_softirq() is true outside
  // hard-interrupt context.
  KEXPECT_TRUE(!seen_plain.hardirq && seen_plain.softirq);

  irq_test_deliver(152);
  // Expected at once, without waiting: an IRQF_NO_THREAD handler runs inside the delivery itself.
  KEXPECT_EQ(1, seen_nothread.runs);
  KEXPECT_TRUE(seen_nothread.hardirq);
  KEXPECT_WITHIN(100, seen_tasklet.runs == 1);
  KEXPECT_EQ(0, strncmp(seen_tasklet.comm, "ksoftirqd/", 10));

  free_irq(151, &dev);
  free_irq(152, &dev);
  // The chip comes off before the descriptors are freed.
  irq_set_chip_and_handler(151, nullptr, nullptr);
  irq_set_chip_and_handler(152, nullptr, nullptr);
  irq_free_desc(151);
  irq_free_desc(152);
}
