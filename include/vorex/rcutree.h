// The hierarchical RCU core: what the tick, the hot-plug steps, the idle code and the stall
// reports call, and the grace-period counters other code may read.
#pragma once

#include <vorex/rcupdate.h>
#include <vorex/types.h>

// Sets *nextevt to "never" and returns 1 when any flavour has callbacks queued on this CPU.
int rcu_needs_cpu(u64 basemono, u64 *nextevt);

// CPU hot-plug steps: preparation (on a CPU already up, before the new one starts), online,
// offline and dying (nothing to do), dead (on a survivor: adopts the callbacks), and the report
// the outgoing CPU makes about itself.
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
void rcu_report_dead(unsigned int cpu);
struct rcu_node;
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp);

// Grace-period counters: started (gpnum) and completed, per flavour; plain RCU is sched.
unsigned long rcu_batches_started();
unsigned long rcu_batches_started_sched();
unsigned long rcu_batches_started_bh();
unsigned long rcu_batches_completed();
unsigned long rcu_batches_completed_sched();
unsigned long rcu_batches_completed_bh();
unsigned long rcu_exp_batches_completed();
unsigned long rcu_exp_batches_completed_sched();
// Ask the grace-period thread for a forcing pass.
void rcu_force_quiescent_state();
void rcu_sched_force_quiescent_state();
void rcu_bh_force_quiescent_state();
// Torture-test hooks: they only read or count.
void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed);
void rcutorture_record_test_transition();
void rcutorture_record_progress(unsigned long vernum);

// Stall reports: the timeout in jiffies, and the state of the grace-period threads.
unsigned long rcu_jiffies_till_stall_check();
void show_rcu_gp_kthreads();
// The sysctl kernel.panic_on_rcu_stall: a stall report ends in a panic.
extern int sysctl_panic_on_rcu_stall;
