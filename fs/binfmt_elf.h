// The ELF loader's pure parts: header acceptance, the program-header table's bounds, the span of
// the loadable segments, the segment range check, and the auxiliary vector with the initial stack
// pointer. They touch no task or file, so the native tests run them as they are.
#pragma once

#include <vorex/elf.h>
#include <vorex/types.h>

// The ELF page size and where programs go.
inline constexpr unsigned long ELF_MIN_ALIGN = 4096;
inline constexpr unsigned long ELF_STACK_TOP = 0x7ffff000ul;
// Position-independent programs start at two thirds of the user space.
inline constexpr unsigned long ELF_ET_DYN_BASE = 0x80000000ul / 3 * 2;
static_assert(ELF_ET_DYN_BASE == 0x55555554ul && ELF_STACK_TOP == 0x7ffff000ul);
// The program-header table is read in one piece of at most a page: 128 headers.
inline constexpr unsigned int ELF_MAX_PHDR_BYTES = 4096;
inline constexpr unsigned int ELF_MAX_PHNUM = 65536 / sizeof(struct elf32_phdr);
// A PT_INTERP path with its NUL.
inline constexpr unsigned int ELF_MAX_INTERP = 4096;
// The saved auxiliary vector: 18 pairs, the end pair and room to spare.
inline constexpr unsigned int AT_VECTOR_SIZE = 44;
// The longest argument or environment string the stack walk accepts, with its NUL.
inline constexpr unsigned long ELF_MAX_ARG_STRLEN = 131072;
static_assert(ELF_MAX_INTERP == 4096 && ELF_MAX_PHDR_BYTES == 4096 && AT_VECTOR_SIZE == 44 &&
              ELF_MAX_ARG_STRLEN == 131072);

// e_flags this kernel refuses: N32 objects and the 64-bit FPU register model; the ABI field must
// be empty or O32.
inline constexpr u32 EF_MIPS_ABI2 = 0x20;
inline constexpr u32 ELF_REFUSED_FLAGS = EF_MIPS_ABI2 | 0x200;  // and asm/elf.h's EF_MIPS_FP64
inline constexpr u32 EF_MIPS_ABI = 0xf000;
inline constexpr u32 EF_MIPS_ABI_O32 = 0x1000;

// The magic, the 32-bit class, EM_MIPS and the flags (not the type, not the byte order).
bool elf_check_arch(const struct elf32_hdr *hdr);
// What a program must be before anything is read: elf_check_arch plus the magic and a type of
// ET_EXEC or ET_DYN. The caller adds "the file can be mapped".
bool elf_check_header(const struct elf32_hdr *hdr);
// The size in bytes of the program-header table to read: entry size 32, 1 to 2048 entries, at
// most 4096 bytes; -ENOEXEC otherwise.
int elf_phdrs_size(const struct elf32_hdr *hdr);
// From the page start of the first PT_LOAD to the end of the last (address plus memory size);
// 0 without PT_LOAD.
unsigned long total_mapping_size(const struct elf32_phdr *phdrs, int nr);
// A loadable segment placed at bias + p_vaddr fits the user space: address below the top, file
// size not above memory size, memory size and end within the user space.
bool elf_segment_fits(const struct elf32_phdr *phdr, unsigned long bias);

// The values of the auxiliary vector; platform 0 leaves AT_PLATFORM out.
struct elf_aux_values {
  u32 sysinfo_ehdr;
  u32 hwcap;
  u32 phdr;
  u32 phnum;
  u32 base;
  u32 entry;
  u32 uid, euid, gid, egid;
  u32 secure;
  u32 random;
  u32 execfn;
  u32 platform;
};
// Fills the (type, value) pairs in the order the C library expects, the end pair last, zeroes the
// rest of the AT_VECTOR_SIZE words, and returns the number of words used (end pair included).
int elf_fill_auxv(u32 *auxv, const struct elf_aux_values *v);
// The initial stack pointer under `p` (the lowest byte of the random bytes and strings): room for
// the vector's `auxv_words` words, argc, the argument and environment pointers with their null
// words, rounded down to 16 bytes. The vector ends up just above the environment's null word.
unsigned long elf_initial_sp(unsigned long p, int auxv_words, int argc, int envc);

// The handler record (the kernel side, binfmt_elf.cpp), and its removal from the registry.
struct vorex_binfmt;
extern struct vorex_binfmt elf_format;
void exit_elf_binfmt();
