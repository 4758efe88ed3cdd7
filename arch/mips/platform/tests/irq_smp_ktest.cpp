// The L1 controller, dispatch and line moves, standby masks, cross-CPU calls and the TLB
// shortcut, on the board with both CPUs running. Lines are raised through the spare UARTs'
// transmit-empty interrupt (UART 1 on line 63, UART 2 on line 64).
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>
#include <asm/tlmd-irq.h>
#include <asm/tlmd-regs.h>
#include <asm/tlmd.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/mm_types.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

#include "wait_until.h"

extern struct mm_struct init_mm;

namespace {

constexpr u32 kIer = 4, kIerThre = 2;
u32 uart_of(int irq) { return irq == 63 ? TLMD_UART1 : TLMD_UART2; }
void raise(int irq) { tlmd_reg_write_sync(uart_of(irq) + kIer, kIerThre); }
void lower(int irq) { tlmd_reg_write_sync(uart_of(irq) + kIer, 0); }

int order[8];
volatile int served, served_on[2];
bool disable_in_handler;

irqreturn_t record(int irq, void *) {
  lower(irq);
  if (served < 8) order[served] = irq;
  served = served + 1;
  served_on[smp_processor_id()] = served_on[smp_processor_id()] + 1;
  if (disable_in_handler) disable_irq_nosync(irq);
  return IRQ_HANDLED;
}

u32 mask_status(u32 block, int irq) {
  return tlmd_reg_read(block + TLMD_L1_MASK_STATUS + 4 * ((irq - 1) / 32)) >> ((irq - 1) % 32) & 1;
}

int dev63, dev64;

bool request_both() {
  served = 0;
  served_on[0] = 0;
  served_on[1] = 0;
  disable_in_handler = false;
  return request_irq(63, record, 0, "ktest63", &dev63) == 0 &&
         request_irq(64, record, 0, "ktest64", &dev64) == 0;
}
void free_both() {
  lower(63);
  lower(64);
  (void)free_irq(63, &dev63);
  (void)free_irq(64, &dev64);
}

}  // namespace

KTEST_LATE(platform_irq, pending_lines_served_in_ascending_order) {
  KASSERT_TRUE(request_both());
  unsigned long flags;
  local_irq_save(flags);
  raise(64);
  raise(63);
  tlmd_intc_dispatch(TLMD_L1_CPU0);
  local_irq_restore(flags);
  KEXPECT_EQ(2, served);
  KEXPECT_EQ(63, order[0]);
  KEXPECT_EQ(64, order[1]);
  free_both();
}

KTEST_LATE(platform_irq, both_cpu_line_alternates_and_bound_line_stays) {
  KASSERT_TRUE(cpu_online(1));
  KASSERT_TRUE(request_both());
  struct cpumask both = CPU_MASK_ALL;
  KEXPECT_EQ(0, irq_set_affinity(63, &both));
  KEXPECT_EQ(0u, next_cpu[63]);
  KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU0, 63));
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU1, 63));

  unsigned long flags;
  local_irq_save(flags);
  raise(63);
  tlmd_intc_dispatch(TLMD_L1_CPU0);
  local_irq_restore(flags);
  KEXPECT_EQ(1, served_on[0]);
  // Moved: masked here, unmasked at CPU 1.
  KEXPECT_EQ(1u, next_cpu[63]);
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU0, 63));
  KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU1, 63));

  // The next occurrence is CPU 1's, which moves it back.
  raise(63);
  // CPU 1 serves it, then moves it back after its handler returns: the move table first, then
  // the two mask words, so wait for the last of them.
  for (int i = 0; i < 100000000 && (served_on[1] == 0 || *(volatile u32 *)&next_cpu[63] != 0 ||
                                    mask_status(TLMD_L1_CPU0, 63));
       i++) {
  }
  KEXPECT_EQ(1, served_on[1]);
  KEXPECT_EQ(0u, next_cpu[63]);
  KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU0, 63));
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU1, 63));

  // Bound to CPU 1: masked at CPU 0, and never moved.
  struct cpumask one = {{2}};
  KEXPECT_EQ(0, irq_set_affinity(64, &one));
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU0, 64));
  KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU1, 64));
  raise(64);
  // The flow handler unmasks it again once the handler has run.
  for (int i = 0; i < 100000000 && (served_on[1] < 2 || mask_status(TLMD_L1_CPU1, 64)); i++) {
  }
  KEXPECT_EQ(2, served_on[1]);
  KEXPECT_EQ(1u, next_cpu[64]);
  KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU1, 64));
  struct cpumask zero = {{1}};
  (void)irq_set_affinity(63, &zero);
  (void)irq_set_affinity(64, &zero);
  free_both();
}

// With CPU 1 down ("nosmp"), a line whose affinity still holds both CPUs stays at CPU 0 after
// each occurrence: moving it would leave it unmasked only in a block nobody serves, and the
// console's transmit interrupt would never come again.
KTEST_ALONE(platform_irq_up, both_cpu_line_stays_while_cpu1_is_down) {
  KASSERT_TRUE(!cpu_online(1));
  KASSERT_TRUE(request_both());
  struct cpumask both = CPU_MASK_ALL;
  KEXPECT_EQ(0, irq_set_affinity(63, &both));
  unsigned long flags;
  for (int round = 1; round <= 2; round++) {
    local_irq_save(flags);
    raise(63);
    tlmd_intc_dispatch(TLMD_L1_CPU0);
    local_irq_restore(flags);
    KEXPECT_EQ(round, served_on[0]);
    KEXPECT_EQ(0u, next_cpu[63]);
    KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU0, 63));
  }
  struct cpumask zero = {{1}};
  (void)irq_set_affinity(63, &zero);
  free_both();
}

