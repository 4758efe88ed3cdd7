// The program loaders' portable parts: the "#!" line, ELF header and program-header acceptance,
// the image span and segment range check, and the auxiliary vector with the initial stack
// pointer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <fs/binfmt_elf.h>
#include <fs/binfmt_script.h>
#include <vorex/errno.h>

namespace {

struct ScriptResult {
  int err;
  std::string interp;
  bool has_arg;
  std::string arg;
};

ScriptResult parse(const std::string &file) {
  // The buffer is zeroed and the copy is capped at its size, so parse_script_line sees the fixed
  // window a loader reads. A shorter file ends in zeros, and a longer one is cut at
  // SCRIPT_BUF_SIZE bytes.
  char buf[SCRIPT_BUF_SIZE] = {};  // a shorter file leaves zeros
  memcpy(buf, file.data(), std::min(file.size(), sizeof(buf)));
  const char *interp = nullptr, *arg = nullptr;
  // The interpreter and argument are copied into strings while buf is still in scope. When err is
  // non-zero, interp and arg stay empty.
  ScriptResult r{parse_script_line(buf, &interp, &arg), "", false, ""};
  if (r.err == 0) {
    r.interp = interp;
    r.has_arg = arg != nullptr;
    if (arg) r.arg = arg;
  }
  return r;
}

TEST(ScriptLine, Table) {
  const std::string name125 = "/" + std::string(124, 'n');  // ends at byte 126, the last one read
  const std::string long_arg = "#!/bin/sh " + std::string(200, 'a') + "\n";
  const struct {
    std::string file;
    int err;
    const char *interp;
    const char *arg;  // null: none
  } rows[] = {
      {"#!/bin/sh\necho hi\n", 0, "/bin/sh", nullptr},
      {"#!  /bin/echo  -e -x \n", 0, "/bin/echo", "-e -x"},
      {"#!\t/bin/sh\t\t-x\t\n", 0, "/bin/sh", "-x"},
      {"#!/bin/sh", 0, "/bin/sh", nullptr},  // no newline, the file ends
      {"#! \t \n/bin/sh\n", -ENOEXEC, nullptr, nullptr},
      {"#!\n", -ENOEXEC, nullptr, nullptr},
      {"#!", -ENOEXEC, nullptr, nullptr},
      // The argument may be cut at byte 126.
      {long_arg, 0, "/bin/sh", nullptr},
      // A name of 140 bytes would run as a different, cut program.
      {"#!/" + std::string(139, 'x') + "\n", -ENOEXEC, nullptr, nullptr},
      {"#!/" + std::string(139, 'x') + " -a\n", -ENOEXEC, nullptr, nullptr},
      // A name that ends exactly at the cut is whole when the file says so at byte 127.
      {"#!" + name125 + "\n", 0, nullptr, nullptr},
      {"#!" + name125 + " -x\n", 0, nullptr, nullptr},
      {"#!" + name125, 0, nullptr, nullptr},
      {"#!" + name125 + "m\n", -ENOEXEC, nullptr, nullptr},
  };
  // Every row's error is asserted before anything else. A row with a null interp checks only the
  // error. The name125 interpreter is compared separately below, because a std::string cannot sit
  // in the const char * column.
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file.substr(0, 40));
    const ScriptResult r = parse(row.file);
    ASSERT_EQ(row.err, r.err);
    if (r.err) continue;
    if (row.interp) {
      EXPECT_EQ(row.interp, r.interp);
    }
    // A null arg in a row skips the argument check rather than asserting there is none. Absence is
    // checked separately with "#!/bin/sh\n" below.
    if (row.arg) {
      EXPECT_TRUE(r.has_arg);
      EXPECT_EQ(row.arg, r.arg);
    }
  }
  // The cut argument: everything from after the blank to byte 126.
  const ScriptResult cut = parse(long_arg);
  EXPECT_TRUE(cut.has_arg);
  // The ten bytes of "#!/bin/sh " and the buffer's final byte are not part of the argument. That
  // leaves SCRIPT_BUF_SIZE - 11 'a's.
  EXPECT_EQ(std::string(SCRIPT_BUF_SIZE - 1 - 10, 'a'), cut.arg);
  EXPECT_FALSE(parse("#!/bin/sh\n").has_arg);
  EXPECT_EQ(name125, parse("#!" + name125 + "\n").interp);
}

