// ELF file headers as programs carry them: the 32- and 64-bit file and program headers.
#pragma once

#include <vorex/types.h>

#define EI_NIDENT 16
#define EI_CLASS 4
#define ELFCLASS32 1
#define ELFCLASS64 2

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
static_assert(sizeof(struct elf32_hdr) == 52 && __builtin_offsetof(struct elf32_hdr, e_flags) == 36);

struct elf64_hdr {
  u8 e_ident[EI_NIDENT];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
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
static_assert(sizeof(struct elf32_phdr) == 32);

struct elf64_phdr {
  u32 p_type;
  u32 p_flags;
  u64 p_offset;
  u64 p_vaddr;
  u64 p_paddr;
  u64 p_filesz;
  u64 p_memsz;
  u64 p_align;
};
static_assert(sizeof(struct elf64_phdr) == 56 && __builtin_offsetof(struct elf64_phdr, p_filesz) == 32);
