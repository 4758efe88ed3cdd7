// The architecture side of running on both CPUs: the platform's SMP operations, the boot CPU's
// preparation, the start of a secondary CPU and its start-up up to the idle loop, the CPU
// topology maps, stopping the other CPU, and TLB flushes that reach both CPUs.
#include <asm/cpu-info.h>
#include <asm/cpu-probe.h>
#include <asm/delay.h>
#include <asm/irqflags.h>
#include <vorex/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/smp-ops.h>
#include <asm/smp.h>
#include <asm/thread_info_offsets.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/delay.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irq.h>
#include <vorex/irqflags.h>
#include <vorex/mm_types.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

const struct plat_smp_ops *mp_ops;

cpumask_t cpu_callin_map;
cpumask_t cpu_sibling_setup_map, cpu_core_setup_map;
cpumask_t cpu_sibling_map[NR_CPUS];
cpumask_t cpu_core_map[NR_CPUS];
cpumask_t cpu_foreign_map[NR_CPUS];
cpumask_t cpu_coherent_mask;
int smp_num_siblings = 1;

void register_smp_ops(const struct plat_smp_ops *ops) {
  if (mp_ops) printk(KERN_WARNING "Overriding previously set SMP ops\n");
  mp_ops = ops;
}

void plat_smp_setup() {
  if (mp_ops && mp_ops->smp_setup) mp_ops->smp_setup();
}

static void set_cpu_sibling_map(int cpu) {
  cpumask_set_cpu(cpu, &cpu_sibling_setup_map);
  if (smp_num_siblings <= 1) {
    cpumask_set_cpu(cpu, &cpu_sibling_map[cpu]);
    return;
  }
  int i;
  for_each_cpu(i, &cpu_sibling_setup_map) {
    if (cpu_data[cpu].package == cpu_data[i].package && cpu_data[cpu].core == cpu_data[i].core) {
      cpumask_set_cpu(i, &cpu_sibling_map[cpu]);
      cpumask_set_cpu(cpu, &cpu_sibling_map[i]);
    }
  }
}

static void set_cpu_core_map(int cpu) {
  cpumask_set_cpu(cpu, &cpu_core_setup_map);
  int i;
  for_each_cpu(i, &cpu_core_setup_map) {
    if (cpu_data[cpu].package == cpu_data[i].package) {
      cpumask_set_cpu(i, &cpu_core_map[cpu]);
      cpumask_set_cpu(cpu, &cpu_core_map[i]);
    }
  }
}

// One CPU of every core among the online CPUs, minus each CPU's own siblings.
void calculate_cpu_foreign_map() {
  cpumask_t temp;
  cpumask_clear(&temp);
  int i;
  for_each_online_cpu(i) {
    bool core_present = false;
    int k;
    for_each_cpu(k, &temp) {
      if (cpu_data[i].package == cpu_data[k].package && cpu_data[i].core == cpu_data[k].core) {
        core_present = true;
        break;
      }
    }
    if (!core_present) cpumask_set_cpu(i, &temp);
  }
  for_each_online_cpu(i) {
    cpumask_t m = temp;
    int s;
    for_each_cpu(s, &cpu_sibling_map[i]) cpumask_clear_cpu(s, &m);
    cpu_foreign_map[i] = m;
  }
}

void __init smp_prepare_boot_cpu() {
  set_cpu_possible(0, true);
  set_cpu_online(0, true);
  cpumask_set_cpu(0, &cpu_callin_map);
}

void __init smp_prepare_cpus(unsigned int max_cpus) {
  for (int i = 0; i < NR_CPUS; i++) cpu_context(i, &init_mm) = 0;
  spin_lock_init(&init_mm.context.dsemul_lock);
  init_waitqueue_head(&init_mm.context.dsemul_waitq);
  *current_thread_info_word(TI_CPU) = 0;
  if (mp_ops && mp_ops->prepare_cpus) mp_ops->prepare_cpus(max_cpus);
  set_cpu_sibling_map(0);
  set_cpu_core_map(0);
  calculate_cpu_foreign_map();
  cpu_coherent_mask.bits[0] = possible_cpu_bits();
}

// Starts `cpu` and waits for it to call in. A CPU that does not call in within a second is
// given up: the boot goes on without it.
int __cpu_up(unsigned int cpu, struct task_struct *tidle) {
  mp_ops->boot_secondary((int)cpu, tidle);
  for (u32 waited = 0; !cpumask_test_cpu(cpu, &cpu_callin_map); waited += 100) {
    if (waited >= CPU_CALLIN_TIMEOUT_US) {
      printk(KERN_ERR "SMP: CPU%u did not call in\n", cpu);
      return -EIO;
    }
    __udelay(100);
    schedule();
  }
  return 0;
}