// This builds a header that elf_check_header accepts: little-endian data byte, ELF version 1 and a
// 52-byte ELF32 header with the program headers right after it. Each acceptance row changes one
// field of a fresh copy.
struct elf32_hdr good_header() {
  struct elf32_hdr h = {};
  memcpy(h.e_ident, "\177ELF", 4);
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_ident[5] = 1;
  h.e_ident[6] = 1;
  h.e_type = ET_EXEC;
  h.e_machine = EM_MIPS;
  h.e_version = 1;
  h.e_phoff = 52;
  h.e_flags = 0x70001007;  // what Debian's mipsel gcc writes: O32, mips32r2, pic, cpic, noreorder
  h.e_ehsize = 52;
  h.e_phentsize = 32;
  h.e_phnum = 9;
  return h;
}

TEST(ElfHeader, Acceptance) {
  const struct {
    const char *what;
    void (*change)(struct elf32_hdr *);
    bool accepted;
  } rows[] = {
      {"as built", [](struct elf32_hdr *) {}, true},
      {"ET_DYN", [](struct elf32_hdr *h) { h->e_type = ET_DYN; }, true},
      {"ET_REL", [](struct elf32_hdr *h) { h->e_type = 1; }, false},
      {"ET_CORE", [](struct elf32_hdr *h) { h->e_type = 4; }, false},
      {"machine 10", [](struct elf32_hdr *h) { h->e_machine = 10; }, false},
      {"class 64", [](struct elf32_hdr *h) { h->e_ident[EI_CLASS] = ELFCLASS64; }, false},
      {"bad magic", [](struct elf32_hdr *h) { h->e_ident[3] = 'X'; }, false},
      {"N32 flag", [](struct elf32_hdr *h) { h->e_flags |= 0x20; }, false},
      {"FP64 flag", [](struct elf32_hdr *h) { h->e_flags |= 0x200; }, false},
      {"ABI O64", [](struct elf32_hdr *h) { h->e_flags = (h->e_flags & ~0xf000u) | 0x2000; }, false},
      {"ABI none", [](struct elf32_hdr *h) { h->e_flags &= ~0xf000u; }, true},
      {"big endian byte not looked at", [](struct elf32_hdr *h) { h->e_ident[5] = 2; }, true},
  };
  for (const auto &row : rows) {
    // Each row starts again from good_header, so the changes never add up across rows.
    struct elf32_hdr h = good_header();
    row.change(&h);
    EXPECT_EQ(row.accepted, elf_check_header(&h)) << row.what;
  }
  // The interpreter's first check leaves the type for later.
  struct elf32_hdr rel = good_header();
  rel.e_type = 1;
  EXPECT_TRUE(elf_check_arch(&rel));
}

// Only 32-byte entries are accepted, and the count must be 1 to 128. The largest table is
// therefore 128 × 32 = 4096 bytes; 129 entries would be 4128.
TEST(ElfHeader, ProgramHeaderTable) {
  const struct {
    unsigned entsize, num;
    int result;
  } rows[] = {
      {32, 9, 9 * 32}, {32, 1, 32}, {32, 128, 4096},
      {40, 9, -ENOEXEC}, {32, 0, -ENOEXEC}, {32, 129, -ENOEXEC}, {32, 2049, -ENOEXEC},
  };
  for (const auto &row : rows) {
    struct elf32_hdr h = good_header();
    // The casts match the 16-bit header fields.
    h.e_phentsize = (u16)row.entsize;
    h.e_phnum = (u16)row.num;
    EXPECT_EQ(row.result, elf_phdrs_size(&h)) << row.entsize << " x " << row.num;
  }
}

struct elf32_phdr load(u32 vaddr, u32 filesz, u32 memsz) {
  struct elf32_phdr p = {};
  p.p_type = PT_LOAD;
  p.p_vaddr = vaddr;
  p.p_filesz = filesz;
  p.p_memsz = memsz;
  return p;
}

