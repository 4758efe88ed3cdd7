// Expedited grace periods of the sched flavour: interrupt every CPU that is not plainly
// quiescent instead of waiting for ticks and context switches, and funnel concurrent callers so
// that one expedited grace period serves them all.
#include "tree.h"

#include <vorex/bug.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/timer.h>

static inline void rcu_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

static bool sync_exp_work_done(struct rcu_state *rsp, unsigned long s) {
  if (rcu_seq_done(&rsp->expedited_sequence, s)) {
    rcu_mb();
    return true;
  }
  return false;
}

static bool rcu_exp_node_done(struct rcu_node *rnp) { return READ_ONCE(rnp->expmask) == 0; }

// rnp's lock was taken with flags. Walks the cleared state up the tree and wakes the expedited
// caller once the root is clear.
static void __rcu_report_exp_rnp(struct rcu_state *rsp, struct rcu_node *rnp, bool wake, unsigned long flags)
    VX_RELEASE(rnp->lock)
    // Hands the lock from each node to its parent on the way up, under the one name rnp.
    VX_NO_THREAD_SAFETY_ANALYSIS {
  for (;;) {
    if (!rcu_exp_node_done(rnp)) {
      raw_spin_unlock_irqrestore(&rnp->lock, flags);
      return;
    }
    if (!rnp->parent) {
      raw_spin_unlock_irqrestore(&rnp->lock, flags);
      if (wake) {
        rcu_mb();
        swake_up(&rsp->expedited_wq);
      }
      return;
    }
    unsigned long mask = rnp->grpmask;
    raw_spin_unlock(&rnp->lock);
    rnp = rnp->parent;
    raw_spin_lock(&rnp->lock);
    WARN_ON_ONCE(!(rnp->expmask & mask));
    rnp->expmask &= ~mask;
  }
}

static void rcu_report_exp_cpu_mult(struct rcu_state *rsp, struct rcu_node *rnp, unsigned long mask, bool wake) {
  unsigned long flags;
  raw_spin_lock_irqsave(&rnp->lock, flags);
  if (!(rnp->expmask & mask)) {
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    return;
  }
  rnp->expmask &= ~mask;
  __rcu_report_exp_rnp(rsp, rnp, wake, flags);
}

void rcu_report_exp_rdp(struct rcu_state *rsp, struct rcu_data *rdp, bool wake) {
  rcu_report_exp_cpu_mult(rsp, rdp->mynode, rdp->grpmask, wake);
}

// Returns true when another caller's expedited grace period covered this one (nothing left to
// do); false with exp_mutex held when this caller must run one.
static bool exp_funnel_lock(struct rcu_state *rsp, unsigned long s) {
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  struct rcu_node *rnp = rdp->mynode;
  struct rcu_node *rnp_root = rcu_get_root(rsp);
  if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s) &&
      (rnp == rnp_root || ULONG_CMP_LT(READ_ONCE(rnp_root->exp_seq_rq), s)) && mutex_trylock(&rsp->exp_mutex))
    goto fastpath;
  for (; rnp; rnp = rnp->parent) {
    if (sync_exp_work_done(rsp, s)) return true;
    spin_lock(&rnp->exp_lock);
    if (ULONG_CMP_GE(rnp->exp_seq_rq, s)) {
      // Someone else asked for this sequence already: wait for their wake-up.
      spin_unlock(&rnp->exp_lock);
      rcu_wait_event(&rnp->exp_wq[(s >> 1) & 0x3], [rsp, s] { return sync_exp_work_done(rsp, s); });
      return true;
    }
    rnp->exp_seq_rq = s;
    spin_unlock(&rnp->exp_lock);
  }
  mutex_lock(&rsp->exp_mutex);
fastpath:
  if (sync_exp_work_done(rsp, s)) {
    mutex_unlock(&rsp->exp_mutex);
    return true;
  }
  return false;
}

