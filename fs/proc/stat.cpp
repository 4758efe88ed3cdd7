// /proc/stat: CPU times, interrupt, context-switch, fork and softirq counts.
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irqdesc.h>
#include <vorex/jiffies.h>
#include <vorex/kernel_stat.h>
#include <vorex/proc_fs.h>
#include <vorex/sched.h>
#include <vorex/sched/cputime.h>
#include <vorex/timekeeping.h>

#include "single_file.h"

namespace {

// The printed order of the ten CPU-time counters.
constexpr enum cpu_usage_stat cpu_fields[] = {CPUTIME_USER,    CPUTIME_NICE,   CPUTIME_SYSTEM, CPUTIME_IDLE,
                                              CPUTIME_IOWAIT,  CPUTIME_IRQ,    CPUTIME_SOFTIRQ, CPUTIME_STEAL,
                                              CPUTIME_GUEST,   CPUTIME_GUEST_NICE};
// Ties the table to NR_STATS, so the build fails unless every counter is printed exactly once.
static_assert(sizeof(cpu_fields) / sizeof(cpu_fields[0]) == NR_STATS);

void put_times(struct seq_file *p, const u64 *times) {
  // Indexed by the enum, so columns follow cpu_fields order, converted to clock ticks.
  for (enum cpu_usage_stat f : cpu_fields) seq_put_decimal_ull(p, ' ', jiffies_64_to_clock_t(times[f]));
  seq_putc(p, '\n');
}

int show_stat(struct seq_file *p, void *) {
  u64 sum_times[NR_STATS] = {};
  u64 sum = 0, sum_softirq = 0;
  unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
  unsigned int cpu;
  // Totals cover every possible CPU, while the per-CPU lines below list only online ones, so the
  // cpu line can exceed the sum of the cpuN lines.
  for_each_possible_cpu(cpu) {
    for (int f = 0; f < NR_STATS; f++) sum_times[f] += kcpustat_cpu(cpu).cpustat[f];
    sum += kstat_cpu(cpu).irqs_sum;
    for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
      unsigned int n = kstat_softirqs_cpu(j, (int)cpu);
      per_softirq_sums[j] += n;
      sum_softirq += n;
    }
  }
  struct timespec64 boottime;
  getboottime64(&boottime);

  seq_puts(p, "cpu ");
  put_times(p, sum_times);
  for_each_online_cpu(cpu) {
    seq_printf(p, "cpu%d", cpu);
    put_times(p, kcpustat_cpu(cpu).cpustat);
  }
  seq_printf(p, "intr %llu", (unsigned long long)sum);
  // One column per interrupt number from 0 to nr_irqs - 1, after the total.
  for (int j = 0; j < nr_irqs; j++) seq_put_decimal_ull(p, ' ', kstat_irqs_usr((unsigned int)j));
  seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
             nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks, nr_running(), nr_iowait());
  seq_printf(p, "softirq %llu", (unsigned long long)sum_softirq);
  for (unsigned int j = 0; j < NR_SOFTIRQS; j++) seq_put_decimal_ull(p, ' ', per_softirq_sums[j]);
  seq_putc(p, '\n');
  return 0;
}

int stat_open(struct inode *, struct file *file) {
  // One buffer that holds the whole text: the intr line takes about two bytes per interrupt.
  size_t size = 1024 + 128 * (size_t)num_online_cpus() + 2 * (size_t)nr_irqs;
  return single_open_size(file, show_stat, nullptr, size);
}

constinit const struct file_operations proc_stat_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = stat_open,
    .release = single_release,
};

int __init proc_stat_init() {
  // Registered through fs_initcall below and always reports success.
  proc_create("stat", 0, nullptr, &proc_stat_operations);
  return 0;
}

}  // namespace

fs_initcall(proc_stat_init);
