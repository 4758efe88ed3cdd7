// The generic interrupt core: chips, per-line data, flow handlers and the architecture's
// interrupt set-up.
//
// An interrupt line is described by its descriptor (<vorex/irqdesc.h>); what a controller does to
// one line is an `irq_chip`; how its events are handled (level, edge, per-CPU, ...) is the flow
// handler installed on the descriptor.
#pragma once

#include <vorex/compiler.h>
#include <vorex/cpumask.h>
#include <vorex/types.h>

#define NR_IRQS 160

struct irq_desc;
struct irq_domain;
struct irq_chip;
struct msi_desc;
struct msi_msg;
struct device;
struct seq_file;
struct pt_regs;
struct module;

// Trigger types, in both the state word and the status word.
enum {
  IRQ_TYPE_NONE = 0x0,
  IRQ_TYPE_EDGE_RISING = 0x1,
  IRQ_TYPE_EDGE_FALLING = 0x2,
  IRQ_TYPE_EDGE_BOTH = 0x3,
  IRQ_TYPE_LEVEL_HIGH = 0x4,
  IRQ_TYPE_LEVEL_LOW = 0x8,
  IRQ_TYPE_LEVEL_MASK = 0xc,
  IRQ_TYPE_SENSE_MASK = 0xf,
};

// Status settings of a descriptor (`status`); only IRQF_MODIFY_MASK may be changed from outside.
enum {
  IRQ_LEVEL = 0x100,
  IRQ_PER_CPU = 0x200,
  IRQ_NOPROBE = 0x400,
  IRQ_NOREQUEST = 0x800,
  IRQ_NOAUTOEN = 0x1000,
  IRQ_NO_BALANCING = 0x2000,
  IRQ_MOVE_PCNTXT = 0x4000,
  IRQ_NESTED_THREAD = 0x8000,
  IRQ_NOTHREAD = 0x10000,
  IRQ_PER_CPU_DEVID = 0x20000,
  IRQ_IS_POLLED = 0x40000,
  IRQ_DISABLE_UNLAZY = 0x80000,
};
#define IRQF_MODIFY_MASK 0xfff0fu

// State flags shared by all chip levels (`irq_common_data.state`).
enum {
  IRQD_TRIGGER_MASK = 0xf,
  IRQD_NO_BALANCING = 0x400,
  IRQD_PER_CPU = 0x800,
  IRQD_AFFINITY_SET = 0x1000,
  IRQD_LEVEL = 0x2000,
  IRQD_WAKEUP_STATE = 0x4000,
  IRQD_MOVE_PCNTXT = 0x8000,
  IRQD_IRQ_DISABLED = 0x10000,
  IRQD_IRQ_MASKED = 0x20000,
  IRQD_IRQ_INPROGRESS = 0x40000,
  IRQD_WAKEUP_ARMED = 0x80000,
  IRQD_AFFINITY_MANAGED = 0x200000,
};

// Chip flags (`irq_chip.flags`).
enum {
  IRQCHIP_SET_TYPE_MASKED = 0x1,
  IRQCHIP_EOI_IF_HANDLED = 0x2,
  IRQCHIP_MASK_ON_SUSPEND = 0x4,
  IRQCHIP_ONOFFLINE_ENABLED = 0x8,
  IRQCHIP_SKIP_SET_WAKE = 0x10,
  IRQCHIP_ONESHOT_SAFE = 0x20,
  IRQCHIP_EOI_THREADED = 0x40,
};

// Answers of irq_set_affinity and irq_set_type.
enum {
  IRQ_SET_MASK_OK = 0,
  IRQ_SET_MASK_OK_NOCOPY = 1,
  IRQ_SET_MASK_OK_DONE = 2,
};

// The part of a descriptor shared by all chip levels.
struct irq_common_data {
  unsigned int state;  // IRQD_* and the trigger type
  void *handler_data;
  struct msi_desc *msi_desc;
  struct cpumask affinity;
};

// The part of a descriptor every chip operation receives.
struct irq_data {
  u32 mask;
  unsigned int irq;
  unsigned long hwirq;
  struct irq_common_data *common;
  struct irq_chip *chip;
  struct irq_domain *domain;
  void *chip_data;
};

