// STANDIN: weak placeholders for services of subsystems that are not built yet (declared in
// <vorex/libcore-deps.h>). Each is replaced by the owning subsystem's strong definition.
#include <vorex/bug.h>
#include <vorex/cpu_rmap.h>
#include <vorex/errno.h>
#include <vorex/libcore-deps.h>
#include <vorex/once.h>
#include <vorex/percpu_ida.h>
#include <vorex/slab.h>

// STANDIN: the tick count, until the time subsystem drives it.
__weak volatile unsigned long jiffies;

// STANDIN: one CPU, online, until the scheduler brings CPUs up and keeps the online mask.
__weak unsigned int nr_cpu_ids = 1;
__weak unsigned long lib_cpu_online_bits() { return 1; }
__weak bool lib_cpu_online(unsigned int cpu) { return cpu < 8 * sizeof(unsigned long) && (lib_cpu_online_bits() >> cpu) & 1; }
__weak unsigned int lib_num_online_cpus() { return (unsigned int)__builtin_popcountl(lib_cpu_online_bits()); }

// STANDIN: the cycle counter belongs to the architecture code.
__weak unsigned long random_get_entropy() { return jiffies; }

// STANDIN: the entropy pool. Until it exists the bytes are only as unpredictable as the cycle
// counter; nothing cryptographic may rely on them.
__weak void get_random_bytes(void *buf, int nbytes) {
  u32 x = (u32)random_get_entropy() * 2654435761u + 0x9e3779b9u;
  u8 *p = static_cast<u8 *>(buf);
  for (int i = 0; i < nbytes; i++) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    p[i] = (u8)(x >> 24);
  }
}

// STANDIN: without a timer wheel or workqueue the deferred call is dropped; callers treat that
// as "not rearmed" / "not queued", which their designs tolerate.
__weak void lib_standin_arm_timer(void (*)(), unsigned long) {}
__weak bool lib_standin_schedule_work(void (*)(void *), void *) { return false; }

// STANDIN: static keys without code patching: the count alone says whether a key is on.
__weak bool static_key_initialized;
__weak void static_key_slow_dec(struct static_key *key) {
  if (!static_key_initialized)
    warn_slowpath_fmt("include/vorex/jump_label", 202, "%s used before call to jump_label_init",
                      "static_key_slow_dec");
  __atomic_fetch_sub(&key->enabled, 1, __ATOMIC_SEQ_CST);
}

// STANDIN: the per-CPU allocator belongs to memory management; until it exists per-CPU
// allocations fail and their users report -ENOMEM.
__weak void *__alloc_percpu_gfp(size_t, size_t, gfp_t) { return nullptr; }
__weak void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_KERNEL); }
__weak void free_percpu(void *) {}

// STANDIN: CPUs never go away until the scheduler's hot-plug support exists.
__weak void lib_standin_register_cpu_notifier(int (*)(struct notifier_block *, unsigned long, void *)) {}

// STANDIN: the chip's two hardware threads share one core and one package.
__weak unsigned long lib_topology_sibling_cpus(unsigned int) { return (1ul << nr_cpu_ids) - 1; }
__weak unsigned long lib_topology_package_cpus(unsigned int) { return (1ul << nr_cpu_ids) - 1; }

// STANDIN: the interrupt core's affinity notifiers. Until they exist a line takes none.
__weak int irq_set_affinity_notifier(unsigned int, struct irq_affinity_notify *notify) {
  return notify ? -ENOSYS : 0;
}

// STANDIN: no scheduler, so nobody can sleep: a sleep ends at once as if interrupted, and the
// caller reports -ERESTARTSYS instead of hanging.
__weak int lib_standin_sleep(struct lib_standin_waitq *, int) { return 1; }
__weak void lib_standin_wake_one(struct lib_standin_waitq *) {}

// STANDIN: whole pages from the general allocator until the page allocator exists.
__weak unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
  if (order >= 20) return 0;
  return reinterpret_cast<unsigned long>(kmalloc(PAGE_SIZE << order, gfp));
}
__weak void free_pages(unsigned long addr, unsigned int) { kfree(reinterpret_cast<void *>(addr)); }
