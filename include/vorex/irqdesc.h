// Interrupt descriptors: one per interrupt number in a static table of NR_IRQS, with the lookup,
// locking and statistics helpers every interrupt path uses.
#pragma once

#include <vorex/atomic.h>
#include <vorex/irq.h>
#include <vorex/spinlock.h>
#include <vorex/wait.h>

struct irqaction;
struct irq_affinity_notify;
struct proc_dir_entry;

// Core-internal state of a descriptor (`istate`).
enum {
  IRQS_AUTODETECT = 0x1,
  IRQS_SPURIOUS_DISABLED = 0x2,
  IRQS_POLL_INPROGRESS = 0x8,
  IRQS_ONESHOT = 0x20,
  IRQS_REPLAY = 0x40,
  IRQS_WAITING = 0x80,
  IRQS_PENDING = 0x200,
  IRQS_SUSPENDED = 0x800,
};

// The fields are in the documented order; `lock` guards everything but the per-CPU counters and
// the two atomic thread counters.
struct alignas(64) irq_desc {
  struct irq_common_data irq_common_data;
  struct irq_data irq_data;
  unsigned int *kstat_irqs;  // per-CPU
  irq_flow_handler_t handle_irq;
  struct irqaction *action;
  unsigned int status_use_accessors;  // IRQ_* settings
  unsigned int istate VX_GUARDED_BY(lock);  // IRQS_*
  unsigned int depth VX_GUARDED_BY(lock);
  unsigned int wake_depth;
  unsigned int irq_count;
  unsigned long last_unhandled;
  unsigned int irqs_unhandled;
  atomic_t threads_handled;
  int threads_handled_last;
  raw_spinlock_t lock;
  struct cpumask *percpu_enabled;
  const struct cpumask *percpu_affinity;
  const struct cpumask *affinity_hint;
  struct irq_affinity_notify *affinity_notify;
  unsigned long threads_oneshot;
  atomic_t threads_active;
  wait_queue_head_t wait_for_threads;
  unsigned int nr_actions;
  unsigned int no_suspend_depth;
  unsigned int cond_suspend_depth;
  unsigned int force_resume_depth;
  struct proc_dir_entry *dir;
  struct module *owner;
  const char *name;
};
static_assert(sizeof(struct irq_desc) % 64 == 0, "descriptors are whole cache lines");

extern struct irq_desc irq_desc[NR_IRQS];

// The descriptor of `irq`, or null for a number of NR_IRQS or more.
static inline struct irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_desc[irq] : nullptr; }
static inline struct irq_desc *irq_data_to_desc(struct irq_data *data) {
  return (struct irq_desc *)((char *)data - __builtin_offsetof(struct irq_desc, irq_data));
}
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_common_data.handler_data; }
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }

// Status accessors.
static inline unsigned int irq_settings_get(const struct irq_desc *desc) { return desc->status_use_accessors; }
static inline bool irq_settings_has(const struct irq_desc *desc, unsigned int m) { return desc->status_use_accessors & m; }

// Runs the line's flow handler; 0, or -EINVAL when there is no descriptor.
int generic_handle_irq(unsigned int irq);
static inline void generic_handle_irq_desc(struct irq_desc *desc) { desc->handle_irq(desc); }
// The entry of controllers that translate through a domain: irq_enter, lookup, handle, irq_exit.
int __handle_domain_irq(struct irq_domain *domain, unsigned int hwirq, bool lookup, struct pt_regs *regs);

// Locks the line's descriptor (bus lock first when `bus`) and stores it in *descp; false, with
// nothing locked, for a bad number or when the per-CPU-device-id check of `check` fails.
// Interrupts are saved into *flags and disabled.
#define IRQ_GET_DESC_CHECK_GLOBAL 0x1u
#define IRQ_GET_DESC_CHECK_PERCPU 0x3u
bool __irq_get_desc_lock(unsigned int irq, struct irq_desc **descp, unsigned long *flags, bool bus, unsigned int check)
    VX_TRY_ACQUIRE(true, (*descp)->lock);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus) VX_RELEASE(desc->lock);

// Statistics: this CPU's count of the line, a line's count on one CPU or on all.
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);

// Chip-level state changes; the caller holds the descriptor lock.
int irq_startup(struct irq_desc *desc, bool resend) VX_REQUIRES(desc->lock);
void irq_shutdown(struct irq_desc *desc) VX_REQUIRES(desc->lock);
void irq_enable(struct irq_desc *desc) VX_REQUIRES(desc->lock);
void irq_disable(struct irq_desc *desc) VX_REQUIRES(desc->lock);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);
// Runs the action list of a line whose lock the caller holds (dropped around the handlers).
int handle_irq_event(struct irq_desc *desc) VX_REQUIRES(desc->lock);
int handle_irq_event_percpu(struct irq_desc *desc);
// Prints the descriptor's state (the flow handler of a free line does).
void print_irq_desc(unsigned int irq, struct irq_desc *desc);

// Spurious-interrupt detection and replay of lost edges.
void note_interrupt(struct irq_desc *desc, int action_ret);
void check_irq_resend(struct irq_desc *desc) VX_REQUIRES(desc->lock);

