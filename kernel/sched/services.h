// Services the scheduler core calls in its neighbours whose headers do not declare them yet.
// Each owner's stand-in sits in that owner's standin.cpp until the real code lands.
#pragma once

#include <vorex/sched/loadavg.h>
#include <vorex/types.h>

struct task_struct;
struct mm_struct;
struct blk_plug;
struct cpumask;
struct rq;

// arch/mips/kernel: the register and stack switch, the reschedule IPI, the task's resume address,
// the backtrace of a task, and the death of an offline CPU.
extern "C" struct task_struct *resume(struct task_struct *prev, struct task_struct *next, void *next_ti);
void smp_send_reschedule(int cpu);
unsigned long thread_saved_pc(struct task_struct *p);
void show_stack(struct task_struct *p, unsigned long *sp);

// kernel: task references and ids, the first task, the workqueue hooks, CPU affinity and
// hot-plug, the load average, the oops state.
extern struct task_struct init_task;
void wq_worker_waking_up(struct task_struct *p, int cpu);
struct task_struct *wq_worker_sleeping(struct task_struct *p);
void print_worker_info(const char *log_lvl, struct task_struct *p);
int select_fallback_rq(int cpu, struct task_struct *p);
extern int oops_in_progress;

// kernel/rcu
void rcu_note_context_switch();
void rcu_all_qs();
void rcu_idle_enter();
void rcu_idle_exit();

// block
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
