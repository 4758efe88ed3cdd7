// Interrupt latency in emulated instructions (two per Count tick), from the test block's write
// that raises a line: to the end of a hard handler, and to the end of a oneshot line's threaded
// handler (the thread woken, run, and the line unmasked again).
#include <asm/mipsregs.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>

#include "irq_test_fixture.h"

namespace {

constexpr u32 kWord1 = 0x4FF004;  // lines 33-64
constexpr u32 kBit40 = 1u << 7;
constexpr int kRounds = 16;
volatile u32 end_count;
volatile bool done;
int dev;

irqreturn_t stamp(int, void *) {
  end_count = read_c0_count();
  tlmd_reg_write_sync(kWord1, 0);
  done = true;
  return IRQ_HANDLED;
}

// Mean instructions from raising line 40 to the handler's stamp (and, threaded, to the unmask).
u32 latency(bool threaded) {
  u32 total = 0;
  for (int i = 0; i < kRounds; i++) {
    done = false;
    u32 c0 = read_c0_count();
    tlmd_reg_write_sync(kWord1, kBit40);
    // The kernel is not preemptive: the waits give the handler thread its turn.
    while (!done) _cond_resched();
    if (threaded)
      while (irqd_irq_masked(irq_get_irq_data(40))) _cond_resched();
    total += (threaded ? read_c0_count() : end_count) - c0;
  }
  return total * 2 / kRounds;
}

}  // namespace

KTEST_ALONE(bench_irq, hard_and_threaded_latency) {
  irqs_on_section on;
  tlmd_reg_write_sync(kWord1, kBit40);
  bool block = tlmd_reg_read(kWord1) & kBit40;
  tlmd_reg_write_sync(kWord1, 0);
  KASSERT_TRUE(block);
  KASSERT_EQ(0, request_irq(40, stamp, 0, "bench", &dev));
  u32 hard = latency(false);
  free_irq(40, &dev);
  KASSERT_EQ(0, request_threaded_irq(40, nullptr, stamp, IRQF_ONESHOT, "bench", &dev));
  u32 threaded = latency(true);
  free_irq(40, &dev);
  printk("ktest: bench irq to hard handler end %u instructions, to threaded handler end %u\n", hard, threaded);
  KEXPECT_TRUE(hard > 0 && threaded > hard);
  // A thread's wake-up and switch cost a few times the hard path, not orders of magnitude.
  KEXPECT_TRUE(threaded < 20 * hard);
}
