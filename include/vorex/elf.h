// ELF file headers as programs carry them: the 32- and 64-bit file and program headers.
#pragma once

#include <vorex/types.h>

// The identification bytes that open both file headers; byte EI_CLASS holds ELFCLASS32 or
// ELFCLASS64 and so tells which header layout follows.
#define EI_NIDENT 16
#define EI_CLASS 4
#define ELFCLASS32 1
#define ELFCLASS64 2

#define ELFMAG "\177ELF"
// Only the four magic bytes are compared, not the terminating 0 of the ELFMAG literal, which is
// why this is 4 and not sizeof(ELFMAG).
#define SELFMAG 4

// File types and the one machine this kernel runs.
#define ET_EXEC 2
#define ET_DYN 3
#define EM_MIPS 8

// Program-header types.
#define PT_NULL 0
#define PT_LOAD 1
#define PT_INTERP 3
// Types from PT_LOPROC to PT_HIPROC are processor-specific; PT_GNU_STACK (0x6474e551) lies below
// that range.
#define PT_LOPROC 0x70000000u
#define PT_HIPROC 0x7fffffffu
#define PT_GNU_STACK 0x6474e551u
static_assert(PT_GNU_STACK == 0x6474e551u);

// Segment permissions.
#define PF_X 0x1u
// The permission bits combine: a readable, executable segment has p_flags 0x5.
#define PF_W 0x2u
#define PF_R 0x4u

// Auxiliary-vector types, as the initial stack carries them.
#define AT_NULL 0
// Each auxiliary-vector entry pairs one of these types with a value, and an AT_NULL entry ends the
// vector.
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
#define AT_RANDOM 25
#define AT_EXECFN 31
#define AT_SYSINFO_EHDR 33
static_assert(AT_PHDR == 3 && AT_PHENT == 4 && AT_PHNUM == 5 && AT_PAGESZ == 6 && AT_BASE == 7 && AT_FLAGS == 8 &&
              AT_ENTRY == 9 && AT_UID == 11 && AT_EUID == 12 && AT_GID == 13 && AT_EGID == 14 &&
              AT_PLATFORM == 15 && AT_HWCAP == 16 && AT_CLKTCK == 17 && AT_SECURE == 23 && AT_RANDOM == 25 &&
              AT_EXECFN == 31 && AT_SYSINFO_EHDR == 33);

// The fields pack with natural alignment and no padding, so the file's bytes map onto the struct
// directly: 16 + 2 + 2 + 4 + 4 * 4 + 6 * 2 = 52.
struct elf32_hdr {
  u8 e_ident[EI_NIDENT];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u32 e_entry;
  u32 e_phoff;
  u32 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(struct elf32_hdr) == 52 && __builtin_offsetof(struct elf32_hdr, e_flags) == 36 &&
              __builtin_offsetof(struct elf32_hdr, e_phoff) == 28 && __builtin_offsetof(struct elf32_hdr, e_phentsize) == 42 &&
              __builtin_offsetof(struct elf32_hdr, e_phnum) == 44);

struct elf64_hdr {
  u8 e_ident[EI_NIDENT];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  // 16 + 2 + 2 + 4 puts e_entry at offset 24, already 8-aligned, so no padding precedes it.
  u64 e_entry;
  u64 e_phoff;
  u64 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(struct elf64_hdr) == 64 && __builtin_offsetof(struct elf64_hdr, e_flags) == 48);

struct elf32_phdr {
  u32 p_type;
  u32 p_offset;
  u32 p_vaddr;
  u32 p_paddr;
  u32 p_filesz;
  u32 p_memsz;
  u32 p_flags;
  u32 p_align;
};
static_assert(sizeof(struct elf32_phdr) == 32 && __builtin_offsetof(struct elf32_phdr, p_filesz) == 16 &&
              __builtin_offsetof(struct elf32_phdr, p_memsz) == 20 && __builtin_offsetof(struct elf32_phdr, p_flags) == 24);

struct elf64_phdr {
  u32 p_type;
  // p_flags comes second here, unlike the 32-bit header, so the six 64-bit fields stay 8-aligned:
  // 4 + 4 + 6 * 8 = 56.
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(struct elf64_phdr) == 56 && __builtin_offsetof(struct elf64_phdr, p_filesz) == 32);

// The MIPS ABI-flags record a PT_MIPS_ABIFLAGS header points at; the loader reads only fp_abi.
struct mips_elf_abiflags_v0 {
  u16 version;
  u8 isa_level;
  u8 isa_rev;
  u8 gpr_size;
  u8 cpr1_size;
  u8 cpr2_size;
  // The u16 and the five bytes before it put fp_abi at offset 7, which leaves isa_ext 4-aligned at
  // offset 8.
  u8 fp_abi;
  u32 isa_ext;
  u32 ases;
  u32 flags1;
  u32 flags2;
};
static_assert(sizeof(struct mips_elf_abiflags_v0) == 24 && __builtin_offsetof(struct mips_elf_abiflags_v0, fp_abi) == 7);
