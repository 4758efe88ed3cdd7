// Services of other subsystems that the core library's counters, limiters and generators call:
// the tick count, CPU masks, the entropy pool, one-shot timers and deferred work.
//
// STANDIN: these subsystems are not built yet. The declarations use their final names and
// shapes where the interface is known; lib/core-services-standin.cpp gives weak placeholder
// definitions so the kernel links, and the native tests give their own.
#pragma once

#include <vorex/compiler.h>
#include <vorex/gfp.h>
#include <vorex/types.h>

// ---- Time (tick count at 1000 Hz) ----
#ifndef HZ
#define HZ 1000
#endif
extern volatile unsigned long jiffies;

#ifndef time_after
#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#endif

// ---- CPUs ----
// Number of possible CPU numbers; CPUs 0 .. nr_cpu_ids - 1 are the possible ones.
extern unsigned int nr_cpu_ids;
// The online CPUs, as a test, a count and a bit mask (bit n = CPU n).
bool lib_cpu_online(unsigned int cpu);
unsigned int lib_num_online_cpus();
unsigned long lib_cpu_online_bits();

// ---- Entropy ----
// Fills `buf` from the kernel's entropy pool.
void get_random_bytes(void *buf, int nbytes);
// A cheap, fast-changing value of the running CPU (its cycle counter where usable).
unsigned long random_get_entropy();

// ---- Deferred execution ----
// Runs fn() once from timer context `delay` jiffies from now (until the timer wheel exists).
void lib_standin_arm_timer(void (*fn)(), unsigned long delay);
// Runs fn(arg) later from process context on the system workqueue; false if it cannot be queued.
bool lib_standin_schedule_work(void (*fn)(void *arg), void *arg);

// ---- User memory ----
// Copy to or from a user range after checking it; the result is the number of bytes NOT
// copied. A failed read from user space zero-fills the rest of the destination.
unsigned long copy_to_user(void *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void *from, unsigned long n);

// ---- Static keys ----
#include <vorex/jump_label.h>

// ---- Local interrupts ----
// The architecture's calls in the kernel; natively there are no interrupts to mask.
#if !defined(VOREX_NATIVE)
#include <vorex/irqflags.h>
static inline unsigned long lib_irq_save() {
  unsigned long flags;
  local_irq_save(flags);
  return flags;
}
static inline void lib_irq_restore(unsigned long flags) { local_irq_restore(flags); }
#else
static inline unsigned long lib_irq_save() { barrier(); return 0; }
static inline void lib_irq_restore(unsigned long) { barrier(); }
#endif

// ---- Per-CPU memory ----
// Zeroed per-CPU memory (one copy per possible CPU, reached with per_cpu_ptr) or NULL.
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void free_percpu(void *ptr);

// ---- CPU hot-plug notifications ----
struct notifier_block;
// Calls fn(NULL, action, (void *)cpu) for every CPU state change.
void lib_standin_register_cpu_notifier(int (*fn)(struct notifier_block *, unsigned long, void *));

// ---- CPU topology ----
// CPUs sharing a core with `cpu` (its sibling threads) and CPUs of its package, as bit masks.
unsigned long lib_topology_sibling_cpus(unsigned int cpu);
unsigned long lib_topology_package_cpus(unsigned int cpu);

// ---- Page allocation ----
#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#endif
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
