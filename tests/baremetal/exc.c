// Exceptions end to end: TLB refill/invalid/modified with BadVAddr/Context/EntryHi, the refill
// vector with EXL set, relocated vectors, user-mode address and instruction checks, XKS01,
// Count/Compare, WAIT and the firmware's getenv.
#include "bm.h"
#include "enc.h"

// These build coprocessor 0 move words for run(): rt goes in bits 16-20, rd in bits 11-15 and sel
// in the low bits. For example, MFC0W(T0, 12, 0) reads Status into T0.
#define MTC0W(rt, rd, sel) (0x40800000u | ((rt) << 16) | ((rd) << 11) | (sel))
#define MFC0W(rt, rd, sel) (0x40000000u | ((rt) << 16) | ((rd) << 11) | (sel))
#define ERET 0x42000018u
#define WAIT 0x42000020u
#define ST_CU0 0x10000000u

// Holds run()'s words. With JR RA and its delay slot appended, at most 30 caller words fit.
static uint32_t code[32] __attribute__((aligned(64)));
// The 8192 alignment lets page_data back both halves of one TLB entry: the first 4096 bytes are
// the even page and the next 4096 the odd page.
static uint32_t page_data[2048] __attribute__((aligned(8192)));
static uint32_t ucode[1024] __attribute__((aligned(4096)));

// The appended JR RA and NOP delay slot return the copied code to bm_call. n must leave room for
// those two words in code.
static uint32_t run(const uint32_t *words, int n, uint32_t a0, uint32_t a1, uint32_t out[3]) {
  for (int i = 0; i < n; i++) code[i] = words[i];
  code[n] = JR(RA);
  code[n + 1] = NOP;
  return bm_call(code, a0, a1, out);
}

// Dropping the top three bits turns a KSEG0 or KSEG1 address into its physical address; for
// example, 0x80100000 becomes 0x00100000.
static uint32_t pa_of(const void *p) { return (uint32_t)p & 0x1FFFFFFFu; }
// The PFN is pa >> 12, placed from bit 6 up; for example, pa 0x00100000 gives 0x100 << 6 = 0x4000,
// ORed with the flags.
static uint32_t lo_of(uint32_t pa, uint32_t flags) { return ((pa >> 12) << 6) | flags; }

// This writes Index, EntryHi, EntryLo0, EntryLo1 and PageMask (0, for 4 KB pages), then tlbwi. The
// ehb makes the new entry visible to the accesses that follow.
static void tlb_set(int idx, uint32_t hi, uint32_t lo0, uint32_t lo1) {
  MTC0(0, 0, idx);
  MTC0(10, 0, hi);
  MTC0(2, 0, lo0);
  MTC0(3, 0, lo1);
  MTC0(5, 0, 0);
  __asm__ volatile("tlbwi; ehb" ::: "memory");
}

// ExcCode is Cause bits 2-6.
#define EXC_CODE() ((bm_exc.cause >> 2) & 31)

