// Tick-based CPU-time accounting: every tick is charged to the running task (user, system or
// guest) and to its CPU's counters; reports scale the tick split to the precise run time.
#include <vorex/sched/cputime.h>

#include <vorex/irqflags.h>
#include <vorex/kernel.h>
#include <vorex/rcupdate.h>
#include <vorex/preempt.h>
#include <vorex/sched_signal.h>
#include <vorex/seqlock.h>
#include <vorex/smp.h>

#include "sched.h"

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

// The task record's flag for a task running a virtual CPU: its direct ticks are guest time.
#define TF_VCPU 0x00000010u
// Hard and soft interrupt bits of the preempt count.
#define IRQ_NEST_MASK 0x1FFF00u

static int task_nice_of(const struct task_struct *p) { return p->static_prio - 120; }

static bool group_timer_running(struct task_struct *p) {
  return p->signal && p->sighand && __atomic_load_n(&p->signal->cputimer_running, __ATOMIC_RELAXED);
}

static void account_user_time(struct task_struct *p, u64 *cpustat) {
  p->utime += 1;
  p->utimescaled += 1;
  if (group_timer_running(p)) atomic64_add(1, &p->signal->cputimer_utime);
  cpustat[task_nice_of(p) > 0 ? CPUTIME_NICE : CPUTIME_USER] += 1;
}

static void account_guest_time(struct task_struct *p, u64 *cpustat) {
  p->utime += 1;
  p->utimescaled += 1;
  p->gtime += 1;
  if (group_timer_running(p)) atomic64_add(1, &p->signal->cputimer_utime);
  if (task_nice_of(p) > 0) {
    cpustat[CPUTIME_NICE] += 1;
    cpustat[CPUTIME_GUEST_NICE] += 1;
  } else {
    cpustat[CPUTIME_USER] += 1;
    cpustat[CPUTIME_GUEST] += 1;
  }
}

static void account_system_time(struct task_struct *p, u64 *cpustat, int index) {
  p->stime += 1;
  p->stimescaled += 1;
  if (group_timer_running(p)) atomic64_add(1, &p->signal->cputimer_stime);
  cpustat[index] += 1;
}

void account_process_tick(struct task_struct *p, int user_tick) {
  int cpu = smp_processor_id();
  u64 *cpustat = kcpustat_cpu(cpu).cpustat;
  if (user_tick) {
    account_user_time(p, cpustat);
    return;
  }
  unsigned int nest = preempt_count() & IRQ_NEST_MASK;
  struct rq *rq = cpu_rq(cpu);
  // Only a tick taken straight from the idle loop is idle time; a nested one is real work.
  if (p == rq->idle && nest == HARDIRQ_OFFSET) {
    cpustat[atomic_read(&rq->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE] += 1;
    return;
  }
  if ((p->flags & TF_VCPU) && nest == HARDIRQ_OFFSET) {
    account_guest_time(p, cpustat);
    return;
  }
  int index;
  if ((preempt_count() & HARDIRQ_MASK) > HARDIRQ_OFFSET) index = CPUTIME_IRQ;
  else if (preempt_count() & SOFTIRQ_OFFSET) index = CPUTIME_SOFTIRQ;
  else index = CPUTIME_SYSTEM;
  account_system_time(p, cpustat, index);
}

void account_idle_ticks(unsigned long ticks) {
  int cpu = smp_processor_id();
  u64 *cpustat = kcpustat_cpu(cpu).cpustat;
  cpustat[atomic_read(&cpu_rq(cpu)->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE] += ticks;
}

void account_steal_time(u64 cputime) { kcpustat_cpu(smp_processor_id()).cpustat[CPUTIME_STEAL] += cputime; }

void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st) {
  struct task_cputime cputime = {p->utime, p->stime, p->se.sum_exec_runtime};
  cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

static void sum_group(struct task_struct *tsk, struct task_cputime *times) {
  struct signal_struct *sig = tsk->signal;
  times->utime = sig->utime;
  times->stime = sig->stime;
  times->sum_exec_runtime = sig->sum_sched_runtime;
  struct task_struct *t;
  list_for_each_entry(t, &sig->thread_head, thread_node) {
    times->utime += t->utime;
    times->stime += t->stime;
    times->sum_exec_runtime += task_sched_runtime(t);
  }
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times) {
  struct signal_struct *sig = tsk->signal;
  rcu_read_lock();
  // A lockless pass first; only if an exiting thread moved its times meanwhile, a locked one.
  u32 seq = read_seqbegin(&sig->stats_lock);
  sum_group(tsk, times);
  if (read_seqretry(&sig->stats_lock, seq)) {
    unsigned long flags;
    local_irq_save(flags);
    write_seqlock(&sig->stats_lock);
    sum_group(tsk, times);
    write_sequnlock(&sig->stats_lock);
    local_irq_restore(flags);
  }
  rcu_read_unlock();
}

void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st) {
  struct task_cputime cputime;
  thread_group_cputime(p, &cputime);
  cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}
