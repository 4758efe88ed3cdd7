// The module file: ELF32 sections, symbols and REL relocations as the loader reads them, the
// state of one load, and the loader's checks and layout that depend on nothing but the file.
#pragma once

#include <vorex/elf.h>
#include <vorex/types.h>

#define ET_REL 1
#define EV_CURRENT 1

#define SHT_PROGBITS 1
#define SHT_SYMTAB 2
#define SHT_STRTAB 3
#define SHT_RELA 4
#define SHT_NOTE 7
#define SHT_NOBITS 8
#define SHT_REL 9

#define SHF_WRITE 0x1u
#define SHF_ALLOC 0x2u
#define SHF_EXECINSTR 0x4u
// The loader's own marks: read-only after init, and relocations already applied elsewhere.
#define SHF_RO_AFTER_INIT 0x00200000u
#define SHF_RELA_LIVEPATCH 0x00100000u

#define SHN_UNDEF 0
#define SHN_LORESERVE 0xff00u
#define SHN_LIVEPATCH 0xff20u
#define SHN_ABS 0xfff1u
#define SHN_COMMON 0xfff2u

#define STB_LOCAL 0
#define STB_GLOBAL 1
#define STB_WEAK 2
#define STT_OBJECT 1
#define STT_FUNC 2
#define ELF32_ST_BIND(i) ((i) >> 4)
#define ELF32_ST_TYPE(i) ((i) & 0xf)
#define ELF32_R_SYM(i) ((i) >> 8)
#define ELF32_R_TYPE(i) ((i) & 0xff)

// Header flags a module may not carry: the n32 ABI, 64-bit FP registers, and any ABI but O32.
#define EF_MIPS_ABI2 0x20u
#define EF_MIPS_FP64 0x200u
#define EF_MIPS_ABI 0xf000u
#define EF_MIPS_ABI_O32 0x1000u
#define MODULE_BAD_EFLAGS 0xe220u
static_assert(MODULE_BAD_EFLAGS == (EF_MIPS_ABI2 | EF_MIPS_FP64 | (EF_MIPS_ABI & ~EF_MIPS_ABI_O32)));

struct elf32_shdr {
  u32 sh_name;
  u32 sh_type;
  u32 sh_flags;
  u32 sh_addr;
  u32 sh_offset;
  u32 sh_size;
  u32 sh_link;
  u32 sh_info;
  u32 sh_addralign;
  u32 sh_entsize;
};
static_assert(sizeof(struct elf32_shdr) == 40);

struct elf32_sym {
  u32 st_name;
  u32 st_value;
  u32 st_size;
  u8 st_info;
  u8 st_other;
  u16 st_shndx;
};
static_assert(sizeof(struct elf32_sym) == 16 && __builtin_offsetof(struct elf32_sym, st_shndx) == 14);

struct elf32_rel {
  u32 r_offset;
  u32 r_info;
};
static_assert(sizeof(struct elf32_rel) == 8);

// Longest module name, its NUL included.
#define MODULE_NAME_LEN 60
// Size of the module record a file must carry in ".gnu.linkonce.this_module".
#define MODULE_RECORD_SIZE 340
// The name's place in that record.
#define MODULE_RECORD_NAME 12

// finit_module flags.
#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2

// The state of one load, gathered from the image.
struct load_info {
  const char *name;  // the module's name, from its record
  struct elf32_hdr *hdr;
  unsigned long len;
  struct elf32_shdr *sechdrs;
  char *secstrings;
  char *strtab;
  unsigned long symoffs, stroffs, init_typeoffs, core_typeoffs;
  struct {
    unsigned int sym, str, mod, vers, info, pcpu;
  } index;
};

// One area's layout: where it is and the end of each part, text first.
struct module_layout {
  void *base;
  unsigned int size;
  unsigned int text_size;
  unsigned int ro_size;
  unsigned int ro_after_init_size;
};

// The offset of an init-area section carries this bit while laying out.
#define INIT_OFFSET_MASK (1u << 31)

// Checks the header and the section table of the image at info->hdr (info->len bytes) and
// fills info's section indexes and name: 0, or -ENOEXEC (a truncated section is reported by its
// message, the rest of a malformed file without one). `flags` are finit_module's. Also checks
// what later steps index with: names, symbols, relocation entries and the tables' sizes.
int module_check_image(struct load_info *info, int flags);
// The first ALLOC section called name, or 0.
unsigned int find_sec(const struct load_info *info, const char *name);
// The value of "tag=" in ".modinfo", or null.
char *get_modinfo(const struct load_info *info, const char *tag);
// Lays the ALLOC sections out in the core and init areas (offsets in sh_entsize, init ones with
// INIT_OFFSET_MASK), then the symbol tables (the full one in init, the core copy in core).
void layout_sections(struct load_info *info, struct module_layout *core, struct module_layout *init);
void layout_symtab(struct load_info *info, struct module_layout *core, struct module_layout *init);
// Whether a symbol stays in the core copy of the symbol table.
bool is_core_symbol(const struct elf32_sym *src, const struct elf32_shdr *sechdrs, unsigned int shnum);
// The one-letter type of a symbol for the symbol tables ("t", "d", "U", ...).
char elf_type(const struct elf32_sym *sym, const struct load_info *info);