// A line its handler disabled stays masked in both blocks instead of moving to the other CPU.
KTEST_LATE(platform_irq, line_disabled_by_its_handler_stays_masked) {
  KASSERT_TRUE(request_both());
  struct cpumask both = CPU_MASK_ALL;
  KEXPECT_EQ(0, irq_set_affinity(63, &both));
  disable_in_handler = true;
  unsigned long flags;
  local_irq_save(flags);
  raise(63);
  tlmd_intc_dispatch(TLMD_L1_CPU0);
  local_irq_restore(flags);
  KEXPECT_EQ(1, served);
  KEXPECT_EQ(0u, next_cpu[63]);
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU0, 63));
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU1, 63));
  struct cpumask zero = {{1}};
  (void)irq_set_affinity(63, &zero);
  free_both();
}

// Nothing serves the block of an offline CPU: when CPU 1 goes down, the lines its block
// delivers move to CPU 0's with their masks. An unmasked line is served by CPU 0 from then on;
// one its handler disabled stays masked until it is enabled again, then at CPU 0.
KTEST_LATE(platform_irq, lines_of_a_cpu_going_offline_move_to_cpu0) {
  KASSERT_TRUE(cpu_online(1));
  KASSERT_TRUE(request_both());
  struct cpumask both = CPU_MASK_ALL, one = {{2}}, zero = {{1}};
  KEXPECT_EQ(0, irq_set_affinity(63, &both));
  unsigned long flags;
  local_irq_save(flags);
  raise(63);
  tlmd_intc_dispatch(TLMD_L1_CPU0);
  local_irq_restore(flags);
  KEXPECT_EQ(1u, next_cpu[63]);
  KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU1, 63));
  KEXPECT_EQ(0, irq_set_affinity(64, &one));
  disable_in_handler = true;
  raise(64);
  KEXPECT_WITHIN(100, served_on[1] == 1 && mask_status(TLMD_L1_CPU1, 64));
  disable_in_handler = false;

  KASSERT_EQ(0, cpu_down(1));
  KEXPECT_EQ(0u, next_cpu[63]);
  KEXPECT_EQ(0u, mask_status(TLMD_L1_CPU0, 63));
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU1, 63));
  KEXPECT_EQ(0u, next_cpu[64]);
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU0, 64));
  KEXPECT_EQ(1u, mask_status(TLMD_L1_CPU1, 64));
  raise(63);
  KEXPECT_WITHIN(100, served_on[0] == 2);
  enable_irq(64);
  raise(64);
  KEXPECT_WITHIN(100, served_on[0] == 3);

  KEXPECT_EQ(0, cpu_up(1));
  (void)irq_set_affinity(63, &zero);
  (void)irq_set_affinity(64, &zero);
  free_both();
}

KTEST_LATE(platform_irq, standby_masks_all_but_the_wake_line_and_restores) {
  u32 before[3], during[3], after[3];
  unsigned long flags;
  local_irq_save(flags);
  for (int w = 0; w < 3; w++) before[w] = tlmd_reg_read(TLMD_L1_CPU0 + TLMD_L1_MASK_STATUS + 4 * w);
  tlmd_irq_standby_enter(TLMD_IRQ_AON);
  for (int w = 0; w < 3; w++) during[w] = tlmd_reg_read(TLMD_L1_CPU0 + TLMD_L1_MASK_STATUS + 4 * w);
  tlmd_irq_standby_exit();
  for (int w = 0; w < 3; w++) after[w] = tlmd_reg_read(TLMD_L1_CPU0 + TLMD_L1_MASK_STATUS + 4 * w);
  local_irq_restore(flags);
  KEXPECT_EQ(~0u, during[0]);
  KEXPECT_EQ(~(1u << 18), during[1]);
  KEXPECT_EQ(~0u, during[2]);
  for (int w = 0; w < 3; w++) KEXPECT_EQ(before[w], after[w]);
}

namespace {
volatile int calls_on_1;
void count_call(void *) {
  if (smp_processor_id() == 1) calls_on_1 = calls_on_1 + 1;
}
}  // namespace

KTEST_LATE(platform_smp, cross_calls_reach_cpu1) {
  KASSERT_TRUE(cpu_online(1));
  calls_on_1 = 0;
  for (int i = 0; i < 1000; i++) KASSERT_EQ(0, smp_call_function_single(1, count_call, nullptr, 1));
  KEXPECT_EQ(1000, calls_on_1);
}

// Only the current task uses the address space: the other CPU's ASID is renewed (1) without
// interrupting it, and a word that is 0 stays 0; with a second user it is cross-called.
KTEST_LATE(platform_smp, flush_tlb_page_renews_the_other_asid) {
  KASSERT_TRUE(cpu_online(1));
  static struct mm_struct mm = {};
  mm.pgd = init_mm.pgd;
  struct vm_area_struct vma = {.vm_start = 0x400000, .vm_end = 0x401000, .vm_mm = &mm, .vm_flags = VM_READ};
  struct mm_struct *saved = current_active_mm();
  set_current_active_mm(&mm);
  atomic_set(&mm.mm_users, 1);
  mm.context.asid[1] = 0x105;
  flush_tlb_page(&vma, 0x400000);
  KEXPECT_EQ(1u, mm.context.asid[1]);
  mm.context.asid[1] = 0;
  flush_tlb_page(&vma, 0x400000);
  KEXPECT_EQ(0u, mm.context.asid[1]);
  atomic_set(&mm.mm_users, 2);
  mm.context.asid[1] = 0x105;
  calls_on_1 = 0;
  flush_tlb_page(&vma, 0x400000);
  KEXPECT_EQ(0x105u, mm.context.asid[1]);
  set_current_active_mm(saved);
}
