// Benchmarks ("ktest=bench_sysctl", make bench): /proc/sys in emulated instructions per operation
// (Count runs at half the instruction rate): a read and a write of kernel/printk through an open
// file, a cold lookup of vm/swappiness, and registering and unregistering a 20-entry table.
#include <asm/mipsregs.h>
#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sysctl.h>

#include "fs/proc/tests/proc_fixture.h"

namespace {

constexpr u32 kRuns = 50;

}  // namespace

KTEST_ALONE(bench_sysctl, printk_read_and_write) {
  struct file file;
  KASSERT_EQ(0, proc_test_open("sys/kernel/printk", &file));
  char buf[32];
  u32 bad = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    loff_t pos = 0;
    if (file.f_op->read(&file, buf, sizeof(buf), &pos) != 8) bad++;
  }
  u32 read_cost = (read_c0_count() - c0) * 2 / kRuns;
  c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    loff_t pos = 0;
    if (file.f_op->write(&file, "7 4 1 7\n", 8, &pos) != 8) bad++;
  }
  u32 write_cost = (read_c0_count() - c0) * 2 / kRuns;
  testfs_close(&file);
  KEXPECT_EQ(0u, bad);
  printk("ktest: bench read of kernel/printk %u instructions per operation\n", read_cost);
  printk("ktest: bench write of kernel/printk %u instructions per operation\n", write_cost);
}

KTEST_ALONE(bench_sysctl, cold_lookup_of_vm_swappiness) {
  u32 misses = 0, total = 0;
  for (u32 i = 0; i < kRuns; i++) {
    // Cold: the cached dentry goes first, so the walk asks the sysctl tree again.
    struct dentry *vm = proc_test_lookup("sys/vm");
    KASSERT_TRUE(vm);
    struct dentry *d = proc_test_lookup("sys/vm/swappiness");
    if (d) {
      d_invalidate(d);
      dput(d);
    }
    u32 c0 = read_c0_count();
    d = proc_test_lookup("sys/vm/swappiness");
    total += (read_c0_count() - c0) * 2;
    if (!d) misses++;
    else
      dput(d);
    dput(vm);
  }
  KEXPECT_EQ(0u, misses);
  printk("ktest: bench cold lookup of vm/swappiness %u instructions per operation\n", total / kRuns);
}

KTEST_ALONE(bench_sysctl, register_and_unregister_20_entries) {
  static int vals[20];
  static char names[20][4];
  static struct ctl_table table[21];
  for (int i = 0; i < 20; i++) {
    names[i][0] = 'e';
    names[i][1] = (char)('a' + i);
    table[i] = {.procname = names[i], .data = &vals[i], .maxlen = sizeof(int), .mode = 0644,
                .proc_handler = proc_dointvec};
  }
  u32 failures = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    struct ctl_table_header *h = register_sysctl("vxbench/sub", table);
    if (!h) failures++;
    unregister_sysctl_table(h);
  }
  u32 per_op = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench register and unregister of a 20-entry table %u instructions per operation\n", per_op);
}