// Brings the expedited masks up to date with CPUs that came online, then arms every node.
static void sync_exp_reset_tree(struct rcu_state *rsp) {
  struct rcu_node *rnp;
  unsigned long flags;
  int ncpus = READ_ONCE(rsp->ncpus);
  if (ncpus != rsp->ncpus_snap) {
    rsp->ncpus_snap = ncpus;
    rcu_for_each_leaf_node(rsp, rnp) {
      raw_spin_lock_irqsave(&rnp->lock, flags);
      if (rnp->expmaskinit == rnp->expmaskinitnext) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        continue;
      }
      unsigned long oldmask = rnp->expmaskinit;
      rnp->expmaskinit = rnp->expmaskinitnext;
      raw_spin_unlock_irqrestore(&rnp->lock, flags);
      if (oldmask) continue;
      unsigned long mask = rnp->grpmask;
      for (struct rcu_node *up = rnp->parent; up; mask = up->grpmask, up = up->parent) {
        raw_spin_lock_irqsave(&up->lock, flags);
        unsigned long had = up->expmaskinit;
        up->expmaskinit |= mask;
        raw_spin_unlock_irqrestore(&up->lock, flags);
        if (had) break;
      }
    }
  }
  rcu_for_each_node_breadth_first(rsp, rnp) {
    raw_spin_lock_irqsave(&rnp->lock, flags);
    WARN_ON_ONCE(rnp->expmask);
    rnp->expmask = rnp->expmaskinit;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
  }
}

// Runs on a CPU interrupted for an expedited grace period.
void sync_sched_exp_handler(void *data) {
  struct rcu_state *rsp = static_cast<struct rcu_state *>(data);
  struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
  struct rcu_node *rnp = rdp->mynode;
  if (!(READ_ONCE(rnp->expmask) & rdp->grpmask) || READ_ONCE(rdp->cpu_no_qs.b.exp)) return;
  if (rcu_is_cpu_rrupt_from_idle()) {
    rcu_report_exp_rdp(rsp, rdp, true);
    return;
  }
  // Busy: the next sched quiescent state (context switch, user or idle tick, rcu_all_qs)
  // reports it.
  WRITE_ONCE(rdp->cpu_no_qs.b.exp, true);
  resched_cpu(smp_processor_id());
}

// Takes the calling CPU and idle CPUs as quiescent and interrupts the others.
static void sync_rcu_exp_select_cpus(struct rcu_state *rsp, smp_call_func_t func) {
  struct rcu_node *rnp;
  rcu_for_each_leaf_node(rsp, rnp) {
    unsigned long flags, mask_ofl_test = 0;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
      if (smp_processor_id() == cpu || !(atomic_add_return(0, &rdp->dynticks->dynticks) & 1))
        mask_ofl_test |= rcu_is_leaf_cpu_bit(rnp, cpu);
    }
    unsigned long mask_ofl_ipi = rnp->expmask & ~mask_ofl_test;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);

    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
      unsigned long mask = rcu_is_leaf_cpu_bit(rnp, cpu);
      if (!(mask_ofl_ipi & mask)) continue;
      for (;;) {
        if (!smp_call_function_single(cpu, func, rsp, 0)) {
          mask_ofl_ipi &= ~mask;
          break;
        }
        raw_spin_lock_irqsave(&rnp->lock, flags);
        if (cpu_online(cpu) && (rnp->expmask & mask)) {
          // Still online: it is on its way out; try again shortly.
          raw_spin_unlock_irqrestore(&rnp->lock, flags);
          schedule_timeout_uninterruptible(1);
          continue;
        }
        if (!(rnp->expmask & mask)) mask_ofl_ipi &= ~mask;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        break;
      }
    }
    // Offline CPUs left in mask_ofl_ipi are quiescent too.
    mask_ofl_test |= mask_ofl_ipi;
    if (mask_ofl_test) rcu_report_exp_cpu_mult(rsp, rnp, mask_ofl_test, false);
  }
}

