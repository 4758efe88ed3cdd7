// Register accessors (byte order, repeated and word-copy forms, a real register read back),
// busy-wait delays measured in CP0 Count ticks, and the compiler's 64-bit helpers.
#include <asm/addrspace.h>
#include <asm/delay.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <vorex/ktest.h>
#include <vorex/percpu.h>

namespace {

// The always-on block's last scratch word: free while no S3 suspend is being prepared.
constexpr u32 AON_SCRATCH9 = 0x408224;

u32 count_ticks(void (*fn)(unsigned long), unsigned long arg) {
  u32 t0 = read_c0_count();
  fn(arg);
  return read_c0_count() - t0;
}

}  // namespace

KTEST(mmio, byte_order_and_widths) {
  alignas(4) volatile u8 reg[8] = {0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0};
  void *r = (void *)reg;
  KEXPECT_EQ(0x11223344u, ioread32(r));
  KEXPECT_EQ(0x44332211u, ioread32be(r));
  KEXPECT_EQ(0x3344u, ioread16(r));
  KEXPECT_EQ(0x4433u, ioread16be(r));
  KEXPECT_EQ(0x22u, ioread8((u8 *)r + 2));
  iowrite32be(0xa1b2c3d4, r);
  KEXPECT_EQ(0xa1, (int)reg[0]);
  KEXPECT_EQ(0xd4, (int)reg[3]);
  iowrite16be(0x0102, (u8 *)r + 4);
  iowrite8(0x7f, (u8 *)r + 6);
  KEXPECT_EQ(0x007f0201u, ioread32((u8 *)r + 4));
  iowrite16(0xbeef, (u8 *)r + 6);
  KEXPECT_EQ(0xbeef0201u, ioread32((u8 *)r + 4));
}

KTEST(mmio, repeated_and_word_copies) {
  alignas(4) volatile u32 dev[8] = {};
  u32 src[4] = {1, 2, 3, 4}, dst[8] = {};
  iowrite32_rep((void *)dev, src, 4);
  KEXPECT_EQ(4u, dev[0]);  // every store to the same register: the last one stays
  KEXPECT_EQ(0u, dev[1]);
  iowrite32_rep((void *)dev, src, 0);
  iowrite32_rep((void *)dev, src, -3);
  KEXPECT_EQ(4u, dev[0]);
  ioread32_rep((void *)dev, dst, 3);
  KEXPECT_EQ(4u, dst[0]);
  KEXPECT_EQ(4u, dst[2]);
  KEXPECT_EQ(0u, dst[3]);
  u8 bytes[3] = {9, 8, 7}, bout[3] = {};
  iowrite8_rep((void *)dev, bytes, 3);
  KEXPECT_EQ(7u, dev[0] & 0xff);
  ioread8_rep((void *)dev, bout, 2);
  KEXPECT_EQ(7, (int)bout[1]);

  u32 words[4] = {0x10, 0x20, 0x30, 0x40};
  for (auto &d : dev) d = 0xdeadbeef;
  __iowrite64_copy((void *)dev, words, 2);  // 2 elements: 4 words
  KEXPECT_EQ(0x40u, dev[3]);
  KEXPECT_EQ(0xdeadbeefu, dev[4]);
  __ioread32_copy(dst, (void *)dev, 5);
  KEXPECT_EQ(0x10u, dst[0]);
  KEXPECT_EQ(0xdeadbeefu, dst[4]);
  __iowrite32_copy((void *)dev, words, 1);
  KEXPECT_EQ(0x20u, dev[1]);

  KEXPECT_TRUE(ioport_map(0x10000, 1) == nullptr);
  KEXPECT_EQ(0xffffffffu + 0x3f8u, (u32)(uintptr_t)ioport_map(0x3f8, 8));
}

