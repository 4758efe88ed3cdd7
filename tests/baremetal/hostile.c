// Guests that try to outlast or flood the model, chosen by the firmware variable BM_TEST:
//   dmaloop  restarts a self-linked M2M DMA chain forever: the time limits must still end it;
//   scan     reads 1 MB of unmapped SoC register space: the log must stay short;
//   reboot   asks the firmware for a warm restart at once, on every boot;
//   rebootclean  finds RAM outside the image, a UART's scratch register and a core-block word
//            as power-on leaves them (zero), marks them, and restarts: a board that starts over
//            with anything of the last boot left makes it exit 1;
//   ticks    sleeps 7,000 s of virtual time on the wake-up alarm, then prints the firmware's
//            27 MHz tick count, which must not have overflowed.
#include "bm.h"

static uint32_t desc[8] __attribute__((aligned(32)));

static void dmaloop(void) {
  uint32_t pa = (uint32_t)desc & 0x1FFFFFFFu;
  desc[0] = pa;                // copies itself onto itself...
  desc[1] = pa;
  desc[2] = 32;
  desc[3] = pa;                // ...and links to itself
  desc[4] = (1u << 11) | (1u << 12);
  MMIO(0xB0374204u) = pa;
  for (;;) {
    MMIO(0xB0374208u) = 0;
    MMIO(0xB0374208u) = 1;
  }
}

static void scan(void) {
  uint32_t sum = 0;
  for (uint32_t a = 0xB0500000u; a < 0xB0600000u; a += 4) sum += MMIO(a);
  out_str("scan: done ");
  out_hex(sum);
  out_str("\n");
}

static void reboot(void) {
  uint64_t rec[16] = {0};
  rec[0] = 1;
  rec[3] = 1;  // warm
  bm_fw_call(rec);
}

static void rebootclean(void) {
  volatile uint32_t *ram = (volatile uint32_t *)0x80F00000u;  // far above the image
  uint32_t seen[3] = {*ram, MMIO(0xB040685Cu) & 0xFF, MMIO(0xBFF00100u)};
  for (int i = 0; i < 3; i++) {
    if (seen[i]) {
      out_str("rebootclean: stale ");
      out_hex(seen[i]);
      out_str("\n");
      bm_exit(1);
    }
  }
  out_str("rebootclean: clean\n");
  *ram = 0x5EEDu;
  MMIO(0xB040685Cu) = 0x5A;  // UART 1 scratch
  MMIO(0xBFF00100u) = 0x5EEDu;
  reboot();
}

static void ticks(void) {
  MMIO(0xB0408E84u) = 0;     // seconds counter
  MMIO(0xB0408E88u) = 7000;  // alarm
  MMIO(0xB0408440u + 0x14) = 1u << 3;
  MMIO(0xB0411428u) = 1u << (51 - 33);
  MTC0(12, 0, (MFC0(12, 0) & ~0xFF01u) | (1u << 10));
  while (!(MFC0(13, 0) & (1u << 10))) __asm__ volatile("wait");
  uint64_t rec[16] = {0};
  rec[0] = 4;
  bm_fw_call(rec);
  out_str("ticks: ");
  out_u64(rec[5]);
  out_str("\n");
}

int main(void) {
  char what[16];
  if (bm_getenv("BM_TEST", what, sizeof what) != 0) return 2;
  if (!bm_strcmp(what, "dmaloop")) dmaloop();
  if (!bm_strcmp(what, "scan")) scan();
  if (!bm_strcmp(what, "reboot")) reboot();
  if (!bm_strcmp(what, "rebootclean")) rebootclean();
  if (!bm_strcmp(what, "ticks")) ticks();
  return 0;
}
