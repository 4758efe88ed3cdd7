/*
 * Provides the freestanding support the tests link against: byte-wise memset, memcpy and strcmp,
 * polled UART output, firmware calls for getenv and exit, the shared failure counter, and the
 * exception-vector and thread-1 stubs written into low memory.
 */
#include "bm.h"

struct bm_fw_args bm_fw;
volatile struct bm_exc_state bm_exc;
int bm_failures;

void *memset(void *d, int c, unsigned long n) {
  unsigned char *p = d;
  while (n--) *p++ = (unsigned char)c;
  return d;
}
void *memcpy(void *d, const void *s, unsigned long n) {
  unsigned char *p = d;
  const unsigned char *q = s;
  while (n--) *p++ = *q++;
  return d;
}
int bm_strcmp(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return (unsigned char)*a - (unsigned char)*b;
}

uint32_t bm_uart = UART0;

void out_char(char c) {
  // Spins until bit 5 of the register at offset 0x14 is set, then writes the byte at offset 0.
  while (!(MMIO(bm_uart + 0x14) & 0x20)) {
  }
  MMIO(bm_uart) = (uint8_t)c;
}
void out_str(const char *s) {
  while (*s) out_char(*s++);
}
void out_hex(uint32_t v) {
  out_str("0x");
  // Prints eight nibbles from the top down with leading zeros, so 0x1f prints as 0x0000001f.
  for (int i = 28; i >= 0; i -= 4) out_char("0123456789abcdef"[(v >> i) & 15]);
}
// Digits are collected lowest first and printed in reverse. The do-while makes 0 print as "0", and
// 24 bytes hold the 20 digits of the largest value.
void out_u64(uint64_t v) {
  char b[24];
  int n = 0;
  do {
    b[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out_char(b[--n]);
}

int64_t bm_fw_call(uint64_t *rec) {
  int (*entry)(uint32_t, uint64_t *) = (int (*)(uint32_t, uint64_t *))bm_fw.entry;
  entry(bm_fw.handle, rec);
  // The call's result is read back from rec[1], not from the entry function's return value.
  return (int64_t)rec[1];
}

// Sign-extends the 32-bit pointer, so 0x80001000 becomes 0xffffffff80001000.
static uint64_t ptr64(const void *p) { return (uint64_t)(int64_t)(int32_t)(uint32_t)p; }

int bm_getenv(const char *name, char *buf, uint32_t size) {
  uint64_t rec[16] = {0};
  uint32_t len = 0;
  while (name[len]) len++;
  rec[0] = 22;
  rec[4] = 40;
  rec[6] = ptr64(name);
  rec[7] = len;
  rec[8] = ptr64(buf);
  rec[9] = size;
  // Clearing buf first leaves an empty string if the firmware writes nothing.
  if (size) buf[0] = 0;
  return (int)bm_fw_call(rec);
}

void bm_exit(int status) {
  uint64_t rec[16] = {0};
  rec[0] = 1;
  rec[4] = 8;
  rec[5] = (uint64_t)(int64_t)status;
  bm_fw_call(rec);
  // Hangs here if the firmware call returns.
  for (;;) {
  }
}

void bm_check(int ok, const char *what, uint32_t got, uint32_t want) {
  if (ok) return;
  bm_failures++;
  out_str("FAIL ");
  out_str(what);
  out_str(": got ");
  out_hex(got);
  out_str(" want ");
  out_hex(want);
  out_str("\n");
}

extern char bm_exc_common[];

// Every place an exception can land in these tests gets a stub.
void bm_install_vectors(void) {
  static const uint32_t offs[] = {0x000, 0x180, 0x200, 0x380, 0x400, 0x580, 0x600};
  uint32_t target = (uint32_t)bm_exc_common;
  for (unsigned i = 0; i < sizeof offs / sizeof offs[0]; i++) {
    volatile uint32_t *v = (volatile uint32_t *)(0x80000000u + offs[i]);
    v[0] = 0x3C1A0000u | (target >> 16);              // lui k0, hi
    v[1] = 0x375A0000u | (target & 0xFFFF);           // ori k0, k0, lo
    v[2] = 0x03400008u;                               // jr k0
    // The delay slot puts the vector offset in k1, so the common handler can tell which vector was
    // entered.
    v[3] = 0x341B0000u | offs[i];                     // ori k1, zero, offset (slot)
  }
}

// Programs that release thread 1 define their own.
__attribute__((weak)) void thread1_main(void) {
  for (;;) __asm__ volatile("wait");
}

extern char bm_thread1_entry[];

void bm_start_thread1(void) {
  uint32_t t = (uint32_t)bm_thread1_entry;
  // This stub overwrites the one bm_install_vectors placed at offset 0x000, so that vector now
  // jumps to bm_thread1_entry.
  volatile uint32_t *v = (volatile uint32_t *)0x80000000u;
  v[0] = 0x3C1A0000u | (t >> 16);      // lui k0, hi
  v[1] = 0x375A0000u | (t & 0xFFFF);   // ori k0, k0, lo
  v[2] = 0x03400008u;                  // jr k0
  v[3] = 0;
  *(volatile uint32_t *)0xBFF38000u = 0xA0080800u;
  // The relocation word is stored before bit 0 of CP0 22.2 is set, so it is already in place when
  // the release happens.
  MTC0(22, 2, MFC0(22, 2) | 1);
}
