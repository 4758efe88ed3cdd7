// The loader's front end over real module files (the test modules of user/modules) with one
// fault planted each; the section layout rounds and the symbol type letters as tables.
#include <vorex/errno.h>
#include <vorex/module_elf.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "elf_file.h"
#include "kernel_fixture.h"

namespace {

// Runs the loader's image check on the whole file, passing the file's real length, so a planted
// fault surfaces as the return value.
int check(elf_file &f, int flags = 0) {
  load_info info = {};
  info.hdr = f.hdr();
  info.len = f.bytes.size();
  return module_check_image(&info, flags);
}

// Returns the first section of the given type, skipping the null section at index 0. Returns 0
// when none matches.
unsigned first_of_type(elf_file &f, u32 type) {
  for (unsigned i = 1; i < f.hdr()->e_shnum; i++)
    if (f.sections()[i].sh_type == type) return i;
  return 0;
}

}  // namespace

// Unlike check(), this keeps the load_info so the test can read the name, section indices and
// modinfo values the check fills in.
TEST(ModuleImage, AcceptsTheBuiltModule) {
  fixture::reset();
  elf_file f = load_test_module("hello.ko");
  ASSERT_FALSE(f.bytes.empty());
  load_info info = {};
  info.hdr = f.hdr();
  info.len = f.bytes.size();
  ASSERT_EQ(0, module_check_image(&info, 0));
  EXPECT_STREQ("hello", info.name);
  EXPECT_NE(0u, info.index.sym);
  EXPECT_NE(0u, info.index.info);
  EXPECT_STREQ("4.8.3 SMP mod_unload TLMIPS 32BIT ", get_modinfo(&info, "vermagic"));
  EXPECT_STREQ("Y", get_modinfo(&info, "intree"));
  EXPECT_EQ(nullptr, get_modinfo(&info, "staging"));
  // .modinfo is read in place, never copied.
  EXPECT_EQ(0u, f.sections()[info.index.info].sh_flags & SHF_ALLOC);
  // An empty log means the module was accepted without any message.
  EXPECT_EQ("", fixture::log());
}

// Each case takes a fresh copy of hello.ko and plants one fault. Every case must be refused with
// -ENOEXEC and log exactly the given message. An empty message means the refusal is silent.
TEST(ModuleImage, RefusesMalformedFiles) {
  struct {
    const char *what;
    std::function<void(elf_file &)> plant;
    const char *message;
  } cases[] = {
      {"51 bytes", [](elf_file &f) { f.bytes.resize(51); }, ""},
      {"section table past the end", [](elf_file &f) { f.hdr()->e_shoff = (u32)f.bytes.size(); }, ""},
      {"section table runs past the end", [](elf_file &f) { f.hdr()->e_shnum += 100; }, ""},
      {"shared object", [](elf_file &f) { f.hdr()->e_type = ET_DYN; }, ""},
      {"n32 flag", [](elf_file &f) { f.hdr()->e_flags |= 0x20; }, ""},
      {"64-bit FP", [](elf_file &f) { f.hdr()->e_flags |= 0x200; }, ""},
      {"other machine", [](elf_file &f) { f.hdr()->e_machine = 3; }, ""},
      {"entry size", [](elf_file &f) { f.hdr()->e_shentsize = 64; }, ""},
      {"truncated section",
       [](elf_file &f) { f.sections()[f.find(".modinfo")].sh_size = (u32)f.bytes.size(); }, "Module len %zu truncated\n"},
      {"no module record",
       [](elf_file &f) { const_cast<char *>(f.section_name(f.find(".gnu.linkonce.this_module")))[1] = 'x'; },
       "No module found in object\n"},
      {"stripped",
       [](elf_file &f) { f.sections()[first_of_type(f, SHT_SYMTAB)].sh_type = SHT_PROGBITS; },
       "hello: module has no symbols (stripped?)\n"},
      // Out-of-range values the loader would index with.
      {"section name offset", [](elf_file &f) { f.sections()[1].sh_name = 0xfffff; }, ""},
      {"section name table index", [](elf_file &f) { f.hdr()->e_shstrndx = f.hdr()->e_shnum; }, ""},
      {"alignment not a power of two", [](elf_file &f) { f.sections()[1].sh_addralign = 12; }, ""},
      {"symbol section index",
       [](elf_file &f) {
         // The first symbol table's entry 1 gets a section index just past the table's end.
         unsigned s = first_of_type(f, SHT_SYMTAB);
         reinterpret_cast<elf32_sym *>(f.data(s))[1].st_shndx = f.hdr()->e_shnum + 1;
       },
       ""},
      {"symbol name offset",
       [](elf_file &f) {
         unsigned s = first_of_type(f, SHT_SYMTAB);
         reinterpret_cast<elf32_sym *>(f.data(s))[1].st_name = 0xfffff;
       },
       ""},
      {"relocation past its section",
       [](elf_file &f) {
         // The relocation's offset is set 2 bytes before the end of the section it patches, so the
         // word it writes runs past that section.
         unsigned r = f.find(".rel.gnu.linkonce.this_module");
         reinterpret_cast<elf32_rel *>(f.data(r))[0].r_offset = f.sections()[f.sections()[r].sh_info].sh_size - 2;
       },
       ""},
      {"relocation symbol index",
       [](elf_file &f) {
         unsigned r = f.find(".rel.gnu.linkonce.this_module");
         // Setting high bits of r_info raises the symbol index while keeping the low type byte.
         reinterpret_cast<elf32_rel *>(f.data(r))[0].r_info |= 0xffff00;
       },
       ""},
      {"relocation target index", [](elf_file &f) { f.sections()[f.find(".rel.gnu.linkonce.this_module")].sh_info = 999; }, ""},
      {"relocation symbol table index", [](elf_file &f) { f.sections()[f.find(".rel.gnu.linkonce.this_module")].sh_link = 999; }, ""},
      {"module record of 200 bytes", [](elf_file &f) { f.sections()[f.find(".gnu.linkonce.this_module")].sh_size = 200; }, ""},
      {"module name without its end",
       [](elf_file &f) { memset(f.data(f.find(".gnu.linkonce.this_module")) + 12, 'n', 60); }, ""},
      {"module information without its end",
       [](elf_file &f) {
         unsigned i = f.find(".modinfo");
         memset(f.data(i), 'v', f.sections()[i].sh_size);
       },
       ""},
  };
  // Reloading inside the loop keeps each plant from seeing an earlier case's damage, and reset()
  // clears the log between cases.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fixture::reset();
    elf_file f = load_test_module("hello.ko");
    ASSERT_FALSE(f.bytes.empty());
    c.plant(f);
    EXPECT_EQ(-ENOEXEC, check(f));
    std::string want = c.message;
    // The truncation message carries the file length, which depends on the build, so the expected
    // text is formed from this file's real size.
    if (want == "Module len %zu truncated\n") want = "Module len " + std::to_string(f.bytes.size()) + " truncated\n";
    EXPECT_EQ(want, fixture::log());
  }
}

