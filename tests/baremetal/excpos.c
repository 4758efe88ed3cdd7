// Precise exceptions wherever the faulting instruction stands in a straight run of code: first,
// middle, last before a branch, a branch target, a delay slot (taken, not taken, likely), and a
// delay slot on the next page. Each reports its own EPC, Cause.BD and BadVAddr.
#include "bm.h"
#include "enc.h"

static uint32_t code[2048] __attribute__((aligned(4096)));

struct Case {
  const char *what;
  unsigned at;          // first word's index in `code` (1022 puts a branch's slot on page two)
  uint32_t words[8];
  unsigned n;
  unsigned epc;         // index (from `at`) the exception must report
  uint32_t bd;          // Cause.BD
  uint32_t badva_off;   // BadVAddr - a0
};

#define LWBAD(off) LW(V0, off, A0)  // a0 is odd: an address error

static const struct Case cases[] = {
    {"first", 0, {LWBAD(0)}, 1, 0, 0, 0},
    {"middle", 0, {ORI(T0, ZERO, 1), ORI(T1, ZERO, 2), LWBAD(4), ORI(T2, ZERO, 3)}, 4, 2, 0, 4},
    {"last before a branch", 0,
     {ORI(T0, ZERO, 1), LWBAD(8), BEQ(ZERO, ZERO, 1), NOP, NOP}, 5, 1, 0, 8},
    {"branch target", 0,
     {BEQ(ZERO, ZERO, 2), ORI(T0, ZERO, 1), ORI(T0, ZERO, 2), LWBAD(12)}, 4, 3, 0, 12},
    {"slot of a taken branch", 0, {BEQ(ZERO, ZERO, 2), LWBAD(16), NOP, NOP}, 4, 0, 1u << 31, 16},
    {"slot of a branch not taken", 0, {ORI(T0, ZERO, 1), BNE(ZERO, ZERO, 2), LWBAD(20), NOP}, 4, 1,
     1u << 31, 20},
    {"slot of a taken likely branch", 0, {BEQL(ZERO, ZERO, 2), LWBAD(24), NOP, NOP}, 4, 0, 1u << 31,
     24},
    {"slot of a jump-register", 0, {JALR(T9, RA), LWBAD(28)}, 2, 0, 1u << 31, 28},
    {"slot on the next page", 1022, {ORI(T0, ZERO, 1), BEQ(ZERO, ZERO, 2), LWBAD(32), NOP, NOP}, 5,
     1, 1u << 31, 32},
    {"first word of the next page", 1022, {ORI(T0, ZERO, 1), ORI(T1, ZERO, 2), LWBAD(36)}, 3, 2, 0,
     36},
    {"last word of the page", 1021, {ORI(T0, ZERO, 1), ORI(T1, ZERO, 2), LWBAD(40)}, 3, 2, 0, 40},
};

int main(void) {
  bm_install_vectors();
  const uint32_t a0 = 0x80100001u;
  for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; k++) {
    const struct Case *c = &cases[k];
    uint32_t *w = &code[c->at];
    for (unsigned i = 0; i < c->n; i++) w[i] = c->words[i];
    w[c->n] = JR(RA);
    w[c->n + 1] = NOP;
    uint32_t out[3], n = bm_exc.count;
    bm_exc.resume = 0;
    bm_call(w, a0, 0, out);
    CHECK_EQ(bm_exc.count - n, 1, c->what);
    CHECK_EQ(bm_exc.epc, (uint32_t)&w[c->epc], c->what);
    CHECK_EQ(bm_exc.cause & (1u << 31), c->bd, c->what);
    CHECK_EQ((bm_exc.cause >> 2) & 31, 4, c->what);
    CHECK_EQ(bm_exc.badva, a0 + c->badva_off, c->what);
  }
  out_str(bm_failures ? "excpos: FAILED\n" : "excpos: ALL PASS\n");
  return bm_failures;
}
