// Softirqs and tasklets: order of vectors, the pass budget, the counter check, bottom-half
// sections, interrupt exit, and tasklet scheduling rules.
#include <vorex/cpu.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/ktest.h>
#include <vorex/preempt.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/workqueue.h>

#include "irq_test_fixture.h"
#include "task_scan.h"
#include "wait_until.h"

static char order[32];
static unsigned int order_len;
static void note(char c) {
  if (order_len + 1 < sizeof(order)) order[order_len++] = c;
  order[order_len] = '\0';
}
static void reset_order() {
  order_len = 0;
  order[0] = '\0';
}

// Borrows vectors for a case and gives them back, so vectors that have owners keep them.
struct vector_borrow {
  unsigned int nr;
  void (*saved)(struct softirq_action *);
  vector_borrow(unsigned int n, void (*action)(struct softirq_action *)) : nr(n), saved(softirq_vec[n].action) {
    open_softirq(n, action);
  }
  ~vector_borrow() {
    irq_stat[0].__softirq_pending &= ~(1u << nr);
    softirq_vec[nr].action = saved;
  }
};

static void timer_action(struct softirq_action *) { note('1'); }
static void net_rx_action(struct softirq_action *) { note('3'); }

KTEST(softirq, lowest_vector_first) {
  irq_test_boot();
  irqs_on_section irqs_on;
  vector_borrow a(TIMER_SOFTIRQ, timer_action), b(NET_RX_SOFTIRQ, net_rx_action);
  reset_order();
  unsigned int timer_count = kstat_cpu(0).softirqs[TIMER_SOFTIRQ];
  local_bh_disable();
  raise_softirq(NET_RX_SOFTIRQ);
  raise_softirq(TIMER_SOFTIRQ);
  KEXPECT_EQ(0u, order_len);
  local_bh_enable();
  KEXPECT_EQ(0, strcmp(order, "13"));
  KEXPECT_EQ(timer_count + 1, kstat_cpu(0).softirqs[TIMER_SOFTIRQ]);
}

static int self_runs;
static bool advance_clock;
static void self_raising(struct softirq_action *) {
  self_runs++;
  if (advance_clock) jiffies = jiffies + 1;  // as the tick would, 1 ms per run
  raise_softirq(NET_TX_SOFTIRQ);
}

KTEST(softirq, pass_budget) {
  irq_test_boot();
  irqs_on_section irqs_on;
  vector_borrow v(NET_TX_SOFTIRQ, self_raising);
  static const struct { bool advance; int want; } cases[] = {{false, 10}, {true, 2}};
  for (const auto &c : cases) {
    unsigned long saved_jiffies = jiffies;
    advance_clock = c.advance;
    self_runs = 0;
    raise_softirq(NET_TX_SOFTIRQ);
    do_softirq();
    KEXPECT_EQ(c.want, self_runs);
    // The rest is left for ksoftirqd: still pending.
    KEXPECT_TRUE(local_softirq_pending() & (1u << NET_TX_SOFTIRQ));
    irq_stat[0].__softirq_pending = 0;
    jiffies = saved_jiffies;
  }
}

static void unbalanced(struct softirq_action *) { preempt_count_add(1); }

KTEST(softirq, unbalanced_handler_is_repaired) {
  irq_test_boot();
  irqs_on_section irqs_on;
  vector_borrow v(BLOCK_IOPOLL_SOFTIRQ, unbalanced);
  unsigned int base = preempt_count();
  raise_softirq(BLOCK_IOPOLL_SOFTIRQ);
  do_softirq();  // "softirq: huh, entered softirq 5 BLOCK_IOPOLL ..."
  KEXPECT_EQ(base, preempt_count());
}

KTEST(softirq, bh_lock_section_defers_to_unlock) {
  irq_test_boot();
  irqs_on_section irqs_on;
  vector_borrow v(TIMER_SOFTIRQ, timer_action);
  static DEFINE_SPINLOCK(lock);
  reset_order();
  spin_lock_bh(&lock);
  raise_softirq(TIMER_SOFTIRQ);
  do_softirq();  // in a bottom-half-disabled section: nothing runs
  KEXPECT_EQ(0u, order_len);
  spin_unlock_bh(&lock);
  KEXPECT_EQ(0, strcmp(order, "1"));
  KEXPECT_EQ(0u, preempt_count() & SOFTIRQ_MASK);
}

