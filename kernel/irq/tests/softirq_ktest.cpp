// Softirqs and tasklets: order of vectors, the pass budget, the counter check, bottom-half
// sections, interrupt exit, and tasklet scheduling rules.
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/ktest.h>
#include <vorex/preempt.h>
#include <vorex/spinlock.h>

#include "irq_test_fixture.h"

// Holds at most 31 recorded characters plus the NUL; note drops any beyond that, so a handler that
// keeps running cannot write past the buffer.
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
  // The old action is read before open_softirq replaces it. The destructor clears the vector's
  // pending bit on CPU 0 before restoring it, so a raise left over from the case never reaches the
  // owner's action.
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
  // Read before raising, so the check at the end sees exactly one more timer-softirq run.
  unsigned int timer_count = kstat_cpu(0).softirqs[TIMER_SOFTIRQ];
  local_bh_disable();
  raise_softirq(NET_RX_SOFTIRQ);
  raise_softirq(TIMER_SOFTIRQ);
  // With bottom halves disabled, raise_softirq only marks the vectors pending. They run at
  // local_bh_enable, and "13" shows the timer vector running before NET_RX, although it was raised
  // second.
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
  // Without the clock moving, the handler re-raises itself until the pass stops at 10 runs. When
  // each run adds a jiffy, the pass is expected to stop after 2 runs.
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
    // Clears the leftover pending bit and restores jiffies, so the next case and later tests start
    // clean.
    irq_stat[0].__softirq_pending = 0;
    jiffies = saved_jiffies;
  }
}

// Leaves the preempt count one higher on return; the check below expects do_softirq to restore it.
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
  // The softirq part of the preempt count must be back to zero once the unlock has run the
  // deferred vector.
  KEXPECT_EQ(0u, preempt_count() & SOFTIRQ_MASK);
}

static bool ran_inside_handler;
static irqreturn_t raising_handler(int, void *) {
  raise_softirq(TIMER_SOFTIRQ);
  // Read just after the raise: a nonzero length would mean the timer softirq already ran inside
  // the hard handler.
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
  // With tl_reschedule at 1, the function schedules itself once and leaves the count at 0, so a
  // later run stops.
  if (tl_reschedule && tl_reschedule--) tasklet_schedule(&tl);
}

// Runs the pending softirqs from process context.
static void run_softirqs() {
  // Enabling bottom halves from this outermost disable runs whatever is pending.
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
  // The second schedule finds the tasklet still scheduled and adds nothing, so it runs only once.
  tasklet_schedule(&tl);
  run_softirqs();
  KEXPECT_EQ(1, tl_runs);
  KEXPECT_EQ(0ul, tl.state);

  // Scheduled again from its own function: once more, in the same pass or the next.
  tl_runs = 0;
  tl_reschedule = 1;
  tasklet_hi_schedule(&tl);
  run_softirqs();
  // The second pass covers a self-rescheduled tasklet that waits for the next pass.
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
  // A disabled tasklet stays scheduled and keeps TASKLET_SOFTIRQ pending until it is enabled.
  KEXPECT_EQ(1ul << TASKLET_STATE_SCHED, tl.state);
  KEXPECT_TRUE(local_softirq_pending() & (1u << TASKLET_SOFTIRQ));
  tasklet_enable(&tl);
  run_softirqs();
  KEXPECT_EQ(1, tl_runs);
  KEXPECT_EQ(0ul, tl.state);
  tasklet_kill(&tl);
  KEXPECT_EQ(0ul, tl.state);
}
