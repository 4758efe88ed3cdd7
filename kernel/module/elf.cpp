// The module file itself: the checks of the header and sections, the module information, and
// the layout of the sections in the core and init areas. Nothing here touches kernel state, so
// the tests run it over crafted images natively.
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/log2.h>
#include <vorex/module_elf.h>
#include <vorex/printk.h>
#include <vorex/string.h>

namespace {

// Largest area the loader lays out; keeps every size and offset sum inside 32 bits.
constexpr u64 MAX_AREA = 0x40000000;

// The sum is taken in 64 bits so that a large offset cannot wrap past the image end: offset
// 0xfffffff0 with size 0x20 gives 0x100000010, which is more than any `len`.
bool ends_in_image(const load_info *info, const elf32_shdr *s) {
  return (u64)s->sh_offset + s->sh_size <= info->len;
}

// A section the loader reads from the image: present in it, not "no bits".
bool readable(const load_info *info, unsigned int idx) {
  const elf32_shdr *s = &info->sechdrs[idx];
  // Index 0 is the null section header, so it never counts as readable.
  return idx != 0 && s->sh_type != SHT_NOBITS && ends_in_image(info, s);
}

// A string table whose every name ends inside it.
bool string_table_ok(const load_info *info, unsigned int idx) {
  if (!readable(info, idx)) return false;
  const elf32_shdr *s = &info->sechdrs[idx];
  // The size must be non-zero before reading its last byte; `readable` has already put that byte
  // inside the image. A table ending in NUL lets `strcmp` and `strlen` on any name starting inside
  // it stop inside it.
  return s->sh_size && ((const char *)info->hdr)[s->sh_offset + s->sh_size - 1] == '\0';
}

int check_header(const load_info *info) {
  const elf32_hdr *hdr = info->hdr;
  // The length is checked before any header field is read.
  if (info->len < sizeof(*hdr)) return -ENOEXEC;
  if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0 || hdr->e_type != ET_REL || hdr->e_machine != EM_MIPS ||
      hdr->e_ident[EI_CLASS] != ELFCLASS32 || (hdr->e_flags & MODULE_BAD_EFLAGS) != 0 ||
      hdr->e_shentsize != sizeof(elf32_shdr))
    return -ENOEXEC;
  // `e_shoff < len` comes first so that `len - e_shoff` cannot underflow. For example, len 1000,
  // shoff 900 and three 40-byte headers need 120 bytes but only 100 remain, so the image is
  // rejected.
  if (hdr->e_shoff >= info->len || (u64)hdr->e_shnum * sizeof(elf32_shdr) > info->len - hdr->e_shoff)
    return -ENOEXEC;
  return 0;
}

// Section names, alignments and the ALLOC sizes the layout adds up.
int check_sections(const load_info *info) {
  unsigned int shnum = info->hdr->e_shnum;
  if (!string_table_ok(info, info->hdr->e_shstrndx)) return -ENOEXEC;
  u32 names = info->sechdrs[info->hdr->e_shstrndx].sh_size;
  u64 total = 0;
  for (unsigned int i = 1; i < shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    // The name offset must start inside the section-name table; its final NUL bounds the rest of
    // the name.
    if (s->sh_name >= names) return -ENOEXEC;
    if (s->sh_addralign && !is_power_of_2(s->sh_addralign)) return -ENOEXEC;
    // Each ALLOC section adds its size plus its alignment, which bounds the padding `get_offset`
    // can insert before it: size 10 with alignment 16 adds 26.
    if (s->sh_flags & SHF_ALLOC) total += (u64)s->sh_size + (s->sh_addralign ? s->sh_addralign : 1);
  }
  // A total below MAX_AREA keeps the 32-bit offsets and sizes of `layout_sections` from wrapping.
  return total < MAX_AREA ? 0 : -ENOEXEC;
}

int check_symbols(const load_info *info) {
  unsigned int shnum = info->hdr->e_shnum;
  // This runs only after `module_check_image` found an SHT_SYMTAB, so `index.sym` names a real
  // section. `index.str` comes from that section's sh_link and is checked here.
  const elf32_shdr *symsec = &info->sechdrs[info->index.sym];
  if (info->index.str >= shnum || !readable(info, info->index.sym) || !string_table_ok(info, info->index.str) ||
      symsec->sh_size % sizeof(elf32_sym))
    return -ENOEXEC;
  u32 strsize = info->sechdrs[info->index.str].sh_size;
  auto *syms = (const elf32_sym *)((const char *)info->hdr + symsec->sh_offset);
  for (unsigned int i = 0; i < symsec->sh_size / sizeof(elf32_sym); i++) {
    if (syms[i].st_name >= strsize) return -ENOEXEC;
    // Reserved indices such as SHN_ABS pass. Ordinary indices must name an existing section.
    if (syms[i].st_shndx != SHN_UNDEF && syms[i].st_shndx < SHN_LORESERVE && syms[i].st_shndx >= shnum)
      return -ENOEXEC;
  }
  return 0;
}

