// The MIPS hooks of the ELF loader, natively: headers built in the test, the file read by a
// stand-in kernel_read that serves the test's bytes (or its error), the test as the current task.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <asm/cpu-info.h>
#include <asm/cpu-probe.h>
#include <asm/elf.h>
#include <asm/fpu_csr.h>
#include <vorex/elf.h>
#include <vorex/errno.h>
#include <vorex/sched.h>

#include "kernel_fixture.h"

namespace {
// Acts as the current task and is zeroed for each test; its FPU state is what the personality code
// writes.
struct task_struct task;
// What the file holds, or the error its read gives; the offsets read.
std::vector<unsigned char> file_bytes;
// When nonzero, every kernel_read returns this value instead of reading.
int read_error;
// Every offset kernel_read was asked for, in call order, so tests can check whether and where a
// header was read.
std::vector<long long> read_offsets;
}  // namespace

// Gives the code under test the fake task as the running one.
struct task_struct *get_current() { return &task; }
// Logs the offset, then either returns read_error or copies up to count bytes, stopping at the end
// of file_bytes. A file shorter than offset + count gives a short count, which is how the
// short-read case is built.
int kernel_read(struct file *, loff_t offset, char *addr, unsigned long count) {
  read_offsets.push_back(offset);
  if (read_error) return read_error;
  unsigned long n = 0;
  for (; n < count && offset + n < file_bytes.size(); n++) addr[n] = (char)file_bytes[offset + n];
  return (int)n;
}

namespace {

class Elf : public ::testing::Test {
 protected:
  // Saves the NaN-mode globals and CPU 0's record, which the tests overwrite, so TearDown can
  // restore them for later tests.
  void SetUp() override {
    fixture::reset();
    memset(&task, 0, sizeof(task));
    file_bytes.assign(256, 0);
    read_error = 0;
    read_offsets.clear();
    saved_legacy_ = mips_use_nan_legacy;
    saved_2008_ = mips_use_nan_2008;
    saved_cpu_ = cpu_data[0];
  }
  void TearDown() override {
    mips_use_nan_legacy = saved_legacy_;
    mips_use_nan_2008 = saved_2008_;
    cpu_data[0] = saved_cpu_;
  }
  // Smallest header these hooks look at: ELF magic, 32-bit class and the given e_flags, with
  // everything else zero.
  static struct elf32_hdr ehdr32(u32 flags) {
    struct elf32_hdr h = {};
    memcpy(h.e_ident, "\177ELF", 4);
    h.e_ident[EI_CLASS] = ELFCLASS32;
    h.e_flags = flags;
    return h;
  }
  u8 saved_legacy_, saved_2008_;
  struct cpuinfo_mips saved_cpu_;
};

TEST_F(Elf, AbiFlagsHeader) {
  struct pt_case {
    const char *what;
    u32 e_flags, p_type, p_filesz;
    bool interp;
    int read_error;
    unsigned int file_size;  // bytes the file has at all
    int result;
    int fp_abi, interp_fp_abi;
  };
  // The ABI flags segment sits at this offset. Its byte 7 holds 5 when the file reaches that far,
  // and the expected fp_abi of 5 shows that byte is taken as the FP ABI.
  constexpr u32 kOff = 0x80;
  static const pt_case cases[] = {
      {"another header type", 0, 1, 24, false, 0, 256, 0, -1, -1},
      {"FP64 flag, another type", EF_MIPS_FP64, 1, 24, false, 0, 256, 0, MIPS_ABI_FP_OLD_64, -1},
      {"FP64 flag of the interpreter", EF_MIPS_FP64, 1, 24, true, 0, 256, 0, -1, MIPS_ABI_FP_OLD_64},
      {"ABI flags of the program", 0, PT_MIPS_ABIFLAGS, 24, false, 0, 256, 0, 5, -1},
      {"ABI flags of the interpreter", 0, PT_MIPS_ABIFLAGS, 32, true, 0, 256, 0, -1, 5},
      {"ABI flags of 20 bytes", 0, PT_MIPS_ABIFLAGS, 20, false, 0, 256, -EINVAL, -1, -1},
      {"short read", 0, PT_MIPS_ABIFLAGS, 24, false, 0, kOff + 10, -EIO, -1, -1},
      {"read error passed on", 0, PT_MIPS_ABIFLAGS, 24, false, -EACCES, 256, -EACCES, -1, -1},
  };
  // Each case gets its own file contents, error and empty offset log. The state starts as {-1, -1,
  // 0}, so fields left alone stay -1.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    file_bytes.assign(c.file_size, 0);
    if (c.file_size > kOff + 7) file_bytes[kOff + 7] = 5;
    read_error = c.read_error;
    read_offsets.clear();
    struct elf32_hdr h = ehdr32(c.e_flags);
    struct elf32_phdr p = {};
    p.p_type = c.p_type;
    p.p_offset = kOff;
    p.p_filesz = c.p_filesz;
    struct arch_elf_state st = {-1, -1, 0};
    // Only the program's or the interpreter's field may change, chosen by interp. A 20-byte
    // segment fails with -EINVAL before any read, and a file of only kOff + 10 bytes gives a short
    // read reported as -EIO.
    EXPECT_EQ(c.result, arch_elf_pt_proc(&h, &p, nullptr, c.interp, &st));
    EXPECT_EQ(c.fp_abi, st.fp_abi);
    EXPECT_EQ(c.interp_fp_abi, st.interp_fp_abi);
    // A read happens only for a full-size ABI flags segment, and then exactly once, at its offset.
    if (c.p_type == PT_MIPS_ABIFLAGS && c.p_filesz >= 24) EXPECT_EQ(std::vector<long long>{kOff}, read_offsets);
    else EXPECT_TRUE(read_offsets.empty());
  }
}

