// The interrupt core's services around the flow handlers: request rules, handler threads,
// spurious detection, replay of lost edges, affinity and its notifier, wake-up enabling, system
// sleep and the generic chip. Lines are the spare numbers 151-158 on test chips whose operations
// log or answer as a case scripts them.
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/irq_generic_chip.h>
#include <vorex/irqdomain.h>
#include <vorex/irqflags.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>
#include <vorex/pm_wakeup.h>
#include <vorex/sched.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/syscore_ops.h>
#include <vorex/timer.h>

#include "irq_test_fixture.h"
#include "kernel/irq/internals.h"
#include "log_scan.h"
#include "wait_until.h"

namespace {

volatile int hard_runs, thread_runs;
irqreturn_t hard_handled(int, void *) {
  hard_runs = hard_runs + 1;
  return IRQ_HANDLED;
}
irqreturn_t thread_handled(int, void *) {
  thread_runs = thread_runs + 1;
  return IRQ_HANDLED;
}

void attach_chip(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t flow) {
  irq_test_boot();
  irq_set_chip_and_handler(irq, chip, flow);
  hard_runs = 0;
  thread_runs = 0;
}

void detach_chip(unsigned int irq) {
  irq_set_chip_and_handler(irq, nullptr, nullptr);
  irq_free_desc(irq);
}

struct irq_desc *desc_of(unsigned int irq) { return irq_to_desc(irq); }
bool line_disabled(unsigned int irq) { return irqd_irq_disabled(irq_get_irq_data(irq)); }
bool line_masked(unsigned int irq) { return irqd_irq_masked(irq_get_irq_data(irq)); }
unsigned int istate_of(unsigned int irq) { return istate_unlocked(desc_of(irq)); }

// A chip whose answers the cases script.
struct scripted {
  int affinity_answer;
  int affinity_calls;
  int wake_calls;
  int retriggers;
} script;

int scripted_set_affinity(struct irq_data *, const struct cpumask *, bool) {
  script.affinity_calls++;
  return script.affinity_answer;
}
int scripted_set_wake(struct irq_data *, unsigned int) {
  script.wake_calls++;
  return 0;
}
int scripted_retrigger(struct irq_data *) {
  script.retriggers++;
  return 1;
}
void log_mask(struct irq_data *) { irq_test_log.add('M'); }
void log_unmask(struct irq_data *) { irq_test_log.add('U'); }
void log_ack(struct irq_data *) { irq_test_log.add('A'); }

struct irq_chip scripted_chip = {
    .name = "scripted",
    .irq_ack = log_ack,
    .irq_mask = log_mask,
    .irq_unmask = log_unmask,
    .irq_set_affinity = scripted_set_affinity,
    .irq_retrigger = scripted_retrigger,
    .irq_set_wake = scripted_set_wake,
};
// The same without the optional operations: no affinity, no retrigger, no wake-up.
struct irq_chip plain_chip = {
    .name = "plain",
    .irq_ack = log_ack,
    .irq_mask = log_mask,
    .irq_unmask = log_unmask,
};
struct irq_chip wake_chip = {
    .name = "wake",
    .irq_ack = log_ack,
    .irq_mask = log_mask,
    .irq_unmask = log_unmask,
    .irq_set_wake = scripted_set_wake,
};
struct irq_chip oneshot_safe_chip = {
    .name = "safe",
    .irq_ack = log_ack,
    .irq_mask = log_mask,
    .irq_unmask = log_unmask,
    .flags = IRQCHIP_ONESHOT_SAFE,
};

int dev[40];

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

namespace {
void enable_here(void *irq) { enable_percpu_irq((unsigned int)(unsigned long)irq, 0); }
void disable_here(void *irq) { disable_percpu_irq((unsigned int)(unsigned long)irq); }
}  // namespace

KTEST_LATE(irq_services, request_rules) {
  irqs_on_section on;
  attach_chip(151, &plain_chip, handle_level_irq);
  attach_chip(152, &oneshot_safe_chip, handle_level_irq);

  // A thread-only request must keep the line masked until the thread ran, unless the chip is
  // oneshot-safe anyway.
  u64 from = log_seq_now();
  KEXPECT_EQ(-EINVAL, request_threaded_irq(151, nullptr, thread_handled, 0, "t", &dev[0]));
  KEXPECT_TRUE(log_has(from, "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq 151"));
  KEXPECT_TRUE(desc_of(151)->action == nullptr);
  KEXPECT_EQ(0, request_threaded_irq(152, nullptr, thread_handled, 0, "t", &dev[0]));
  free_irq(152, &dev[0]);

  // 32 oneshot actions share one line, each with its bit; a 33rd has none left.
  int installed = 0;
  for (int i = 0; i < 32; i++)
    if (!request_threaded_irq(151, nullptr, thread_handled, IRQF_SHARED | IRQF_ONESHOT, "os", &dev[i])) installed++;
  KEXPECT_EQ(32, installed);
  KEXPECT_EQ(~0ul, [] {
    unsigned long m = 0;
    for (struct irqaction *a = desc_of(151)->action; a; a = a->next) m |= a->thread_mask;
    return m;
  }());
  KEXPECT_EQ(-EBUSY, request_threaded_irq(151, nullptr, thread_handled, IRQF_SHARED | IRQF_ONESHOT, "os", &dev[32]));
  for (int i = 0; i < installed; i++) free_irq(151, &dev[i]);

  // A nested line takes the handler as its thread function.
  attach_chip(153, &dummy_irq_chip, handle_simple_irq);
  irq_set_status_flags(153, IRQ_NESTED_THREAD);
  KEXPECT_EQ(1, request_any_context_irq(153, hard_handled, 0, "nested", &dev[0]));
  KEXPECT_TRUE(desc_of(153)->action && desc_of(153)->action->thread == nullptr);
  free_irq(153, &dev[0]);
  irq_clear_status_flags(153, IRQ_NESTED_THREAD);

  // Per-CPU-device-id lines: a cookie is required, and the line stays while a CPU has it on.
  attach_chip(154, &plain_chip, handle_percpu_devid_irq);
  KASSERT_EQ(0, irq_set_percpu_devid(154));
  KEXPECT_EQ(-EINVAL, request_percpu_irq(154, hard_handled, "pc", nullptr));
  void *cookie = __alloc_percpu(sizeof(int), alignof(int));
  KASSERT_TRUE(cookie != nullptr);
  KASSERT_EQ(0, request_percpu_irq(154, hard_handled, "pc", cookie));
  KEXPECT_EQ(-EINVAL, request_irq(154, hard_handled, 0, "not-percpu", &dev[0]));
  if (cpu_online(1)) {
    KASSERT_EQ(0, smp_call_function_single(1, enable_here, (void *)154ul, 1));
    from = log_seq_now();
    free_percpu_irq(154, cookie);
    KEXPECT_TRUE(log_has(from, "percpu IRQ 154 still enabled on CPU1!"));
    KEXPECT_TRUE(desc_of(154)->action != nullptr);
    KASSERT_EQ(0, smp_call_function_single(1, disable_here, (void *)154ul, 1));
  }
  enable_percpu_irq(154, 0);
  KEXPECT_TRUE(irq_percpu_is_enabled(154));
  disable_percpu_irq(154);
  KEXPECT_TRUE(!irq_percpu_is_enabled(154));
  from = log_seq_now();
  free_percpu_irq(154, &dev[0]);
  KEXPECT_TRUE(log_has(from, "Trying to free already-free IRQ 154"));
  free_percpu_irq(154, cookie);
  KEXPECT_TRUE(desc_of(154)->action == nullptr);
  free_percpu(cookie);
  for (unsigned int irq = 151; irq <= 154; irq++) detach_chip(irq);
}

// ---- Handler threads --------------------------------------------------------------------------

namespace {
volatile bool thread_hold, thread_plant_exit;
irqreturn_t slow_thread(int, void *) {
  thread_runs = thread_runs + 1;
  while (thread_hold) msleep(1);
  if (thread_plant_exit) do_exit(0);
  return IRQ_HANDLED;
}
}  // namespace

KTEST_LATE(irq_services, thread_protocol) {
  irqs_on_section on;
  attach_chip(155, &plain_chip, handle_level_irq);
  KASSERT_EQ(0, request_threaded_irq(155, nullptr, slow_thread, IRQF_ONESHOT, "ktest", &dev[0]));
  struct irq_desc *desc = desc_of(155);
  struct task_struct *t = desc->action->thread;
  KASSERT_TRUE(t != nullptr);
  KEXPECT_EQ(0, strcmp(t->comm, "irq/155-ktest"));
  KEXPECT_EQ((unsigned int)SCHED_FIFO, t->policy);
  KEXPECT_EQ(50u, t->rt_priority);

  // The line stays masked while the thread runs; events meanwhile ask for exactly one more run.
  thread_hold = true;
  irq_test_log.clear();
  irq_test_deliver(155);
  KEXPECT_WITHIN(100, thread_runs == 1);
  irq_test_deliver(155);
  irq_test_deliver(155);
  KEXPECT_TRUE(irq_test_log.is("MAMAMA"));
  thread_hold = false;
  KEXPECT_WITHIN(100, thread_runs == 2 && atomic_read(&desc->threads_active) == 0);
  KEXPECT_TRUE(irq_test_log.is("MAMAMAU"));
  KEXPECT_TRUE(!line_masked(155));

  // free_irq returns once the thread is gone.
  get_task_struct(t);
  KEXPECT_TRUE(free_irq(155, &dev[0]) != nullptr);
  KEXPECT_TRUE(t->flags & PF_EXITING);
  put_task_struct(t);

  // A thread that dies in its handler leaves the line unmasked and says so.
  KASSERT_EQ(0, request_threaded_irq(155, nullptr, slow_thread, IRQF_ONESHOT, "ktest", &dev[0]));
  thread_plant_exit = true;
  thread_runs = 0;
  u64 from = log_seq_now();
  irq_test_log.clear();
  irq_test_deliver(155);
  KEXPECT_WITHIN(100, log_has(from, "genirq: exiting task \"irq/155-ktest\""));
  KEXPECT_TRUE(log_has(from, "is an active IRQ thread (irq 155)"));
  KEXPECT_WITHIN(100, irq_test_log.is("MAU"));
  KEXPECT_EQ(0, atomic_read(&desc->threads_active));
  thread_plant_exit = false;
  free_irq(155, &dev[0]);

  // irq_wake_thread runs the thread without an event; synchronize_irq waits for it.
  KASSERT_EQ(0, request_threaded_irq(155, hard_handled, thread_handled, IRQF_ONESHOT, "ktest", &dev[0]));
  thread_runs = 0;
  irq_wake_thread(155, &dev[0]);
  synchronize_irq(155);
  KEXPECT_EQ(1, thread_runs);
  free_irq(155, &dev[0]);
  detach_chip(155);
}

// ---- Spurious detection ------------------------------------------------------------------------

namespace {
// Feeds `n` results to the detector, `unhandled` of them IRQ_NONE first.
void feed(struct irq_desc *desc, unsigned int n, unsigned int unhandled) {
  for (unsigned int i = 0; i < n; i++) note_interrupt(desc, i < unhandled ? IRQ_NONE : IRQ_HANDLED);
}
}  // namespace

KTEST_LATE(irq_services, spurious_detection) {
  irqs_on_section on;
  attach_chip(156, &plain_chip, handle_level_irq);
  KASSERT_EQ(0, request_irq(156, hard_handled, IRQF_SHARED, "spur", &dev[0]));
  struct irq_desc *desc = desc_of(156);

  feed(desc, 100000, 99900);
  KEXPECT_TRUE(!line_disabled(156));
  u64 from = log_seq_now();
  feed(desc, 100000, 99901);
  KEXPECT_TRUE(line_disabled(156));
  KEXPECT_TRUE(istate_of(156) & IRQS_SPURIOUS_DISABLED);
  KEXPECT_TRUE(log_has(from, "irq 156: nobody cared (try booting with the \"irqpoll\" option)"));
  KEXPECT_TRUE(log_has(from, "handlers:"));
  KEXPECT_TRUE(log_has(from, "[<"));
  KEXPECT_TRUE(log_has(from, "Disabling IRQ #156"));
  // The switched-off shared line is still polled every 100 ms.
  hard_runs = 0;
  msleep(350);
  KEXPECT_TRUE(hard_runs >= 2 && hard_runs <= 4);
  // A new handler on the line gives it another chance.
  KASSERT_EQ(0, request_irq(156, hard_handled, IRQF_SHARED, "spur2", &dev[1]));
  KEXPECT_TRUE(!line_disabled(156));
  KEXPECT_TRUE(!(istate_of(156) & IRQS_SPURIOUS_DISABLED));
  free_irq(156, &dev[1]);

  // Strays more than 100 ms apart never add up, over a whole window.
  for (unsigned int i = 0; i < 99999; i++) {
    desc->last_unhandled = jiffies - 101;
    note_interrupt(desc, IRQ_NONE);
  }
  KEXPECT_EQ(1u, desc->irqs_unhandled);
  desc->last_unhandled = jiffies - 101;
  note_interrupt(desc, IRQ_NONE);
  KEXPECT_TRUE(!line_disabled(156));

  // A thread that handles every event makes its hard handler's IRQ_WAKE_THREAD count as handled;
  // one that handles nothing does not.
  desc->irqs_unhandled = 0;
  for (unsigned int i = 0; i < 100000; i++) {
    atomic_inc(&desc->threads_handled);
    note_interrupt(desc, IRQ_WAKE_THREAD);
  }
  KEXPECT_EQ(0u, desc->irqs_unhandled);
  for (unsigned int i = 0; i < 1000; i++) note_interrupt(desc, IRQ_WAKE_THREAD);
  KEXPECT_TRUE(desc->irqs_unhandled >= 998);

  // A bogus result is reported 100 times in the system's life. Each report is looked for right
  // after it, before the stack dumps of later ones push it out of the log.
  int reports = 0;
  for (int i = 0; i < 150; i++) {
    u64 before = log_seq_now();
    note_interrupt(desc, 7);
    if (log_has(before, "irq event 156: bogus return value 7")) reports++;
  }
  KEXPECT_EQ(100, reports);
  free_irq(156, &dev[0]);
  detach_chip(156);
}

// ---- Resend -------------------------------------------------------------------------------------

KTEST_LATE(irq_services, lost_edge_is_replayed) {
  irqs_on_section on;
  struct {
    struct irq_chip *chip;
    irq_flow_handler_t flow;
    bool level;
    int retriggers, runs_after_enable;
  } rows[] = {
      {&scripted_chip, handle_edge_irq, false, 1, 0},  // the chip replays it
      {&plain_chip, handle_edge_irq, false, 0, 1},     // the core replays it
      {&plain_chip, handle_level_irq, true, 0, 0},     // the device still asserts it
  };
  for (auto &row : rows) {
    attach_chip(157, row.chip, row.flow);
    if (row.level) irq_set_status_flags(157, IRQ_LEVEL);
    KASSERT_EQ(0, request_irq(157, hard_handled, 0, "edge", &dev[0]));
    script.retriggers = 0;
    disable_irq(157);
    irq_test_deliver(157);
    KEXPECT_EQ(0, hard_runs);
    KEXPECT_TRUE(istate_of(157) & IRQS_PENDING);
    enable_irq(157);
    KEXPECT_EQ(row.retriggers, script.retriggers);
    KEXPECT_TRUE(!(istate_of(157) & IRQS_PENDING));
    msleep(20);
    KEXPECT_EQ(row.runs_after_enable, hard_runs);
    free_irq(157, &dev[0]);
    irq_clear_status_flags(157, IRQ_LEVEL);
    detach_chip(157);
  }
}

// ---- Affinity and wake-up -------------------------------------------------------------------------

namespace {
struct test_notify {
  struct irq_affinity_notify n;
  volatile int notified, released;
  unsigned long last_mask;
} tn;
void tn_notify(struct irq_affinity_notify *n, const unsigned long *mask) {
  auto *t = container_of(n, struct test_notify, n);
  t->last_mask = mask[0];
  t->notified = t->notified + 1;
}
void tn_release(struct irq_affinity_notify *n) {
  auto *t = container_of(n, struct test_notify, n);
  t->released = t->released + 1;
}
}  // namespace

KTEST_LATE(irq_services, affinity) {
  irqs_on_section on;
  attach_chip(158, &scripted_chip, handle_level_irq);
  struct irq_desc *desc = desc_of(158);
  struct cpumask cpu0 = {{1}}, cpu1 = {{2}}, both = {{3}}, none = {{0}};

  // An explicit mask without an online CPU gives way to the default at the first request.
  cpumask_copy(&desc->irq_common_data.affinity, &none);
  desc->irq_common_data.state |= IRQD_AFFINITY_SET;
  script.affinity_answer = 0;
  KASSERT_EQ(0, request_threaded_irq(158, hard_handled, thread_handled, IRQF_ONESHOT, "aff", &dev[0]));
  KEXPECT_TRUE(cpumask_equal(&desc->irq_common_data.affinity, &irq_default_affinity));
  KEXPECT_TRUE(!(desc->irq_common_data.state & IRQD_AFFINITY_SET));
  KEXPECT_TRUE(irq_can_set_affinity(158));
  KEXPECT_WITHIN(100, !test_bit(IRQTF_AFFINITY, (volatile u32 *)&desc->action->thread_flags));

  // The chip's answer decides whether the mask is copied; the threads are told either way.
  struct {
    int answer, result;
    const struct cpumask *want;
    bool thread_told;
  } rows[] = {
      {IRQ_SET_MASK_OK_NOCOPY, 0, &cpu0, true},
      {IRQ_SET_MASK_OK, 0, &both, true},
      {IRQ_SET_MASK_OK_DONE, 0, &both, true},
      {-EINVAL, -EINVAL, &cpu0, false},
  };
  for (auto &row : rows) {
    cpumask_copy(&desc->irq_common_data.affinity, &cpu0);
    desc->irq_common_data.state &= ~IRQD_AFFINITY_SET;
    clear_bit(IRQTF_AFFINITY, (volatile u32 *)&desc->action->thread_flags);
    script.affinity_answer = row.answer;
    KEXPECT_EQ(row.result, irq_set_affinity(158, &both));
    KEXPECT_TRUE(cpumask_equal(&desc->irq_common_data.affinity, row.want));
    KEXPECT_EQ(row.thread_told, test_bit(IRQTF_AFFINITY, (volatile u32 *)&desc->action->thread_flags));
    KEXPECT_TRUE(desc->irq_common_data.state & IRQD_AFFINITY_SET);
  }
  script.affinity_answer = 0;
  // The thread follows its line at its next run.
  if (cpu_online(1)) {
    KASSERT_EQ(0, irq_set_affinity(158, &cpu1));
    irq_wake_thread(158, &dev[0]);
    synchronize_irq(158);
    KEXPECT_TRUE(cpumask_equal(&desc->action->thread->cpus_allowed, &cpu1));
    // An explicit choice with an online CPU survives a new first request.
    free_irq(158, &dev[0]);
    KASSERT_EQ(0, request_irq(158, hard_handled, 0, "aff", &dev[0]));
    KEXPECT_TRUE(cpumask_equal(&desc->irq_common_data.affinity, &cpu1));
  }

  // The notifier hears of changes from a work item and is released when replaced.
  tn = {};
  tn.n.notify = tn_notify;
  tn.n.release = tn_release;
  KASSERT_EQ(0, irq_set_affinity_notifier(158, &tn.n));
  KASSERT_EQ(0, irq_set_affinity(158, &both));
  KEXPECT_WITHIN(100, tn.notified == 1);
  KEXPECT_EQ(3ul, tn.last_mask);
  KEXPECT_EQ(0, tn.released);
  KASSERT_EQ(0, irq_set_affinity_notifier(158, nullptr));
  KEXPECT_EQ(1, tn.released);
  KEXPECT_EQ(-EINVAL, irq_set_affinity_notifier(NR_IRQS, nullptr));
  irq_set_affinity(158, &cpu0);
  free_irq(158, &dev[0]);

  // No balancing, per-CPU lines and chips without the operation refuse.
  KASSERT_EQ(0, request_irq(158, hard_handled, IRQF_NOBALANCING, "nobal", &dev[0]));
  KEXPECT_TRUE(!irq_can_set_affinity(158));
  free_irq(158, &dev[0]);
  irq_clear_status_flags(158, IRQ_NO_BALANCING);
  attach_chip(157, &plain_chip, handle_level_irq);
  KEXPECT_TRUE(!irq_can_set_affinity(157));
  KEXPECT_EQ(-EINVAL, irq_set_affinity(157, &cpu0));
  KEXPECT_EQ(-EINVAL, irq_set_affinity(NR_IRQS, &cpu0));
  detach_chip(157);
  detach_chip(158);
}

KTEST_LATE(irq_services, wake_enabling) {
  irqs_on_section on;
  attach_chip(158, &scripted_chip, handle_level_irq);
  struct irq_desc *desc = desc_of(158);
  script.wake_calls = 0;
  KEXPECT_EQ(0, irq_set_irq_wake(158, 1));
  KEXPECT_EQ(0, irq_set_irq_wake(158, 1));
  KEXPECT_EQ(1, script.wake_calls);
  KEXPECT_EQ(0, irq_set_irq_wake(158, 0));
  KEXPECT_TRUE(desc->irq_common_data.state & IRQD_WAKEUP_STATE);
  KEXPECT_EQ(0, irq_set_irq_wake(158, 0));
  KEXPECT_TRUE(!(desc->irq_common_data.state & IRQD_WAKEUP_STATE));
  KEXPECT_EQ(2, script.wake_calls);
  u64 from = log_seq_now();
  KEXPECT_EQ(0, irq_set_irq_wake(158, 0));
  KEXPECT_TRUE(log_has(from, "Unbalanced IRQ 158 wake disable"));
  KEXPECT_EQ(2, script.wake_calls);
  KEXPECT_EQ(0u, desc->wake_depth);

  attach_chip(157, &plain_chip, handle_level_irq);
  KEXPECT_EQ(-ENXIO, irq_set_irq_wake(157, 1));
  KEXPECT_EQ(0u, desc_of(157)->wake_depth);
  KEXPECT_EQ(-EINVAL, irq_set_irq_wake(NR_IRQS, 1));
  detach_chip(157);
  detach_chip(158);
}

// ---- System sleep -------------------------------------------------------------------------------

namespace {
volatile int runs_on[160];
irqreturn_t count_line(int irq, void *) {
  runs_on[irq] = runs_on[irq] + 1;
  return IRQ_HANDLED;
}
}  // namespace

KTEST_LATE(irq_services, suspend_and_resume) {
  irqs_on_section on;
  // 151 ordinary, 152 no-suspend, 153 wake-up source, 154 no-suspend with forced resume.
  attach_chip(151, &plain_chip, handle_level_irq);
  attach_chip(152, &plain_chip, handle_level_irq);
  attach_chip(153, &wake_chip, handle_edge_irq);
  attach_chip(154, &plain_chip, handle_level_irq);
  KASSERT_EQ(0, request_irq(151, count_line, 0, "ordinary", &dev[0]));
  KASSERT_EQ(0, request_irq(152, count_line, IRQF_NO_SUSPEND, "nosusp", &dev[0]));
  KASSERT_EQ(0, request_irq(153, count_line, 0, "wake", &dev[0]));
  KASSERT_EQ(0, request_irq(154, count_line, IRQF_NO_SUSPEND | IRQF_FORCE_RESUME, "force", &dev[0]));
  KASSERT_EQ(0, irq_set_irq_wake(153, 1));
  for (int i = 151; i <= 154; i++) runs_on[i] = 0;
  pm_wakeup_irq = 0;

  suspend_device_irqs();
  KEXPECT_TRUE(line_disabled(151));
  KEXPECT_TRUE(!line_disabled(152));
  KEXPECT_TRUE(!line_disabled(153));
  KEXPECT_TRUE(desc_of(153)->irq_common_data.state & IRQD_WAKEUP_ARMED);
  irq_test_deliver(151);
  irq_test_deliver(152);
  irq_test_deliver(153);
  KEXPECT_EQ(0, runs_on[151]);
  KEXPECT_EQ(1, runs_on[152]);
  KEXPECT_EQ(0, runs_on[153]);
  KEXPECT_EQ(153u, pm_wakeup_irq);
  KEXPECT_TRUE(pm_wakeup_pending());  // a suspend in progress would stop here
  pm_wakeup_clear();
  KEXPECT_TRUE(line_disabled(153));
  KEXPECT_TRUE(istate_of(153) & IRQS_PENDING);
  KEXPECT_TRUE(!(desc_of(153)->irq_common_data.state & IRQD_WAKEUP_ARMED));

  irq_test_log.clear();
  resume_device_irqs();
  KEXPECT_TRUE(!line_disabled(151));
  KEXPECT_TRUE(!line_disabled(153));
  KEXPECT_EQ(0u, READ_ONCE(desc_of(151)->depth));
  KEXPECT_EQ(0u, READ_ONCE(desc_of(154)->depth));
  // The forced-resume line was enabled at the chip although suspend left it alone.
  KEXPECT_TRUE(log_text_contains(irq_test_log.text, irq_test_log.len, "U", 1));
  // The wake-up event waits for after resume: the edge it left pending is replayed.
  KEXPECT_WITHIN(100, runs_on[153] == 1);

  // The accounting warns once about each inconsistent mix of actions on a shared line.
  free_irq(151, &dev[0]);
  u64 from = log_seq_now();
  for (int round = 0; round < 2; round++) {
    KASSERT_EQ(0, request_irq(151, count_line, IRQF_SHARED | IRQF_FORCE_RESUME | IRQF_NO_SUSPEND, "a", &dev[1]));
    KASSERT_EQ(0, request_irq(151, count_line, IRQF_SHARED, "b", &dev[2]));
    free_irq(151, &dev[1]);
    free_irq(151, &dev[2]);
  }
  KEXPECT_EQ(1, log_count(from, "irq 151: only some actions ask for forced resume"));
  KEXPECT_EQ(1, log_count(from, "irq 151: no-suspend and suspending actions share the line"));

  irq_set_irq_wake(153, 0);
  free_irq(152, &dev[0]);
  free_irq(153, &dev[0]);
  free_irq(154, &dev[0]);
  for (unsigned int irq = 151; irq <= 154; irq++) detach_chip(irq);
}

// ---- Generic chip -------------------------------------------------------------------------------

namespace {
u32 bank[8];
struct {
  unsigned long off[16];
  u32 val[16];
  int n;
} writes;
char hooks[16];
int nhooks;
void hook(char c) {
  if (nhooks < 15) hooks[nhooks++] = c;
  hooks[nhooks] = 0;
}
void rec_writel(u32 val, void *addr) {
  if (writes.n < 16) {
    writes.off[writes.n] = (unsigned long)((char *)addr - (char *)bank);
    writes.val[writes.n++] = val;
  }
  *(u32 *)addr = val;
}
u32 rec_readl(void *addr) { return *(u32 *)addr; }
void hook_suspend(struct irq_data *) { hook('s'); }
void hook_resume(struct irq_data *) { hook('r'); }
void hook_shutdown(struct irq_data *) { hook('x'); }
void gc_suspend(struct irq_chip_generic *) { hook('S'); }
void gc_resume(struct irq_chip_generic *) { hook('R'); }
}  // namespace

KTEST_LATE(irq_services, generic_chip) {
  irqs_on_section on;
  irq_test_boot();
  struct irq_chip_generic *gc = irq_alloc_generic_chip("gc", 2, 150, bank, handle_level_irq);
  KASSERT_TRUE(gc != nullptr);
  gc->reg_writel = rec_writel;
  gc->reg_readl = rec_readl;
  gc->suspend = gc_suspend;
  gc->resume = gc_resume;
  struct irq_chip_type *ct = gc->chip_types;
  ct[0].regs.mask = 8;
  ct[0].type = IRQ_TYPE_LEVEL_MASK;
  ct[0].chip.irq_mask = irq_gc_mask_set_bit;
  ct[0].chip.irq_unmask = irq_gc_mask_clr_bit;
  ct[0].chip.irq_suspend = hook_suspend;
  ct[0].chip.irq_resume = hook_resume;
  ct[0].chip.irq_pm_shutdown = hook_shutdown;
  ct[1].type = IRQ_TYPE_EDGE_BOTH;
  ct[1].handler = handle_edge_irq;
  bank[2] = 0x10;  // the mask register's reset value, read into the cache
  irq_setup_generic_chip(gc, 0b1010, IRQ_GC_INIT_MASK_CACHE, 0, 0);
  KEXPECT_EQ(4u, gc->irq_cnt);
  KEXPECT_EQ(0x2u, irq_get_irq_data(151)->mask);
  KEXPECT_EQ(0x8u, irq_get_irq_data(153)->mask);
  KEXPECT_TRUE(irq_get_chip(151) == &ct[0].chip && irq_get_chip(153) == &ct[0].chip);
  KEXPECT_TRUE(irq_get_chip(152) != &ct[0].chip);
  KEXPECT_EQ(0x10u, gc->mask_cache);

  // Mask and unmask write the whole cached word, keeping the other lines' bits.
  writes = {};
  irq_gc_mask_set_bit(irq_get_irq_data(151));
  irq_gc_mask_set_bit(irq_get_irq_data(153));
  irq_gc_mask_clr_bit(irq_get_irq_data(151));
  KASSERT_EQ(3, writes.n);
  const u32 want[] = {0x12, 0x1a, 0x18};
  for (int i = 0; i < 3; i++) {
    KEXPECT_EQ(8ul, writes.off[i]);
    KEXPECT_EQ(want[i], writes.val[i]);
  }

  // Wake-up requests are only recorded, for lines that may wake.
  gc->wake_enabled = 0x2;
  KEXPECT_EQ(0, irq_gc_set_wake(irq_get_irq_data(151), 1));
  KEXPECT_EQ(-EINVAL, irq_gc_set_wake(irq_get_irq_data(153), 1));
  KEXPECT_EQ(0x2u, gc->wake_active);

  // Switching the type of a line.
  KEXPECT_EQ(-EINVAL, irq_setup_alt_chip(irq_get_irq_data(151), 0x20));
  KEXPECT_EQ(0, irq_setup_alt_chip(irq_get_irq_data(151), IRQ_TYPE_EDGE_RISING));
  KEXPECT_TRUE(irq_get_chip(151) == &ct[1].chip);
  KEXPECT_TRUE(desc_of(151)->handle_irq == handle_edge_irq);

  // The system-core hooks reach the first type's hooks on the chip's first line.
  nhooks = 0;
  KEXPECT_EQ(0, irq_gc_syscore_ops.suspend());
  irq_gc_syscore_ops.resume();
  irq_gc_syscore_ops.shutdown();
  KEXPECT_EQ(0, strcmp(hooks, "sSRrx"));

  irq_remove_generic_chip(gc, 0b1010, 0, 0);
  KEXPECT_TRUE(irq_get_chip(151) == &no_irq_chip);
  nhooks = 0;
  irq_gc_syscore_ops.shutdown();
  KEXPECT_EQ(0, nhooks);
  kfree(gc);
  for (unsigned int irq = 150; irq <= 153; irq++) irq_free_desc(irq);
}

KTEST_LATE(irq_services, domain_generic_chips) {
  irqs_on_section on;
  irq_test_boot();
  struct irq_domain *d = irq_domain_add_linear(nullptr, 40, &irq_generic_chip_ops, nullptr);
  KASSERT_TRUE(d != nullptr);
  KASSERT_EQ(0, irq_alloc_domain_generic_chips(d, 32, 1, "dgc", handle_level_irq, 0, 0, IRQ_GC_NO_MASK));
  auto *dgc = static_cast<struct irq_domain_chip_generic *>(d->gc);
  KEXPECT_EQ(2u, dgc->num_chips);
  KEXPECT_EQ(32u, dgc->gc[1]->irq_base);
  KEXPECT_EQ(-EBUSY, irq_alloc_domain_generic_chips(d, 32, 1, "dgc", handle_level_irq, 0, 0, IRQ_GC_NO_MASK));
  KEXPECT_TRUE(irq_get_domain_generic_chip(d, 35) == dgc->gc[1]);
  KEXPECT_TRUE(irq_get_domain_generic_chip(d, 64) == nullptr);
  KEXPECT_EQ(0, strcmp(d->name, "dgc"));

  unsigned int virq = irq_create_mapping(d, 33);
  KASSERT_TRUE(virq != 0);
  KEXPECT_TRUE(irq_get_chip(virq) == &dgc->gc[1]->chip_types[0].chip);
  KEXPECT_TRUE(irq_get_chip_data(virq) == dgc->gc[1]);
  KEXPECT_EQ(0x2ul, dgc->gc[1]->installed);
  int spare = irq_alloc_descs(-1, 137, 1, 0);
  KASSERT_TRUE(spare > 0);
  KEXPECT_EQ(-EBUSY, irq_map_generic_chip(d, (unsigned int)spare, 33));
  dgc->gc[0]->unmappable = 1ul << 6;
  KEXPECT_EQ(-ENOTSUPP, irq_map_generic_chip(d, (unsigned int)spare, 6));
  KEXPECT_EQ(-EINVAL, irq_map_generic_chip(d, (unsigned int)spare, 70));
  irq_free_desc((unsigned int)spare);

  irq_dispose_mapping(virq);
  for (unsigned int i = 0; i < dgc->num_chips; i++) irq_remove_generic_chip(dgc->gc[i], 0, 0, 0);
  d->gc = nullptr;
  kfree(dgc);
  irq_domain_remove(d);
}

// ---- Spreading vectors --------------------------------------------------------------------------

KTEST_LATE(irq_services, affinity_masks_for_vectors) {
  unsigned int nvec = 1;
  KEXPECT_TRUE(irq_create_affinity_mask(&nvec) == nullptr);
  nvec = 8;
  struct cpumask *m = irq_create_affinity_mask(&nvec);
  KASSERT_TRUE(m != nullptr);
  KEXPECT_EQ(num_online_cpus(), nvec);
  KEXPECT_TRUE(cpumask_equal(m, cpu_online_mask));
  kfree(m);
}