// Every relocation section names sections that exist; those the loader applies hit their
// target's bytes and name symbols that exist.
int check_relocations(const load_info *info) {
  unsigned int shnum = info->hdr->e_shnum;
  u32 nsyms = info->sechdrs[info->index.sym].sh_size / sizeof(elf32_sym);
  for (unsigned int i = 1; i < shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    if (s->sh_type != SHT_REL && s->sh_type != SHT_RELA) continue;
    // Both links are checked for every REL and RELA section, including those skipped below,
    // because other code indexes `sechdrs` with them.
    if (s->sh_link >= shnum || s->sh_info >= shnum) return -ENOEXEC;
    const elf32_shdr *target = &info->sechdrs[s->sh_info];
    // Only REL sections whose target is allocated get their records checked; RELA sections pass
    // after the index check.
    if (s->sh_type != SHT_REL || !(target->sh_flags & SHF_ALLOC)) continue;
    if (!readable(info, i) || s->sh_size % sizeof(elf32_rel)) return -ENOEXEC;
    auto *rel = (const elf32_rel *)((const char *)info->hdr + s->sh_offset);
    for (unsigned int r = 0; r < s->sh_size / sizeof(elf32_rel); r++) {
      // Each relocation patches a 4-byte word, so the word must fit in the target. The size is
      // tested first so that `sh_size - 4` cannot underflow. With size 8, offsets 0 to 4 pass.
      if (target->sh_size < 4 || rel[r].r_offset > target->sh_size - 4) return -ENOEXEC;
      if (ELF32_R_SYM(rel[r].r_info) >= nsyms) return -ENOEXEC;
    }
  }
  return 0;
}

// Tables the loader reads as arrays of records must hold whole records.
int check_tables(const load_info *info) {
  static const struct {
    const char *name;
    u32 record;
  } tables[] = {{"__param", 20}, {"__ksymtab", 8}, {"__ex_table", 8}, {"__dbe_table", 8}};
  for (const auto &t : tables) {
    unsigned int idx = find_sec(info, t.name);
    // An index of 0 means the table is absent. `find_sec` reads `secstrings`, so this must run
    // after it is set.
    if (idx && info->sechdrs[idx].sh_size % t.record) return -ENOEXEC;
  }
  return 0;
}

}  // namespace

unsigned int find_sec(const load_info *info, const char *name) {
  for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
    const elf32_shdr *s = &info->sechdrs[i];
    // Only allocated sections are searched, and the first match wins. `secstrings` must already
    // point at the name table.
    if ((s->sh_flags & SHF_ALLOC) && strcmp(info->secstrings + s->sh_name, name) == 0) return i;
  }
  return 0;
}

