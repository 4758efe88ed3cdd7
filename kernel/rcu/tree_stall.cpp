// Stall warnings: from every tick, report CPUs that hold up a grace period for longer than the
// stall timeout, dump their tasks, report a starved grace-period thread, and optionally kick that
// thread or panic.
#include "tree.h"

#include <vorex/bug.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kernel_stat.h>
#include <vorex/moduleparam.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>

// Any nonzero value silences both stall reports. sysrq uses 2 and the panic notifier uses 1, so
// each can be told apart when it is cleared. check_cpu_stall still runs its kick path while
// suppressed if rcu_kick_kthreads is set.
int rcu_cpu_stall_suppress;
// The value is in seconds and is clipped by rcu_jiffies_till_stall_check. The default of 21 gives
// a deadline 21*HZ jiffies after a grace period starts.
int rcu_cpu_stall_timeout = 21;
// The mode 0644 lets the timeout change at run time. It is read again at each grace-period start
// and at each re-arm after a report.
VX_PARAM("rcupdate.rcu_cpu_stall_timeout", &param_ops_int, 0644, 0, &rcu_cpu_stall_timeout);
VX_PARAM("rcupdate.rcu_cpu_stall_suppress", &param_ops_int, 0644, 0, &rcu_cpu_stall_suppress);
// VX_STANDIN(kernel/sysctl): set directly until the sysctl core serves kernel.panic_on_rcu_stall.
int sysctl_panic_on_rcu_stall;

// check_cpu_stall gives other CPUs js + 2 where the stalled CPU itself reports at js. With js =
// 1000, the owing CPU reports at 1000 and the others only from 1002.
#define RCU_STALL_RAT_DELAY 2  // jiffies the other CPUs give a stalled CPU to report itself

// The stall timeout in jiffies; the setting is clipped to 3..300 seconds, in place.
unsigned long rcu_jiffies_till_stall_check() {
  // Worked values: a setting of 1 is stored back as 3 and gives 3*HZ, and 500 is stored back as
  // 300. Storing the clipped value back makes the parameter show what is actually in force.
  int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
  if (till_stall_check < 3) {
    WRITE_ONCE(rcu_cpu_stall_timeout, 3);
    till_stall_check = 3;
  } else if (till_stall_check > 300) {
    WRITE_ONCE(rcu_cpu_stall_timeout, 300);
    till_stall_check = 300;
  }
  return (unsigned long)till_stall_check * HZ;
}

// With a timeout of 21 and HZ = 100, the deadline is j + 2100 and jiffies_resched is j + 1050. The
// release fence publishes gp_start before jiffies_stall, pairing with the acquire fences in
// check_cpu_stall. n_force_qs_gpstart lets print_cpu_stall_info count only the forcings of this
// grace period.
void record_gp_stall_check_time(struct rcu_state *rsp) {
  unsigned long j = jiffies;
  rsp->gp_start = j;
  __atomic_thread_fence(__ATOMIC_RELEASE);
  unsigned long j1 = rcu_jiffies_till_stall_check();
  WRITE_ONCE(rsp->jiffies_stall, j + j1);
  rsp->jiffies_resched = j + j1 / 2;
  rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
}

// Pushes every flavour's deadline 2^31-1 jiffies ahead, so no report fires until
// record_gp_stall_check_time sets a fresh deadline at the next grace-period start.
void rcu_cpu_stall_reset() {
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) WRITE_ONCE(rsp->jiffies_stall, jiffies + 0x7ffffffful);
}

