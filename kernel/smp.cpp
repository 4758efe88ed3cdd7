// Cross-CPU function calls and the bring-up of the other CPUs.
//
// A request is a call_single_data record put on the target CPU's lock-free queue; the first
// request on an empty queue sends the function-call IPI, whose handler takes the whole queue and
// runs it in arrival order. A record is locked while its request is in flight: the target unlocks
// it before calling an asynchronous function and after a synchronous one, so a waiting sender
// knows its function has returned once the lock bit clears.
#include <asm/smp.h>
#include <vorex/bug.h>
#include <vorex/cmdline.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/irq_work.h>
#include <vorex/irqflags.h>
#include <vorex/kallsyms.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

extern bool early_boot_irqs_disabled;

static inline void cpu_relax() { __asm__ __volatile__("" ::: "memory"); }

struct call_function_data {
  struct call_single_data *csd;  // per-CPU array: one record per target CPU
  struct cpumask cpumask;        // the targets of the call in flight
};

static DEFINE_PER_CPU(struct llist_head, call_single_queue);
static DEFINE_PER_CPU(struct call_single_data, csd_data);
static DEFINE_PER_CPU(struct call_function_data, cfd_data);

unsigned int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;

// ---- Hotplug steps of the queues ----

int smpcfd_prepare_cpu(unsigned int cpu) {
  struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
  cpumask_clear(&cfd->cpumask);
  cfd->csd = static_cast<struct call_single_data *>(__alloc_percpu(sizeof(struct call_single_data), 4));
  if (!cfd->csd) return -ENOMEM;
  return 0;
}

int smpcfd_dead_cpu(unsigned int cpu) {
  struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
  free_percpu(cfd->csd);
  cfd->csd = nullptr;
  return 0;
}

// Runs what is still queued for a CPU that is going away; the requests were sent before it
// went offline, so they are no fault.
int smpcfd_dying_cpu(unsigned int) {
  flush_smp_call_function_queue(false);
  return 0;
}

void __init call_function_init() {
  int cpu;
  for_each_possible_cpu(cpu) init_llist_head(&per_cpu(call_single_queue, cpu));
  BUG_ON(smpcfd_prepare_cpu((unsigned int)smp_processor_id()));
}

// ---- Record lock ----

static void csd_lock_wait(struct call_single_data *csd) {
  while (__atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE) & CSD_FLAG_LOCK) cpu_relax();
}

static void csd_lock(struct call_single_data *csd) {
  csd_lock_wait(csd);
  csd->flags |= CSD_FLAG_LOCK;
  // The lock bit must be visible before the record's other fields change.
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

static void csd_unlock(struct call_single_data *csd) {
  WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
  __atomic_store_n(&csd->flags, 0u, __ATOMIC_RELEASE);
}

// ---- Sending ----

static void run_here(smp_call_func_t func, void *info) {
  unsigned long flags;
  local_irq_save(flags);
  func(info);
  local_irq_restore(flags);
}

static int generic_exec_single(int cpu, struct call_single_data *csd, smp_call_func_t func, void *info) {
  if (cpu == smp_processor_id()) {
    csd_unlock(csd);
    run_here(func, info);
    return 0;
  }
  if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online((unsigned int)cpu)) {
    csd_unlock(csd);
    return -ENXIO;
  }
  csd->func = func;
  csd->info = info;
  // A queue that already held requests has its IPI on the way.
  if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu))) arch_send_call_function_single_ipi(cpu);
  return 0;
}

// Waiting with interrupts off can deadlock: the other CPU may be waiting for this one.
static void warn_if_irqs_disabled(bool check_early_boot) {
  int self = smp_processor_id();
  WARN_ON_ONCE(cpu_online((unsigned int)self) && irqs_disabled() && !oops_in_progress &&
               (!check_early_boot || !early_boot_irqs_disabled));
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait) {
  preempt_disable();
  warn_if_irqs_disabled(false);
  struct call_single_data on_stack = {};
  struct call_single_data *csd = &on_stack;
  if (wait) {
    on_stack.flags = CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS;
  } else {
    csd = this_cpu_ptr(&csd_data);
    csd_lock(csd);
  }
  int err = generic_exec_single(cpu, csd, func, info);
  if (wait) csd_lock_wait(csd);
  preempt_enable();
  return err;
}

