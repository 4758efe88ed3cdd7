// The MIPS part of a loadable module: its bus-error fix-up table and the HI16 relocations that
// wait for their LO16 partner, and the relocation handlers the loader calls.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct exception_table_entry;
struct module;

// A HI16 relocation seen but not applied yet: its word is only known once the LO16 that
// follows gives the low half of the addend.
struct mips_hi16 {
  struct mips_hi16 *next;
  u32 *addr;     // the instruction word, where it is relocated now
  u32 value;     // the symbol's value
};

struct mod_arch_specific {
  struct list_head dbe_list;  // on the global list of modules with a bus-error table
  const struct exception_table_entry *dbe_start;
  const struct exception_table_entry *dbe_end;
  struct mips_hi16 *r_mips_hi16_list;  // pending HI16 relocations, newest first
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct mod_arch_specific) == 20, "the module record keeps 20 bytes for it");
#endif

// Relocation types the loader handles.
#define R_MIPS_NONE 0
#define R_MIPS_32 2
#define R_MIPS_26 4
#define R_MIPS_HI16 5
#define R_MIPS_LO16 6
#define R_MIPS_PC16 10
#define R_MIPS_PC21_S2 60
#define R_MIPS_PC26_S2 61
// Entries of the handler table, indexed by type.
#define MIPS_RELOC_TYPES 62
static_assert(R_MIPS_PC26_S2 == MIPS_RELOC_TYPES - 1);

// One relocation's context. `location` is where the word is written now; `loc_addr` is the
// address it will run at (the same in the kernel; a test relocates a buffer for another base).
struct mips_reloc {
  const char *modname;
  struct mips_hi16 **pending;
  u32 *location;
  u32 loc_addr;
};

// Applies relocation `type` against symbol value v: 0, or -8, -12 or -22 after a message
// naming the module.
int mips_apply_reloc(const struct mips_reloc *r, unsigned int type, u32 v);
// Frees every pending HI16 record and empties the list.
void mips_free_hi16_list(struct mips_hi16 **pending);

struct elf32_rel;
struct elf32_sym;
// Applies `count` REL entries to a section whose bytes are at `target` and will run at
// `target_addr` (of `target_size` bytes), against the symbol table `syms` (with names in
// `strtab`): 0 or a negative errno after a message. Pending HI16 records never outlive it.
int mips_apply_relocate_rel(const char *modname, struct mips_hi16 **pending, const struct elf32_rel *rel,
                            unsigned int count, const struct elf32_sym *syms, const char *strtab, void *target,
                            u32 target_addr);

// The bus-error fix-up of the instruction at addr in a module's "__dbe_table", or null.
const struct exception_table_entry *search_module_dbetables(unsigned long addr);

// ---- The loader's platform hooks ----
struct elf32_hdr;
struct elf32_shdr;

// Executable memory for a module area (from the vmalloc range), freed with module_memfree.
void *module_alloc(unsigned long size);
void module_memfree(void *addr);
// module_frob_arch_sections (<asm/tlmips-core.h>) adjusts the sections before layout.
// Room to leave before a section in its area.
unsigned int arch_mod_section_prepend(struct module *mod, unsigned int section);
// Applies the REL section `relsec` (its target already at its final address).
int apply_relocate(struct elf32_shdr *sechdrs, const char *strtab, unsigned int symindex, unsigned int relsec,
                   struct module *mod);
// After relocation: registers the module's bus-error table. 0 or a negative errno.
int module_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, struct module *mod);
// At unload (or a failed load): forgets the bus-error table.
void module_arch_cleanup(struct module *mod);
// Before the init area is freed.
void module_arch_freeing_init(struct module *mod);