// The unmodified mod_a.ko passes first, so the later refusal can only come from the shortened
// table.
TEST(ModuleImage, TablesMustHoldWholeRecords) {
  fixture::reset();
  elf_file f = load_test_module("mod_a.ko");
  ASSERT_FALSE(f.bytes.empty());
  EXPECT_EQ(0, check(f));
  f = load_test_module("mod_a.ko");
  // Shrinking __ksymtab by 4 bytes leaves a partial record at its end.
  f.sections()[f.find("__ksymtab")].sh_size -= 4;
  EXPECT_EQ(-ENOEXEC, check(f));
}

namespace {

// A crafted section table: names and flags only.
struct layout_fixture {
  // Section name table; each name is appended with its terminating NUL, and sh_name holds its
  // starting offset.
  std::string names;
  std::vector<elf32_shdr> sh;
  elf32_hdr hdr = {};
  load_info info = {};
  // Returns the new section's index. Index 0 is the empty null section the constructor adds, so
  // real sections start at 1.
  unsigned add(const char *name, u32 flags, u32 size, u32 align, u32 type = SHT_PROGBITS) {
    elf32_shdr s = {};
    s.sh_name = (u32)names.size();
    names += name;
    names += '\0';
    s.sh_flags = flags;
    s.sh_size = size;
    s.sh_addralign = align;
    s.sh_type = type;
    sh.push_back(s);
    return (unsigned)sh.size() - 1;
  }
  layout_fixture() { add("", 0, 0, 0, 0); }
  // Must run after the last add(): growing names or sh can move their buffers, which would leave
  // info pointing at freed memory.
  void finish() {
    hdr.e_shnum = (u16)sh.size();
    info.hdr = &hdr;
    info.sechdrs = sh.data();
    info.secstrings = names.data();
  }
};

}  // namespace

