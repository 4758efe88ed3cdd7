// The core's CPU clock divider (CP0 22.5: bit 28 enable, bits 29-30 log2 of the divisor): with
// it on, a loop of branches takes 2^d times as many Count ticks, since Count keeps its rate
// (22.0 bit 6 says so) while instructions slow down. Thread 1 spins meanwhile, so the engines'
// interleaving of a slowed core is compared too.
#include "bm.h"

static volatile uint32_t spins;

void thread1_main(void) {
  MTC0(12, 0, 0);
  for (;;) spins++;
}

// Count ticks of n passes of a two-instruction loop.
static uint32_t loop_ticks(uint32_t n) {
  uint32_t t0 = MFC0(9, 0);
  __asm__ volatile(".set push\n\t.set noreorder\n1:\n\tbnez %0, 1b\n\taddiu %0, %0, -1\n\t.set pop"
                   : "+r"(n));
  return MFC0(9, 0) - t0;
}

int main(void) {
  bm_install_vectors();
  CHECK_EQ(MFC0(22, 0) & 0x40, 0x40, "22.0 bit 6: Count ignores the divider");
  bm_start_thread1();

  static const struct {
    uint32_t r22_5, scale;
    const char *what;
  } rows[] = {
      {0x10000000u, 1, "enabled, divisor 1"},
      {0x30000000u, 2, "divisor 2"},
      {0x50000000u, 4, "divisor 4"},
      {0x70000000u, 8, "divisor 8"},
      {0x60000000u, 1, "bits 29-30 without the enable bit"},
      {0x00000000u, 1, "off"},
  };
  for (unsigned i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    MTC0(22, 5, rows[i].r22_5);
    CHECK_EQ(MFC0(22, 5), rows[i].r22_5, "22.5 reads back");
    uint32_t want = 20000 * rows[i].scale;
    uint32_t got = loop_ticks(20000);
    bm_check(got >= want && got <= want + 10 * rows[i].scale, rows[i].what, got, want);
  }
  bm_check(spins > 0, "thread 1 ran", spins, 1);
  out_str(bm_failures ? "divider: FAILED\n" : "divider: ALL PASS\n");
  return bm_failures;
}
