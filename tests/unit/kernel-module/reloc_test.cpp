// The MIPS REL relocation handlers: word fixtures for each type and its refusals, a relocation
// section with weak, unknown and unpaired entries, and a whole module object relocated here
// against the same object linked by the cross linker.
#include <asm/module.h>
#include <vorex/errno.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "kernel_fixture.h"

namespace {

// Wraps one relocation at a time around a shared list of pending HI16 entries, so consecutive
// apply() calls behave like entries of one relocation section.
struct relocator {
  mips_hi16 *pending = nullptr;
  // Frees any HI16 entries still pending when a test ends early. TearDown then checks that no
  // allocation is left.
  ~relocator() { mips_free_hi16_list(&pending); }
  // word is the host copy being patched; addr is the address that word will run at.
  int apply(u32 *word, u32 addr, unsigned type, u32 v) {
    mips_reloc r = {"m", &pending, word, addr};
    return mips_apply_reloc(&r, type, v);
  }
};

}  // namespace

class ModuleReloc : public ::testing::Test {
 protected:
  void SetUp() override { fixture::reset(); }
  // Every pending HI16 list must be freed by the end of each test, whether the pairing LO16
  // succeeded or was refused.
  void TearDown() override { EXPECT_EQ(0, fixture::live_allocations()); }
};

TEST_F(ModuleReloc, Hi16WaitsForLo16AndRoundsForItsSign) {
  relocator r;
  u32 hi = 0x3c020000, lo = 0x24420000;
  // The HI16 is only recorded; its word changes when the matching LO16 arrives.
  ASSERT_EQ(0, r.apply(&hi, 0x1000, R_MIPS_HI16, 0x12348000));
  EXPECT_EQ(0x3c020000u, hi);
  // (0x12348000 + 0x8000) >> 16 = 0x1235: the low half 0x8000 reads as negative once
  // sign-extended, so the high half is rounded up by one.
  ASSERT_EQ(0, r.apply(&lo, 0x1004, R_MIPS_LO16, 0x12348000));
  EXPECT_EQ(0x3c021235u, hi);
  EXPECT_EQ(0x24428000u, lo);
  EXPECT_EQ(nullptr, r.pending);

  // Two HI16s wait for one LO16; the addend is split across both halves.
  u32 h1 = 0x3c030000, h2 = 0x3c040001, lo2 = 0x8c650004;
  ASSERT_EQ(0, r.apply(&h1, 0x2000, R_MIPS_HI16, 0x1234fffc));
  ASSERT_EQ(0, r.apply(&h2, 0x2008, R_MIPS_HI16, 0x1234fffc));
  ASSERT_EQ(0, r.apply(&lo2, 0x200c, R_MIPS_LO16, 0x1234fffc));
  EXPECT_EQ(0x3c031235u, h1);  // 0x1234fffc + 4 = 0x12350000
  EXPECT_EQ(0x3c041236u, h2);  // + 0x10000
  // The LO16 gets the low half of 0x1234fffc + 4 = 0x12350000, which is 0.
  EXPECT_EQ(0x8c650000u, lo2);
}

// Each case runs on a fresh relocator, with the log cleared first. On success the word must equal
// the given result.
TEST_F(ModuleReloc, Refusals) {
  struct {
    const char *what;
    unsigned type;
    u32 word, addr, v;
    int err;
    const char *message;
    u32 after;  // the word on success
  } cases[] = {
      {"32", R_MIPS_32, 0x10, 0x1000, 0x80001000, 0, "", 0x80001010},
      {"26 ok", R_MIPS_26, 0x0c000001, 0x80002000, 0x80001000, 0, "", 0x0c000401},
      {"26 unaligned", R_MIPS_26, 0x0c000000, 0x80002000, 0x80001002, -ENOEXEC,
       "module m: dangerous R_MIPS_26 REL relocation\n", 0},
      {"26 other region", R_MIPS_26, 0x0c000000, 0xc0000000, 0x80001000, -ENOEXEC, "module m: relocation overflow\n", 0},
      {"pc16 furthest", R_MIPS_PC16, 0x10000000, 0x1000, 0x1000 + 0x1fffc, 0, "", 0x10007fff},
      {"pc16 back", R_MIPS_PC16, 0x10000000, 0x21000, 0x1000, 0, "", 0x10008000},
      {"pc16 overflow", R_MIPS_PC16, 0x10000000, 0x1000, 0x1000 + 0x20000, -ENOEXEC, "module m: relocation overflow\n", 0},
      {"pc16 unaligned", R_MIPS_PC16, 0, 0x1000, 0x1002, -ENOEXEC, "module m: dangerous R_MIPS_PC16 REL relocation\n", 0},
      {"pc21 overflow", R_MIPS_PC21_S2, 0, 0x1000, 0x1000 + (1u << 22), -ENOEXEC, "module m: relocation overflow\n", 0},
      {"pc26 ok", R_MIPS_PC26_S2, 0xc8000000, 0x1000, 0x2000, 0, "", 0xc8000400},
      {"type 62", 62, 0, 0x1000, 0, -EINVAL, "m: Unknown relocation type 62\n", 0},
      {"type without handler", 3, 0, 0x1000, 0, -EINVAL, "m: Unknown relocation type 3\n", 0},
  };
  // The PC16 rows fit a word displacement of (v - addr) / 4. 0x1fffc gives 0x7fff, the furthest
  // forward. -0x20000 gives -0x8000, stored as 0x8000. 0x20000 is one word past the range.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::clear_log();
    relocator r;
    u32 word = c.word;
    EXPECT_EQ(c.err, r.apply(&word, c.addr, c.type, c.v));
    EXPECT_EQ(c.message, fixture::log());
    // A refused relocation must leave the word exactly as it was.
    EXPECT_EQ(c.err ? c.word : c.after, word);
  }
}

