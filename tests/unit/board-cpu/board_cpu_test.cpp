// The board model's CPU rules as tables: exception vectors, software-interrupt latches,
// Count/Compare, segments with XKS01, the TLB, and the loader's and firmware's input checks.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/cpu.h"
#include "firmware/elf.h"
#include "firmware/qbl.h"
#include "machine.h"

using namespace vxb;

namespace {

struct BoardFixture : ::testing::Test {
  MachineConfig cfg = [] {
    MachineConfig c;
    c.dram0_mb = 512;
    return c;
  }();
  Machine m{cfg};
  Cpu &t0 = *m.cpu[0];
  Cpu &t1 = *m.cpu[1];
  void SetUp() override {
    t0.running = true;
    t0.status = ST_CU0;
    mode_changed(t0);
  }
  // Moves a thread's clock to `cycles` (as if it had run until then).
  static void at(Cpu &c, uint64_t cycles) {
    c.slice_start = cycles;
    c.slice_len = 0;
    c.budget = 0;
  }
};

// ---------------------------------------------------------------- vectors

struct VectorRow {
  const char *what;
  uint32_t reloc, status, cause;
  uint32_t code;
  bool refill;
  uint32_t want;
};

TEST_F(BoardFixture, ExceptionVectorChoice) {
  const VectorRow rows[] = {
      {"refill, EXL 0, no relocation", 0, 0, 0, EXC_TLBL, true, 0x80000000},
      {"refill, EXL 1", 0, ST_EXL, 0, EXC_TLBL, true, 0x80000180},
      {"invalid entry", 0, 0, 0, EXC_TLBL, false, 0x80000180},
      {"BEV without relocation", 0, ST_BEV, 0, EXC_SYS, false, 0xBFC00380},
      {"relocated refill", 0x80080800, 0, 0, EXC_TLBS, true, 0x80000400},
      {"relocated refill, EXL 1", 0x80080800, ST_EXL, 0, EXC_TLBS, true, 0x80000580},
      {"relocated general", 0x80080800, 0, 0, EXC_SYS, false, 0x80000580},
      {"relocated IV interrupt", 0x80080800, 0, CA_IV, EXC_INT, false, 0x80000600},
      {"interrupt without IV", 0x80080800, 0, 0, EXC_INT, false, 0x80000580},
      {"BEV software interrupt -> warm-restart stub", 0x80080800, ST_BEV, 0, EXC_INT, false, 0x80000380},
      {"BEV refill", 0x80080800, ST_BEV, 0, EXC_TLBL, true, 0x80000200},
      {"BEV IV interrupt", 0x80080800, ST_BEV, CA_IV, EXC_INT, false, 0x80000400},
      {"thread-1 word, BEV 0: bit 29 masked", 0xA0080800, 0, 0, EXC_SYS, false, 0x80000580},
      {"word without bit 19 uses EBase", 0x80000800, 0, 0, EXC_SYS, false, 0x80000180},
  };
  for (const VectorRow &r : rows) {
    m.core_block[kRelocOff[0] / 4] = r.reloc;
    t0.status = r.status;
    t0.cause = r.cause;
    EXPECT_EQ(exception_vector(t0, r.code, r.refill), r.want) << r.what;
  }
}

TEST_F(BoardFixture, ExceptionEntryRecordsStateOnce) {
  t0.pc = 0x80001000;
  t0.entryhi = 0x00000042;
  t0.context = 0xFF800000;
  take_exception(t0, EXC_TLBL, 0x7FFFE123, true, true);
  EXPECT_EQ(t0.epc, 0x80001000u);
  EXPECT_EQ(t0.pc, 0x80000000u);
  EXPECT_EQ(t0.badvaddr, 0x7FFFE123u);
  EXPECT_EQ(t0.entryhi, 0x7FFFE042u) << "VPN2 loaded, ASID kept";
  EXPECT_EQ(t0.context, 0xFF800000u | ((0x7FFFE123u >> 13) << 4));
  EXPECT_TRUE(t0.status & ST_EXL);
  // A nested exception (EXL set, in a delay slot) changes only the code.
  t0.pc = 0x80002004;
  t0.in_slot = true;
  take_exception(t0, EXC_SYS);
  t0.in_slot = false;
  EXPECT_EQ(t0.epc, 0x80001000u);
  EXPECT_EQ((t0.cause >> 2) & 31, (uint32_t)EXC_SYS);
  EXPECT_FALSE(t0.cause & CA_BD);
  // ERET returns to EPC and clears the link.
  t0.llbit = true;
  do_eret(t0);
  EXPECT_EQ(t0.pc, 0x80001000u);
  EXPECT_FALSE(t0.llbit);
  EXPECT_FALSE(t0.status & ST_EXL);
}

TEST_F(BoardFixture, Thread1ReleaseStartsAtRelocationBase) {
  m.core_block[kRelocOff[1] / 4] = 0xA0080800;
  cp0_write(t0, 22, 2, 1);
  EXPECT_TRUE(t1.running);
  EXPECT_EQ(t1.pc, 0xA0000000u);
  EXPECT_EQ(t1.status, 0x00400004u);
  EXPECT_EQ(cp0_read(t1, 22, 3) >> 31, 1u);
  EXPECT_EQ(cp0_read(t0, 22, 3) >> 31, 0u);
  EXPECT_EQ(count_now(t1), 0u);
  EXPECT_EQ(cp0_read(t1, 6, 0), 0u);
  // Then, with ERL and BEV clear: an all-invalid TLB, and exceptions based at 0x80000400.
  t1.status = 0;
  mode_changed(t1);
  uint32_t pa;
  EXPECT_EQ(translate(t1, 0x00001000, Access::Load, &pa, true), EXC_TLBL + 1);
  EXPECT_EQ(exception_vector(t1, EXC_SYS, false), 0x80000580u);
}

// ---------------------------------------------------------------- software interrupts

struct LatchRow {
  const char *what;
  int writer;
  uint32_t written;  // Cause bits 9:8
  uint32_t before, after;
};

TEST_F(BoardFixture, SoftwareInterruptLatches) {
  const LatchRow rows[] = {
      {"thread 0 raises SW1 (IPI to CPU 1)", 0, 2, 0, 2},
      {"thread 1 raises SW0 (IPI to CPU 0)", 1, 1, 0, 1},
      {"CPU 0 clears bit 8 while SW1 pending", 0, 0, 3, 2},
      {"CPU 1 clears bit 9 while SW0 pending", 1, 0, 3, 1},
      {"non-owner cannot clear: thread 1 writes 0 with SW0 set", 1, 0, 1, 1},
      {"play_dead on CPU 1 clears both bits: only its own goes", 1, 0, 3, 1},
      {"owner read-modify-write keeps the other's pending IPI", 0, 2, 2, 2},
  };
  for (const LatchRow &r : rows) {
    m.sw_latch = r.before;
    Cpu &w = *m.cpu[r.writer];
    cp0_write(w, 13, 0, r.written << 8);
    EXPECT_EQ(m.sw_latch, r.after) << r.what;
    // Each thread reads only the latch it owns.
    EXPECT_EQ((cause_now(t0) >> 8) & 3, r.after & 1) << r.what;
    EXPECT_EQ((cause_now(t1) >> 8) & 3, r.after & 2) << r.what;
  }
}

// ---------------------------------------------------------------- Count/Compare

TEST_F(BoardFixture, CountCompareCrossing) {
  at(t0, 1000);
  EXPECT_EQ(count_now(t0), 500u) << "Count runs at half the CPU clock";
  cp0_write(t0, 9, 0, 0);
  cp0_write(t0, 11, 0, 10);
  at(t0, 1000 + 2 * 9);
  EXPECT_FALSE(cause_now(t0) & CA_TI);
  at(t0, 1000 + 2 * 500);  // one step jumps far past Compare
  EXPECT_TRUE(cause_now(t0) & CA_TI);
  EXPECT_TRUE(cause_now(t0) & (1u << 15)) << "IP7";
  cp0_write(t0, 11, 0, 2000);
  EXPECT_FALSE(cause_now(t0) & CA_TI) << "writing Compare clears the pending timer";
  // Compare = Count must not fire at once, nor soon after.
  cp0_write(t0, 11, 0, count_now(t0));
  at(t0, t0.slice_start + 1000000);
  EXPECT_FALSE(cause_now(t0) & CA_TI);
  // Compare just behind Count: the next crossing is a wrap away.
  cp0_write(t0, 11, 0, count_now(t0) - 1);
  at(t0, t0.slice_start + 2000000);
  EXPECT_FALSE(cause_now(t0) & CA_TI);
  // Count wraps through 2^32.
  cp0_write(t0, 9, 0, 0xFFFFFFF0u);
  cp0_write(t0, 11, 0, 0x10);
  at(t0, t0.slice_start + 2 * 0x30);
  EXPECT_TRUE(cause_now(t0) & CA_TI);
}

// ---------------------------------------------------------------- segments and TLB

struct SegRow {
  uint32_t va;
  bool xks01;
  uint32_t pa;
};

TEST_F(BoardFixture, SegmentsWithAndWithoutXks01) {
  const SegRow rows[] = {
      {0x80001000, false, 0x00001000}, {0x80001000, true, 0x00001000},
      {0x90406800, false, 0x10406800}, {0x90406800, true, 0x10406800},
      {0xA0001000, false, 0x00001000}, {0xA0001000, true, 0x20001000},
      {0xBFF30000, false, 0x1FF30000}, {0xBFF30000, true, 0x3FF30000},
  };
  for (const SegRow &r : rows) {
    cp0_write(t0, 22, 3, r.xks01 ? 0x1200 : 0);
    uint32_t pa = 0;
    EXPECT_EQ(translate(t0, r.va, Access::Load, &pa, true), 0) << std::hex << r.va;
    EXPECT_EQ(pa, r.pa) << std::hex << r.va << " xks01 " << r.xks01;
  }
  // Upper RAM never aliases low RAM.
  cp0_write(t0, 22, 3, 0);
  EXPECT_NE(m.ram_ptr(0x20001000), m.ram_ptr(0x00001000));
  EXPECT_EQ(m.ram_ptr(0x30000000), nullptr) << "512 MB: upper region is 256 MB";
  // User mode: kernel addresses are address errors.
  t0.status = (2u << 3);
  mode_changed(t0);
  uint32_t pa;
  EXPECT_EQ(translate(t0, 0x80000000, Access::Load, &pa, true), EXC_ADEL + 1);
  EXPECT_EQ(translate(t0, 0xC0000000, Access::Store, &pa, true), EXC_ADES + 1);
}

TEST_F(BoardFixture, SmallDram0WrapsInLowRegion) {
  MachineConfig c;
  c.dram0_mb = 64;
  Machine small(c);
  EXPECT_EQ(small.ram_ptr(0x04000000), small.ram_ptr(0));
  EXPECT_EQ(small.ram_ptr(0x20000000), nullptr);
}

static void tlbwi(Cpu &c, int idx, uint32_t hi, uint32_t lo0, uint32_t lo1, uint32_t mask) {
  cp0_write(c, 10, 0, hi);
  cp0_write(c, 2, 0, lo0);
  cp0_write(c, 3, 0, lo1);
  cp0_write(c, 5, 0, mask);
  tlb_write(c, idx);
}

TEST_F(BoardFixture, WiredHugePageEntry) {
  // The 256 MB wired entry: even half onto 0x40000000, odd half invalid.
  tlbwi(t0, 0, 0xC0000000, 0x0100001F, 0x00000001, 0x1FFFE000);
  uint32_t pa;
  ASSERT_EQ(translate(t0, 0xC1234568, Access::Load, &pa, true), 0);
  EXPECT_EQ(pa, 0x41234568u);
  EXPECT_EQ(translate(t0, 0xD0000000, Access::Load, &pa, true), EXC_TLBL + 1);
  t0.pc = 0x80001000;
  translate(t0, 0xD0000010, Access::Store, &pa);
  EXPECT_EQ(t0.pc, 0x80000180u) << "invalid half: general vector, not refill";
  EXPECT_EQ((t0.cause >> 2) & 31, (uint32_t)EXC_TLBS);
  // tlbr returns G in both EntryLo words and the mask.
  t0.index = 0;
  tlb_read(t0);
  EXPECT_EQ(t0.entrylo[0], 0x0100001Fu);
  EXPECT_EQ(t0.entrylo[1], 0x00000001u);
  EXPECT_EQ(t0.pagemask, 0x1FFFE000u);
  EXPECT_EQ(t0.entryhi, 0xC0000000u);
}

TEST_F(BoardFixture, TlbRulesTable) {
  // PFN bits 29-26 read 0 (32-bit physical addresses).
  cp0_write(t0, 2, 0, 0x3FFFFFFF);
  EXPECT_EQ(cp0_read(t0, 2, 0), 0x03FFFFFFu);
  // Duplicate matches: machine check on lookup, not on write.
  tlbwi(t0, 1, 0x00400000, (0x100u << 6) | 0x7, (0x101u << 6) | 0x7, 0);
  tlbwi(t0, 2, 0x00400000, (0x200u << 6) | 0x7, (0x201u << 6) | 0x7, 0);
  uint32_t pa;
  EXPECT_EQ(translate(t0, 0x00400000, Access::Load, &pa, true), EXC_MCHECK + 1);
  tlbwi(t0, 2, 0x80004000, 0, 0, 0);
  // RI/XI: only enforced once PageGrain or 22.0 bit 23 turns them on.
  tlbwi(t0, 3, 0x00600000, (0x300u << 6) | 0x7 | (1u << 31), (0x301u << 6) | 0x7 | (1u << 30), 0);
  EXPECT_EQ(translate(t0, 0x00600000, Access::Load, &pa, true), 0);
  EXPECT_EQ(translate(t0, 0x00601000, Access::Fetch, &pa, true), 0);
  cp0_write(t0, 22, 0, 1u << 23);
  EXPECT_EQ(translate(t0, 0x00600000, Access::Load, &pa, true), EXC_TLBL + 1) << "RI";
  EXPECT_EQ(translate(t0, 0x00600000, Access::Store, &pa, true), 0) << "stores check D only";
  EXPECT_EQ(translate(t0, 0x00601000, Access::Fetch, &pa, true), EXC_TLBL + 1) << "XI";
  EXPECT_EQ(translate(t0, 0x00601000, Access::Load, &pa, true), 0);
  // Thread 1 has its own TLB: the entry is not there.
  t1.status = 0;
  mode_changed(t1);
  EXPECT_EQ(translate(t1, 0x00600000, Access::Load, &pa, true), EXC_TLBL + 1);
  // Random stays within [Wired, 63].
  cp0_write(t0, 6, 0, 60);
  for (int i = 0; i < 10; i++) {
    uint32_t r = cp0_read(t0, 1, 0);
    EXPECT_GE(r, 60u);
    EXPECT_LE(r, 63u);
    tlb_write_random(t0);
  }
  // Probe with the unique invalidation EntryHi values never matches a lookup.
  cp0_write(t0, 10, 0, 0x00600000);
  tlb_probe(t0);
  EXPECT_EQ(t0.index, 3u);
  cp0_write(t0, 10, 0, 0x00800000);
  tlb_probe(t0);
  EXPECT_TRUE(t0.index & 0x80000000u);
}

TEST_F(BoardFixture, Cp0IdentityAndUnlistedRegisters) {
  EXPECT_EQ(cp0_read(t0, 15, 0), 0x0002A044u);
  EXPECT_EQ(cp0_read(t0, 16, 1), 0xFE6B3580u);
  EXPECT_EQ(cp0_read(t0, 16, 2), 0x80000000u);
  EXPECT_EQ(cp0_read(t0, 16, 3), 0x00001000u);
  EXPECT_EQ(cp0_read(t0, 12, 1), 0xE0000000u);
  EXPECT_EQ(cp0_read(t0, 22, 0) & 0x40, 0x40u);
  EXPECT_EQ(cp0_read(t0, 22, 6), 0x1FF00000u);
  cp0_write(t0, 19, 0, 0x1234);  // watch registers are absent
  EXPECT_EQ(cp0_read(t0, 19, 0), 0u);
  cp0_write(t0, 12, 0, 0xFFFFFFFF);
  EXPECT_EQ(cp0_read(t0, 12, 0) & (1u << 29 | 1u << 26), 0u) << "CU1 and FR read 0";
}


// ---------------------------------------------------------------- decoded instructions

// Runs thread 0 from `pc` until it executes the branch-to-self at the end of a snippet.
static uint32_t run_snippet(Machine &m, uint32_t pc, int max_insns = 100) {
  Cpu &c = *m.cpu[0];
  c.pc = pc;
  for (int i = 0; i < max_insns && c.pc != 0x80002000 + 8; i++) step_one(c);
  return c.r[2];
}

TEST_F(BoardFixture, WritesReplaceDecodedInstructions) {
  // 0x80002000: addiu v0, zero, 1; b . (at +8 after the slot) — patched by each kind of write.
  const uint32_t prog[] = {0x24020001, 0x00000000, 0x1000FFFF, 0};
  memcpy(m.ram_ptr(0x2000), prog, sizeof prog);
  EXPECT_EQ(run_snippet(m, 0x80002000), 1u);
  const uint32_t two = 0x24020002, three = 0x24020003, four = 0x24020004;
  ASSERT_TRUE(m.dma_write(0x2000, &two, 4));
  EXPECT_EQ(run_snippet(m, 0x80002000), 2u) << "DMA write";
  ASSERT_TRUE(m.phys_write(&t0, 0x2000, 4, three));
  EXPECT_EQ(run_snippet(m, 0x80002000), 3u) << "CPU store";
  // The same physical page through another alias (KSEG1) sees the same decoded page.
  ASSERT_TRUE(m.virt_write(t0, 0xA0002000, &four, 4));
  EXPECT_EQ(run_snippet(m, 0xA0002000), 4u) << "store through an alias";
}

TEST_F(BoardFixture, DmaAndOtherThreadBreakTheLink) {
  t0.llbit = true;
  t0.lladdr_pa = 0x3000;
  m.watch_ll(t0, 0x3000);
  uint32_t v = 7;
  m.note_write(0x3000, 4, 0);  // the thread's own store keeps it
  EXPECT_TRUE(t0.llbit);
  m.note_write(0x3004, 4, 1);  // another word
  EXPECT_TRUE(t0.llbit);
  ASSERT_TRUE(m.dma_write(0x3000, &v, 4));
  EXPECT_FALSE(t0.llbit);
  EXPECT_FALSE(m.page_is_watched(0x3000)) << "no link left in the page";
}

// ---------------------------------------------------------------- loader and firmware inputs

TEST(BoardImage, HostileElfHeadersAreRefused) {
  std::vector<uint8_t> e(52, 0);
  memcpy(e.data(), "\x7F" "ELF", 4);
  e[4] = 1;
  e[5] = 1;
  e[18] = 8;
  auto put32 = [&](size_t off, uint32_t v) { memcpy(&e[off], &v, 4); };
  auto put16 = [&](size_t off, uint16_t v) { memcpy(&e[off], &v, 2); };
  Image img;
  EXPECT_EQ(parse_image(std::vector<uint8_t>(e.begin(), e.begin() + 20), 0, &img),
            "ELF header truncated");
  put32(28, 0x7FFFFFF0);  // program headers far past the end
  put16(42, 32);
  put16(44, 2);
  EXPECT_EQ(parse_image(e, 0, &img), "program headers truncated");
  put32(28, 52);
  put16(44, 1);
  e.resize(52 + 32);
  put32(52, 1);           // PT_LOAD
  put32(56, 0xFFFFFF00);  // offset past the end
  put32(68, 0x100);
  put32(72, 0x100);
  EXPECT_EQ(parse_image(e, 0, &img), "segment data truncated");
  put32(68, 0x200);  // filesz > memsz
  EXPECT_EQ(parse_image(e, 0, &img), "segment's file size exceeds its memory size");
  e[5] = 2;
  EXPECT_EQ(parse_image(e, 0, &img), "not a little-endian ELF file");
  std::vector<uint8_t> raw = {1, 2, 3, 4};
  EXPECT_EQ(parse_image(raw, kRawLoadAddr, &img), "");
  EXPECT_EQ(img.entry, kRawLoadAddr);
  EXPECT_EQ(img.segments.at(0).paddr, 0x1000u);
}

TEST(BoardEnvironment, DefaultsAssignmentsAndDramSize) {
  Environment env;
  EXPECT_EQ(*env.get("BOOT_FLAGS"), "earlycon=uart,mmio32,0x10406800");
  EXPECT_TRUE(env.set_assignment("BOOT_FLAGS=console=ttyS0", true));
  EXPECT_EQ(*env.get("BOOT_FLAGS"), "earlycon=uart,mmio32,0x10406800 console=ttyS0");
  EXPECT_TRUE(env.set_assignment("NEW=", true));
  EXPECT_EQ(*env.get("NEW"), "");
  EXPECT_FALSE(env.set_assignment("=x", false));
  EXPECT_FALSE(env.set_assignment("NOEQUALS", false));
  const struct {
    const char *v;
    uint32_t mb;
  } sizes[] = {{"256", 256}, {"0x400", 1024}, {"0400", 256}, {"12abc", 512}, {"", 512},
               {"4096", 1024}, {"2048", 1024}, {"0", 512}, {"-5", 512}};
  for (auto &s : sizes) {
    env.set("DRAM0_SIZE", s.v);
    EXPECT_EQ(env.dram0_mb(), s.mb) << s.v;
  }
}

}  // namespace