// layout_sections writes each placed section's offset into sh_entsize. Core offsets follow the
// rounds, and the round ends become the sizes.
TEST(ModuleImage, LayoutRounds) {
  layout_fixture l;
  const u32 A = SHF_ALLOC, X = SHF_EXECINSTR, W = SHF_WRITE;
  unsigned data = l.add(".data", A | W, 0x10, 4);
  unsigned text = l.add(".text", A | X, 0x22, 16);
  unsigned rodata = l.add(".rodata", A, 0x8, 8);
  unsigned roai = l.add(".data..ro_after_init", A | W | SHF_RO_AFTER_INIT, 4, 4);
  unsigned notes = l.add(".comment", 0, 0x40, 1);
  unsigned inittext = l.add(".init.text", A | X, 0x10, 4);
  unsigned initdata = l.add(".init.data", A | W, 0x6, 2);
  unsigned other = l.add("other", A | SHF_WRITE | 0x10000000u, 3, 0);
  l.finish();
  module_layout core = {}, init = {};
  // Trace for core: .text 0x22 ends at 0x22. .rodata aligns to 8 at 0x28 and ends at 0x30, the ro
  // size. ro_after_init runs from 0x30 to 0x34. .data aligns to 4 at 0x34 and ends at 0x44.
  // "other" follows at 0x44 and ends at 0x47. Init: .init.text ends at 0x10, which also bounds ro
  // and ro_after_init. .init.data aligns to 2 at 0x10 and ends at 0x16.
  layout_sections(&l.info, &core, &init);
  struct {
    unsigned sec;
    u32 offset;  // INIT_OFFSET_MASK for the init area
  } want[] = {
      {text, 0x0},                          // round a
      {rodata, 0x28},                       // round b, aligned to 8
      {roai, 0x30},                         // round c
      {data, 0x34},                         // round d
      {other, 0x44},                        // round d as well (written)
      {inittext, INIT_OFFSET_MASK | 0x0},   // init round a
      {initdata, INIT_OFFSET_MASK | 0x10},  // init round d
      {notes, ~0u},                         // not allocated: not placed
  };
  // The name table offset gives the failing section's name in the message.
  for (const auto &w : want) EXPECT_EQ(w.offset, l.sh[w.sec].sh_entsize) << l.names.c_str() + l.sh[w.sec].sh_name;
  EXPECT_EQ(0x22u, core.text_size);
  EXPECT_EQ(0x30u, core.ro_size);
  EXPECT_EQ(0x34u, core.ro_after_init_size);
  EXPECT_EQ(0x47u, core.size);
  EXPECT_EQ(0x10u, init.text_size);
  EXPECT_EQ(0x10u, init.ro_size);
  EXPECT_EQ(0x10u, init.ro_after_init_size);
  EXPECT_EQ(0x16u, init.size);
}

// elf_type maps a symbol to an nm-style letter from its binding, type and the flags, type and name
// of its section.
TEST(ModuleImage, SymbolTypeLetters) {
  layout_fixture l;
  const u32 A = SHF_ALLOC;
  unsigned text = l.add(".text", A | SHF_EXECINSTR, 4, 4);
  unsigned data = l.add(".data", A | SHF_WRITE, 4, 4);
  unsigned bss = l.add(".bss", A | SHF_WRITE, 4, 4, SHT_NOBITS);
  unsigned ro = l.add(".rodata", A, 4, 4);
  unsigned pcpu = l.add(".data..percpu", A | SHF_WRITE, 4, 4);
  unsigned debug = l.add(".debug_info", 0, 4, 1);
  unsigned notes = l.add(".comment", 0, 4, 1);
  unsigned nobits = l.add(".tbss", 0, 4, 1, SHT_NOBITS);
  l.finish();
  // Marking this index as the per-CPU section is what makes a symbol in it read as 'a', the same
  // letter as an absolute symbol.
  l.info.index.pcpu = pcpu;
  const u8 G = STB_GLOBAL << 4, W = STB_WEAK << 4;
  struct {
    u8 info;
    u16 shndx;
    char letter;
  } cases[] = {
      {W | STT_OBJECT, (u16)data, 'v'}, {W | STT_FUNC, (u16)text, 'w'}, {G, SHN_UNDEF, 'U'},
      {G, SHN_ABS, 'a'},                {G, (u16)pcpu, 'a'},             {G, SHN_COMMON, '?'},
      {G | STT_FUNC, (u16)text, 't'},   {G, (u16)bss, 'b'},              {G, (u16)data, 'd'},
      {G, (u16)ro, 'r'},                {G, (u16)nobits, 'b'},           {G, (u16)debug, 'n'},
      {G, (u16)notes, '?'},
  };
  // Only st_info and st_shndx are set; every other field stays zero.
  for (const auto &c : cases) {
    elf32_sym sym = {};
    sym.st_info = c.info;
    sym.st_shndx = c.shndx;
    EXPECT_EQ(c.letter, elf_type(&sym, &l.info)) << "shndx " << c.shndx << " info " << int(c.info);
  }
}