int module_check_image(load_info *info, int flags) {
  int err = check_header(info);
  if (err) return err;
  // `sechdrs` is set only once `check_header` has proved that the whole header table lies in the
  // image.
  info->sechdrs = (elf32_shdr *)((char *)info->hdr + info->hdr->e_shoff);
  unsigned int shnum = info->hdr->e_shnum;
  for (unsigned int i = 1; i < shnum; i++) {
    // NOBITS sections take no bytes in the file, so they have no extent to check.
    if (info->sechdrs[i].sh_type != SHT_NOBITS && !ends_in_image(info, &info->sechdrs[i])) {
      printk(KERN_ERR "Module len %lu truncated\n", info->len);
      return -ENOEXEC;
    }
  }
  // `check_sections` indexes `sechdrs` with `e_shstrndx`, so the index is bounded first.
  if (info->hdr->e_shstrndx >= shnum) return -ENOEXEC;
  err = check_sections(info);
  if (err) return err;
  info->secstrings = (char *)info->hdr + info->sechdrs[info->hdr->e_shstrndx].sh_offset;

  // An index of 0 means versions are ignored or absent.
  info->index.vers = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : find_sec(info, "__versions");
  info->index.info = find_sec(info, ".modinfo");
  if (info->index.info && !string_table_ok(info, info->index.info)) return -ENOEXEC;
  // Read in place, never copied.
  info->sechdrs[info->index.vers].sh_flags &= ~SHF_ALLOC;
  info->sechdrs[info->index.info].sh_flags &= ~SHF_ALLOC;

  info->index.sym = 0;
  // The first symbol table found is used. Its sh_link gives the string table, which
  // `check_symbols` validates.
  for (unsigned int i = 1; i < shnum; i++) {
    if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
      info->index.sym = i;
      info->index.str = info->sechdrs[i].sh_link;
      break;
    }
  }

  info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
  if (!info->index.mod) {
    printk(KERN_WARNING "No module found in object\n");
    return -ENOEXEC;
  }
  const elf32_shdr *modsec = &info->sechdrs[info->index.mod];
  // Being readable and at least MODULE_RECORD_SIZE bytes long puts the whole module record inside
  // the image.
  if (!readable(info, info->index.mod) || modsec->sh_size < MODULE_RECORD_SIZE) return -ENOEXEC;
  const char *record = (const char *)info->hdr + modsec->sh_offset;
  // A NUL must appear within MODULE_NAME_LEN bytes so that `info->name` is a terminated string.
  if (!memchr(record + MODULE_RECORD_NAME, '\0', MODULE_NAME_LEN)) return -ENOEXEC;
  info->name = record + MODULE_RECORD_NAME;

  if (!info->index.sym) {
    printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", info->name);
    return -ENOEXEC;
  }
  // `check_relocations` counts symbols from the symbol table, which `check_symbols` has validated
  // by then.
  err = check_symbols(info);
  if (!err) err = check_relocations(info);
  if (!err) err = check_tables(info);
  if (err) return err;
  info->strtab = (char *)info->hdr + info->sechdrs[info->index.str].sh_offset;
  // This stays 0 when the module has no per-CPU section. `elf_type` compares symbol indices
  // against it.
  info->index.pcpu = find_sec(info, ".data..percpu");
  return 0;
}

char *get_modinfo(const load_info *info, const char *tag) {
  if (!info->index.info) return nullptr;
  const elf32_shdr *s = &info->sechdrs[info->index.info];
  char *p = (char *)info->hdr + s->sh_offset, *end = p + s->sh_size;
  size_t taglen = strlen(tag);
  // The section ends in a NUL (checked), so every string ends inside it.
  for (; p < end; p += strlen(p) + 1) {
    // The `=` test makes tag "license" match "license=GPL" but not "licenses=x". The value after
    // the `=` is returned in place.
    if (strncmp(p, tag, taglen) == 0 && p[taglen] == '=') return p + taglen + 1;
  }
  return nullptr;
}

namespace {

// Places one section at the end of an area: its offset there.
u32 get_offset(unsigned int *size, elf32_shdr *sechdr) {
  u32 align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
  // For example, area size 10 with alignment 8 puts the section at offset 16, and the area grows
  // to 16 plus its size.
  u32 ret = ALIGN(*size, align);
  *size = ret + sechdr->sh_size;
  return ret;
}

// The test is a prefix match, so both ".init.text" and ".init.data" go to the init area.
bool is_init_name(const char *name) { return strncmp(name, ".init", 5) == 0; }

}  // namespace

void layout_sections(load_info *info, module_layout *core, module_layout *init) {
  // (flags that must be set, flags that must be clear), one pair per round.
  static const u32 masks[][2] = {
      {SHF_EXECINSTR | SHF_ALLOC, 0},
      {SHF_ALLOC, SHF_WRITE},
      {SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
      {SHF_WRITE | SHF_ALLOC, 0},
      {SHF_ALLOC, 0},
  };
  unsigned int shnum = info->hdr->e_shnum;
  // ~0u marks a section not yet placed. Each section is placed at most once, in the first round
  // whose masks fit; non-ALLOC sections are never placed and keep ~0u.
  for (unsigned int i = 0; i < shnum; i++) info->sechdrs[i].sh_entsize = ~0u;

  // Pass 0 fills the core area with sections whose names lack the ".init" prefix; pass 1 fills the
  // init area with the rest.
  for (int pass = 0; pass < 2; pass++) {
    module_layout *l = pass == 0 ? core : init;
    for (unsigned int m = 0; m < 5; m++) {
      for (unsigned int i = 0; i < shnum; i++) {
        elf32_shdr *s = &info->sechdrs[i];
        // Trace an ALLOC|WRITE section: round 0 lacks EXECINSTR, round 1 forbids WRITE, and round
        // 2 needs RO_AFTER_INIT, so it lands in round 3. Plain ALLOC read-only data lands in round
        // 1.
        if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) || s->sh_entsize != ~0u ||
            is_init_name(info->secstrings + s->sh_name) != (pass == 1))
          continue;
        // INIT_OFFSET_MASK in `sh_entsize` marks an offset in the init area; `is_core_symbol`
        // tests it.
        s->sh_entsize = get_offset(&l->size, s) | (pass == 1 ? INIT_OFFSET_MASK : 0);
      }
      // Each boundary is the area size after its round: end of text, end of read-only data, and
      // end of ro-after-init data. In the init area the last boundary is set equal to `ro_size`.
      if (m == 0) l->text_size = l->size;
      if (m == 1) l->ro_size = l->size;
      if (m == 2) l->ro_after_init_size = pass == 0 ? l->size : l->ro_size;
    }
  }
}

