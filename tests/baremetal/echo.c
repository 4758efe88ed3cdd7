// A console echo: prints a prompt, waits in WAIT for UART 0 input (receive interrupt, FIFO on)
// and answers each line with the line and the number of 1 ms timer ticks seen so far, so the
// output shows at which virtual time each line arrived. "quit" ends the program. With the firmware
// variable BM_PORT=1 it talks on UART 1 instead (the model's --uart1 and --uart1-input).
#include "bm.h"

enum { RBR = 0x00, IER = 0x04, FCR = 0x08, LSR = 0x14 };
#define L1_MASK_CLEAR1 0xB0411428u  // L1 block 0, mask clear, lines 33-64
#define TICK_COUNTS 50000u          // 1 ms of Count at 100 MHz

int main(void) {
  char port[4];
  uint32_t p = bm_getenv("BM_PORT", port, sizeof port) == 0 && !bm_strcmp(port, "1") ? 1 : 0;
  const uint32_t uart = UART0 + 0x40 * p;
  bm_uart = uart;
  MMIO(uart + FCR) = 0x01;  // FIFO on, trigger at 1 byte
  MMIO(uart + IER) = 0x01;  // received-data interrupt
  MMIO(L1_MASK_CLEAR1) = 1u << (62 + p - 33);
  // IP2 (the L1 block) and IP7 (the timer) wake WAIT; IE stays clear, so nothing is taken.
  MTC0(12, 0, (MFC0(12, 0) & ~0xFF01u) | (1u << 10) | (1u << 15));
  MTC0(11, 0, MFC0(9, 0) + TICK_COUNTS);
  uint32_t ticks = 0, lines = 0, len = 0;
  char line[80];
  out_str("echo: ready\n> ");
  for (;;) {
    uint32_t cause = MFC0(13, 0);
    if (cause & (1u << 30)) {
      MTC0(11, 0, MFC0(11, 0) + TICK_COUNTS);
      ticks++;
    }
    while (MMIO(uart + LSR) & 1) {
      char ch = (char)MMIO(uart + RBR);
      if (ch == '\r') continue;
      if (ch != '\n') {
        if (len < sizeof line - 1) line[len++] = ch;
        continue;
      }
      line[len] = 0;
      len = 0;
      lines++;
      if (!bm_strcmp(line, "quit")) {
        out_str("echo: bye after ");
        out_u64(lines);
        out_str(" lines\n");
        return 0;
      }
      out_str("got '");
      out_str(line);
      out_str("' at tick ");
      out_u64(ticks);
      out_str("\n> ");
    }
    if (!(MFC0(13, 0) & ((1u << 30) | (1u << 10))) && !(MMIO(uart + LSR) & 1))
      __asm__ volatile("wait");
  }
}
