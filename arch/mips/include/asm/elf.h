// The MIPS hooks of the ELF loader: the floating-point ABI a program asks for, its NaN encoding,
// and whether its readable mappings are also executable.
#pragma once

#include <vorex/types.h>

struct file;

// MIPS e_flags bits.
#define EF_MIPS_FP64 0x00000200u    // 64-bit FP registers (the old o32 FP64 flag)
#define EF_MIPS_NAN2008 0x00000400u // IEEE 754-2008 NaN encoding
// The ABI-flags program header: at least 24 bytes, the FP ABI in byte 7.
#define PT_MIPS_ABIFLAGS 0x70000003u
inline constexpr unsigned int MIPS_ABIFLAGS_SIZE = 24;
inline constexpr unsigned int MIPS_ABIFLAGS_FP_ABI = 7;
// FP ABI values (byte 7 of the ABI flags).
#define MIPS_ABI_FP_UNKNOWN 0
#define MIPS_ABI_FP_OLD_64 4

// What the loader keeps of one exec for these hooks.
struct arch_elf_state {
  int fp_abi;         // the program's FP ABI
  int interp_fp_abi;  // its interpreter's
  int nan_2008;       // 1: 2008 NaN encoding, 0: legacy
};
#define INIT_ARCH_ELF_STATE {MIPS_ABI_FP_UNKNOWN, MIPS_ABI_FP_UNKNOWN, -1}

// The stack-executable state the loader passes: the program asked for a non-executable stack.
#define EXSTACK_DISABLE_X 1

// 1 when the program's readable mappings are also executable: unless it asked for a
// non-executable stack on a CPU that can enforce it.
int mips_elf_read_implies_exec(const void *elf_ex, int exstack);
// Each program header of the program (is_interp 0) or its interpreter (1): records the FP ABI of
// the ABI-flags header. 0, -EINVAL (header too short), -EIO (short read) or a read error.
int arch_elf_pt_proc(const void *ehdr, const void *phdr, struct file *elf, bool is_interp,
                     struct arch_elf_state *state);
// After the headers: 0, -ENOEXEC when the kernel does not run the program's NaN encoding, -ELIBBAD
// when the interpreter's differs.
int arch_check_elf(const void *ehdr, bool has_interpreter, const void *interp_ehdr, struct arch_elf_state *state);
// The new program's FP register mode (fixed on this system: nothing to choose) and its FCSR.
void mips_set_personality_fp(struct arch_elf_state *state);
void mips_set_personality_nan(struct arch_elf_state *state);