extern "C" [[noreturn]] void start_secondary() {
  cpu_probe();
  per_cpu_trap_init(false);
  (void)r4k_clockevent_init();
  mp_ops->init_secondary();
  cpu_report();
  maar_init();

  calibrate_delay();
  preempt_disable();
  unsigned int cpu = (unsigned int)smp_processor_id();
  cpu_data[cpu].delay_loops = (u32)loops_per_jiffy;

  cpumask_set_cpu(cpu, &cpu_coherent_mask);
  notify_cpu_starting(cpu);

  cpumask_set_cpu(cpu, &cpu_callin_map);
  set_cpu_online(cpu, true);

  set_cpu_sibling_map((int)cpu);
  set_cpu_core_map((int)cpu);
  calculate_cpu_foreign_map();

  static bool warned;
  if (!irqs_disabled() && !warned) {
    warned = true;
    warn_slowpath_null("arch/mips/kernel/smp", 339);
  }

  mp_ops->smp_finish();
  // The idle loop runs with a preemption count of 0, as on the boot CPU: its
  // schedule_preempt_disabled drops no count, so the bring-up's disable ends here.
  preempt_enable_no_resched();
  cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

void smp_cpus_done(unsigned int) {}

// Taking the calling CPU offline (inside stop_machine, on that CPU), and the controlling CPU's
// part after it reached its idle death. Once the CPU has left the online mask, every interrupt
// controller moves the lines this CPU was taking to one that stays.
int __cpu_disable() {
  int ret = mp_ops->cpu_disable();
  if (!ret) irq_cpu_offline();
  return ret;
}
void __cpu_die(unsigned int cpu) { mp_ops->cpu_die(cpu); }

int setup_profiling_timer(unsigned int) { return 0; }

static void stop_this_cpu(void *) {
  set_cpu_online((unsigned int)smp_processor_id(), false);
  calculate_cpu_foreign_map();
  local_irq_disable();
  for (;;) {
  }
}

// Callers (panic, restart, halt) may have interrupts off, where waiting for a cross call can
// deadlock: each other CPU gets an asynchronous request in a record of its own, and the wait for
// it to be taken is bounded (a CPU that already spins with interrupts off never takes it).
static struct call_single_data stop_csd[NR_CPUS];
void smp_send_stop() {
  int self = smp_processor_id();
  int cpu;
  for_each_online_cpu(cpu) {
    if (cpu == self || __atomic_load_n(&stop_csd[cpu].flags, __ATOMIC_ACQUIRE)) continue;
    stop_csd[cpu].func = stop_this_cpu;
    smp_call_function_single_async(cpu, &stop_csd[cpu]);
  }
  for (int i = 0; i < NR_CPUS; i++) {
    for (u32 waited = 0; __atomic_load_n(&stop_csd[i].flags, __ATOMIC_ACQUIRE) && waited < 1000000; waited += 10)
      __udelay(10);
  }
}

void smp_send_reschedule(int cpu) { mp_ops->send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF); }
void arch_send_call_function_single_ipi(int cpu) { mp_ops->send_ipi_single(cpu, SMP_CALL_FUNCTION); }
void arch_send_call_function_ipi_mask(const struct cpumask *mask) { mp_ops->send_ipi_mask(mask, SMP_CALL_FUNCTION); }

// ---- TLB flushes that reach both CPUs ----

struct flush_tlb_data {
  struct vm_area_struct *vma;
  unsigned long addr1, addr2;
};

static void flush_tlb_all_ipi(void *) { local_flush_tlb_all(); }
static void flush_tlb_mm_ipi(void *mm) { local_flush_tlb_mm(static_cast<struct mm_struct *>(mm)); }
static void flush_tlb_range_ipi(void *info) {
  auto *fd = static_cast<struct flush_tlb_data *>(info);
  local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}
static void flush_tlb_kernel_range_ipi(void *info) {
  auto *fd = static_cast<struct flush_tlb_data *>(info);
  local_flush_tlb_kernel_range(fd->addr1, fd->addr2);
}
static void flush_tlb_page_ipi(void *info) {
  auto *fd = static_cast<struct flush_tlb_data *>(info);
  local_flush_tlb_page(fd->vma, fd->addr1);
}
static void flush_tlb_one_ipi(void *info) { local_flush_tlb_one(reinterpret_cast<unsigned long>(info)); }

void flush_tlb_all() { on_each_cpu(flush_tlb_all_ipi, nullptr, 1); }

// Whether a flush of mm must interrupt the other CPU: only when someone besides the current
// task can be running mm there.
static bool mm_needs_cross_call(struct mm_struct *mm) {
  return atomic_read(&mm->mm_users) != 1 || current_active_mm() != mm;
}

// Drops mm's ASID on every other online CPU that has one, to `value`, without interrupting it:
// mm gets a fresh ASID there the next time it runs.
static void reset_other_asids(struct mm_struct *mm, u32 value) {
  int self = smp_processor_id();
  int cpu;
  for_each_online_cpu(cpu) {
    if (cpu != self && cpu_context(cpu, mm)) cpu_context(cpu, mm) = value;
  }
}

void flush_tlb_mm(struct mm_struct *mm) {
  preempt_disable();
  if (mm_needs_cross_call(mm))
    smp_call_function(flush_tlb_mm_ipi, mm, 1);
  else
    reset_other_asids(mm, 0);
  local_flush_tlb_mm(mm);
  preempt_enable();
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end) {
  struct mm_struct *mm = vma->vm_mm;
  preempt_disable();
  if (mm_needs_cross_call(mm)) {
    struct flush_tlb_data fd = {vma, start, end};
    smp_call_function(flush_tlb_range_ipi, &fd, 1);
  } else {
    reset_other_asids(mm, (vma->vm_flags & VM_EXEC) ? 0 : 1);
  }
  local_flush_tlb_range(vma, start, end);
  preempt_enable();
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  struct flush_tlb_data fd = {nullptr, start, end};
  on_each_cpu(flush_tlb_kernel_range_ipi, &fd, 1);
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long page) {
  struct mm_struct *mm = vma->vm_mm;
  preempt_disable();
  if (mm_needs_cross_call(mm)) {
    struct flush_tlb_data fd = {vma, page, 0};
    smp_call_function(flush_tlb_page_ipi, &fd, 1);
  } else {
    reset_other_asids(mm, 1);
  }
  local_flush_tlb_page(vma, page);
  preempt_enable();
}

void flush_tlb_one(unsigned long vaddr) {
  smp_call_function(flush_tlb_one_ipi, reinterpret_cast<void *>(vaddr), 1);
  local_flush_tlb_one(vaddr);
}
