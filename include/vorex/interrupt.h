// Interrupt handlers, their requests, and the deferred work that runs at interrupt exit:
// softirqs and tasklets, with the bottom-half disable count.
#pragma once

#include <vorex/atomic.h>
#include <vorex/bitops.h>
#include <vorex/bottom_half.h>
#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/percpu.h>
#include <vorex/types.h>
#include <vorex/workqueue.h>

// Handler results.
typedef int irqreturn_t;
enum irqreturn {
  IRQ_NONE = 0,
  IRQ_HANDLED = 1,
  IRQ_WAKE_THREAD = 2,
};
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags.
#define IRQF_TRIGGER_NONE 0x00000000u
#define IRQF_TRIGGER_RISING 0x00000001u
#define IRQF_TRIGGER_FALLING 0x00000002u
#define IRQF_TRIGGER_HIGH 0x00000004u
#define IRQF_TRIGGER_LOW 0x00000008u
#define IRQF_TRIGGER_MASK 0x0000000fu
#define IRQF_SHARED 0x00000080u
#define IRQF_PROBE_SHARED 0x00000100u
#define __IRQF_TIMER 0x00000200u
#define IRQF_PERCPU 0x00000400u
#define IRQF_NOBALANCING 0x00000800u
#define IRQF_IRQPOLL 0x00001000u
#define IRQF_ONESHOT 0x00002000u
#define IRQF_NO_SUSPEND 0x00004000u
#define IRQF_FORCE_RESUME 0x00008000u
#define IRQF_NO_THREAD 0x00010000u
#define IRQF_EARLY_RESUME 0x00020000u
#define IRQF_COND_SUSPEND 0x00040000u
#define IRQF_TIMER (__IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD)

// Bits of irqaction.thread_flags.
enum {
  IRQTF_RUNTHREAD = 0,
  IRQTF_WARNED = 1,
  IRQTF_AFFINITY = 2,
  IRQTF_FORCED_THREAD = 3,
};

// The interrupt number that is not connected.
#define IRQ_NOTCONNECTED 0x80000000u

struct task_struct;
struct proc_dir_entry;

// One installed handler. request_irq allocates it zeroed and 64-byte aligned; setup_irq takes a
// caller's (static) record.
struct alignas(64) irqaction {
  irq_handler_t handler;
  void *dev_id;
  void *percpu_dev_id;
  struct irqaction *next;
  irq_handler_t thread_fn;
  struct task_struct *thread;
  struct irqaction *secondary;
  unsigned int irq;
  unsigned int flags;
  unsigned long thread_flags;
  unsigned long thread_mask;
  const char *name;
  struct proc_dir_entry *dir;
};

irqreturn_t no_action(int irq, void *dev_id);

// Requests. 0 on success or a negative errno; may sleep.
[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char *name, void *dev_id);
[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                            const char *name, void *dev_id) {
  return request_threaded_irq(irq, handler, nullptr, flags, name, dev_id);
}
// 1 when installed as a thread function (nested line), 0 as a hard handler, or a negative errno.
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                          const char *name, void *dev_id);
int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);
// Frees the action with `dev_id`; answers its name (or null when there was none).
const void *free_irq(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);

// Nested disabling: the line runs while its depth is 0.
void disable_irq(unsigned int irq);
int disable_irq_nosync(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
// Wait until no handler of the line runs (the hard handlers; synchronize_irq also the threads).
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);

// Softirq vectors, lowest number served first.
enum {
  HI_SOFTIRQ = 0,
  TIMER_SOFTIRQ,
  NET_TX_SOFTIRQ,
  NET_RX_SOFTIRQ,
  BLOCK_SOFTIRQ,
  BLOCK_IOPOLL_SOFTIRQ,
  TASKLET_SOFTIRQ,
  SCHED_SOFTIRQ,
  HRTIMER_SOFTIRQ,
  RCU_SOFTIRQ,
  NR_SOFTIRQS
};
extern const char *const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
  void (*action)(struct softirq_action *);
};

// Each CPU's pending mask: one cache line per CPU, changed only by its own CPU with interrupts
// off.
struct alignas(64) irq_cpustat_t {
  unsigned int __softirq_pending;
};
extern irq_cpustat_t irq_stat[NR_CPUS];
static inline unsigned int local_softirq_pending() { return irq_stat[smp_processor_id()].__softirq_pending; }

// The handler of each vector.
extern struct softirq_action softirq_vec[NR_SOFTIRQS];
void open_softirq(int nr, void (*action)(struct softirq_action *));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
void do_softirq();
void __do_softirq();
void softirq_init();
// Each CPU's softirq thread "ksoftirqd/%u" (null until created).
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);

// Interrupt-context entry and exit around every hard interrupt.
void irq_enter();
void irq_exit();

// Bottom halves (softirqs) on this CPU: disabling nests; enabling runs what became pending
// (the accounting itself in <vorex/bottom_half.h>).
void _local_bh_enable();
static inline void local_bh_disable() {
  __local_bh_disable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
}
static inline void local_bh_enable() {
  __local_bh_enable_ip(VX_RET_IP(), SOFTIRQ_DISABLE_OFFSET);
}