static bool ran_inside_handler;
static irqreturn_t raising_handler(int, void *) {
  raise_softirq(TIMER_SOFTIRQ);
  ran_inside_handler = order_len != 0;
  return IRQ_HANDLED;
}

KTEST(softirq, raised_by_hard_handler_runs_at_irq_exit) {
  irq_test_boot();
  irqs_on_section irqs_on;
  vector_borrow v(TIMER_SOFTIRQ, timer_action);
  static struct irqaction act = {.handler = raising_handler, .name = "ktest-raiser"};
  irq_set_chip_and_handler(148, &irq_test_chip, handle_level_irq);
  KASSERT_EQ(0, setup_irq(148, &act));
  reset_order();
  irq_test_deliver(148);
  KEXPECT_TRUE(!ran_inside_handler);
  KEXPECT_EQ(0, strcmp(order, "1"));
  KEXPECT_EQ(0u, preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK));
  remove_irq(148, &act);
  irq_set_chip_and_handler(148, nullptr, nullptr);
  irq_free_desc(148);
}

static struct tasklet_struct tl;
static int tl_runs, tl_reschedule;
static void tl_func(unsigned long data) {
  tl_runs++;
  note((char)data);
  if (tl_reschedule && tl_reschedule--) tasklet_schedule(&tl);
}

// Runs the pending softirqs from process context.
static void run_softirqs() {
  local_bh_disable();
  local_bh_enable();
}

KTEST(softirq, tasklet_runs_once_per_schedule) {
  irq_test_boot();
  irqs_on_section irqs_on;
  tasklet_init(&tl, tl_func, 'n');
  tl_runs = 0;
  tl_reschedule = 0;
  tasklet_schedule(&tl);
  tasklet_schedule(&tl);
  run_softirqs();
  KEXPECT_EQ(1, tl_runs);
  KEXPECT_EQ(0ul, tl.state);

  // Scheduled again from its own function: once more, in the same pass or the next.
  tl_runs = 0;
  tl_reschedule = 1;
  tasklet_hi_schedule(&tl);
  run_softirqs();
  run_softirqs();
  KEXPECT_EQ(2, tl_runs);
  KEXPECT_EQ(0ul, tl.state);
}

KTEST(softirq, disabled_tasklet_waits_on_its_list) {
  irq_test_boot();
  irqs_on_section irqs_on;
  tasklet_init(&tl, tl_func, 'd');
  tl_runs = 0;
  tl_reschedule = 0;
  tasklet_disable(&tl);
  tasklet_schedule(&tl);
  run_softirqs();
  KEXPECT_EQ(0, tl_runs);
  KEXPECT_EQ(1ul << TASKLET_STATE_SCHED, tl.state);
  KEXPECT_TRUE(local_softirq_pending() & (1u << TASKLET_SOFTIRQ));
  tasklet_enable(&tl);
  run_softirqs();
  KEXPECT_EQ(1, tl_runs);
  KEXPECT_EQ(0ul, tl.state);
  tasklet_kill(&tl);
  KEXPECT_EQ(0ul, tl.state);
}

// The per-CPU softirq threads, once start-up has made them.

namespace {

int read_int(const int *v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }

}  // namespace

KTEST_LATE(ksoftirqd, threads_exist_and_park_with_their_cpu) {
  KEXPECT_TRUE(thread_named("ksoftirqd/0"));
  KEXPECT_TRUE(thread_named("ksoftirqd/1"));
  struct task_struct *t1 = per_cpu(ksoftirqd, 1);
  KASSERT_TRUE(per_cpu(ksoftirqd, 0) != nullptr && t1 != nullptr);
  KEXPECT_EQ(0, strcmp(t1->comm, "ksoftirqd/1"));

  KASSERT_EQ(0, cpu_down(1));
  KEXPECT_EQ((long)TASK_PARKED, t1->state);
  KASSERT_EQ(0, cpu_up(1));
  KEXPECT_WITHIN(2000, t1->state != TASK_PARKED);
  KEXPECT_TRUE(per_cpu(ksoftirqd, 1) == t1);
}