static void test_tlb(void) {
  uint32_t out[3], n;
  MTC0(10, 0, 0x05);  // ASID 5
  // Context's PTEBase is set so the refill's Context can be checked as 0x80000000 plus BadVPN2 <<
  // 4.
  MTC0(4, 0, 0x80000000u);  // PTEBase
  // Refill: no entry for 0x00400000.
  const uint32_t ld[] = {LW(V0, 0x10, A0)};
  // The count is snapshotted so only exceptions taken during this run are counted.
  n = bm_exc.count;
  // a0 plus the load's 0x10 gives BadVAddr 0x00403010. EntryHi keeps VPN2 with bit 12 cleared (one
  // entry maps a page pair) and ASID 5, giving 0x00402005.
  run(ld, 1, 0x00403000, 0, out);
  CHECK_EQ(bm_exc.count - n, 1, "refill taken");
  CHECK_EQ(bm_exc.vec, 0x000, "refill vector with EXL clear");
  CHECK_EQ(EXC_CODE(), 2, "refill code TLBL");
  CHECK_EQ(bm_exc.badva, 0x00403010, "refill BadVAddr");
  // 0x00403010 >> 13 is 0x201, and shifted left by 4 that is 0x2010.
  CHECK_EQ(bm_exc.context, 0x80000000u | ((0x00403010u >> 13) << 4), "refill Context");
  CHECK_EQ(bm_exc.entryhi, 0x00402005u, "refill EntryHi keeps ASID");
  // A store miss is TLBS.
  const uint32_t stw[] = {SW(ZERO, 0, A0)};
  run(stw, 1, 0x00405000, 0, out);
  CHECK_EQ(EXC_CODE(), 3, "refill code TLBS");
  // With EXL set a miss goes to the general vector and EPC is kept.
  MTC0(14, 0, 0x12345678);
  // Inside the run, Status bit 1 (EXL) is set before the load misses. The ORI at code[4] is where
  // execution resumes.
  const uint32_t exl[] = {MFC0W(T0, 12, 0), ORI(T0, T0, 2), MTC0W(T0, 12, 0), LW(V0, 0, A0),
                          ORI(V0, ZERO, 1)};
  // Resuming at code[4] sets V0 to 1 before returning, which the out[0] check relies on.
  bm_exc.resume = (uint32_t)&code[4];
  run(exl, 5, 0x00400000, 0, out);
  CHECK_EQ(bm_exc.vec, 0x180, "miss with EXL set: general vector");
  CHECK_EQ(bm_exc.epc, 0x12345678, "miss with EXL set keeps EPC");
  CHECK_EQ(out[0], 1, "resumed after EXL miss");
  // Mapped: even page -> page_data[0..1023], odd page invalid, ASID-matched, not dirty.
  page_data[4] = 0xCAFEF00D;
  // Entry 1 has ASID 5 and no G bit. The even page is C=3 (0x18) plus V (0x2) without D, so stores
  // take Mod. The odd page lacks V, so it is invalid. page_data[4] sits at byte 0x10, the load's
  // offset.
  tlb_set(1, 0x00400005, lo_of(pa_of(page_data), 0x18 | 0x2), lo_of(pa_of(page_data) + 4096, 0x18));
  run(ld, 1, 0x00400000, 0, out);
  CHECK_EQ(out[0], 0xCAFEF00D, "mapped load");
  n = bm_exc.count;
  run(ld, 1, 0x00401000, 0, out);
  CHECK_EQ(bm_exc.vec, 0x180, "invalid entry: general vector");
  CHECK_EQ(EXC_CODE(), 2, "invalid entry: TLBL");
  CHECK_EQ(bm_exc.badva, 0x00401010, "invalid entry BadVAddr");
  run(stw, 1, 0x00400000, 0, out);
  CHECK_EQ(EXC_CODE(), 1, "store to clean page: Mod");
  CHECK_EQ(bm_exc.entryhi, 0x00400005, "Mod EntryHi");
  // Another ASID does not match a non-global entry.
  MTC0(10, 0, 0x06);
  run(ld, 1, 0x00400000, 0, out);
  CHECK_EQ(bm_exc.vec, 0x000, "other ASID misses");
  // tlbp finds the entry under its ASID; tlbr gives it back.
  MTC0(10, 0, 0x00400005);
  __asm__ volatile("tlbp; ehb");
  CHECK_EQ(MFC0(0, 0), 1, "tlbp index");
  MTC0(10, 0, 0x00600005);
  __asm__ volatile("tlbp; ehb");
  CHECK_EQ(MFC0(0, 0) >> 31, 1, "tlbp miss sets P");
  MTC0(0, 0, 1);
  __asm__ volatile("tlbr; ehb");
  // 0x1A is the flags as written, 0x18 | 0x2, with G clear.
  CHECK_EQ(MFC0(2, 0), lo_of(pa_of(page_data), 0x1A), "tlbr EntryLo0");
  // Make it dirty and store through it.
  tlb_set(1, 0x00400005, lo_of(pa_of(page_data), 0x1E), lo_of(pa_of(page_data) + 4096, 0x18));
  const uint32_t st2[] = {SW(A1, 8, A0), LW(V0, 8, A0)};
  // The store goes to offset 8, which is page_data[2].
  run(st2, 2, 0x00400000, 0x5A5A, out);
  CHECK_EQ(page_data[2], 0x5A5A, "store through dirty entry");
  // With EntryHi in unmapped KSEG0 and both EntryLo words zero, entry 1 no longer maps user
  // addresses. ASID goes back to 0.
  tlb_set(1, 0x80002000, 0, 0);
  MTC0(10, 0, 0);
}

