// Self-modifying code: an instruction that already ran is rewritten and the next run must see the
// new word, whichever way the write comes (cached or uncached alias, with or without the cache
// maintenance the architecture asks for, from the other hardware thread, from inside the running
// loop itself, or into a branch's delay slot).
#include "bm.h"
#include "enc.h"

static uint32_t page[1024] __attribute__((aligned(4096)));
static volatile uint32_t t1_word, t1_go, t1_done;

static uint32_t *uncached(uint32_t *p) { return (uint32_t *)((uint32_t)p | 0x20000000u); }

// Write back the data cache and invalidate the instruction cache over one word.
static void flush_word(uint32_t *p) {
  __asm__ volatile("cache 0x15, 0(%0)\n\tcache 0x10, 0(%0)\n\tsync" ::"r"(p) : "memory");
}

static uint32_t call(uint32_t a0, uint32_t a1) {
  uint32_t out[3];
  return bm_call(page, a0, a1, out);
}

// `ori v0, zero, value; jr ra; nop`
static void put_const(uint32_t value) {
  page[0] = ORI(V0, ZERO, value);
  page[1] = JR(RA);
  page[2] = NOP;
}

void thread1_main(void) {
  while (!t1_go) {
  }
  page[0] = t1_word;
  t1_done = 1;
  for (;;) __asm__ volatile("wait");
}

int main(void) {
  bm_install_vectors();

  put_const(1);
  CHECK_EQ(call(0, 0), 1, "first run");
  page[0] = ORI(V0, ZERO, 2);
  flush_word(&page[0]);
  CHECK_EQ(call(0, 0), 2, "cached alias, flushed");
  page[0] = ORI(V0, ZERO, 3);
  CHECK_EQ(call(0, 0), 3, "cached alias, no flush");
  uncached(page)[0] = ORI(V0, ZERO, 4);
  CHECK_EQ(call(0, 0), 4, "uncached alias");
  uncached(page)[0] = ORI(V0, ZERO, 5);
  flush_word(&page[0]);
  CHECK_EQ(call(0, 0), 5, "uncached alias, flushed");

  // The other thread rewrites the word while this one waits.
  t1_word = ORI(V0, ZERO, 6);
  bm_start_thread1();
  t1_go = 1;
  for (int i = 0; i < 1000000 && !t1_done; i++) {
  }
  CHECK_EQ(t1_done, 1, "thread 1 wrote the word");
  CHECK_EQ(call(0, 0), 6, "written by the other thread");

  // A loop rewrites its own body: the second pass runs the new word (adds 0x100, not 1).
  static uint32_t new_word;
  new_word = ADDIU(V0, V0, 0x100);
  const uint32_t loop[] = {
      ORI(T1, ZERO, 2),     // 0: two passes
      ORI(V0, ZERO, 0),     // 1
      ADDIU(V0, V0, 1),     // 2: rewritten during the first pass
      LW(T0, 0, A1),        // 3
      SW(T0, 8, A0),        // 4: page[2] = new_word
      ADDIU(T1, T1, -1),    // 5
      BNE(T1, ZERO, -5),    // 6: back to 2
      NOP,                  // 7
      JR(RA),               // 8
      NOP,                  // 9
  };
  for (unsigned i = 0; i < sizeof loop / 4; i++) page[i] = loop[i];
  CHECK_EQ(call((uint32_t)page, (uint32_t)&new_word), 0x101, "loop sees its own rewrite");

  // Delay slots: a no-op slot becomes an instruction and back again.
  const uint32_t slot[] = {
      ORI(V0, ZERO, 1),     // 0
      BEQ(ZERO, ZERO, 2),   // 1: to 4
      NOP,                  // 2: the slot
      ORI(V0, ZERO, 9),     // 3: skipped
      JR(RA),               // 4
      NOP,                  // 5
  };
  for (unsigned i = 0; i < sizeof slot / 4; i++) page[i] = slot[i];
  CHECK_EQ(call(0, 0), 1, "no-op slot");
  page[2] = ADDIU(V0, V0, 0x10);
  CHECK_EQ(call(0, 0), 0x11, "slot rewritten to an add");
  page[2] = NOP;
  CHECK_EQ(call(0, 0), 1, "slot rewritten back to a no-op");
  // The same through the other alias, on the slot of the return jump.
  uncached(page)[5] = ADDIU(V0, V0, 0x20);
  CHECK_EQ(call(0, 0), 0x21, "jump's slot rewritten through the uncached alias");

  out_str(bm_failures ? "smc: FAILED\n" : "smc: ALL PASS\n");
  return bm_failures;
}