static void synchronize_sched_expedited_wait(struct rcu_state *rsp) {
  struct rcu_node *rnp_root = rcu_get_root(rsp);
  unsigned long jiffies_stall = rcu_jiffies_till_stall_check();
  unsigned long jiffies_start = jiffies;
  for (;;) {
    long ret = rcu_swait_event(&rsp->expedited_wq, TASK_UNINTERRUPTIBLE, (long)jiffies_stall,
                               [rnp_root] { return rcu_exp_node_done(rnp_root); });
    if (ret > 0 || rcu_exp_node_done(rnp_root)) return;
    pr_err("INFO: %s detected expedited stalls on CPUs/tasks: {", rsp->name);
    int ndetected = 0;
    struct rcu_node *rnp;
    rcu_for_each_leaf_node(rsp, rnp) {
      for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
        struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
        unsigned long mask = rcu_is_leaf_cpu_bit(rnp, cpu);
        if (!(READ_ONCE(rnp->expmask) & mask)) continue;
        ndetected++;
        pr_cont(" %d-%c%c%c", cpu, "O."[!!cpu_online(cpu)], "o."[!!(rdp->grpmask & READ_ONCE(rnp->expmaskinit))],
                "N."[!!(rdp->grpmask & READ_ONCE(rnp->expmaskinitnext))]);
      }
    }
    pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start, rsp->expedited_sequence,
            READ_ONCE(rnp_root->expmask), '.');
    if (ndetected) {
      pr_err("blocking rcu_node structures:");
      rcu_for_each_node_breadth_first(rsp, rnp) {
        if (rnp == rnp_root) continue;
        if (rcu_exp_node_done(rnp)) continue;
        pr_cont(" l=%u:%d-%d:%#lx/%c", rnp->level, rnp->grplo, rnp->grphi, READ_ONCE(rnp->expmask), '.');
      }
      pr_cont("\n");
    }
    rcu_for_each_leaf_node(rsp, rnp) {
      for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
        if (READ_ONCE(rnp->expmask) & rcu_is_leaf_cpu_bit(rnp, cpu)) dump_cpu_task(cpu);
    }
    jiffies_stall = 3 * rcu_jiffies_till_stall_check() + 3;
  }
}

// Lets the callers waiting for sequence s go, in order: a waiter of s is never woken for an
// older sequence.
static void rcu_exp_wake(struct rcu_state *rsp, unsigned long s) {
  mutex_lock(&rsp->exp_wake_mutex);
  mutex_unlock(&rsp->exp_mutex);
  struct rcu_node *rnp;
  rcu_for_each_node_breadth_first(rsp, rnp) {
    if (ULONG_CMP_LT(READ_ONCE(rnp->exp_seq_rq), s)) {
      spin_lock(&rnp->exp_lock);
      if (ULONG_CMP_LT(rnp->exp_seq_rq, s)) rnp->exp_seq_rq = s;
      spin_unlock(&rnp->exp_lock);
    }
    wake_up_all(&rnp->exp_wq[(rsp->expedited_sequence >> 1) & 0x3]);
  }
  mutex_unlock(&rsp->exp_wake_mutex);
}

void synchronize_sched_expedited() {
  struct rcu_state *rsp = &rcu_sched_state;
  if (num_online_cpus() <= 1) return;
  if (rcu_gp_is_normal()) {
    wait_rcu_gp(call_rcu_sched);
    return;
  }
  unsigned long s = rcu_seq_snap(&rsp->expedited_sequence);
  if (exp_funnel_lock(rsp, s)) return;
  rcu_mb();
  WRITE_ONCE(rsp->expedited_sequence, rsp->expedited_sequence + 1);
  rcu_mb();
  WARN_ON_ONCE(!(rsp->expedited_sequence & 1));
  sync_exp_reset_tree(rsp);
  sync_rcu_exp_select_cpus(rsp, sync_sched_exp_handler);
  synchronize_sched_expedited_wait(rsp);
  rcu_mb();
  WRITE_ONCE(rsp->expedited_sequence, rsp->expedited_sequence + 1);
  WARN_ON_ONCE(rsp->expedited_sequence & 1);
  rcu_exp_wake(rsp, s);
}

void synchronize_rcu_expedited() { synchronize_sched_expedited(); }

int rcutree_online_cpu(unsigned int cpu) {
  struct rcu_state *rsp = &rcu_sched_state;
  struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
  struct rcu_node *rnp = rdp->mynode;
  if (READ_ONCE(rnp->expmask) & rdp->grpmask) {
    int ret = smp_call_function_single(cpu, sync_sched_exp_handler, rsp, 0);
    WARN_ON_ONCE(ret);
  }
  return 0;
}
