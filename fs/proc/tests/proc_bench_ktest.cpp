// Benchmarks ("ktest=bench_vfs", make bench): /proc files as a reader uses them, in emulated
// instructions per operation (Count runs at half the instruction rate): a walk, open, whole read
// and close of /proc/meminfo and of /proc/stat, and one read through the proxy of a one-record
// file that is kept open.
#include <asm/mipsregs.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>

#include "fs/proc/tests/proc_fixture.h"

namespace {

constexpr u32 kRuns = 50;
char out[16384];

void bench_whole_file(struct ktest_ctx *ctx, const char *name) {
  u32 failures = 0;
  KASSERT_TRUE(proc_test_read(name, out, sizeof(out)) > 0);  // caches warm
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++)
    if (proc_test_read(name, out, sizeof(out)) <= 0) failures++;
  u32 per_op = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_EQ(0u, failures);
  printk("ktest: bench open, read and close of /proc/%s %u instructions per operation\n", name, per_op);
}

int one_line_show(struct seq_file *m, void *) {
  seq_puts(m, "one record\n");
  return 0;
}
int one_line_open(struct inode *, struct file *file) { return single_open(file, one_line_show, nullptr); }
constinit const struct file_operations one_line_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = one_line_open, .release = single_release};

}  // namespace

KTEST_ALONE(bench_vfs, proc_meminfo_open_read_close) { bench_whole_file(ctx, "meminfo"); }

KTEST_ALONE(bench_vfs, proc_stat_open_read_close) { bench_whole_file(ctx, "stat"); }

KTEST_ALONE(bench_vfs, proc_proxied_read_of_one_record) {
  KASSERT_TRUE(proc_create("vxbench", 0, nullptr, &one_line_fops));
  struct file file;
  KASSERT_EQ(0, proc_test_open("vxbench", &file));
  u32 short_reads = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns * 4; i++) {
    loff_t pos = 0;
    if (file.f_op->read(&file, out, sizeof(out), &pos) != 11) short_reads++;
  }
  u32 per_op = (read_c0_count() - c0) * 2 / (kRuns * 4);
  KEXPECT_EQ(0u, short_reads);
  testfs_close(&file);
  remove_proc_entry("vxbench", nullptr);
  printk("ktest: bench proxied read of a one-record /proc file %u instructions per operation\n", per_op);
}