// Only a zero becomes 2. rcu_sysrq_end then clears only its own value and leaves a panic's 1 in
// place.
void rcu_sysrq_start() {
  if (!rcu_cpu_stall_suppress) rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end() {
  if (rcu_cpu_stall_suppress == 2) rcu_cpu_stall_suppress = 0;
}

// After a panic, stall reports stay off for good. NOTIFY_DONE lets the rest of the panic chain
// run.
static int rcu_panic(struct notifier_block *, unsigned long, void *) {
  rcu_cpu_stall_suppress = 1;
  return NOTIFY_DONE;
}
static struct notifier_block rcu_panic_block = {rcu_panic, nullptr, 0};

static int check_cpu_stall_init() {
  atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
  return 0;
}
early_initcall(check_cpu_stall_init);

static const char *const gp_state_names[] = {
    "RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_WAIT_FQS",
    "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

static const char *gp_state_getname(short gs) {
  if (gs < 0 || gs >= (short)(sizeof(gp_state_names) / sizeof(gp_state_names[0]))) return "???";
  return gp_state_names[gs];
}

// ~0ul stands for the state when no grace-period thread has been created yet.
void show_rcu_gp_kthreads() {
  struct rcu_state *rsp;
  for_each_rcu_flavor(rsp) {
    pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
            rsp->gp_kthread ? (unsigned long)rsp->gp_kthread->state : ~0ul);
  }
}

// gp_activity is a jiffies stamp. The signed difference stays right across wrap, and a gap of more
// than 2*HZ counts as starvation.
static void rcu_check_gp_kthread_starvation(struct rcu_state *rsp) {
  unsigned long gpa = READ_ONCE(rsp->gp_activity);
  long j = (long)(jiffies - gpa);
  if (j > 2 * HZ) {
    pr_err("%s kthread starved for %ld jiffies! g%lu c%lu f%#x %s(%d) ->state=%#lx\n", rsp->name, j,
           (unsigned long)rsp->gpnum, (unsigned long)rsp->completed, rsp->gp_flags,
           gp_state_getname(rsp->gp_state), rsp->gp_state,
           rsp->gp_kthread ? (unsigned long)rsp->gp_kthread->state : ~0ul);
    if (rsp->gp_kthread) sched_show_task(rsp->gp_kthread);
  }
}

// The tasks of every CPU still owed.
static void rcu_dump_cpu_stacks(struct rcu_state *rsp) {
  // Only leaves hold per-CPU bits. The leaf lock keeps qsmask steady while the owed CPUs are
  // dumped.
  struct rcu_node *rnp;
  rcu_for_each_leaf_node(rsp, rnp) {
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
      if (rnp->qsmask & rcu_is_leaf_cpu_bit(rnp, cpu)) dump_cpu_task(cpu);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
  }
}

// A CPU that is current with the grace period shows its ticks in it. Otherwise it shows how far
// behind it is: rsp->gpnum 105 and rdp->gpnum 102 print "3 GPs behind". The letters O, o and N
// replace '.' when the CPU is offline, missing from qsmaskinit, or missing from qsmaskinitnext.
static void print_cpu_stall_info(struct rcu_state *rsp, int cpu) {
  struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
  struct rcu_dynticks *rdtp = rdp->dynticks;
  const char *ticks_title;
  unsigned long ticks_value;
  if (rsp->gpnum == rdp->gpnum) {
    ticks_title = "ticks this GP";
    ticks_value = rdp->ticks_this_gp;
  } else {
    ticks_title = "GPs behind";
    ticks_value = rsp->gpnum - rdp->gpnum;
  }
  pr_err("\t%d-%c%c%c: (%lu %s) idle=%03x/%llx/%d softirq=%u/%u fqs=%ld %s\n", cpu, "O."[!!cpu_online(cpu)],
         "o."[!!(rdp->grpmask & READ_ONCE(rdp->mynode->qsmaskinit))],
         "N."[!!(rdp->grpmask & READ_ONCE(rdp->mynode->qsmaskinitnext))],
         ticks_value, ticks_title, atomic_read(&rdtp->dynticks) & 0xfff, (unsigned long long)rdtp->dynticks_nesting,
         rdtp->dynticks_nmi_nesting, rdp->softirq_snap, kstat_softirqs_cpu(RCU_SOFTIRQ, cpu),
         (long)(READ_ONCE(rsp->n_force_qs) - rsp->n_force_qs_gpstart), "");
}

// Summed without locks over all possible CPUs, so the total is only a snapshot.
static unsigned long rcu_total_qlen(struct rcu_state *rsp) {
  unsigned long totqlen = 0;
  int cpu;
  rcu_for_each_possible_cpu(cpu) totqlen += READ_ONCE(per_cpu_ptr(rsp->rda, cpu)->qlen);
  return totqlen;
}

// Called after the report has been printed, so the panic message follows the details.
static void panic_on_rcu_stall() {
  if (sysctl_panic_on_rcu_stall) panic("RCU Stall\n");
}

static void print_other_cpu_stall(struct rcu_state *rsp, u32 gpnum) {
  if (rcu_cpu_stall_suppress) return;
  struct rcu_node *root = rcu_get_root(rsp);
  unsigned long flags;
  // Only one CPU reports per interval: the one that moves the deadline.
  raw_spin_lock_irqsave(&root->lock, flags);
  // A delta below RCU_STALL_RAT_DELAY means the owing CPU's own window is still open or another
  // CPU has just moved the deadline.
  long delta = (long)(jiffies - READ_ONCE(rsp->jiffies_stall));
  if (delta < RCU_STALL_RAT_DELAY || !rcu_gp_in_progress(rsp)) {
    raw_spin_unlock_irqrestore(&root->lock, flags);
    return;
  }
  // The next report comes 3*timeout + 3 jiffies later: with 21*HZ and HZ = 100, that is 6303
  // jiffies.
  WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
  raw_spin_unlock_irqrestore(&root->lock, flags);

  pr_err("INFO: %s detected stalls on CPUs/tasks:", rsp->name);
  pr_cont("\n");
  int ndetected = 0;
  struct rcu_node *rnp;
  rcu_for_each_leaf_node(rsp, rnp) {
    raw_spin_lock_irqsave(&rnp->lock, flags);
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      if (rnp->qsmask & rcu_is_leaf_cpu_bit(rnp, cpu)) {
        print_cpu_stall_info(rsp, cpu);
        ndetected++;
      }
    }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
  }
  pr_err("\t");
  // gpnum and completed are printed as signed 32-bit values.
  pr_cont("(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", smp_processor_id(),
          (long)(jiffies - rsp->gp_start), (long)(s32)rsp->gpnum, (long)(s32)rsp->completed, rcu_total_qlen(rsp));
  // With no CPU owing, either the grace period moved on since gpnum was read, or every CPU has
  // reported and only the grace-period thread is left to act.
  if (ndetected) {
    rcu_dump_cpu_stacks(rsp);
  } else if (READ_ONCE(rsp->gpnum) != gpnum || READ_ONCE(rsp->completed) == gpnum) {
    pr_err("INFO: Stall ended before state dump start\n");
  } else {
    unsigned long j = jiffies;
    unsigned long gpa = READ_ONCE(rsp->gp_activity);
    pr_err("All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
           rsp->name, (long)(j - gpa), (long)j, (long)gpa, (long)jiffies_till_next_fqs, READ_ONCE(root->qsmask));
    sched_show_task(current);
  }
  rcu_check_gp_kthread_starvation(rsp);
  panic_on_rcu_stall();
  // Once the report is done, pushes the grace period along by forcing quiescent states.
  force_quiescent_state(rsp);
}