// One controller's operations on one line; every slot may be empty.
struct irq_chip {
  struct device *parent_device;
  const char *name;
  unsigned int (*irq_startup)(struct irq_data *data);
  void (*irq_shutdown)(struct irq_data *data);
  void (*irq_enable)(struct irq_data *data);
  void (*irq_disable)(struct irq_data *data);
  void (*irq_ack)(struct irq_data *data);
  void (*irq_mask)(struct irq_data *data);
  void (*irq_mask_ack)(struct irq_data *data);
  void (*irq_unmask)(struct irq_data *data);
  void (*irq_eoi)(struct irq_data *data);
  int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
  int (*irq_retrigger)(struct irq_data *data);
  int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
  int (*irq_set_wake)(struct irq_data *data, unsigned int on);
  void (*irq_bus_lock)(struct irq_data *data);
  void (*irq_bus_sync_unlock)(struct irq_data *data);
  void (*irq_cpu_online)(struct irq_data *data);
  void (*irq_cpu_offline)(struct irq_data *data);
  void (*irq_suspend)(struct irq_data *data);
  void (*irq_resume)(struct irq_data *data);
  void (*irq_pm_shutdown)(struct irq_data *data);
  void (*irq_calc_mask)(struct irq_data *data);
  void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
  int (*irq_request_resources)(struct irq_data *data);
  void (*irq_release_resources)(struct irq_data *data);
  void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
  void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);  // not called here
  int (*irq_get_irqchip_state)(struct irq_data *data, int which, bool *state);
  int (*irq_set_irqchip_state)(struct irq_data *data, int which, bool state);
  int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
  void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);           // not called here
  void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);  // not called here
  unsigned long flags;
};

typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

// The two chips of the core: "none" on every free line, "dummy" for lines that need no
// controller work.
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

// State tests on irq_data.
static inline unsigned int irqd_get_trigger_type(const struct irq_data *d) { return d->common->state & IRQD_TRIGGER_MASK; }
static inline bool irqd_irq_disabled(const struct irq_data *d) { return d->common->state & IRQD_IRQ_DISABLED; }
static inline bool irqd_irq_masked(const struct irq_data *d) { return d->common->state & IRQD_IRQ_MASKED; }
static inline bool irqd_irq_inprogress(const struct irq_data *d) { return d->common->state & IRQD_IRQ_INPROGRESS; }
static inline bool irqd_is_per_cpu(const struct irq_data *d) { return d->common->state & IRQD_PER_CPU; }
static inline bool irqd_is_level_type(const struct irq_data *d) { return d->common->state & IRQD_LEVEL; }
static inline void irqd_set(struct irq_data *d, unsigned int m) { d->common->state |= m; }
static inline void irqd_clear(struct irq_data *d, unsigned int m) { d->common->state &= ~m; }
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }

// Flow handlers.
void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

// Attaching chips, data and flow handlers to a line; 0 or -EINVAL for a bad number.
int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle) {
  irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) {
  __irq_set_handler(irq, handle, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle) {
  __irq_set_handler(irq, handle, 1, nullptr);
}
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }

struct irq_data *irq_get_irq_data(unsigned int irq);
struct irq_chip *irq_get_chip(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
void *irq_get_handler_data(unsigned int irq);

// Per-CPU-device-id lines.
int irq_set_percpu_devid(unsigned int irq);
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

// Applies `mask` through the line's chip (marking its threads); the chip's error or 0.
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
// The same with the descriptor lock held, then queues the line's notifier.
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);

// Calls each allocated line's chip when this CPU comes online or goes offline.
void irq_cpu_online();
void irq_cpu_offline();
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

// Descriptor numbers: reserve `cnt` consecutive numbers (at `irq` exactly when irq >= 0, else
// the first free run at or after `from`); the first number or a negative errno. May sleep.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
                      const struct cpumask *affinity);
#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 0, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
void irq_free_descs(unsigned int from, unsigned int cnt);
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }
void irq_mark_irq(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
unsigned int arch_dynirq_lower_bound(unsigned int from);
int arch_probe_nr_irqs();
int arch_early_irq_init();

extern int nr_irqs;
extern struct cpumask irq_default_affinity;

// The interrupt-registers pointer of the current interrupt (null outside one), per CPU.
struct pt_regs *get_irq_regs();
struct pt_regs *set_irq_regs(struct pt_regs *new_regs);

// Start-up: the descriptor table, then the architecture's controllers.
void early_irq_init();
void init_IRQ();
void arch_init_irq();
// /proc/irq: the directory, default_smp_affinity and one directory per line with a chip (from
// do_basic_setup). A line's directory and its five files come and go with register_irq_proc and
// unregister_irq_proc; each named handler gets an empty directory of its name in it.
void init_irq_proc();
struct irq_desc;
struct irqaction;
struct seq_file;
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
// One record of /proc/interrupts: *v is the interrupt number, nr_irqs the summary rows. 0.
int show_interrupts(struct seq_file *p, void *v);

// Architecture: reports an interrupt number nobody handles.
void ack_bad_irq(unsigned int irq);