KTEST(mmio, soc_register_read_back) {
  void *scratch = (void *)(uintptr_t)(SOC_REG_VIRT + AON_SCRATCH9);
  u32 saved = ioread32(scratch);
  iowrite32(0x11223344, scratch);
  KEXPECT_EQ(0x11223344u, ioread32(scratch));
  KEXPECT_EQ(0x44332211u, ioread32be(scratch));
  iowrite32be(0x11223344, scratch);
  KEXPECT_EQ(0x44332211u, readl(scratch));
  iowrite32(saved, scratch);
  KEXPECT_EQ(saved, ioread32(scratch));
}

KTEST(delay, loop_passes_in_count_ticks) {
  // One pass is two instructions; Count runs at half the instruction rate, so a pass costs one
  // tick. A few ticks go to the call and the Count reads.
  static const unsigned long counts[] = {0, 1000, 100000};
  for (unsigned long loops : counts) {
    u32 t = count_ticks(__delay, loops);
    KEXPECT_TRUE(t >= loops + 1 && t <= loops + 40);
  }
}

KTEST(delay, udelay_scales_with_the_delay_value) {
  int cpu = smp_processor_id();
  unsigned long saved = cpu_udelay_val(cpu);
  // What calibration finds on the model's default 100 MHz clock: 50,000 passes per 1 ms jiffy.
  set_cpu_udelay_val(cpu, 50000);
  u32 t = count_ticks(__udelay, 1000);  // 1 ms = 50,000 ticks of the 50 MHz Count
  KEXPECT_TRUE(t >= 49900 && t <= 50200);
  t = count_ticks(__udelay, 0);  // still one pass
  KEXPECT_TRUE(t >= 1 && t <= 40);
  // 100 us: the nanosecond factor 5 rounds 2^32 / 10^9 = 4.29 up, so the wait is never short
  // but up to 16% long: (100000 * 50000 * 5000) >> 32 = 5820 passes.
  t = count_ticks(__ndelay, 100000);
  KEXPECT_TRUE(t >= 5821 && t <= 5860);
  set_cpu_udelay_val(cpu, 100000);
  t = count_ticks(__udelay, 10);
  KEXPECT_TRUE(t >= 999 && t <= 1040);
  set_cpu_udelay_val(cpu, saved);
}

KTEST(libgcc, helpers_for_64bit_arithmetic) {
  // volatile keeps the compiler from folding: these go through the out-of-line helpers.
  static const struct { u64 a, b; } cases[] = {
      {~0ull, 10}, {1000000000000000000ull, 3000000007ull}, {~0ull, (1ull << 32) + 1},
      {12345, 1ull << 40}, {1ull << 63, 3}, {7, 7}};
  static const u64 quot[] = {1844674407370955161ull, 333333332ull, 4294967295ull, 0,
                             3074457345618258602ull, 1};
  static const u64 rem[] = {5, 1666666676ull, 0, 12345, 2, 0};
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    volatile u64 a = cases[i].a, b = cases[i].b;
    KEXPECT_EQ(quot[i], a / b);
    KEXPECT_EQ(rem[i], a % b);
  }
  volatile s64 sa = -9, sb = 4;
  KEXPECT_EQ(-2ll, sa / sb);
  KEXPECT_EQ(-1ll, sa % sb);
  volatile s64 big = -(1ll << 40) - 6;
  KEXPECT_EQ(-157073089683ll, big / 7);
  KEXPECT_EQ(-1ll, big % 7);
  volatile int sh = 36;
  volatile u64 x = 0x123456789abcdef0ull;
  volatile s64 neg = -0x123456789abcdef0ll;
  KEXPECT_EQ(0x123456789abcdef0ull >> 36, x >> sh);
  KEXPECT_EQ(0x123456789abcdef0ull << 36, x << sh);
  KEXPECT_EQ(-0x123456789abcdef0ll >> 36, neg >> sh);
  volatile u64 m1 = 0xfffffffffull, m2 = 0x123456789ull;
  KEXPECT_EQ(0xfffffffffull * 0x123456789ull, m1 * m2);
  volatile unsigned int pc = 0xf0f0f0f1;
  KEXPECT_EQ(17, __builtin_popcount(pc));
}
