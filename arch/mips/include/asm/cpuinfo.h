// /proc/cpuinfo: the block of lines each online CPU gets, and the chain through which other
// code appends lines to each block.
#pragma once

#include <vorex/types.h>

struct cpuinfo_mips;
struct notifier_block;
struct seq_file;

// What a notifier of the chain receives (event 0): the file being written and the CPU.
struct proc_cpuinfo_notifier_args {
  struct seq_file *m;
  unsigned long n;
};
int register_proc_cpuinfo_notifier(struct notifier_block *nb);
int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v);

// Virtual-coherency exceptions taken (data, instruction).
extern unsigned int vced_count, vcei_count;

// The facts a block prints besides the CPU records. `boot` is CPU 0's record (every feature
// test reads it) and `cpu` CPU n's (the FPU test and the per-CPU numbers).
struct cpuinfo_facts {
  const struct cpuinfo_mips *boot;
  const struct cpuinfo_mips *cpu;
  const char *system_type;
  const char *machine;
  const char *cpu_name;
  unsigned long khz;
  bool has_wait;
  unsigned int vced, vcei;
};
// Prints CPU n's whole block, notifier lines and closing blank line included.
void cpuinfo_print_block(struct seq_file *m, unsigned long n, const struct cpuinfo_facts *f);

// The records of the file's iterator (a position p < 2 gives p + 1; anything else ends it).
void *c_start(struct seq_file *m, loff_t *pos);
void *c_next(struct seq_file *m, void *v, loff_t *pos);
void c_stop(struct seq_file *m, void *v);
int show_cpuinfo(struct seq_file *m, void *v);

// Registers each present CPU's device (subsys initcall).
int topology_init();
