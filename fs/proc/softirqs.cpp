// /proc/softirqs: each softirq vector's count on every possible CPU.
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/kernel_stat.h>
#include <vorex/proc_fs.h>

#include "single_file.h"

namespace {

// One column per possible CPU, not just online ones, in the same order in the header and in every
// vector row.
int show_softirqs(struct seq_file *p, void *) {
  unsigned int cpu;
  seq_puts(p, "                    ");
  for_each_possible_cpu(cpu) seq_printf(p, "CPU%-8d", cpu);
  seq_putc(p, '\n');
  for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
    seq_printf(p, "%12s:", softirq_to_name[i]);
    for_each_possible_cpu(cpu) seq_printf(p, " %10u", kstat_softirqs_cpu(i, (int)cpu));
    seq_putc(p, '\n');
  }
  return 0;
}
PROC_SINGLE_FILE(softirqs, show_softirqs);

// Runs as an fs_initcall and always reports success.
int __init proc_softirqs_init() {
  proc_create("softirqs", 0, nullptr, &softirqs_proc_fops);
  return 0;
}

}  // namespace

fs_initcall(proc_softirqs_init);
