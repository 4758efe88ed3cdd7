// Shapes of the generated TLB handlers and page routines, read back through GNU objdump.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// Kernel headers last: they define names the C library's headers also use.
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/tlbex.h>

namespace {

// One disassembled instruction: the mnemonic and the operand text as objdump prints them, with the
// tab before the operands removed.
struct insn {
  std::string op, args;
};

// Disassembles `n` words at `words` with objdump (MIPS32r2, little-endian).
std::vector<insn> disassemble(const u32 *words, long n) {
  // objdump is run with `-b binary`, so it reads raw words from a file. mkstemp replaces the six
  // X's with a unique suffix and opens the file.
  char path[] = "/tmp/tlbex-test-XXXXXX";
  int fd = mkstemp(path);
  // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
  // returning void, and this one returns the instruction list.
  EXPECT_GE(fd, 0);
  EXPECT_EQ((ssize_t)(n * 4), write(fd, words, (size_t)n * 4));
  close(fd);
  std::string cmd = std::string(MIPSEL_OBJDUMP) + " -D -b binary -m mips:isa32r2 -EL " + path;
  std::vector<insn> out;
  FILE *f = popen(cmd.c_str(), "r");
  char line[512];
  while (f && fgets(line, sizeof line, f)) {
    std::string s(line);
    // Instruction lines look like "   0:\t<hex>\t<op>\t<args>". Header lines have no ":\t", and
    // label lines such as "<.data>:" contain '<', so both are skipped.
    auto colon = s.find(":\t");
    if (colon == std::string::npos || s.find('<') != std::string::npos) continue;
    std::istringstream ls(s.substr(colon + 2));
    std::string word;
    insn i;
    // The first token after the colon is the raw hex word, which is thrown away. The next token is
    // the mnemonic, and the rest of the line becomes the operands.
    ls >> word >> i.op;
    std::getline(ls, i.args);
    if (!i.args.empty() && i.args[0] == '\t') i.args.erase(0, 1);
    out.push_back(i);
  }
  if (f) pclose(f);
  unlink(path);
  return out;
}

// Each mnemonic is followed by a space, so every expected string in these tests ends with a space.
std::string ops(const std::vector<insn> &v) {
  std::string s;
  for (const auto &i : v) s += i.op + " ";
  return s;
}

// Length of a generated routine in a zero-filled buffer: its last jump plus the delay-slot nop.
long words_used(const u32 *start, const u32 *end) {
  // The zero padding is trimmed first, and that also removes a trailing delay-slot nop, because
  // nop encodes as 0. If the last remaining word is j (opcode 2) or jr (opcode 0, funct 8), one
  // word is added back. For example, "...; jr ra; nop" in a 60-word zero buffer trims to 41 words
  // and returns 42.
  long n = end - start;
  while (n > 0 && start[n - 1] == 0) n--;
  u32 last = n ? start[n - 1] : 0;
  bool jump = (last >> 26) == 2 || ((last >> 26) == 0 && (last & 0x3F) == 8);  // j, jr
  return jump ? n + 1 : n;
}

// The board's CPU: read/execute inhibit, no KScratch, fewer than 4 fill bits, two CPUs.
void board_cpu() {
  // cpu_data and the other globals persist between tests, so each test begins by resetting them to
  // this board.
  cpu_data[0] = {};
  cpu_data[0].option_bits = CPU_OPT_TLB | CPU_OPT_R4K_CACHE | CPU_OPT_LLSC | CPU_OPT_RIXI |
                            CPU_OPT_PREFETCH;
  cpu_data[0].isa_bits = 0x31;
  cpu_data[0].prid = 0x0002A044;
  cpu_data[0].tlb_entries = 64;
  kscratch_used_mask = 0;
  scratch_reg = pgd_reg = -1;
  // A `j` instruction keeps only the low 28 bits of its target. These entries therefore show up in
  // the handlers as 0x0123450 and 0x0123460.
  tlbex_page_fault_entry[0] = 0x80123450;
  tlbex_page_fault_entry[1] = 0x80123460;
  config_fill_bits(0x03FFFFC0);  // PFN bits 29..26 read back as 0
}

void build_all() {
  // The scratch register is taken before the setup routine and the handlers are built. With
  // KScratch 2 and 3 usable, the kscratch test expects scratch_reg 2 and pgd_reg 3.
  scratch_reg = allocate_kscratch();
  build_setup_pgd();
  build_r4000_tlb_load_handler();
  build_r4000_tlb_store_handler();
  build_r4000_tlb_modify_handler();
}

TEST(tlbex, refill_handler_for_the_board_cpu) {
  board_cpu();
  EXPECT_FALSE(fill_includes_sw_bits);
  int n = build_r4000_tlb_refill_handler();
  ASSERT_EQ(24, n);
  auto d = disassemble(final_handler, n);
  EXPECT_EQ(
      "mfc0 lui srl addu mfc0 lw srl sll addu mfc0 lw srl andi addu lw lw srl ror mtc0 srl ror "
      "mtc0 tlbwr eret ",
      ops(d));
  EXPECT_EQ("k1,c0_context", d[0].args);
  EXPECT_EQ("k1,k1,0x17", d[2].args);
  EXPECT_EQ("k0,k0,0xff8", d[12].args);
  EXPECT_EQ("k0,k0,0x4", d[16].args);
  EXPECT_EQ("k0,k0,0x2", d[17].args);
  EXPECT_EQ("k0,c0_entrylo0", d[18].args);
  EXPECT_EQ("k1,c0_entrylo1", d[21].args);
  // lui/lw pair addresses pgd_current.
  u32 pc = (u32)(uintptr_t)pgd_current;
  // Shifting the whole lui word left by 16 pushes the opcode and register fields out of the u32,
  // leaving only the immediate. lw's offset is signed, so it is sign-extended before adding. If
  // pgd_current's low half is 0x8000 or more, the lui half holds one more than its high half.
  EXPECT_EQ(pc, (final_handler[1] << 16) + (u32)(s32)(s16)(final_handler[5] & 0xFFFF));
}

TEST(tlbex, entrylo_conversion_forms) {
  static const struct {
    u64 rixi;
    u32 readback;
    const char *convert;
  } cases[] = {
      {0, 0x03FFFFC0, "srl k0,k0,0x6 "},
      {CPU_OPT_RIXI, 0x03FFFFC0, "srl k0,k0,0x4 ror k0,k0,0x2 "},
      {CPU_OPT_RIXI, 0x000FFFC0, "ror k0,k0,0x6 "},  // 20 PFN bits: 6 fill bits minus RI/XI
  };
  for (const auto &c : cases) {
    board_cpu();
    // Only the RIXI bit is replaced; the other board options stay.
    cpu_data[0].option_bits = (cpu_data[0].option_bits & ~CPU_OPT_RIXI) | c.rixi;
    config_fill_bits(c.readback);
    int n = build_r4000_tlb_refill_handler();
    auto d = disassemble(final_handler, n);
    std::string conv;
    // The conversion is taken as everything from word 16 up to the first mtc0. In the board case
    // that gives "srl k0,k0,0x4 ror k0,k0,0x2".
    for (size_t i = 16; i < d.size() && d[i].op != "mtc0"; i++) conv += d[i].op + " " + d[i].args + " ";
    EXPECT_EQ(c.convert, conv);
  }
}

TEST(tlbex, fast_path_lengths_and_shapes) {
  board_cpu();
  build_all();
  // These lengths include the delay-slot nop after the final jump or jr.
  EXPECT_EQ(7, words_used(tlbmiss_handler_setup_pgd, tlbmiss_handler_setup_pgd_end));
  EXPECT_EQ(60, words_used(handle_tlbl, handle_tlbl_end));
  EXPECT_EQ(50, words_used(handle_tlbs, handle_tlbs_end));
  EXPECT_EQ(49, words_used(handle_tlbm, handle_tlbm_end));

  auto d = disassemble(handle_tlbs, 50);
  EXPECT_EQ(
      "mfc0 srl sll lui addiu addu sw sw mfc0 lui srl addu mfc0 lw srl sll addu mfc0 lw srl andi "
      "addu ll tlbp andi xori bnez nop ori sc beqz nop ori xori lw lw srl ror mtc0 srl ror mtc0 "
      "tlbwi lw lw eret lw lw j nop ",
      ops(d));
  // Words 34 and 35 and words 46 and 47 are the lw pairs before eret and before the slow-path j.
  // Word 43 reloads at from 0(k0) and word 44 reloads v0 from 4(k0).
  EXPECT_EQ("k1,k1,0x18c", d[28].args);
  EXPECT_EQ("at,0(k0)", d[43].args);
  EXPECT_EQ("v0,4(k0)", d[44].args);
  // The jump's 26-bit index shifted left by 2 gives the low 28 bits of the target, which must be
  // tlbex_page_fault_entry[1].
  EXPECT_EQ(0x0123460u, (handle_tlbs[48] & 0x03FFFFFF) << 2);  // j tlb_do_page_fault_1

  // A failed sc restarts at the ll (word 22), not at the directory walk.
  for (u32 *h : {handle_tlbl, handle_tlbs, handle_tlbm}) {
    // All three buffers are at least 64 words, and the zero tail disassembles as nops, so a fixed
    // count is enough here.
    auto w = disassemble(h, 64);
    int sc = -1;
    for (size_t i = 0; i < w.size(); i++)
      if (w[i].op == "sc") sc = (int)i;
    ASSERT_GT(sc, 0);
    ASSERT_EQ("beqz", w[sc + 1].op);
    // The branch offset is in words, counted from the delay slot at sc + 2. For example, sc at
    // word 29 with offset -9 gives target 22.
    int target = sc + 2 + (s16)(h[sc + 1] & 0xFFFF);
    EXPECT_EQ("ll", w[target].op);
    EXPECT_EQ(22, target);
  }

  // The modify path's permission branch has the PTE update's ori in its delay slot.
  auto m = disassemble(handle_tlbm, 49);
  EXPECT_EQ("srl andi beqz ori sc ", ops({m.begin() + 24, m.begin() + 29}));
  // The load path's no-page exit goes to tlb_do_page_fault_0.
  EXPECT_EQ(0x0123450u, (handle_tlbl[58] & 0x03FFFFFF) << 2);
}

TEST(tlbex, kscratch_saves_only_at) {
  board_cpu();
  // Bits 2 and 3 of the mask mark KScratch 2 and 3 as usable.
  cpu_data[0].kscratch_usable = 0x0C;  // KScratch 2 and 3
  build_all();
  EXPECT_EQ(2, scratch_reg);
  EXPECT_EQ(3, pgd_reg);
  auto s = disassemble(tlbmiss_handler_setup_pgd, 7);
  EXPECT_EQ("mtc0", s[6].op);  // directory mirrored in KScratch 3, in jr's delay slot
  auto d = disassemble(handle_tlbs, words_used(handle_tlbs, handle_tlbs_end));
  EXPECT_EQ("mtc0", d[0].op);
  // $at is saved into KScratch 2 with a coprocessor move instead of the sw pair, which the next
  // check confirms is absent.
  EXPECT_EQ(0x4081F802u, handle_tlbs[0]);  // mtc0 $1, $31, 2
  std::string all = ops(d);
  EXPECT_EQ(std::string::npos, all.find("sw "));  // no handler_reg_save
  // The last three words are the restoring mfc0, the j, and its nop.
  EXPECT_EQ(0x4001F802u, handle_tlbs[d.size() - 3]);  // mfc0 $1, $31, 2 before j
  int n = build_r4000_tlb_refill_handler();
  // The refill loads the directory from KScratch 3, where the setup routine put it. That makes it
  // 4 words shorter than the 24-word board refill.
  EXPECT_EQ(0x401BF803u, final_handler[0]);  // mfc0 k1, $31, 3: the directory, no pgd_current
  EXPECT_EQ(20, n);
}

TEST(tlbex, size_limits) {
  // EXPECT_EXIT needs the statement to exit. The comma expression calls exit(0) only if the size
  // check returns, and 64 words is the largest size accepted.
  EXPECT_EXIT((tlbex_check_refill_size(tlb_handler + 64), exit(0)), testing::ExitedWithCode(0), "");
  EXPECT_DEATH(tlbex_check_refill_size(tlb_handler + 65), "TLB refill handler space exceeded");
  // The fast-path check passes at 127 words and dies once the end pointer reaches the 128-word
  // buffer end. The third argument is the message printed on failure.
  EXPECT_EXIT((tlbex_check_fastpath_size(handle_tlbl + 127, handle_tlbl_end, "x"), exit(0)),
              testing::ExitedWithCode(0), "");
  EXPECT_DEATH(tlbex_check_fastpath_size(handle_tlbl + 128, handle_tlbl_end,
                                         "TLB load handler fastpath space exceeded"),
               "TLB load handler fastpath space exceeded");
  EXPECT_EQ(128, handle_tlbl_end - handle_tlbl);
  EXPECT_EQ(18, tlbmiss_handler_setup_pgd_end - tlbmiss_handler_setup_pgd);
}

TEST(page, routines_with_prefetch) {
  board_cpu();
  build_clear_page_code();
  build_copy_page_code();
  ASSERT_EQ(43, words_used(__clear_page_start, __clear_page_end));
  ASSERT_EQ(119, words_used(__copy_page_start, __copy_page_end));
  auto c = disassemble(__clear_page_start, 43);
  // The prefetching loop stops 0xf80 bytes in, which is 128 bytes short of the page end.
  EXPECT_EQ("a2,a0,0xf80", c[0].args);
  EXPECT_EQ("0x1e,0(a0)", c[1].args);
  EXPECT_EQ("0x1e,64(a0)", c[2].args);
  EXPECT_EQ("0x1e,128(a0)", c[3].args);
  EXPECT_EQ("bne", c[20].op);
  // The bne's delay slot stores the last word of the block at -4(a0), after a0 has already been
  // advanced.
  EXPECT_EQ("zero,-4(a0)", c[21].args);
  // a2 is then set to the page end for a final loop over the last 128 bytes.
  EXPECT_EQ("a2,a0,128", c[22].args);
  EXPECT_EQ("jr", c[41].op);
  auto p = disassemble(__copy_page_start, 119);
  // The copy loop stops 256 bytes early because the loads are prefetched up to 256 bytes ahead of
  // a1, as the next check shows.
  EXPECT_EQ("a2,a0,0xf00", p[0].args);
  EXPECT_EQ("0x4,0(a1) 0x4,64(a1) 0x4,128(a1) 0x4,192(a1) 0x1e,0(a0) 0x1e,64(a0) ",
            p[1].args + " " + p[2].args + " " + p[3].args + " " + p[4].args + " " + p[5].args +
                " " + p[6].args + " ");
  EXPECT_EQ("0x4,256(a1)", p[7].args);
  int prefs = 0, bnes = 0;
  for (const auto &i : p) {
    prefs += i.op == "pref";
    bnes += i.op == "bne";
  }
  EXPECT_EQ(6 + 2 + 1, prefs);  // lead-in, loop 4 (load and store), loop 5 (store)
  EXPECT_EQ(3, bnes);
}

TEST(page, routines_without_prefetch) {
  board_cpu();
  cpu_data[0].option_bits &= ~CPU_OPT_PREFETCH;
  build_clear_page_code();
  build_copy_page_code();
  auto c = disassemble(__clear_page_start, words_used(__clear_page_start, __clear_page_end));
  // a2 = a0 + 4096; two 16-byte halves; one loop.
  EXPECT_EQ("addiu sw sw sw sw addiu sw sw sw bne sw jr nop ", ops(c));
  EXPECT_EQ("a2,a0,4096", c[0].args);
  auto p = disassemble(__copy_page_start, words_used(__copy_page_start, __copy_page_end));
  std::string all = ops(p);
  EXPECT_EQ(std::string::npos, all.find("pref"));
  EXPECT_EQ(std::string::npos, all.find("cache"));
  // Without prefetching, the copy is 22 words of plain loads, stores, branches and adjustments.
  EXPECT_EQ(1u + 8 + 2 + 9 + 2, p.size());

  // Primary create-dirty-exclusive: one cache 0x0d per 64-byte line of the destination.
  cpu_data[0].option_bits |= CPU_OPT_CACHE_CDEX_P;
  build_clear_page_code();
  c = disassemble(__clear_page_start, words_used(__clear_page_start, __clear_page_end));
  // With create-dirty-exclusive, the first store-side instruction is a cache op on the destination
  // line at a0.
  EXPECT_EQ("cache", c[1].op);
  EXPECT_EQ("0xd,0(a0)", c[1].args);
}

}  // namespace
