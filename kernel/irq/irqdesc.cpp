// The descriptor table: NR_IRQS static descriptors, the number allocator over them, their
// per-CPU counters and the lookup and locking helpers.
#include <vorex/bitmap.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqdomain.h>
#include <vorex/kernel_stat.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/slab.h>

#include "internals.h"

// The static descriptor table: slot N is interrupt N; a slot exists from boot whether or not its
// number has been handed out by __irq_alloc_descs.
struct irq_desc irq_desc[NR_IRQS];
int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;
DEFINE_PER_CPU(struct kernel_stat, kstat);

// One bit per interrupt number that is in use. Set by __irq_alloc_descs and irq_mark_irq, cleared
// by irq_free_descs, always under sparse_irq_lock.
static u32 allocated_irqs[BITS_TO_U32(NR_IRQS)];
DEFINE_MUTEX(sparse_irq_lock);

// One saved register frame per CPU. set_irq_regs answers the previous one, so a nested entry such
// as __handle_domain_irq can restore it on the way out.
static struct pt_regs *irq_regs[NR_CPUS];
struct pt_regs *get_irq_regs() { return irq_regs[smp_processor_id()]; }
struct pt_regs *set_irq_regs(struct pt_regs *new_regs) {
  struct pt_regs **slot = &irq_regs[smp_processor_id()];
  struct pt_regs *old = *slot;
  *slot = new_regs;
  return old;
}

// "irqaffinity=LIST": the default affinity of new lines; the boot CPU is always in it.
int __init irq_affinity_setup(char *str) {
  cpulist_parse(str, &irq_default_affinity);
  // The boot CPU is added after parsing, so even a list naming no CPU leaves the default affinity
  // non-empty.
  cpumask_set_cpu(smp_processor_id(), &irq_default_affinity);
  // Returning 1 marks the option as handled.
  return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

void desc_set_defaults(unsigned int irq, struct irq_desc *desc) {
  desc->irq_common_data.handler_data = nullptr;
  desc->irq_common_data.msi_desc = nullptr;
  desc->irq_data.common = &desc->irq_common_data;
  desc->irq_data.irq = irq;
  // With no_irq_chip in place, __setup_irq refuses the line with -ENOSYS until a real chip is set.
  desc->irq_data.chip = &no_irq_chip;
  desc->irq_data.chip_data = nullptr;
  desc->status_use_accessors &= ~IRQF_MODIFY_MASK;
  // The line starts disabled with depth 1, so the first __enable_irq, or irq_startup on the first
  // request, brings it to depth 0.
  desc->irq_common_data.state |= IRQD_IRQ_DISABLED;
  desc->handle_irq = handle_bad_irq;
  desc->depth = 1;
  desc->irq_count = 0;
  desc->irqs_unhandled = 0;
  desc->name = nullptr;
  desc->owner = nullptr;
  // The per-CPU counter is optional: early_irq_init only warns when it cannot be allocated.
  if (desc->kstat_irqs)
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) *per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
  // Callers reach this under the descriptor lock or before the line is in use, so the copied
  // default affinity is whatever irq_default_affinity holds at that moment.
  cpumask_copy(&desc->irq_common_data.affinity, &irq_default_affinity);
}

int arch_probe_nr_irqs() { return 0; }
int arch_early_irq_init() { return 0; }
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

void init_irq_default_affinity() {
  // Only the bits of the first word below NR_CPUS are tested; if none is set, every CPU becomes
  // the default.
  if (!(irq_default_affinity.bits[0] & ((1u << NR_CPUS) - 1))) cpumask_setall(&irq_default_affinity);
}

void early_irq_init() {
  // Must run before the loop, because desc_set_defaults copies the default affinity into each
  // descriptor.
  init_irq_default_affinity();
  printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);
  for (unsigned int i = 0; i < NR_IRQS; i++) {
    struct irq_desc *desc = &irq_desc[i];
    desc->kstat_irqs = static_cast<unsigned int *>(__alloc_percpu(sizeof(unsigned int), alignof(unsigned int)));
    // Without a counter the line still works; its events are just not counted.
    WARN_ON_ONCE(!desc->kstat_irqs);
    cpumask_clear(&desc->irq_common_data.affinity);
    raw_spin_lock_init(&desc->lock);
    // synchronize_irq may wait on any line, also one that never had a handler.
    __init_waitqueue_head(&desc->wait_for_threads, "wait_for_threads", nullptr);
    // The lock is taken only to satisfy desc_set_defaults' locking requirement; nothing else can
    // reach the descriptor yet.
    raw_spin_lock(&desc->lock);
    desc_set_defaults(i, desc);
    raw_spin_unlock(&desc->lock);
  }
  arch_early_irq_init();
}

int generic_handle_irq(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  // Numbers with no descriptor give -EINVAL and no flow handler runs.
  if (!desc) return -EINVAL;
  generic_handle_irq_desc(desc);
  return 0;
}

int __handle_domain_irq(struct irq_domain *domain, unsigned int hwirq, bool lookup, struct pt_regs *regs) {
  // The previous frame is kept and restored after irq_exit, so nested entries see their own
  // registers.
  struct pt_regs *old_regs = set_irq_regs(regs);
  unsigned int irq = hwirq;
  int ret = 0;
  irq_enter();
  // Without lookup the hardware number is used directly as the interrupt number, e.g. hwirq 7 runs
  // interrupt 7.
  if (lookup) irq = irq_find_mapping(domain, hwirq);
  // Interrupt 0 doubles as "no mapping" from irq_find_mapping, so it is treated as bad like an
  // out-of-range number.
  if (!irq || irq >= (unsigned int)nr_irqs) {
    ack_bad_irq(irq);
    ret = -EINVAL;
  } else {
    generic_handle_irq(irq);
  }
  irq_exit();
  set_irq_regs(old_regs);
  return ret;
}

