// The TLMIPS core's two hardware threads as CPU 0 and CPU 1: configuring the pair, releasing
// the second thread through its relocated reset vector, IPIs through the software interrupts,
// and taking a thread offline and back.
#include <asm/bootinfo.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <vorex/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tlmd.h>
#include <asm/tlmips-core.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/thread_info_offsets.h>
#include <asm/tlbflush.h>
#include <asm/tlmd-timer.h>
#include <asm/traps.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/smpboot.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/types.h>

extern unsigned long kernelsp[NR_CPUS];

unsigned long tlmips_smp_boot_sp, tlmips_smp_boot_gp;
cpumask_t tlmips_booted_mask;
static u32 max_cpus;  // 1 or 2
u32 tlmips_tp1_irqs = 0x800;  // IP3: CPU 1's L1 block
u32 tlmips_cpu_offset;
static DEFINE_SPINLOCK(ipi_lock);
// Each CPU's pending IPI actions, set by the sender and taken by the receiver.
static unsigned int ipi_action_mask[NR_CPUS] VX_GUARDED_BY(ipi_lock);
// Logical CPU number of each hardware thread, and back.
int __cpu_number_map[NR_CPUS];
int __cpu_logical_map[NR_CPUS];

static u32 core_base() { return (read_c0_tlcore(6) & 0xFFFC0000u) | 0x80000000u; }

static inline void sync_ehb() { __asm__ __volatile__("sync\n\tehb" ::: "memory"); }

static void tlmips_set_reset_vec(int cpu, u32 val) {
  *(volatile u32 *)(uintptr_t)(core_base() + (cpu ? 0x38000 : 0x30000)) = val;
  sync_ehb();
}

static void tlmips_wr_vec(unsigned long dst, char *start, char *end) {
  unsigned long len = (unsigned long)(end - start);
  memcpy((void *)dst, start, len);
  _dma_cache_wback_inv(dst, len);
  flush_icache_range(dst, dst + len);
}

static void tlmips_nmi_handler_setup() {
  tlmips_wr_vec(0x80000000ul, tlmips_reset_nmi_vec, tlmips_reset_nmi_vec_end);
  tlmips_wr_vec(0x80000380ul, tlmips_smp_int_vec, tlmips_smp_int_vec_end);
}

// Thread 0's reset relocation word points at the kernel's vector page (relocated vectors with
// BEV clear at 0x80000400), and the exception base is set to match.
void tlmips_ebase_setup() {
  tlmips_set_reset_vec(0, 0x80080800u);
  board_nmi_handler_setup = tlmips_nmi_handler_setup;
  ebase = 0x80000400;
}

// ---- IPIs through the software interrupts ----
// Software interrupt 0 reaches CPU 0 and 1 reaches CPU 1, whichever thread raises it. The
// raising thread can only set the other thread's latch; each thread clears its own.

static void tlmipsbc_send_ipi_single(int cpu, unsigned int action) {
  spin_guard_irqsave guard(&ipi_lock);
  write_c0_cause(read_c0_cause() | (cpu ? (1u << 9) : (1u << 8)));
  ipi_action_mask[cpu] |= action;
}

static void tlmipsbc_send_ipi_mask(const struct cpumask *mask, unsigned int action) {
  int cpu;
  for_each_cpu(cpu, mask) tlmipsbc_send_ipi_single((int)cpu, action);
}

static irqreturn_t tlmipsbc_ipi_interrupt(int irq, void *) {
  int n = irq - 129;
  unsigned int action;
  {
    spin_guard_irqsave guard(&ipi_lock);
    action = ipi_action_mask[smp_processor_id()];
    ipi_action_mask[n] = 0;
    write_c0_cause(read_c0_cause() & ~(1u << (8 + n)));
  }
  if (action & SMP_RESCHEDULE_YOURSELF) scheduler_ipi();
  if (action & SMP_CALL_FUNCTION) generic_smp_call_function_single_interrupt();
  return IRQ_HANDLED;
}