// Reached on a CPU whose own bit is still set in its leaf qsmask at the deadline.
static void print_cpu_stall(struct rcu_state *rsp) {
  if (rcu_cpu_stall_suppress) return;
  pr_err("INFO: %s self-detected stall on CPU", rsp->name);
  pr_cont("\n");
  print_cpu_stall_info(rsp, smp_processor_id());
  pr_err("\t");
  pr_cont(" (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies - rsp->gp_start, (long)(s32)rsp->gpnum,
          (long)(s32)rsp->completed, rcu_total_qlen(rsp));
  rcu_check_gp_kthread_starvation(rsp);
  rcu_dump_cpu_stacks(rsp);
  struct rcu_node *root = rcu_get_root(rsp);
  unsigned long flags;
  raw_spin_lock_irqsave(&root->lock, flags);
  // The deadline moves only if it has not been moved already, so a later one set by another CPU is
  // kept.
  if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->jiffies_stall)))
    WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
  raw_spin_unlock_irqrestore(&root->lock, flags);
  panic_on_rcu_stall();
  // Asks for a reschedule on this CPU so that a context switch can supply the owed quiescent
  // state.
  resched_cpu(smp_processor_id());
}

static void rcu_stall_kick_kthreads(struct rcu_state *rsp) {
  if (!rcu_kick_kthreads) return;
  unsigned long j = READ_ONCE(rsp->jiffies_kick_kthreads);
  // Wakes the thread only if it exists and a grace period is running or has been requested. The
  // mark then advances HZ from its previous value.
  if (time_after(jiffies, j) && rsp->gp_kthread && (rcu_gp_in_progress(rsp) || READ_ONCE(rsp->gp_flags))) {
    WARN_ONCE(1, "Kicking %s grace-period kthread\n", rsp->name);
    wake_up_process(rsp->gp_kthread);
    WRITE_ONCE(rsp->jiffies_kick_kthreads, j + HZ);
  }
}

void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp) {
  if ((rcu_cpu_stall_suppress && !rcu_kick_kthreads) || !rcu_gp_in_progress(rsp)) return;
  rcu_stall_kick_kthreads(rsp);
  unsigned long j = jiffies;
  // The grace period may end and another start while we read: these orders make sure a new
  // start is seen as gp_start at or after jiffies_stall.
  u32 gpnum = READ_ONCE(rsp->gpnum);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  unsigned long js = READ_ONCE(rsp->jiffies_stall);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  unsigned long gps = READ_ONCE(rsp->gp_start);
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  u32 completed = READ_ONCE(rsp->completed);
  // Returns when no grace period is pending, when the deadline has not come, or when gp_start at
  // or past the deadline shows a newer grace period.
  if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js)) return;
  struct rcu_node *rnp = rdp->mynode;
  if (rcu_gp_in_progress(rsp) && (READ_ONCE(rnp->qsmask) & rdp->grpmask))
    print_cpu_stall(rsp);
  else if (rcu_gp_in_progress(rsp) && ULONG_CMP_GE(j, js + RCU_STALL_RAT_DELAY))
    print_other_cpu_stall(rsp, gpnum);
}