unsigned int irq_get_next_irq(unsigned int offset) {
  // When no number at or above offset is in use, the answer is nr_irqs.
  return find_next_bit(allocated_irqs, nr_irqs, offset);
}

bool __irq_get_desc_lock(unsigned int irq, struct irq_desc **descp, unsigned long *flags, bool bus, unsigned int check) {
  *descp = irq_to_desc(irq);
  if (!*descp) return false;
  // For a check, the line's per-CPU-device-id setting must match the bit the caller passed; a
  // mismatch fails before any lock is taken.
  if (check & IRQ_GET_DESC_CHECK_GLOBAL) {
    bool devid = irq_settings_has(*descp, IRQ_PER_CPU_DEVID);
    bool want_percpu = check & 0x2;
    if (devid != want_percpu) return false;
  }
  // The chip's bus lock is taken before the spinlock, and __irq_put_desc_unlock releases them in
  // the reverse order.
  if (bus) chip_bus_lock(*descp);
  raw_spin_lock_irqsave(&(*descp)->lock, *flags);
  return true;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus) {
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  if (bus) chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity) {
  struct irq_desc *desc = irq_to_desc(irq);
  // A line can be made per-CPU-device-id only once; a second call gives -EINVAL and keeps the
  // first mask.
  if (!desc || desc->percpu_enabled) return -EINVAL;
  desc->percpu_enabled = static_cast<struct cpumask *>(kzalloc(sizeof(struct cpumask), GFP_KERNEL));
  if (!desc->percpu_enabled) return -ENOMEM;
  if (!affinity) {
    // Without an affinity, all lines share this one static mask of the possible CPUs.
    static struct cpumask possible;
    possible.bits[0] = possible_cpu_bits();
    affinity = &possible;
  }
  desc->percpu_affinity = affinity;
  irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
  return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->percpu_enabled) return -EINVAL;
  // A null affinity just asks whether the line is per-CPU-device-id.
  if (affinity) cpumask_copy(affinity, desc->percpu_affinity);
  return 0;
}

void kstat_incr_irqs_this_cpu(struct irq_desc *desc) {
  // The per-line count is skipped when the counter could not be allocated, while the CPU's total
  // still counts the event.
  if (desc->kstat_irqs) (*this_cpu_ptr(desc->kstat_irqs))++;
  this_cpu_ptr(&kstat)->irqs_sum++;
}

void kstat_incr_irq_this_cpu(unsigned int irq) { kstat_incr_irqs_this_cpu(irq_to_desc(irq)); }

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->kstat_irqs || (unsigned int)cpu >= NR_CPUS) return 0;
  return *per_cpu_ptr(desc->kstat_irqs, cpu);
}

unsigned int kstat_irqs(unsigned int irq) {
  struct irq_desc *desc = irq_to_desc(irq);
  if (!desc || !desc->kstat_irqs) return 0;
  unsigned int sum = 0;
  for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
    if (possible_cpu_bits() & (1u << cpu)) sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
  return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq) { return kstat_irqs(irq); }

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int, struct module *owner,
                      const struct cpumask *) {
  if (!cnt) return -EINVAL;
  if (irq >= 0) {
    // A fixed number must not lie below from; the search then starts exactly at that number.
    if (from > (unsigned int)irq) return -EINVAL;
    from = irq;
  } else {
    // Dynamic requests may have their lower bound raised by the architecture; the default keeps
    // it.
    from = arch_dynirq_lower_bound(from);
  }
  mutex_lock(&sparse_irq_lock);
  unsigned long start = bitmap_find_next_zero_area(allocated_irqs, NR_IRQS, from, cnt, 0);
  int ret = -EEXIST;
  // A fixed request fails with -EEXIST when the first free run of cnt numbers is not at that
  // number, e.g. irq 10, cnt 2 with 10 in use finds 12 and fails.
  if (irq >= 0 && start != (unsigned int)irq) goto unlock;
  // A run that would end past nr_irqs means there is no room: -ENOMEM.
  if (start + cnt > (unsigned int)nr_irqs) {
    ret = -ENOMEM;
    goto unlock;
  }
  bitmap_set(allocated_irqs, start, cnt);
  mutex_unlock(&sparse_irq_lock);
  // The owner is written after the mutex is dropped; the numbers are already reserved, so no other
  // allocation can hand them out.
  for (unsigned int i = 0; i < cnt; i++) irq_desc[start + i].owner = owner;
  // The first number of the run is returned, so callers tell success from error by sign.
  return start;
unlock:
  mutex_unlock(&sparse_irq_lock);
  return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt) {
  // A range that does not fit inside nr_irqs is ignored as a whole.
  if (from >= (unsigned int)nr_irqs || from + cnt > (unsigned int)nr_irqs) return;
  for (unsigned int i = 0; i < cnt; i++) {
    struct irq_desc *desc = &irq_desc[from + i];
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    // Each descriptor is reset before its bit is cleared, so a number cannot be handed out again
    // while it still holds old state.
    desc_set_defaults(from + i, desc);
    raw_spin_unlock_irqrestore(&desc->lock, flags);
  }
  mutex_lock(&sparse_irq_lock);
  bitmap_clear(allocated_irqs, from, cnt);
  mutex_unlock(&sparse_irq_lock);
}

void irq_mark_irq(unsigned int irq) {
  if (irq >= NR_IRQS) return;
  mutex_lock(&sparse_irq_lock);
  // Reserves a number so that dynamic allocation skips it; marking one twice has no further
  // effect.
  bitmap_set(allocated_irqs, irq, 1);
  mutex_unlock(&sparse_irq_lock);
}