// Tasklets: deferred functions run by the HI and TASKLET vectors, once however often scheduled,
// never on two CPUs at once, and only while their disable count is 0.
struct tasklet_struct {
  struct tasklet_struct *next;
  unsigned long state;
  atomic_t count;
  void (*func)(unsigned long);
  unsigned long data;
};
enum {
  TASKLET_STATE_SCHED = 0,
  TASKLET_STATE_RUN = 1,
};
#define DECLARE_TASKLET(name, func, data) struct tasklet_struct name = {nullptr, 0, {0}, func, data}
#define DECLARE_TASKLET_DISABLED(name, func, data) struct tasklet_struct name = {nullptr, 0, {1}, func, data}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu);
// Moves a dead CPU's queued tasklets to this CPU and raises their vectors (CPU-dead event).
void takeover_tasklets(unsigned int cpu);

static inline void tasklet_schedule(struct tasklet_struct *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, (volatile u32 *)&t->state)) __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet_struct *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, (volatile u32 *)&t->state)) __tasklet_hi_schedule(t);
}
static inline void tasklet_hi_schedule_first(struct tasklet_struct *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, (volatile u32 *)&t->state)) __tasklet_hi_schedule_first(t);
}
// Disabling nests; a scheduled tasklet waits on its list until the count is back to 0.
static inline void tasklet_disable_nosync(struct tasklet_struct *t) {
  atomic_inc(&t->count);
  smp_mb();
}
static inline void tasklet_unlock_wait(struct tasklet_struct *t) {
  while (test_bit(TASKLET_STATE_RUN, (volatile u32 *)&t->state)) barrier();
}
static inline void tasklet_disable(struct tasklet_struct *t) {
  tasklet_disable_nosync(t);
  tasklet_unlock_wait(t);
  smp_mb();
}
static inline void tasklet_enable(struct tasklet_struct *t) {
  smp_mb();
  atomic_dec(&t->count);
}

// Told of a line's new affinity from process context (a work item on the system workqueue);
// released when the line drops it and the last queued notification ran.
struct irq_affinity_notify {
  unsigned int irq;
  atomic_t ref;
  struct work_struct work;
  void (*notify)(struct irq_affinity_notify *notify, const unsigned long *mask);
  void (*release)(struct irq_affinity_notify *notify);
};
// Registers (or with NULL removes, calling the old one's release) a line's notifier; 0 or
// -EINVAL for a bad number.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

struct cpumask;
// Whether the line's CPU affinity can be changed (by /proc as well: not managed).
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
// Changes a line's affinity through its chip: 0 or a negative errno. The forced form lets the
// chip use a CPU that is not yet online.
int __irq_set_affinity(unsigned int irq, const struct cpumask *cpumask, bool force);
static inline int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask) {
  return __irq_set_affinity(irq, cpumask, false);
}
static inline int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask) {
  return __irq_set_affinity(irq, cpumask, true);
}
// Stores the driver's preferred CPUs (null clears them) and applies a non-null hint.
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
// Chooses the line's automatic affinity again (`mask` is scratch space); 0.
int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
// Spreads *nvec vectors over the online CPUs: a new mask (kfree it) or null for one vector or
// when out of memory; *nvec becomes the number of CPUs used.
struct cpumask *irq_create_affinity_mask(unsigned int *nvec);

// Wake-up enabling, nested: 0, -EINVAL for a bad or per-CPU-device-id line, or the chip's
// error (-ENXIO when it cannot wake the system).
int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

// Handler threads: true after the early option "threadirqs", which runs every eligible handler
// in a thread and leaves softirqs to ksoftirqd.
extern bool force_irqthreads;
// Wakes the handler thread of the action with `dev_id`.
void irq_wake_thread(unsigned int irq, void *dev_id);

// Per-CPU-device-id lines: one action whose cookie is a per-CPU pointer; each CPU enables its
// own copy of the line.
int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

// Managed requests: freed with the device.
struct device;
[[nodiscard]] int devm_request_threaded_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                            irq_handler_t thread_fn, unsigned long irqflags, const char *devname,
                                            void *dev_id);
[[nodiscard]] static inline int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                                 unsigned long irqflags, const char *devname, void *dev_id) {
  return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}
[[nodiscard]] int devm_request_any_context_irq(struct device *dev, unsigned int irq, irq_handler_t handler,
                                               unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id);

// Autoprobing: probe_irq_on starts a probe of every free probe-able line and answers the mask of
// the candidates below 32; the device then raises its line; probe_irq_off answers the line that
// fired, its negated number when several did, 0 when none did.
unsigned long probe_irq_on();
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
// The probe type the chip's irq_set_type receives while a line is probed.
#define IRQ_TYPE_PROBE 0x00000010u

// System sleep: device lines go off (wake-up lines stay armed) and come back.
void suspend_device_irqs();
void resume_device_irqs();