TEST_F(ModuleReloc, Lo16WithAnotherValueDropsThePendingHi16s) {
  relocator r;
  u32 hi = 0, lo = 0;
  ASSERT_EQ(0, r.apply(&hi, 0x1000, R_MIPS_HI16, 0x12348000));
  // The LO16's value differs from the pending HI16's, so the pair cannot be completed. The whole
  // pending list is dropped, and the HI16 word stays unpatched.
  EXPECT_EQ(-ENOEXEC, r.apply(&lo, 0x1004, R_MIPS_LO16, 0x12340000));
  EXPECT_EQ("module m: dangerous R_MIPS_LO16 REL relocation\n", fixture::log());
  EXPECT_EQ(nullptr, r.pending);
  EXPECT_EQ(0u, hi);
}

TEST_F(ModuleReloc, SectionSkipsWeakRefusesUnknownAndUnpairedHi16) {
  // Symbol names sit at offsets 1, 6 and 10 of this table.
  static const char strtab[] = "\0weak\0bad\0good";
  const elf32_sym syms[] = {
      {},
      {1, 0xfffffffe, 0, (STB_WEAK << 4) | STT_FUNC, 0, SHN_UNDEF},
      {6, 0xfffffffe, 0, (STB_GLOBAL << 4) | STT_FUNC, 0, SHN_UNDEF},
      {10, 0x80001000, 0, (STB_GLOBAL << 4) | STT_OBJECT, 0, 1},
  };
  // The four words run at 0x1000, 0x1004, 0x1008 and 0x100c, matching the r_offset values below.
  u32 words[4] = {0x10, 0x20, 0x3c020000, 0};
  mips_hi16 *pending = nullptr;

  // Entry 1 targets the undefined weak symbol and is skipped, leaving 0x10. Entry 2 adds the
  // defined symbol's 0x80001000 to the existing 0x20.
  const elf32_rel weak[] = {{0, (1 << 8) | R_MIPS_32}, {4, (3 << 8) | R_MIPS_32}};
  EXPECT_EQ(0, mips_apply_relocate_rel("m", &pending, weak, 2, syms, strtab, words, 0x1000));
  EXPECT_EQ(0x10u, words[0]);
  EXPECT_EQ(0x80001020u, words[1]);

  const elf32_rel unknown[] = {{0, (2 << 8) | R_MIPS_32}};
  // An undefined global symbol fails the section with -ENOENT and logs its name.
  EXPECT_EQ(-ENOENT, mips_apply_relocate_rel("m", &pending, unknown, 1, syms, strtab, words, 0x1000));
  EXPECT_EQ("m: Unknown symbol bad\n", fixture::log());

  const elf32_rel unpaired[] = {{8, (3 << 8) | R_MIPS_HI16}};
  // A HI16 with no LO16 before the section ends is refused. Its pending entry is freed, and its
  // word is never written.
  EXPECT_EQ(-ENOEXEC, mips_apply_relocate_rel("m", &pending, unpaired, 1, syms, strtab, words, 0x1000));
  EXPECT_EQ(nullptr, pending);
  EXPECT_EQ(0x3c020000u, words[2]);
}

