// Stand-ins for RCU, which is not built yet. Each goes when its real definition lands.
#include <vorex/moduleparam.h>
#include <vorex/rcupdate.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(kernel/rcu, rcu_init)
VX_STANDIN_STEP(kernel/rcu, rcu_scheduler_starting)
VX_STANDIN_STEP(kernel/rcu, rcu_end_inkernel_boot)

VX_STANDIN(kernel/rcu) int param_rcupdate__rcu_cpu_stall_timeout;
VX_STANDIN(kernel/rcu) int param_rcupdate__rcu_cpu_stall_suppress;
VX_STANDIN(kernel/rcu) int param_rcupdate__rcu_normal_after_boot;
VX_STANDIN(kernel/rcu) int param_rcupdate__rcu_normal;
VX_STANDIN(kernel/rcu) int param_rcupdate__rcu_expedited;
VX_STANDIN(kernel/rcu) unsigned long param_rcutree__jiffies_till_sched_qs;
VX_STANDIN(kernel/rcu) bool param_rcutree__rcu_kick_kthreads;
VX_STANDIN(kernel/rcu) unsigned long param_rcutree__jiffies_till_next_fqs;
VX_STANDIN(kernel/rcu) unsigned long param_rcutree__jiffies_till_first_fqs;
VX_STANDIN(kernel/rcu) long param_rcutree__qlowmark;
VX_STANDIN(kernel/rcu) long param_rcutree__qhimark;
VX_STANDIN(kernel/rcu) long param_rcutree__blimit;
VX_STANDIN(kernel/rcu) int param_rcutree__kthread_prio;
VX_STANDIN(kernel/rcu) int param_rcutree__rcu_fanout_leaf;
VX_STANDIN(kernel/rcu) bool param_rcutree__rcu_fanout_exact;
VX_STANDIN(kernel/rcu) bool param_rcutree__dump_tree;

VX_STANDIN_PARAM(kernel/rcu, "rcupdate.rcu_cpu_stall_timeout", &param_ops_int, 0644, 0, &param_rcupdate__rcu_cpu_stall_timeout);
VX_STANDIN_PARAM(kernel/rcu, "rcupdate.rcu_cpu_stall_suppress", &param_ops_int, 0644, 0, &param_rcupdate__rcu_cpu_stall_suppress);
VX_STANDIN_PARAM(kernel/rcu, "rcupdate.rcu_normal_after_boot", &param_ops_int, 0, 0, &param_rcupdate__rcu_normal_after_boot);
VX_STANDIN_PARAM(kernel/rcu, "rcupdate.rcu_normal", &param_ops_int, 0, 0, &param_rcupdate__rcu_normal);
VX_STANDIN_PARAM(kernel/rcu, "rcupdate.rcu_expedited", &param_ops_int, 0, 0, &param_rcupdate__rcu_expedited);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.jiffies_till_sched_qs", &param_ops_ulong, 0644, 0, &param_rcutree__jiffies_till_sched_qs);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.rcu_kick_kthreads", &param_ops_bool, 0644, 0, &param_rcutree__rcu_kick_kthreads);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.jiffies_till_next_fqs", &param_ops_ulong, 0644, 0, &param_rcutree__jiffies_till_next_fqs);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.jiffies_till_first_fqs", &param_ops_ulong, 0644, 0, &param_rcutree__jiffies_till_first_fqs);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.qlowmark", &param_ops_long, 0644, 0, &param_rcutree__qlowmark);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.qhimark", &param_ops_long, 0644, 0, &param_rcutree__qhimark);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.blimit", &param_ops_long, 0644, 0, &param_rcutree__blimit);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.kthread_prio", &param_ops_int, 0644, 0, &param_rcutree__kthread_prio);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.rcu_fanout_leaf", &param_ops_int, 0644, 0, &param_rcutree__rcu_fanout_leaf);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.rcu_fanout_exact", &param_ops_bool, 0644, 0, &param_rcutree__rcu_fanout_exact);
VX_STANDIN_PARAM(kernel/rcu, "rcutree.dump_tree", &param_ops_bool, 0644, 0, &param_rcutree__dump_tree);

// No grace periods yet, so nothing needs to know about interrupts or softirq passes.
VX_STANDIN(kernel/rcu) void rcu_irq_enter() {}
VX_STANDIN(kernel/rcu) void rcu_irq_exit() {}
VX_STANDIN(kernel/rcu) void rcu_bh_qs() {}

// No grace periods yet: a callback is queued and never run, so what it would free is leaked,
// never freed early under a reader.
VX_STANDIN(kernel/rcu) void call_rcu_sched(struct rcu_head *head, rcu_callback_t func) {
  static struct rcu_head *never_run;
  head->func = func;
  head->next = never_run;
  never_run = head;
}

// With one CPU online and no preemption of kernel code, no reader can be inside a section that
// began before this call.
VX_STANDIN(kernel/rcu) void synchronize_sched() {}
VX_STANDIN(kernel/rcu) void rcu_check_callbacks(int) {}

// Queued callbacks never run (above), so none can still be running or about to run once this
// returns.
VX_STANDIN(kernel/rcu) void rcu_barrier() {}
// RCU does not track quiescent states yet: switches and idle periods need not be reported.
VX_STANDIN(kernel/rcu) void rcu_note_context_switch() {}
VX_STANDIN(kernel/rcu) void rcu_idle_enter() {}
VX_STANDIN(kernel/rcu) void rcu_idle_exit() {}