TEST(ElfLayout, SpanAndRanges) {
  struct elf32_phdr phdrs[4] = {};
  phdrs[0].p_type = PT_INTERP;
  phdrs[0].p_vaddr = 0x100;
  phdrs[1] = load(0x400234, 0x1000, 0x1000);
  phdrs[2] = load(0x411000, 0x200, 0x3000);
  phdrs[3].p_type = PT_GNU_STACK;
  // The span runs from the lowest PT_LOAD address, rounded down to 0x400000, to the highest vaddr
  // + memsz, 0x411000 + 0x3000 = 0x414000. The PT_INTERP at 0x100 does not lower the start.
  EXPECT_EQ(0x414000ul - 0x400000ul, total_mapping_size(phdrs, 4));
  EXPECT_EQ(0ul, total_mapping_size(phdrs, 1)) << "no PT_LOAD";

  // The second argument is a load bias added to p_vaddr. With bias 0x7f000000 - 0x414000, the
  // segment ends at exactly 0x7f000000.
  EXPECT_TRUE(elf_segment_fits(&phdrs[2], 0));
  EXPECT_TRUE(elf_segment_fits(&phdrs[2], 0x7f000000ul - 0x414000ul));
  // This bias moves the start to 0x7fffe000. The end, 0x7fffe000 + 0x3000, then passes the
  // 0x80000000 limit that the rows below probe.
  EXPECT_FALSE(elf_segment_fits(&phdrs[2], 0x7fffe000ul - 0x411000ul)) << "biased end beyond the top";
  const struct {
    struct elf32_phdr p;
    bool fits;
  } rows[] = {
      {load(0x7ffff000, 0x1000, 0x1000), true},
      {load(0x7ffff000, 0x1000, 0x1001), false},
      {load(0x80000000, 0, 0), false},
      {load(0x1000, 0x2000, 0x1000), false},  // file size above memory size
      {load(0x0, 0, 0x80000000), true},
      {load(0x0, 0, 0x80000001), false},
      {load(0x10000000, 0, 0xfffff000), false},  // would wrap
  };
  for (const auto &row : rows) EXPECT_EQ(row.fits, elf_segment_fits(&row.p, 0)) << std::hex << row.p.p_vaddr;
}

TEST(ElfStack, AuxiliaryVectorOrder) {
  struct elf_aux_values v = {};
  v.sysinfo_ehdr = 0x77fff000;
  v.hwcap = 0x5;
  v.phdr = 0x400034;
  v.phnum = 9;
  v.base = 0x77fc0000;
  v.entry = 0x400500;
  v.uid = 1000, v.euid = 0, v.gid = 100, v.egid = 101;
  v.secure = 1;
  v.random = 0x7fff0f00;
  v.execfn = 0x7fffffe0;
  v.platform = 0x7fff0f10;
  u32 auxv[AT_VECTOR_SIZE];
  // The 0xa5 fill shows that elf_fill_auxv zeroes the spare words itself rather than leaving old
  // contents behind.
  memset(auxv, 0xa5, sizeof(auxv));
  const int words = elf_fill_auxv(auxv, &v);
  // The pairs are type then value; AT_PAGESZ (6) = 4096 and AT_CLKTCK (17) = 100 come from the
  // function, not from v. That gives 19 pairs, 38 words, ending in AT_NULL.
  const u32 want[] = {33, 0x77fff000, 16, 5,  6,  4096, 17, 100, 3,  0x400034, 4,  32,   5,  9,
                      7,  0x77fc0000, 8,  0,  9,  0x400500, 11, 1000, 12, 0,  13, 100, 14, 101,
                      23, 1,          25, 0x7fff0f00, 31, 0x7fffffe0, 15, 0x7fff0f10, 0, 0};
  ASSERT_EQ((int)(sizeof(want) / sizeof(want[0])), words);
  for (int i = 0; i < words; i++) EXPECT_EQ(want[i], auxv[i]) << "word " << i;
  for (unsigned i = words; i < AT_VECTOR_SIZE; i++) EXPECT_EQ(0u, auxv[i]) << "spare word " << i;

  v.platform = 0;  // no platform name: no AT_PLATFORM pair
  // Without the platform pair the vector is 36 words: AT_EXECFN's type at index 32, its value at
  // 33, then AT_NULL at 34 and 35.
  EXPECT_EQ(words - 2, elf_fill_auxv(auxv, &v));
  EXPECT_EQ(31u, auxv[words - 6]);
  EXPECT_EQ(0u, auxv[words - 4]);
}

TEST(ElfStack, InitialStackPointer) {
  // 38 vector words, argc 2, envc 1: 38 + 3 + 2 + 1 = 44 words below p, then down to 16 bytes.
  EXPECT_EQ((0x7fffef00ul - 44 * 4) & ~15ul, elf_initial_sp(0x7fffef00ul, 38, 2, 1));
  // Sixteen consecutive values of p cover every remainder modulo 16.
  for (unsigned long p = 0x7fffef00; p < 0x7fffef10; p++)
    for (int argc = 0; argc < 5; argc++) {
      const unsigned long sp = elf_initial_sp(p, 36, argc, 3);
      EXPECT_EQ(0ul, sp % 16);
      // The words below p are: the 36 vector words, the argc word, argc argv pointers and their
      // null, and the 3 environment pointers with their null.
      EXPECT_LE(sp + (36 + argc + 1 + 4 + 1) * 4, p) << "the vector fits below p";
      // The rounding down to 16 bytes may waste at most 15 bytes between the vector's top and p.
      EXPECT_GT(sp + (36 + argc + 1 + 4 + 1) * 4 + 16, p) << "no more than the rounding is wasted";
    }
}

}  // namespace