// The TLMIPSD core raises IPIs through its command register instead (not used here).
static void tlmipsd_send_ipi_single(int cpu, unsigned int action) {
  write_c0_tlcore(2, ((u32)(cpu + (int)tlmips_cpu_offset) << 9) | (action == SMP_CALL_FUNCTION ? 0x100u : 0) | 0x3000u);
}

static void tlmipsd_send_ipi_mask(const struct cpumask *mask, unsigned int action) {
  int cpu;
  for_each_cpu(cpu, mask) tlmipsd_send_ipi_single((int)cpu, action);
}

// ---- Bring-up ----

static void tlmips_smp_setup() {
  write_c0_tlcore(2, read_c0_tlcore(2) & ~0x30u);
  write_c0_tlcore(0, read_c0_tlcore(0) | 0x30000u);
  u32 boot_thread = read_c0_tlcore(3) >> 31;
  u32 v = boot_thread ? 0x1D : 2;
  write_c0_tlcore(1, (read_c0_tlcore(1) & ~0xF8018000u) | (v << 27) | 0x18000u);

  max_cpus = tlmips_smp_enabled ? 2 : 1;
  if (!board_ebase_setup) board_ebase_setup = tlmips_ebase_setup;

  __cpu_number_map[boot_thread] = 0;
  __cpu_logical_map[0] = (int)boot_thread;
  for (int i = 0, n = 1; i < NR_CPUS; i++) {
    if ((u32)i == boot_thread) continue;
    __cpu_number_map[i] = n;
    __cpu_logical_map[n++] = i;
  }
  for (u32 i = 0; i < max_cpus; i++) {
    set_cpu_possible(i, true);
    set_cpu_present(i, true);
  }
}

static void tlmips_prepare_cpus(unsigned int) {
  if (request_irq(129, tlmipsbc_ipi_interrupt, IRQF_PERCPU | IRQF_NO_SUSPEND, "smp_ipi0", nullptr))
    panic("Can't request IPI0 interrupt");
  if (request_irq(130, tlmipsbc_ipi_interrupt, IRQF_PERCPU | IRQF_NO_SUSPEND, "smp_ipi1", nullptr))
    panic("Can't request IPI1 interrupt");
}

static void tlmips_boot_secondary(int cpu, struct task_struct *idle) {
  unsigned long stack = (unsigned long)task_stack_page(idle);
  tlmips_smp_boot_gp = stack;
  tlmips_smp_boot_sp = stack + 8192 - 32 - 184;
  kernelsp[cpu] = stack + 8192 - 32;
  __asm__ __volatile__("sync" ::: "memory");
  printk(KERN_INFO "SMP: Booting CPU%d...\n", cpu);

  if (cpumask_test_cpu(cpu, &tlmips_booted_mask)) {
    // Restart of a thread waiting in play_dead: a bare software interrupt wakes it.
    tlmips_set_reset_vec(cpu, 0x80080800u);
    tlmipsbc_send_ipi_single(cpu, 0);
  } else {
    tlmips_set_reset_vec(cpu, 0xA0080800u);
    if (__cpu_logical_map[cpu] == 1) write_c0_tlcore(2, read_c0_tlcore(2) | 1);
    cpumask_set_cpu(cpu, &tlmips_booted_mask);
  }
}

static void tlmips_init_secondary() {
  write_c0_cause(read_c0_cause() & ~(smp_processor_id() ? (1u << 9) : (1u << 8)));
  // The core set-up ran on CPU 0 at boot; this CPU never writes PageGrain, so RI/XI on it
  // rest on the core bits the set-up sets, which must hold here too (and after a restart).
  tlmdstb_cpu_setup();
}

static void tlmips_smp_finish() {
  printk(KERN_INFO "SMP: CPU%d is running\n", smp_processor_id());
  write_c0_compare(read_c0_count() + mips_hpt_frequency / 1000);
  write_c0_status(read_c0_status() | tlmips_tp1_irqs | 0x8301u);
}