namespace {

// Where each run of the self-raising handler happened.
int budget_runs, runs_in_raiser, runs_in_own_ksoftirqd, runs_elsewhere;
int raising_cpu;
struct task_struct *raiser;
constexpr int kBudgetTotal = 35;

void budget_handler(struct softirq_action *) {
  int n = __atomic_add_fetch(&budget_runs, 1, __ATOMIC_SEQ_CST);
  char own[16];
  snprintf(own, sizeof(own), "ksoftirqd/%d", smp_processor_id());
  if (current == raiser) __atomic_add_fetch(&runs_in_raiser, 1, __ATOMIC_SEQ_CST);
  else if (!strcmp(current->comm, own) && smp_processor_id() == raising_cpu)
    __atomic_add_fetch(&runs_in_own_ksoftirqd, 1, __ATOMIC_SEQ_CST);
  else __atomic_add_fetch(&runs_elsewhere, 1, __ATOMIC_SEQ_CST);
  if (n < kBudgetTotal) raise_softirq(BLOCK_IOPOLL_SOFTIRQ);
}

}  // namespace

KTEST_LATE(ksoftirqd, takes_over_what_the_budget_leaves) {
  void (*saved)(struct softirq_action *) = softirq_vec[BLOCK_IOPOLL_SOFTIRQ].action;
  open_softirq(BLOCK_IOPOLL_SOFTIRQ, budget_handler);
  budget_runs = runs_in_raiser = runs_in_own_ksoftirqd = runs_elsewhere = 0;
  raiser = current;
  // Raised inside a bottom-half section, so no thread is woken; the section's end runs it here.
  local_bh_disable();
  raising_cpu = smp_processor_id();
  raise_softirq(BLOCK_IOPOLL_SOFTIRQ);
  local_bh_enable();
  raiser = nullptr;  // from here on a run in this task is one the thread did not take
  int in_call = read_int(&budget_runs);
  KEXPECT_WITHIN(2000, read_int(&budget_runs) >= kBudgetTotal);
  // At most 10 passes in the bottom-half enable (fewer if a task wanted the CPU); the rest in
  // the raising CPU's thread.
  // the rest in the raising CPU's thread, or at an interrupt exit while that thread let another
  // task run in between passes.
  KEXPECT_TRUE(in_call >= 1 && in_call <= 10);
  KEXPECT_EQ(in_call, runs_in_raiser);
  KEXPECT_TRUE(runs_in_own_ksoftirqd >= 1);
  KEXPECT_EQ(kBudgetTotal - in_call, runs_in_own_ksoftirqd + runs_elsewhere);
  softirq_vec[BLOCK_IOPOLL_SOFTIRQ].action = saved;
}

namespace {

struct tasklet_struct moving_tl;
int moving_tl_cpu = -1;
void moving_tl_func(unsigned long) { __atomic_store_n(&moving_tl_cpu, smp_processor_id(), __ATOMIC_SEQ_CST); }

long schedule_moving_tl(void *) {
  tasklet_schedule(&moving_tl);
  return smp_processor_id();
}

}  // namespace

KTEST_LATE(ksoftirqd, dead_cpus_tasklets_run_on_the_survivor) {
  // Disabled, the tasklet stays queued on CPU 1 until CPU 1 goes down.
  tasklet_init(&moving_tl, moving_tl_func, 0);
  tasklet_disable(&moving_tl);
  KASSERT_EQ(1L, work_on_cpu(1, schedule_moving_tl, nullptr));
  KASSERT_EQ(0, cpu_down(1));
  KEXPECT_EQ(1ul << TASKLET_STATE_SCHED, moving_tl.state);
  tasklet_enable(&moving_tl);
  KEXPECT_WITHIN(2000, read_int(&moving_tl_cpu) >= 0);
  KEXPECT_EQ(0, read_int(&moving_tl_cpu));
  // Up again first: a tasklet left behind on CPU 1 would keep tasklet_kill waiting.
  KEXPECT_EQ(0, cpu_up(1));
  tasklet_kill(&moving_tl);
}