static void test_vectors(void) {
  uint32_t out[3];
  volatile uint32_t *reloc0 = (volatile uint32_t *)0xBFF30000u;
  const uint32_t sys[] = {SYSCALL};
  const uint32_t ld[] = {LW(V0, 0, A0)};
  *reloc0 = 0x80080800u;  // bit 19: V = 0x80000000, base 0x80000400
  run(sys, 1, 0, 0, out);
  CHECK_EQ(bm_exc.vec, 0x580, "relocated general vector");
  run(ld, 1, 0x00400000, 0, out);
  CHECK_EQ(bm_exc.vec, 0x400, "relocated refill vector");
  uint32_t st = MFC0(12, 0);
  // LUI 0x40 gives 0x00400000, which is Status bit 22 (BEV), ORed into Status inside the run.
  const uint32_t bev[] = {MFC0W(T0, 12, 0), LUI(T1, 0x40), OR(T0, T0, T1), MTC0W(T0, 12, 0), SYSCALL};
  run(bev, 5, 0, 0, out);
  CHECK_EQ(bm_exc.vec, 0x380, "BEV general vector at V+0x380");
  MTC0(12, 0, st | (1u << 22));
  run(ld, 1, 0x00400000, 0, out);
  CHECK_EQ(bm_exc.vec, 0x200, "BEV refill vector at V+0x200");
  // Software interrupt 0 with Cause.IV: V+0x400 under BEV, EB+0x200 without.
  MTC0(13, 0, (1u << 23));
  MTC0(12, 0, (st | (1u << 22) | (1u << 8) | 1));
  MTC0(13, 0, (1u << 23) | (1u << 8));
  __asm__ volatile("nop; nop");
  CHECK_EQ(bm_exc.vec, 0x400, "BEV IV interrupt at V+0x400");
  CHECK_EQ(EXC_CODE(), 0, "interrupt code");
  // Same sequence without BEV: the base 0x400 plus 0x200 is reported as 0x600.
  MTC0(13, 0, (1u << 23));
  MTC0(12, 0, st | (1u << 8) | 1);
  MTC0(13, 0, (1u << 23) | (1u << 8));
  __asm__ volatile("nop; nop");
  CHECK_EQ(bm_exc.vec, 0x600, "IV interrupt at EB+0x200");
  // IP0 is cleared before Status is restored, so the interrupt is not taken again.
  MTC0(13, 0, 0);
  MTC0(12, 0, st);
  *reloc0 = 0;
  run(sys, 1, 0, 0, out);
  CHECK_EQ(bm_exc.vec, 0x180, "without relocation: EBase + 0x180");
}