static int tlmips_cpu_disable() {
  unsigned int cpu = (unsigned int)smp_processor_id();
  if (cpu == 0) return -EBUSY;
  printk(KERN_INFO "SMP: CPU%u is offline\n", cpu);
  set_cpu_online(cpu, false);
  calculate_cpu_foreign_map();
  cpumask_clear_cpu((int)cpu, &cpu_callin_map);
  write_c0_status(read_c0_status() & ~0x8000u);
  local_flush_tlb_all();
  local_flush_icache_range(0, 0xFFFFFFFFul);
  return 0;
}

// On the controlling CPU, after the dying CPU's idle task reported itself dead: waits until
// that CPU is ready for the restart (see play_dead), so a cpu_up that follows at once cannot
// send its software interrupt before the dying CPU clears the latches.
static void tlmips_cpu_die(unsigned int cpu) {
  if (!cpu_wait_death(cpu, 5)) printk(KERN_ERR "SMP: CPU%u did not reach its dead wait\n", cpu);
}

// The offline CPU's end: only a software interrupt can wake it, through the warm-restart vector
// (BEV set), which returns here; it then enters start_secondary with the stack and thread
// record tlmips_boot_secondary just stored.
//
// The order matters. Stale IPIs are cleared first; only then is the death reported to the
// controlling CPU, which waits for the report before it lets a cpu_up go on. The restart's
// software interrupt therefore arrives after the clearing: with the interrupt mask set it is
// taken at once or ends the WAIT (which wakes on a pending masked-in interrupt even with IE
// clear), and is never wiped out.
void play_dead() {
  idle_task_exit();
  _dma_cache_wback_inv(0, 0xFFFFFFFFul);
  write_c0_cause(read_c0_cause() & ~((1u << 23) | (1u << 9) | (1u << 8)));
  u32 keep = 0x8000u | tlmips_tp1_irqs | 0x0300u | 0x1u | 0x400000u;
  write_c0_status((read_c0_status() & ~keep) | 0x0300u | 0x1u | 0x400000u);
  (void)cpu_report_death();
  tlmips_play_dead_wait();
  tlmips_secondary_reentry();
}

// Further core set-up with no caller in this system.
void tlmips_cpu_setup() {
  u32 prid = read_c0_prid();
  if (prid == 0x2A040 || prid == 0x2A042 || prid == 0x2A044 || prid == 0x2A060) {
    volatile u32 *w = (volatile u32 *)(uintptr_t)(core_base() + 0x0C);
    *w = *w & ~(7u << 24);
    (void)*w;
  }
  write_c0_tlcore(0, read_c0_tlcore(0) & ~(1u << 21));
  write_c0_tlcore(0, read_c0_tlcore(0) | (1u << 23));
  write_c0_tlcore(2, read_c0_tlcore(2) | (1u << 15));
}

extern const struct plat_smp_ops tlmipsbc_smp_ops = {
    .send_ipi_single = tlmipsbc_send_ipi_single,
    .send_ipi_mask = tlmipsbc_send_ipi_mask,
    .init_secondary = tlmips_init_secondary,
    .smp_finish = tlmips_smp_finish,
    .boot_secondary = tlmips_boot_secondary,
    .smp_setup = tlmips_smp_setup,
    .prepare_cpus = tlmips_prepare_cpus,
    .cpu_disable = tlmips_cpu_disable,
    .cpu_die = tlmips_cpu_die,
};

extern const struct plat_smp_ops tlmipsd_smp_ops = {
    .send_ipi_single = tlmipsd_send_ipi_single,
    .send_ipi_mask = tlmipsd_send_ipi_mask,
    .init_secondary = tlmips_init_secondary,
    .smp_finish = tlmips_smp_finish,
    .boot_secondary = tlmips_boot_secondary,
    .smp_setup = tlmips_smp_setup,
    .prepare_cpus = tlmips_prepare_cpus,
    .cpu_disable = tlmips_cpu_disable,
    .cpu_die = tlmips_cpu_die,
};

// The reset vector's call into the memory windows' TLB set-up, on the thread's boot stack.
extern "C" void tlmips_wired_tlb_setup() { plat_wired_tlb_setup(); }
