// The emulator's statistics: per-CPU counters, summed when their debugfs files are read.
#include <asm/debug.h>
#include <asm/dsemul.h>
#include <asm/fpu_emulator.h>
#include <vorex/cpumask.h>
#include <vorex/debugfs.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/percpu.h>

// The counters are bumped without locks or atomics; a sum may miss increments in flight.
int fpuemu_stat_get(void *data, u64 *val) {
  // data holds the byte offset of one u32 counter inside mips_fpu_emulator_stats, which
  // debugfs_fpuemu set as the file's private data.
  const unsigned long offset = (unsigned long)data;
  // The sum is 64 bits wide, so 0xFFFFFFFF on one CPU plus 2 on another reads as 0x100000001 and
  // does not wrap.
  u64 sum = 0;
  int cpu;
  // Only CPUs online at read time are summed.
  for_each_online_cpu(cpu) {
    const struct mips_fpu_emulator_stats *ps = per_cpu_ptr(&fpuemustats, cpu);
    sum += *(const u32 *)((const char *)ps + offset);
  }
  *val = sum;
  return 0;
}

namespace {

int fpuemu_stat_open(struct inode *inode, struct file *file) {
  // No set callback is passed, and the files are created with mode 0444. Values print as unsigned
  // decimal followed by a newline.
  return simple_attr_open(inode, file, fpuemu_stat_get, nullptr, "%llu\n");
}

const struct file_operations fops_fpuemu_stat = {
    .owner = nullptr,
    .llseek = generic_file_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fpuemu_stat_open,
    .release = simple_attr_release,
};

// Pairs the field's name, which becomes the file name, with its byte offset.
#define FPU_STAT(name) {#name, __builtin_offsetof(struct mips_fpu_emulator_stats, name)}
constexpr struct {
  const char *name;
  unsigned long offset;
} fpu_stat_files[] = {
    FPU_STAT(emulated), FPU_STAT(loads), FPU_STAT(stores), FPU_STAT(cp1ops),
    FPU_STAT(cp1xops), FPU_STAT(errors), FPU_STAT(ieee754_inexact), FPU_STAT(ieee754_underflow),
    FPU_STAT(ieee754_overflow), FPU_STAT(ieee754_zerodiv), FPU_STAT(ieee754_invalidop), FPU_STAT(ds_emul),
};
#undef FPU_STAT
// Every counter is a u32, so a field added to the struct without a table entry changes the size
// and breaks the build.
static_assert(ARRAY_SIZE(fpu_stat_files) * 4 == sizeof(struct mips_fpu_emulator_stats));

// debugfs can fail with either null or an error pointer, and both count as failure here.
bool made(struct dentry *d) { return d && !IS_ERR(d); }

}  // namespace

static int __init debugfs_fpuemu() {
  if (!mips_debugfs_dir) return -ENODEV;
  struct dentry *dir = debugfs_create_dir("fpuemustats", mips_debugfs_dir);
  if (!made(dir)) return -ENOMEM;
  // The first file that fails stops the loop with -ENOMEM.
  for (const auto &f : fpu_stat_files)
    if (!made(debugfs_create_file(f.name, 0444, dir, (void *)f.offset, &fops_fpuemu_stat))) return -ENOMEM;
  return 0;
}
arch_initcall(debugfs_fpuemu);