static void test_user(void) {
  uint32_t out[3];
  // User code at 0x00400000 (ucode). Each case runs one instruction in user mode; the handler's
  // resume override brings the first exception back to the kernel, in kernel mode.
  tlb_set(2, 0x00400000, lo_of(pa_of(ucode), 0x1F), lo_of(pa_of(page_data), 0x1F));
  static const struct { uint32_t insn; uint32_t code, ce; const char *what; } cases[] = {
      {LW(V0, 0, A0), 4, 0, "user load at 0x80000000: AdEL"},
      {SW(ZERO, 0, A0), 5, 0, "user store at 0x80000000: AdES"},
      {RDHWR(V0, 0), 10, 0, "user RDHWR with HWREna 0: RI"},
      {RDHWR(V0, 29), 10, 0, "user RDHWR 29: RI"},
      {MFC0W(V0, 15, 0), 10, 0, "user mfc0 $15: RI"},
      {MFC0W(V0, 12, 0), 11, 0, "user mfc0 $12: CpU 0"},
      {0x44000000u, 11, 1, "user COP1: CpU 1"},
      {SYSCALL, 8, 0, "user syscall"},
  };
  // ERET jumps to the user code at EPC. The resume override lands on code[1], which sets V0 to 1
  // and returns to bm_call.
  code[0] = ERET;
  code[1] = ORI(V0, ZERO, 1);
  code[2] = JR(RA);
  code[3] = NOP;
  for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; k++) {
    ucode[0] = cases[k].insn;
    // Every case therefore ends in an exception, so the resume path always runs.
    ucode[1] = SYSCALL;  // an instruction that does not fault reports as a syscall
    MTC0(14, 0, 0x00400000u);
    // User mode (with CU0 clear, as the kernel runs user code) once ERET drops EXL.
    MTC0(12, 0, (MFC0(12, 0) & ~(0x1Fu | ST_CU0)) | 0x10 | 2);
    bm_exc.resume = (uint32_t)&code[1];
    bm_call(code, 0x80000000u, 0, out);
    // With n counted from 1, log[count & 15] holds the Cause of the most recent exception.
    uint32_t c = bm_exc.log[bm_exc.count & 15];
    CHECK_EQ((c >> 2) & 31, cases[k].code, cases[k].what);
    // CE (bits 28-29) names the unusable coprocessor: 1 for the COP1 word, 0 otherwise.
    CHECK_EQ((c >> 28) & 3, cases[k].ce, cases[k].what);
    CHECK_EQ(out[0], 1, "user fault returns to the kernel");
    CHECK_EQ((MFC0(12, 0) >> 3) & 3, 0, "back in kernel mode");
  }
  // CU0 is restored and entry 2 parked in KSEG0, so the later tests run kernel code normally.
  MTC0(12, 0, MFC0(12, 0) | ST_CU0);
  tlb_set(2, 0x80004000, 0, 0);
}

static void test_xks01(void) {
  volatile uint32_t *low = (volatile uint32_t *)0x80100000u;
  volatile uint32_t *k1low = (volatile uint32_t *)0xA0100000u;
  *low = 0x11111111;
  CHECK_EQ(*k1low, 0x11111111, "KSEG1 aliases low memory with XKS01 off");
  // 0x120 << 4 is 0x1200, and & 0x1FF0 keeps it, setting bits 12 and 9.
  MTC0(22, 3, 0x120u << 4 & 0x1FF0u);
  uint32_t r = MFC0(22, 3);
  *k1low = 0x22222222;  // now upper RAM (phys 0x20100000)
  uint32_t upper = *k1low;
  uint32_t lowv = *low;
  uint32_t chip = *(volatile uint32_t *)0x90404000u;  // registers at 0x9 in both modes
  // All values are sampled before XKS01 is turned off, and the checks run only afterwards.
  MTC0(22, 3, 0);
  CHECK_EQ(r & 0x1000, 0x1000, "22.3 bit 12 reads back");
  CHECK_EQ(upper, 0x22222222, "XKS01: 0xA... reaches upper RAM");
  CHECK_EQ(lowv, 0x11111111, "XKS01: upper RAM does not alias low memory");
  CHECK_EQ(*k1low, 0x11111111, "XKS01 off again: low memory");
  CHECK_EQ(chip, *(volatile uint32_t *)0xB0404000u, "register window through 0x9 and 0xB");
}

// The volatile counter keeps the compiler from removing the delay loop.
static void spin(int n) {
  for (volatile int i = 0; i < n; i++) {
  }
}