// The oracle object (user/modules/reloc_oracle.c), each of its sections relocated at the address
// the cross linker gave it (reloc_oracle.lds), must equal the linked file byte for byte.
TEST_F(ModuleReloc, ObjectRelocatedHereEqualsTheLinkedOne) {
  // Both files come from the same source: the .ko is unrelocated, and .linked is the same object
  // placed by the cross linker.
  elf_file obj = load_test_module("reloc_oracle.ko");
  elf_file linked = load_test_module("reloc_oracle.linked");
  ASSERT_FALSE(obj.bytes.empty());
  ASSERT_FALSE(linked.bytes.empty());

  // The linked file's symbols by name give the values of the object's outside symbols.
  std::map<std::string, u32> linked_syms;
  // The map is keyed by name; an unnamed entry has st_name 0 and is stored under the empty string.
  unsigned lsym = linked.find(".symtab");
  ASSERT_NE(0u, lsym);
  auto *ls = reinterpret_cast<elf32_sym *>(linked.data(lsym));
  const char *lstr = reinterpret_cast<const char *>(linked.data(linked.sections()[lsym].sh_link));
  for (unsigned i = 0; i < linked.sections()[lsym].sh_size / sizeof(elf32_sym); i++) linked_syms[lstr + ls[i].st_name] = ls[i].st_value;

  // Where each section of the object runs.
  unsigned shnum = obj.hdr()->e_shnum;
  // addr stays 0 for sections the linked file lacks or that are not allocated. Relocation sections
  // targeting those are skipped below.
  std::vector<u32> addr(shnum, 0);
  std::vector<unsigned> in_linked(shnum, 0);
  for (unsigned i = 1; i < shnum; i++) {
    in_linked[i] = linked.find(obj.section_name(i));
    if (in_linked[i] && (obj.sections()[i].sh_flags & SHF_ALLOC)) addr[i] = linked.sections()[in_linked[i]].sh_addr;
  }

  // Symbol values as the loader makes them: section address + offset, outside ones by name.
  unsigned symsec = obj.find(".symtab");
  ASSERT_NE(0u, symsec);
  std::vector<elf32_sym> syms(reinterpret_cast<elf32_sym *>(obj.data(symsec)),
                              reinterpret_cast<elf32_sym *>(obj.data(symsec)) + obj.sections()[symsec].sh_size / sizeof(elf32_sym));
  const char *strtab = reinterpret_cast<const char *>(obj.data(obj.sections()[symsec].sh_link));
  for (auto &s : syms) {
    // Undefined named symbols take their value from the linked file, and a missing one stops the
    // test. Section-relative symbols get their section's run address added to their offset.
    // Special indices at or above shnum keep their value.
    if (s.st_shndx == SHN_UNDEF && s.st_name) {
      ASSERT_TRUE(linked_syms.count(strtab + s.st_name)) << strtab + s.st_name;
      s.st_value = linked_syms[strtab + s.st_name];
    } else if (s.st_shndx && s.st_shndx < shnum) {
      s.st_value += addr[s.st_shndx];
    }
  }

  unsigned compared = 0, types_seen = 0;
  for (unsigned i = 1; i < shnum; i++) {
    const elf32_shdr &rs = obj.sections()[i];
    // Only relocation sections whose target was placed by the linker are applied and compared.
    if (rs.sh_type != SHT_REL || !addr[rs.sh_info]) continue;
    const elf32_shdr &target = obj.sections()[rs.sh_info];
    // The relocations patch a copy, so the loaded object keeps its original bytes for later
    // sections.
    std::vector<uint8_t> bytes(obj.data(rs.sh_info), obj.data(rs.sh_info) + target.sh_size);
    mips_hi16 *pending = nullptr;
    auto *rel = reinterpret_cast<const elf32_rel *>(obj.data(i));
    unsigned n = rs.sh_size / sizeof(elf32_rel);
    // Records which relocation types occur, so the check at the end proves each listed type was
    // actually exercised.
    for (unsigned k = 0; k < n; k++) types_seen |= 1u << ELF32_R_TYPE(rel[k].r_info);
    // A fresh pending list per section, since a HI16 must pair with a LO16 inside its own
    // relocation section.
    ASSERT_EQ(0, mips_apply_relocate_rel("oracle", &pending, rel, n, syms.data(), strtab, bytes.data(), addr[rs.sh_info]))
        << obj.section_name(rs.sh_info) << ": " << fixture::log();
    const uint8_t *want = linked.data(in_linked[rs.sh_info]);
    // Sizes must match before memcmp reads the linked section over the copy's length.
    ASSERT_EQ(target.sh_size, linked.sections()[in_linked[rs.sh_info]].sh_size);
    EXPECT_EQ(0, memcmp(want, bytes.data(), bytes.size())) << obj.section_name(rs.sh_info);
    compared++;
  }
  // At least three relocated sections must have been compared, so the test cannot pass by skipping
  // them all.
  EXPECT_GE(compared, 3u);
  // Every type the handlers share with the linker here.
  for (unsigned t : {R_MIPS_32, R_MIPS_26, R_MIPS_HI16, R_MIPS_LO16, R_MIPS_PC16}) EXPECT_TRUE(types_seen & (1u << t)) << t;
}
