// Benchmark ("ktest=bench_ieee754", make bench): instructions per double-precision add,
// multiply, divide and square root of the IEEE 754 library on ordinary operands, averaged over
// many calls in one boot, less the same loop around an empty call. Count runs at half the
// instruction rate while CPU 0 is busy.
#include <asm/mipsregs.h>
#include <vorex/compiler.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/sched.h>

#include "../ieee754.h"

namespace {

constexpr u32 kRuns = 1000;

// Ordinary operands: 1.2345 and 6.789, and their bit patterns as the emulator passes them.
constexpr u64 kX = 0x3FF3C083126E978Dull, kY = 0x401B28F5C28F5C29ull;

noinline u64 empty_op(u64 x, u64 y) {
  __asm__ volatile("" ::: "memory");
  return x ^ y;
}
noinline u64 sqrt_op(u64 x, u64) { return ieee754dp_sqrt(x); }

// Instructions for kRuns calls of `op`.
u32 measure(u64 (*op)(u64, u64)) {
  u64 sink = 0;
  u32 c0 = read_c0_count();
  for (u32 i = 0; i < kRuns; i++) sink += op(kX, kY);
  u32 n = (read_c0_count() - c0) * 2;
  __asm__ volatile("" ::"r"((u32)sink));
  return n;
}

}  // namespace

KTEST_ALONE(bench_ieee754, double_operations) {
  u32 saved = current->thread.fpu.fcsr;
  current->thread.fpu.fcsr = 0;  // round to nearest, no flush, legacy NaNs
  u32 base = measure(empty_op);
  struct {
    const char *name;
    u64 (*op)(u64, u64);
  } ops[] = {{"ieee754dp_add", ieee754dp_add}, {"ieee754dp_mul", ieee754dp_mul},
             {"ieee754dp_div", ieee754dp_div}, {"ieee754dp_sqrt", sqrt_op}};
  for (auto &o : ops) {
    u32 n = measure(o.op);
    KEXPECT_TRUE(n > base);
    printk("ktest: bench %s %u instructions per call\n", o.name, (n - base) / kRuns);
  }
  current->thread.fpu.fcsr = saved;
}