// In a 64-bit file the FP ABI comes only from the segment, here byte 7 = 3, and a size of 23 bytes
// is refused.
TEST_F(Elf, AbiFlagsOf64BitFiles) {
  struct elf64_hdr h = {};
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_flags = EF_MIPS_FP64;  // not the old 64-bit FP flag in a 64-bit file
  struct elf64_phdr p = {};
  p.p_type = PT_MIPS_ABIFLAGS;
  p.p_offset = 0x40;
  p.p_filesz = 0x100000018ull;  // only the 64-bit size says it is long enough
  file_bytes[0x40 + 7] = 3;
  struct arch_elf_state st = {-1, -1, 0};
  EXPECT_EQ(0, arch_elf_pt_proc(&h, &p, nullptr, false, &st));
  EXPECT_EQ(3, st.fp_abi);
  p.p_filesz = 23;
  EXPECT_EQ(-EINVAL, arch_elf_pt_proc(&h, &p, nullptr, false, &st));
}

// A NaN mismatch between program and kernel gives -ENOEXEC and leaves nan_2008 at -1. A mismatch
// between program and interpreter gives -ELIBBAD, but only after the program's mode has been
// recorded.
TEST_F(Elf, NanEncodingChecks) {
  struct nan_case {
    const char *what;
    u8 legacy, nan2008;  // what the kernel runs ("ieee754=")
    u32 prog_flags;
    bool interp;
    u32 interp_flags;
    int result;
    int recorded;  // nan_2008 afterwards (-1: untouched)
  };
  static const nan_case cases[] = {
      {"legacy program, legacy kernel", 1, 0, 0, false, 0, 0, 0},
      {"2008 program, legacy kernel", 1, 0, EF_MIPS_NAN2008, false, 0, -ENOEXEC, -1},
      {"legacy program, 2008 kernel", 0, 1, 0, false, 0, -ENOEXEC, -1},
      {"2008 program, 2008 kernel", 0, 1, EF_MIPS_NAN2008, false, 0, 0, 1},
      {"relaxed: both run", 1, 1, EF_MIPS_NAN2008, false, 0, 0, 1},
      {"2008 program, legacy interpreter", 1, 1, EF_MIPS_NAN2008, true, 0, -ELIBBAD, 1},
      {"legacy program, 2008 interpreter", 1, 1, 0, true, EF_MIPS_NAN2008, -ELIBBAD, 0},
      {"FP64 flag alone does not differ", 1, 1, EF_MIPS_FP64, true, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mips_use_nan_legacy = c.legacy;
    mips_use_nan_2008 = c.nan2008;
    struct elf32_hdr h = ehdr32(c.prog_flags), ih = ehdr32(c.interp_flags);
    struct arch_elf_state st = {0, 0, -1};
    EXPECT_EQ(c.result, arch_check_elf(&h, c.interp, c.interp ? &ih : nullptr, &st));
    EXPECT_EQ(c.recorded, st.nan_2008);
  }
}

// The starting FCSR replaces the old value with fcsr_fixed, and in 2008 mode adds NAN2008 and
// ABS2008 except for bits in fcsr_ro_mask. For example, fixed 0x01000000 with ABS2008 read-only
// gives 0x01000000 | NAN2008.
TEST_F(Elf, StartingFcsr) {
  struct fcsr_case {
    const char *what;
    int nan_2008;
    u32 fixed, ro_mask;
    u32 fcsr;
  };
  static const fcsr_case cases[] = {
      {"legacy: the fixed bits", 0, 0x01000000, 0, 0x01000000},
      {"2008: NAN2008 and ABS2008 set", 1, 0, 0, FPU_CSR_NAN2008 | FPU_CSR_ABS2008},
      {"2008 with read-only bits", 1, 0, FPU_CSR_NAN2008 | FPU_CSR_ABS2008, 0},
      {"2008 with ABS2008 read-only", 1, 0x01000000, FPU_CSR_ABS2008, 0x01000000 | FPU_CSR_NAN2008},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cpu_data[0].fcsr_fixed = c.fixed;
    cpu_data[0].fcsr_ro_mask = c.ro_mask;
    task.thread.fpu.fcsr = 0xFFFFFFFF;  // whatever the old program left
    struct arch_elf_state st = {0, 0, c.nan_2008};
    mips_set_personality_nan(&st);
    EXPECT_EQ(c.fcsr, task.thread.fpu.fcsr);
  }
}

// Read implies execute in every case except a stack marked EXSTACK_DISABLE_X on a CPU with
// CPU_OPT_RIXI; both option settings are checked.
TEST_F(Elf, ReadImpliesExec) {
  struct elf32_hdr h = ehdr32(0);
  for (bool rixi : {false, true}) {
    cpu_data[0].option_bits = rixi ? CPU_OPT_RIXI : 0;
    EXPECT_EQ(1, mips_elf_read_implies_exec(&h, 0)) << "no stack request";
    EXPECT_EQ(1, mips_elf_read_implies_exec(&h, 2)) << "executable stack asked for";
    EXPECT_EQ(rixi ? 0 : 1, mips_elf_read_implies_exec(&h, EXSTACK_DISABLE_X)) << "rixi " << rixi;
  }
}

}  // namespace
