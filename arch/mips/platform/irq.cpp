// The SoC's level-1 interrupt controller ("TLMD L1") and the dispatch of the CPU's lines: IP2
// carries CPU 0's L1 block, IP3 CPU 1's, the others go straight to their interrupt numbers.
// Lines whose affinity holds both CPUs move to the other CPU after each occurrence.
#include <asm/irq.h>
#include <asm/irqflags.h>
#include <vorex/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tlmd-irq.h>
#include <asm/tlmd-regs.h>
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/irq.h>
#include <vorex/irqdesc.h>
#include <vorex/smp.h>

#include <asm/time.h>

u32 next_cpu[161];
u32 tlmd_irq_state[3];

static u32 l1_block(u32 cpu) { return cpu ? TLMD_L1_CPU1 : TLMD_L1_CPU0; }
static u32 l1_word(u32 block, u32 group, int irq) { return block + group + 4 * ((irq - 1) / 32); }
static u32 l1_bit(int irq) { return 1u << ((irq - 1) % 32); }

static void l1_write(u32 block, u32 group, int irq) {
  tlmd_reg_write_sync(l1_word(block, group, irq), l1_bit(irq));
}

static bool l1_line(int irq) { return irq >= 1 && irq <= 96; }

static void tlmd_intc_enable(struct irq_data *d) {
  int irq = (int)d->irq;
  if (irq > 96 && irq <= 128) return;
  if (!l1_line(irq)) BUG();
  l1_write(l1_block(next_cpu[irq]), TLMD_L1_MASK_CLEAR, irq);
}

static void tlmd_intc_disable(struct irq_data *d) {
  int irq = (int)d->irq;
  if (irq > 96 && irq <= 128) return;
  if (!l1_line(irq)) BUG();
  l1_write(TLMD_L1_CPU0, TLMD_L1_MASK_SET, irq);
  if (cpu_online(1)) l1_write(TLMD_L1_CPU1, TLMD_L1_MASK_SET, irq);
}

// Binds the line to CPU 0 when the mask holds it, else to CPU 1; the line is left unmasked at
// its new owner. The force flag makes no difference.
static int tlmd_intc_set_affinity(struct irq_data *d, const struct cpumask *dest, bool) {
  int irq = (int)d->irq;
  if (irq < 1 || irq > 128) return 0;
  unsigned long flags;
  local_irq_save(flags);
  u32 to = cpumask_test_cpu(0, dest) ? 0 : 1;
  if (l1_line(irq)) {
    l1_write(l1_block(1 - to), TLMD_L1_MASK_SET, irq);
    l1_write(l1_block(to), TLMD_L1_MASK_CLEAR, irq);
  }
  next_cpu[irq] = to;
  local_irq_restore(flags);
  return 0;
}

// On a CPU going offline, interrupts off, once it has left the online mask: a line its block
// delivers moves to the other CPU's block as it is, unmasked there only when it was unmasked
// here. Nothing serves an offline CPU's block, so a line left there (the console's, say) would
// never be heard again; a level that is already pending is taken by the new owner at once.
static void tlmd_intc_cpu_offline(struct irq_data *d) {
  int irq = (int)d->irq;
  if (irq < 1 || irq > 128) return;
  u32 cpu = smp_processor_id(), to = 1 - cpu;
  if (next_cpu[irq] != cpu) return;
  next_cpu[irq] = to;
  if (!l1_line(irq)) return;
  bool unmasked = !(tlmd_reg_read(l1_word(l1_block(cpu), TLMD_L1_MASK_STATUS, irq)) & l1_bit(irq));
  l1_write(l1_block(cpu), TLMD_L1_MASK_SET, irq);
  if (unmasked) l1_write(l1_block(to), TLMD_L1_MASK_CLEAR, irq);
}

struct irq_chip tlmd_intc_type = {
    .name = "TLMD L1",
    .irq_ack = tlmd_intc_disable,
    .irq_mask = tlmd_intc_disable,
    .irq_mask_ack = tlmd_intc_disable,
    .irq_unmask = tlmd_intc_enable,
    .irq_set_affinity = tlmd_intc_set_affinity,
    .irq_cpu_offline = tlmd_intc_cpu_offline,
};

