// Per-CPU counters.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/percpu_counter.h>
#include <vorex/preempt.h>

namespace {
// Every initialized counter, guarded by percpu_counters_lock, so the hotplug callback can fold a
// dead CPU's delta into each one.
LIST_HEAD(percpu_counters);
DEFINE_RAW_SPINLOCK(percpu_counters_lock);

// Twice the online CPU count, but never below 32: 8 CPUs give 16, so 32; 20 CPUs give 40.
s32 compute_batch_value() {
  s32 nr = (s32)num_online_cpus();
  return nr * 2 > 32 ? nr * 2 : 32;
}
}  // namespace

// Holds 32 until startup and each hotplug notification recompute it.
s32 percpu_counter_batch = 32;

void percpu_counter_set(struct percpu_counter *fbc, s64 amount) {
  unsigned long flags;
  raw_spin_lock_irqsave(&fbc->lock, flags);
  // Clears the deltas of every possible CPU, not only online ones, so a CPU that comes back later
  // adds nothing stale.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) *per_cpu_ptr(fbc->deltas, cpu) = 0;
  fbc->count = amount;
  raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

// Below the batch only this CPU's delta changes. At or beyond it the whole delta goes into
// `count` under the lock; the delta is reduced by what was folded rather than zeroed, so an
// interrupt that added to it meanwhile keeps its share.
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch) {
  preempt_disable();
  s32 *delta = this_cpu_ptr(fbc->deltas);
  s64 count = *delta + amount;
  if (count >= batch || count <= -batch) {
    unsigned long flags;
    raw_spin_lock_irqsave(&fbc->lock, flags);
    // With batch 32, delta 30 and amount 5: count is 35, `count` grows by 35 and the delta drops
    // by 30 to 0.
    fbc->count += count;
    *delta -= (s32)(count - amount);
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
  } else {
    unsigned long flags;
  local_irq_save(flags);
    *delta += (s32)amount;
    local_irq_restore(flags);
  }
  preempt_enable();
}

s64 __percpu_counter_sum(struct percpu_counter *fbc) {
  unsigned long flags;
  raw_spin_lock_irqsave(&fbc->lock, flags);
  s64 ret = fbc->count;
  // Offline CPUs are skipped because the CPU_DEAD callback already folded their deltas into
  // `count`.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    if (cpu_online(cpu)) ret += *per_cpu_ptr(fbc->deltas, cpu);
  raw_spin_unlock_irqrestore(&fbc->lock, flags);
  return ret;
}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp, struct lock_class_key *) {
  raw_spin_lock_init(&fbc->lock);
  unsigned long flags;
  raw_spin_lock_irqsave(&fbc->lock, flags);  // not yet published; set as every reader expects
  fbc->count = amount;
  raw_spin_unlock_irqrestore(&fbc->lock, flags);
  fbc->deltas = static_cast<s32 *>(__alloc_percpu_gfp(sizeof(s32), alignof(s32), gfp));
  // On failure the counter never joins the list, and destroy sees the null deltas and does
  // nothing.
  if (!fbc->deltas) return -ENOMEM;
  INIT_LIST_HEAD(&fbc->link);
  raw_spin_lock_irqsave(&percpu_counters_lock, flags);
  list_add(&fbc->link, &percpu_counters);
  raw_spin_unlock_irqrestore(&percpu_counters_lock, flags);
  return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc) {
  // Null deltas mean the counter was never fully initialized or is already destroyed, so a second
  // call is harmless.
  if (!fbc->deltas) return;
  unsigned long flags;
  raw_spin_lock_irqsave(&percpu_counters_lock, flags);
  list_del(&fbc->link);
  raw_spin_unlock_irqrestore(&percpu_counters_lock, flags);
  free_percpu(fbc->deltas);
  fbc->deltas = nullptr;
}

// The approximate count decides when it is further from `rhs` than all deltas together could
// be; otherwise the exact sum does.
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch) {
  s64 count = percpu_counter_read(fbc);
  s64 d = count - rhs;
  // With batch 32 and 4 online CPUs the deltas can hide at most 128: a count of 1000 against rhs
  // 800 differs by 200, so it returns 1 without summing.
  if ((d < 0 ? -d : d) > (s64)batch * num_online_cpus()) return count > rhs ? 1 : -1;
  count = __percpu_counter_sum(fbc);
  if (count > rhs) return 1;
  if (count < rhs) return -1;
  return 0;
}

int percpu_counter_hotcpu_callback(struct notifier_block *, unsigned long action, void *hcpu) {
  percpu_counter_batch = compute_batch_value();
  // Every event recomputes the batch, but only a dead CPU's deltas are folded, each under that
  // counter's own lock.
  if (action != CPU_DEAD && action != CPU_DEAD_FROZEN) return NOTIFY_OK;

  unsigned int cpu = (unsigned int)(unsigned long)hcpu;
  _raw_spin_lock_irq(&percpu_counters_lock);
  for (struct list_head *pos = percpu_counters.next; pos != &percpu_counters; pos = pos->next) {
    struct percpu_counter *fbc = list_entry(pos, struct percpu_counter, link);
    unsigned long flags;
    raw_spin_lock_irqsave(&fbc->lock, flags);
    s32 *pcount = per_cpu_ptr(fbc->deltas, cpu);
    fbc->count += *pcount;
    *pcount = 0;
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
  }
  _raw_spin_unlock_irq(&percpu_counters_lock);
  return NOTIFY_OK;
}

struct notifier_block percpu_counter_hotcpu_nb = {percpu_counter_hotcpu_callback, nullptr, 0};

int __init percpu_counter_startup() {
  // The batch is set before the notifier is registered, so it is right before any hotplug event
  // arrives.
  percpu_counter_batch = compute_batch_value();
  register_cpu_notifier(&percpu_counter_hotcpu_nb);
  return 0;
}

device_initcall(percpu_counter_startup);
