// CPU-time accounting: tick charges per task and per CPU, and the reported user/system split
// scaled to the precise run time.
#pragma once

#include <vorex/percpu.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct task_struct;
struct task_cputime;

enum cpu_usage_stat {
  CPUTIME_USER,
  CPUTIME_NICE,
  CPUTIME_SYSTEM,
  CPUTIME_SOFTIRQ,
  CPUTIME_IRQ,
  CPUTIME_IDLE,
  CPUTIME_IOWAIT,
  CPUTIME_STEAL,
  CPUTIME_GUEST,
  CPUTIME_GUEST_NICE,
  NR_STATS,
};

struct kernel_cpustat {
  u64 cpustat[NR_STATS];
};
static_assert(sizeof(struct kernel_cpustat) == 80, "ten 64-bit jiffy counters");

DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, cpu)

// The last reported user/system pair of a task or thread group: reports never go backwards.
struct prev_cputime {
  u64 utime;
  u64 stime;
  raw_spinlock_t lock;
};

static inline void prev_cputime_init(struct prev_cputime *prev) {
  prev->utime = prev->stime = 0;
  raw_spin_lock_init(&prev->lock);
}
void account_idle_ticks(unsigned long ticks);
void account_steal_time(u64 cputime);
void cputime_adjust(struct task_cputime *curr, struct prev_cputime *prev, u64 *ut, u64 *st);
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st);
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
