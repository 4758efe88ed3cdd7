// Dispatch checks that need lines the board's devices cannot raise at will, and a count of the
// software interrupts each thread takes: the model's test register block (board option
// --test-block, SoC offset 0x4FF000). The suite runs only when named, in a boot with the block.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/time.h>
#include <asm/tlmd-irq.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/cpumask.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irqdesc.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/smp.h>

namespace {

constexpr u32 kTestBlock = 0x4FF000;
constexpr u32 kSoftIrqs = kTestBlock + 0x10;  // + 4 * thread
constexpr u32 kCauseSoft1 = 1u << 9, kCauseTimer = 1u << 15;  // Cause.IP1, Cause.IP7

// Lines no device of the board drives: one in each register word.
constexpr int kLine0 = 3, kLine1 = 40, kLine2 = 70;

u32 word_of(int irq) { return kTestBlock + 4 * ((irq - 1) / 32); }
u32 bit_of(int irq) { return 1u << ((irq - 1) % 32); }
void raise(int irq) { tlmd_reg_write_sync(word_of(irq), tlmd_reg_read(word_of(irq)) | bit_of(irq)); }
void lower(int irq) { tlmd_reg_write_sync(word_of(irq), tlmd_reg_read(word_of(irq)) & ~bit_of(irq)); }

bool block_present() {
  raise(kLine2);
  bool there = tlmd_reg_read(word_of(kLine2)) & bit_of(kLine2);
  lower(kLine2);
  return there;
}

int order[8];
volatile int served;
unsigned int timer_count_seen;  // the timer line's count on this CPU when a line was served

irqreturn_t record(int irq, void *) {
  lower(irq);
  if (served < 8) order[served] = irq;
  served = served + 1;
  timer_count_seen = kstat_irqs_cpu(MIPS_CPU_IRQ_BASE + 7, smp_processor_id());
  return IRQ_HANDLED;
}

int dev[3];
const int lines[3] = {kLine0, kLine1, kLine2};

bool request_lines() {
  served = 0;
  for (int i = 0; i < 3; i++)
    if (request_irq(lines[i], record, 0, "ktest-tb", &dev[i])) return false;
  return true;
}
void free_lines() {
  for (int i = 0; i < 3; i++) {
    lower(lines[i]);
    (void)free_irq(lines[i], &dev[i]);
  }
}

}  // namespace

// One pass over CPU 0's block serves word 0's line before word 1's, and word 1's before word 2's,
// whatever order they were raised in.
KTEST_ALONE(platform_tb, words_served_in_order) {
  KASSERT_TRUE(block_present());
  KASSERT_TRUE(request_lines());
  unsigned long flags;
  local_irq_save(flags);
  raise(kLine2);
  raise(kLine1);
  raise(kLine0);
  tlmd_intc_dispatch(TLMD_L1_CPU0);
  local_irq_restore(flags);
  KEXPECT_EQ(3, served);
  KEXPECT_EQ(kLine0, order[0]);
  KEXPECT_EQ(kLine1, order[1]);
  KEXPECT_EQ(kLine2, order[2]);
  free_lines();
}

// With an L1 line (IP2) and the CPU timer (IP7) both pending, one dispatch serves the line first.
KTEST_ALONE(platform_tb, ip2_before_ip7) {
  KASSERT_TRUE(block_present());
  KASSERT_TRUE(request_lines());
  unsigned long flags;
  local_irq_save(flags);
  // The tick comes within a millisecond; wait for it with interrupts off.
  for (int i = 0; i < 10000000 && !(read_c0_cause() & kCauseTimer); i++) {
  }
  bool timer_pending = read_c0_cause() & kCauseTimer;
  raise(kLine1);
  unsigned int before = kstat_irqs_cpu(MIPS_CPU_IRQ_BASE + 7, 0);
  plat_irq_dispatch();
  unsigned int after = kstat_irqs_cpu(MIPS_CPU_IRQ_BASE + 7, 0);
  local_irq_restore(flags);
  KEXPECT_TRUE(timer_pending);
  KEXPECT_EQ(1, served);
  KEXPECT_EQ(before, timer_count_seen);  // the timer had not been served yet
  KEXPECT_EQ(before + 1, after);          // and was served in the same dispatch
  free_lines();
}

// Counts of the interrupt core's per-CPU columns: a line bound to CPU 1 counts there only.
KTEST_ALONE(platform_tb, per_cpu_counts_on_cpu1) {
  KASSERT_TRUE(cpu_online(1));
  KASSERT_TRUE(block_present());
  KASSERT_TRUE(request_lines());
  struct irq_data *d = irq_get_irq_data(kLine1);
  struct cpumask one = {{2}};
  KASSERT_EQ(0, d->chip->irq_set_affinity(d, &one, false));
  cpumask_copy(&d->common->affinity, &one);
  unsigned int on0 = kstat_irqs_cpu(kLine1, 0), on1 = kstat_irqs_cpu(kLine1, 1);
  for (int n = 1; n <= 3; n++) {
    raise(kLine1);
    for (int i = 0; i < 100000000 && served < n; i++) {
    }
  }
  KEXPECT_EQ(3, served);
  KEXPECT_EQ(on0, kstat_irqs_cpu(kLine1, 0));
  KEXPECT_EQ(on1 + 3, kstat_irqs_cpu(kLine1, 1));
  KEXPECT_EQ(on0 + on1 + 3, kstat_irqs(kLine1));
  struct cpumask zero = {{1}};
  (void)d->chip->irq_set_affinity(d, &zero, false);
  cpumask_copy(&d->common->affinity, &zero);
  free_lines();
}

namespace {
volatile int parked, calls_on_1;
// Runs on CPU 1 inside its IPI handler, interrupts off: it holds CPU 1 there until both IPIs
// of the check have been sent (the reschedule raises CPU 1's software interrupt; the
// cross-call follows within a few hundred instructions of CPU 0, far less than the wait).
void park(void *) {
  parked = 1;
  for (int i = 0; i < 100000000 && !(read_c0_cause() & kCauseSoft1); i++) {
  }
  for (int i = 0; i < 20000; i++) __asm__ __volatile__("");
}
void count_call(void *) {
  if (smp_processor_id() == 1) calls_on_1 = calls_on_1 + 1;
}
}  // namespace

// A reschedule and a cross-call sent to CPU 1 before it takes the interrupt are both handled
// by one interrupt.
KTEST_ALONE(platform_tb, reschedule_and_call_in_one_interrupt) {
  KASSERT_TRUE(cpu_online(1));
  KASSERT_TRUE(block_present());
  parked = 0;
  calls_on_1 = 0;
  KASSERT_EQ(0, smp_call_function_single(1, park, nullptr, 0));
  for (int i = 0; i < 100000000 && !parked; i++) {
  }
  KASSERT_TRUE(parked);
  tlmd_reg_write_sync(kSoftIrqs + 4, 0);
  smp_send_reschedule(1);
  KASSERT_EQ(0, smp_call_function_single(1, count_call, nullptr, 1));
  KEXPECT_EQ(1, calls_on_1);
  KEXPECT_EQ(1u, tlmd_reg_read(kSoftIrqs + 4));
  // The block's count is the model's: a cross-call that waits costs CPU 1 one more.
  KASSERT_EQ(0, smp_call_function_single(1, count_call, nullptr, 1));
  KEXPECT_EQ(2u, tlmd_reg_read(kSoftIrqs + 4));
}