static void test_timer(void) {
  uint32_t st = MFC0(12, 0);
  // IE is cleared so TI can be seen in Cause without the interrupt being taken.
  MTC0(12, 0, st & ~1u);
  MTC0(11, 0, MFC0(9, 0) + 10);
  spin(200);  // Count passes Compare without ever being sampled equal
  CHECK_EQ(MFC0(13, 0) >> 30 & 1, 1, "TI set after Count passed Compare");
  CHECK_EQ(MFC0(13, 0) >> 15 & 1, 1, "IP7 set");
  // Writing Compare clears TI, and 100000 ticks ahead keeps it from firing again during the
  // checks.
  MTC0(11, 0, MFC0(9, 0) + 100000);
  CHECK_EQ(MFC0(13, 0) >> 30 & 1, 0, "writing Compare clears TI");
  MTC0(11, 0, MFC0(9, 0));
  spin(200);
  CHECK_EQ(MFC0(13, 0) >> 30 & 1, 0, "Compare = Count does not fire at once");
  // Taken as an interrupt on IP7.
  uint32_t n = bm_exc.count;
  MTC0(11, 0, MFC0(9, 0) + 50);
  // Only IM7 and IE are enabled, so the timer is the one interrupt that can be taken.
  MTC0(12, 0, (st & ~0xFF01u) | (1u << 15) | 1);
  spin(500);
  CHECK_EQ(bm_exc.count - n, 1, "timer interrupt taken once");
  CHECK_EQ((bm_exc.cause >> 2) & 31, 0, "timer interrupt code");
  CHECK_EQ((bm_exc.cause >> 15) & 1, 1, "timer interrupt on IP7");
  // WAIT: the interrupt that ends it returns after the WAIT.
  MTC0(11, 0, MFC0(9, 0) + 5000);
  uint32_t out[3];
  // The run sets IE itself, so WAIT sleeps until the Compare match 5000 ticks ahead.
  const uint32_t w[] = {MFC0W(T0, 12, 0), ORI(T0, T0, 1), MTC0W(T0, 12, 0), WAIT, ORI(V0, ZERO, 7)};
  run(w, 5, 0, 0, out);
  // EPC is code[4], the word after WAIT.
  CHECK_EQ(bm_exc.epc, (uint32_t)&code[4], "WAIT wakes with EPC = WAIT + 4");
  CHECK_EQ(out[0], 7, "execution continues after WAIT");
  // Compare just behind Count matches only after about 2^32 ticks, keeping the timer quiet for the
  // rest of the program.
  MTC0(11, 0, MFC0(9, 0) - 1);
  MTC0(12, 0, st);
}

static void test_getenv(void) {
  char buf[64];
  CHECK_EQ(bm_getenv("DRAM0_SIZE", buf, sizeof buf), 0, "getenv present: status 0");
  CHECK_EQ(bm_strcmp(buf, "512"), 0, "getenv present: value");
  int s = bm_getenv("NO_SUCH_VARIABLE", buf, sizeof buf);
  CHECK_EQ(s < 0, 1, "getenv absent: negative status");
  CHECK_EQ(buf[0], 0, "getenv absent: empty buffer");
  // A size of 5 leaves room for 4 characters and the terminator.
  buf[8] = 'Z';
  CHECK_EQ(bm_getenv("QBL_BOARDNAME", buf, 5), 0, "getenv oversize: status 0");
  CHECK_EQ(bm_strcmp(buf, "VORE"), 0, "getenv oversize: truncated, terminated");
  CHECK_EQ(bm_getenv("BM_TEST", buf, sizeof buf), 0, "getenv from the command line");
  CHECK_EQ(bm_strcmp(buf, "one two"), 0, "--env then --append-env");
  // bm_fw holds the registers the firmware passed at hand-over: seal in a3, entry in a2, and the
  // stack pointer.
  CHECK_EQ(bm_fw.seal, 0x51424C31u, "seal in a3");
  CHECK_EQ(bm_fw.entry, 0x9FC00000u, "call entry in a2");
  CHECK_EQ(bm_fw.sp, 0x80000FF0u, "stack at hand-over");
}

int main(void) {
  // CU0 alone means kernel mode, with EXL, ERL and IE clear.
  CHECK_EQ(MFC0(12, 0), 0x10000000u, "Status at hand-over");
  // Config.K0 is KSEG0's cacheability attribute.
  CHECK_EQ(MFC0(16, 0) & 7, 3, "K0 at hand-over");
  CHECK_EQ(MFC0(15, 0), 0x0002A044u, "PRId");
  CHECK_EQ(MFC0(16, 1), 0xFE6B3580u, "Config1");
  test_getenv();
  // Vectors must be installed before any test that faults. test_getenv runs earlier because it
  // only calls the firmware and reads bm_fw.
  bm_install_vectors();
  // The tests share code[], bm_exc and TLB entries 1 and 2. test_tlb and test_user each park their
  // entry when done, but bm_exc.resume is left as the last test set it.
  test_tlb();
  test_vectors();
  test_user();
  test_xks01();
  test_timer();
  // bm_failures collects every CHECK_EQ failure, so one line reports the whole run and main
  // returns the count.
  out_str(bm_failures ? "exc: FAILED\n" : "exc: ALL PASS\n");
  return bm_failures;
}
