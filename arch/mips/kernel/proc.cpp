// /proc/cpuinfo's iterator over the (at most two) CPUs, and the registration of each present
// CPU with the device model.
#include <vorex/cpu_device.h>
#include <vorex/cpumask.h>
#include <vorex/init.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>

#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/cpuinfo.h>
#include <asm/idle.h>
#include <asm/processor.h>
#include <asm/tlmd-timer.h>
#include <asm/tlmd.h>

// The records are fixed once each CPU has been probed: no lock is needed to read them.
int show_cpuinfo(struct seq_file *m, void *v) {
  unsigned long n = (unsigned long)v - 1;
  if (!cpu_online(n)) return 0;
  struct cpuinfo_facts f = {
      .boot = &cpu_data[0],
      .cpu = &cpu_data[n],
      .system_type = get_system_type(),
      .machine = mips_get_machine_name(),
      .cpu_name = __cpu_name[n],
      .khz = tlmd_adj_cpu_khz,
      .has_wait = cpu_wait != nullptr,
      .vced = vced_count,
      .vcei = vcei_count,
  };
  cpuinfo_print_block(m, n, &f);
  return 0;
}

// The file assumes at most two CPUs: position 2 and beyond end it.
void *c_start(struct seq_file *, loff_t *pos) {
  unsigned long i = (unsigned long)*pos;
  return *pos >= 0 && i < 2 ? (void *)(i + 1) : nullptr;
}
void *c_next(struct seq_file *m, void *, loff_t *pos) {
  ++*pos;
  return c_start(m, pos);
}
void c_stop(struct seq_file *, void *) {}

const struct seq_operations cpuinfo_op = {c_start, c_stop, c_next, show_cpuinfo};

static DEFINE_PER_CPU(struct cpu, cpu_devices);

int __init topology_init() {
  int i;
  for_each_present_cpu(i) {
    if ((unsigned int)i >= nr_cpu_ids) break;
    struct cpu *c = &per_cpu(cpu_devices, i);
    c->hotpluggable = 1;
    int ret = register_cpu(c, i);
    if (ret) printk(KERN_WARNING "topology_init: register_cpu %d failed (%d)\n", i, ret);
  }
  return 0;
}
subsys_initcall(topology_init);