// Moves a line just served here to the other CPU when its affinity allows it and that CPU runs.
// A line its flow handler left disabled or masked stays where it is, masked: unmasking it at the
// other CPU would start a storm there. Affinities start out holding every CPU, so with one CPU up
// ("nosmp", "maxcpus=1") a move would hand the line to a block nobody serves.
void flip_tp(int irq) {
  struct irq_data *d = irq_get_irq_data(irq);
  if (!d) return;
  u32 cpu = smp_processor_id(), other = 1 - cpu;
  if (!cpu_online(other) || !cpumask_test_cpu(other, &d->common->affinity)) return;
  if (irqd_irq_disabled(d) || irqd_irq_masked(d)) return;
  next_cpu[irq] = other;
  if (!l1_line(irq)) return;
  l1_write(l1_block(cpu), TLMD_L1_MASK_SET, irq);
  l1_write(l1_block(other), TLMD_L1_MASK_CLEAR, irq);
}

// Serves every pending, unmasked line of one block once, from line 1 upwards.
void tlmd_intc_dispatch(u32 block) {
  for (int w = 0; w < 3; w++) {
    u32 pending = tlmd_reg_read(block + TLMD_L1_STATUS + 4 * w) &
                  ~tlmd_reg_read(block + TLMD_L1_MASK_STATUS + 4 * w);
    while (pending) {
      int b = __builtin_ctz(pending);
      pending &= pending - 1;
      int irq = 32 * w + b + 1;
      do_IRQ(irq);
      flip_tp(irq);
    }
  }
}

// Lines pending at entry are served lowest first; lines raised meanwhile wait for the next
// exception.
extern "C" void plat_irq_dispatch() {
  u32 pending = read_c0_cause() & read_c0_status() & ST0_IM;
  pending >>= 8;
  while (pending) {
    int k = __builtin_ctz(pending);
    pending &= pending - 1;
    if (k == 2 || k == 3) {
      u32 im = 1u << (8 + k);
      write_c0_status(read_c0_status() & ~im);
      tlmd_intc_dispatch(k == 2 ? TLMD_L1_CPU0 : TLMD_L1_CPU1);
      write_c0_status(read_c0_status() | im);
    } else {
      do_IRQ(MIPS_CPU_IRQ_BASE + k);
    }
  }
}

void __init arch_init_irq() {
  mips_cpu_irq_init();
  for (int w = 0; w < 3; w++) {
    tlmd_reg_write_sync(TLMD_L1_CPU0 + TLMD_L1_MASK_SET + 4 * w, ~0u);
    if (cpu_online(1)) tlmd_reg_write_sync(TLMD_L1_CPU1 + TLMD_L1_MASK_SET + 4 * w, ~0u);
  }
  write_c0_status(read_c0_status() & ~(ST0_IE | ST0_IM));
  for (int irq = 1; irq <= 128; irq++) irq_set_chip_and_handler(irq, &tlmd_intc_type, handle_level_irq);
  cpumask_clear(&irq_default_affinity);
  cpumask_set_cpu(0, &irq_default_affinity);
  write_c0_status(read_c0_status() | (1u << 10));
  tlmd_reg_write_sync(0x406600, 0x00070000);
  tlmd_reg_write_sync(TLMD_HIF_INTC + 0x10, ~0u);
  tlmd_reg_write_sync(TLMD_HIF_INTC + 0x08, ~0u);
}

// Masks every line of CPU 0's block but the wake line, remembering what was unmasked.
void tlmd_irq_standby_enter(int wake_irq) {
  for (int w = 0; w < 3; w++) {
    tlmd_irq_state[w] = tlmd_reg_read(TLMD_L1_CPU0 + TLMD_L1_MASK_STATUS + 4 * w);
    tlmd_reg_write_sync(TLMD_L1_CPU0 + TLMD_L1_MASK_SET + 4 * w, ~0u);
  }
  if (l1_line(wake_irq)) l1_write(TLMD_L1_CPU0, TLMD_L1_MASK_CLEAR, wake_irq);
}

void tlmd_irq_standby_exit() {
  for (int w = 0; w < 3; w++) {
    tlmd_reg_write_sync(TLMD_L1_CPU0 + TLMD_L1_MASK_SET + 4 * w, ~0u);
    tlmd_reg_write_sync(TLMD_L1_CPU0 + TLMD_L1_MASK_CLEAR + 4 * w, ~tlmd_irq_state[w]);
  }
}
