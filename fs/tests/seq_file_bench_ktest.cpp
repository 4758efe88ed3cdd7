// Benchmark ("ktest=bench_vfs", make bench): one seq_read of a sequential file of 100 one-line
// records, in emulated instructions per read (Count runs at half the instruction rate).
#include <asm/mipsregs.h>
#include <vorex/fs.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/seq_file.h>

namespace {

constexpr loff_t kRecords = 100;
constexpr u32 kRuns = 200;

void *lines_start(struct seq_file *, loff_t *pos) { return *pos < kRecords ? (void *)(long)(*pos + 1) : nullptr; }
void *lines_next(struct seq_file *, void *, loff_t *pos) {
  ++*pos;
  return *pos < kRecords ? (void *)(long)(*pos + 1) : nullptr;
}
void lines_stop(struct seq_file *, void *) {}
int lines_show(struct seq_file *m, void *v) {
  seq_printf(m, "record %3ld of the benchmark file\n", (long)v - 1);
  return 0;
}
constinit const struct seq_operations lines_op = {lines_start, lines_stop, lines_next, lines_show};

char out[8192];

}  // namespace

KTEST_ALONE(bench_vfs, seq_read_of_100_lines) {
  static struct file file;
  file = {};
  KASSERT_EQ(0, seq_open(&file, &lines_op));
  loff_t pos = 0;
  ssize_t len = seq_read(&file, out, sizeof(out), &pos);  // the buffer, allocated once
  KASSERT_EQ((ssize_t)(kRecords * 33), len);
  u32 short_reads = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) {
    pos = 0;  // a read at another position than the last one's end starts again at record 0
    if (seq_read(&file, out, sizeof(out), &pos) != len) short_reads++;
  }
  u32 per_read = (read_c0_count() - c0) * 2 / kRuns;
  KEXPECT_EQ(0u, short_reads);
  seq_release(nullptr, &file);
  printk("ktest: bench seq_read of 100 one-line records %u instructions per operation\n", per_read);
}