bool is_core_symbol(const elf32_sym *src, const elf32_shdr *sechdrs, unsigned int shnum) {
  // Undefined symbols, nameless symbols and reserved or out-of-range indices are never core.
  if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name) return false;
  const elf32_shdr *sec = sechdrs + src->st_shndx;
  // Only symbols in executable sections placed in the core area are kept.
  return (sec->sh_flags & SHF_ALLOC) && (sec->sh_flags & SHF_EXECINSTR) && !(sec->sh_entsize & INIT_OFFSET_MASK);
}

void layout_symtab(load_info *info, module_layout *core, module_layout *init) {
  elf32_shdr *symsect = &info->sechdrs[info->index.sym];
  elf32_shdr *strsect = &info->sechdrs[info->index.str];
  unsigned int shnum = info->hdr->e_shnum;

  // The full table goes to the init area.
  symsect->sh_flags |= SHF_ALLOC;
  // The full table is marked ALLOC and placed in the init area.
  symsect->sh_entsize = get_offset(&init->size, symsect) | INIT_OFFSET_MASK;

  // The core copy: symbol 0 and the core symbols, then their names.
  auto *src = (const elf32_sym *)((const char *)info->hdr + symsect->sh_offset);
  // The first loop only counts: kept symbols and the bytes their names need, each with its NUL.
  // Symbol 0 is always kept.
  unsigned int nsrc = symsect->sh_size / sizeof(*src), ndst = 0, strtab_size = 0;
  for (unsigned int i = 0; i < nsrc; i++) {
    if (i == 0 || is_core_symbol(src + i, info->sechdrs, shnum)) {
      strtab_size += strlen(info->strtab + src[i].st_name) + 1;
      ndst++;
    }
  }
  info->symoffs = ALIGN(core->size, symsect->sh_addralign ? symsect->sh_addralign : 1);
  // The symbols start at the aligned end of the core area, and their names follow directly. For
  // core size 100, alignment 4 and 3 symbols of 16 bytes each, `symoffs` is 100 and `stroffs` is
  // 148.
  info->stroffs = core->size = info->symoffs + ndst * sizeof(elf32_sym);
  core->size += strtab_size;

  strsect->sh_flags |= SHF_ALLOC;
  strsect->sh_entsize = get_offset(&init->size, strsect) | INIT_OFFSET_MASK;

  // The init-time symbol table record: three words.
  init->size = ALIGN(init->size, alignof(void *));
  info->init_typeoffs = init->size;
  init->size += 3 * sizeof(void *);
}

char elf_type(const elf32_sym *sym, const load_info *info) {
  // Weak binding is tested first, so a weak undefined symbol is reported as 'w' rather than 'U',
  // and a weak object as 'v'.
  if (ELF32_ST_BIND(sym->st_info) == STB_WEAK) return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
  if (sym->st_shndx == SHN_UNDEF) return 'U';
  // Symbols in the per-CPU section are reported as absolute. When there is no such section, index
  // 0 was already caught as undefined.
  if (sym->st_shndx == SHN_ABS || sym->st_shndx == info->index.pcpu) return 'a';
  if (sym->st_shndx >= SHN_LORESERVE) return '?';
  const elf32_shdr *sec = &info->sechdrs[sym->st_shndx];
  if (sec->sh_flags & SHF_EXECINSTR) return 't';
  if (sec->sh_flags & SHF_ALLOC) {
    // Allocated sections without file bytes are bss.
    if (sec->sh_type == SHT_NOBITS) return 'b';
    return (sec->sh_flags & SHF_WRITE) ? 'd' : 'r';
  }
  if (sec->sh_type == SHT_NOBITS) return 'b';
  // Non-allocated debug sections report 'n'; everything else unclassified reports '?'.
  if (strncmp(info->secstrings + sec->sh_name, ".debug", 6) == 0) return 'n';
  return '?';
}
