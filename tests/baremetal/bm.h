// Tiny runtime for the bare-metal test programs (and, natively, for the differential ones).
#pragma once
#include <stdint.h>

void out_str(const char *s);
void out_hex(uint32_t v);
void out_u64(uint64_t v);
void out_char(char c);
extern uint32_t bm_uart;  // the UART out_char writes to (UART 0 unless a program picks another)

#ifndef BM_NATIVE
struct bm_fw_args { uint32_t handle, entry, seal, sp; };
extern struct bm_fw_args bm_fw;
struct bm_exc_state {
  uint32_t vec, cause, epc, badva, context, entryhi, status, count, resume;
  uint32_t log[16];  // Cause of exception n at log[n & 15] (n counted from 1)
};
extern volatile struct bm_exc_state bm_exc;

void bm_exit(int status) __attribute__((noreturn));
int bm_getenv(const char *name, char *buf, uint32_t size);
int64_t bm_fw_call(uint64_t *rec);
void bm_install_vectors(void);
// Release thread 1 into thread1_main: a jump to bm_thread1_entry at its reset vector (KSEG0 0),
// the core's release register, and 22.2 bit 0.
void bm_start_thread1(void);
uint32_t bm_call(const uint32_t *code, uint32_t a0, uint32_t a1, uint32_t out[3]);
void bm_sync_code(void);
void *memset(void *d, int c, unsigned long n);
void *memcpy(void *d, const void *s, unsigned long n);
int bm_strcmp(const char *a, const char *b);

extern int bm_failures;
void bm_check(int ok, const char *what, uint32_t got, uint32_t want);
#define CHECK_EQ(got, want, what) bm_check((uint32_t)(got) == (uint32_t)(want), what, (uint32_t)(got), (uint32_t)(want))

#define MFC0(reg, sel) ({ uint32_t _v; __asm__ volatile("mfc0 %0, $" #reg ", " #sel : "=r"(_v)); _v; })
#define MTC0(reg, sel, v) __asm__ volatile("mtc0 %z0, $" #reg ", " #sel "\n\tehb" :: "Jr"((uint32_t)(v)) : "memory")

#define UART0 0xB0406800u
#define MMIO(a) (*(volatile uint32_t *)(a))
#endif