int smp_call_function_single_async(int cpu, struct call_single_data *csd) {
  preempt_disable();
  if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK)) csd_lock_wait(csd);
  csd->flags = CSD_FLAG_LOCK;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  int err = generic_exec_single(cpu, csd, csd->func, csd->info);
  preempt_enable();
  return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait) {
  int cpu = get_cpu();
  if (!cpumask_test_cpu(cpu, mask)) {
    cpu = (int)cpumask_next_and(-1, mask, cpu_online_mask);
    if ((unsigned int)cpu >= nr_cpu_ids) {
      put_cpu();
      return -ENXIO;
    }
  }
  int ret = smp_call_function_single(cpu, func, info, wait);
  put_cpu();
  return ret;
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait) {
  int self = smp_processor_id();
  warn_if_irqs_disabled(true);

  unsigned int cpu = cpumask_next_and(-1, mask, cpu_online_mask);
  if ((int)cpu == self) cpu = cpumask_next_and((int)cpu, mask, cpu_online_mask);
  if (cpu >= nr_cpu_ids) return;
  unsigned int next = cpumask_next_and((int)cpu, mask, cpu_online_mask);
  if ((int)next == self) next = cpumask_next_and((int)next, mask, cpu_online_mask);
  if (next >= nr_cpu_ids) {
    smp_call_function_single((int)cpu, func, info, wait);
    return;
  }

  struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
  cpumask_and(&cfd->cpumask, mask, cpu_online_mask);
  cpumask_clear_cpu(self, &cfd->cpumask);
  if (cpumask_empty(&cfd->cpumask)) return;
  int c;
  for_each_cpu(c, &cfd->cpumask) {
    struct call_single_data *csd = per_cpu_ptr(cfd->csd, c);
    csd_lock(csd);
    if (wait) csd->flags |= CSD_FLAG_SYNCHRONOUS;
    csd->func = func;
    csd->info = info;
    llist_add(&csd->llist, &per_cpu(call_single_queue, c));
  }
  arch_send_call_function_ipi_mask(&cfd->cpumask);
  if (wait) {
    for_each_cpu(c, &cfd->cpumask) csd_lock_wait(per_cpu_ptr(cfd->csd, c));
  }
}

int smp_call_function(smp_call_func_t func, void *info, int wait) {
  preempt_disable();
  smp_call_function_many(cpu_online_mask, func, info, wait);
  preempt_enable();
  return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int wait) {
  preempt_disable();
  smp_call_function(func, info, wait);
  run_here(func, info);
  preempt_enable();
  return 0;
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait) {
  int self = get_cpu();
  smp_call_function_many(mask, func, info, wait);
  if (cpumask_test_cpu(self, mask)) run_here(func, info);
  put_cpu();
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info, bool wait,
                      gfp_t) {
  // The mask is one word here: no allocation, so the allocation flags have nothing to do.
  struct cpumask cpus;
  cpumask_clear(&cpus);
  preempt_disable();
  int cpu;
  for_each_online_cpu(cpu) {
    if (cond_func(cpu, info)) cpumask_set_cpu((unsigned int)cpu, &cpus);
  }
  on_each_cpu_mask(&cpus, func, info, wait);
  preempt_enable();
}

static void do_nothing(void *) {}

void kick_all_cpus_sync() {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus() {
  preempt_disable();
  int cpu;
  for_each_online_cpu(cpu) {
    if (cpu != smp_processor_id()) wake_up_if_idle(cpu);
  }
  preempt_enable();
}

// ---- Receiving ----

void flush_smp_call_function_queue(bool warn_cpu_offline) {
  WARN_ON(!irqs_disabled());
  int self = smp_processor_id();
  struct llist_node *entry = llist_del_all(this_cpu_ptr(&call_single_queue));
  entry = llist_reverse_order(entry);

  static bool warned;
  if (warn_cpu_offline && !cpu_online((unsigned int)self) && !warned && entry) {
    warned = true;
    warn_slowpath_fmt(__FILE__, __LINE__, "IPI on offline CPU %d\n", self);
    struct call_single_data *csd;
    llist_for_each_entry(csd, entry, llist) printk(KERN_WARNING "IPI callback %pS sent to offline CPU\n", csd->func);
  }

  // An unlocked record may be reused at once: read the link before the unlock.
  struct call_single_data *csd, *next [[maybe_unused]];
  llist_for_each_entry_safe(csd, next, entry, llist) {
    smp_call_func_t func = csd->func;
    void *info = csd->info;
    if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
      func(info);
      csd_unlock(csd);
    } else {
      csd_unlock(csd);
      func(info);
    }
  }
  irq_work_run();
}

void generic_smp_call_function_single_interrupt() { flush_smp_call_function_queue(true); }

// ---- Bring-up of the other CPUs ----

void __weak arch_disable_smp_support() {}

static int __init nosmp(char *) {
  setup_max_cpus = 0;
  arch_disable_smp_support();
  return 0;
}
early_param("nosmp", nosmp);

static int __init nrcpus(char *str) {
  int nr_cpus;
  get_option(&str, &nr_cpus);
  if (nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids) nr_cpu_ids = (unsigned int)nr_cpus;
  return 0;
}
early_param("nr_cpus", nrcpus);

static int __init maxcpus(char *str) {
  int n = (int)setup_max_cpus;
  get_option(&str, &n);
  setup_max_cpus = (unsigned int)n;
  if (setup_max_cpus == 0) arch_disable_smp_support();
  return 0;
}
early_param("maxcpus", maxcpus);

void __init setup_nr_cpu_ids() {
  unsigned int bits = possible_cpu_bits();
  nr_cpu_ids = bits ? 32u - (unsigned int)__builtin_clz(bits) : 1u;
}

void __init smp_announce() { printk(KERN_INFO "Brought up %d CPUs\n", num_online_cpus()); }

void __init smp_init() {
  idle_threads_init();
  cpuhp_threads_init();
  int cpu;
  for_each_present_cpu(cpu) {
    if (num_online_cpus() >= setup_max_cpus) break;
    if (!cpu_online((unsigned int)cpu)) cpu_up((unsigned int)cpu);
  }
  smp_announce();
  smp_cpus_done(setup_max_cpus);
}
