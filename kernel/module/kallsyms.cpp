// The module side of the symbol table: names of addresses in module memory, addresses of module
// symbols, and the module records of /proc/kallsyms.
//
// A module's active table is its full ELF symbol table while init runs and the cut-down core copy
// afterwards; the loader publishes the switch and frees the init copy only after an RCU-sched
// grace period, so every reader here runs with preemption disabled and reads `kallsyms` once.
#include <vorex/errno.h>
#include <vorex/kallsyms.h>
#include <vorex/module.h>
#include <vorex/preempt.h>
#include <vorex/string.h>

#include "internal.h"

namespace {

const char *symbol_name(const struct mod_kallsyms *ks, unsigned int i) {
  return ks->strtab + ks->symtab[i].st_name;
}

bool within_area(unsigned long addr, const struct module_layout *layout, unsigned long size) {
  return addr - (unsigned long)layout->base < size;
}

// Assembler mapping symbols ("$a", "$x", "$t", "$d", alone or followed by ".") name no code.
bool is_mapping_symbol(const char *name) {
  if (name[0] != '$') return false;
  if (!strchr("axtd", name[1]) || !name[1]) return false;
  return name[2] == '\0' || name[2] == '.';
}

bool is_local_label(const char *name) { return name[0] == '.' && name[1] == 'L'; }

// The symbol of mod covering addr: its name (in the table), size and offset; null when none.
const char *get_ksymbol(struct module *mod, unsigned long addr, unsigned long *size, unsigned long *offset) {
  const struct mod_kallsyms *ks = READ_ONCE(mod->kallsyms);
  unsigned long nextval;
  if (within_area(addr, &mod->init_layout, mod->init_layout.size))
    nextval = (unsigned long)mod->init_layout.base + mod->init_layout.text_size;
  else
    nextval = (unsigned long)mod->core_layout.base + mod->core_layout.text_size;

  unsigned int best = 0;
  for (unsigned int i = 1; i < ks->num_symtab; i++) {
    const struct elf32_sym *sym = &ks->symtab[i];
    const char *name = symbol_name(ks, i);
    if (sym->st_shndx == 0 || !name[0] || is_local_label(name) || is_mapping_symbol(name)) continue;
    if (sym->st_value <= addr && sym->st_value > ks->symtab[best].st_value) best = i;
    if (sym->st_value > addr && sym->st_value < nextval) nextval = sym->st_value;
  }
  if (!best) return nullptr;
  if (size) *size = nextval - ks->symtab[best].st_value;
  if (offset) *offset = addr - ks->symtab[best].st_value;
  return symbol_name(ks, best);
}

// The first formed module whose core or init area holds addr.
struct module *module_holding(unsigned long addr) {
  for (module &mod : list_entries(&modules, module, list)) {
    if (READ_ONCE(mod.state) == MODULE_STATE_UNFORMED) continue;
    if (within_area(addr, &mod.core_layout, mod.core_layout.size) ||
        within_area(addr, &mod.init_layout, mod.init_layout.size))
      return &mod;
  }
  return nullptr;
}

// Whether mod exports name with this value.
bool exported_by(const struct module *mod, const char *name, unsigned long value) {
  for (unsigned int i = 0; i < mod->num_syms; i++)
    if (mod->syms[i].value == value && !strcmp(mod->syms[i].name, name)) return true;
  return false;
}

unsigned long symbol_in_module(struct module *mod, const char *name) {
  const struct mod_kallsyms *ks = READ_ONCE(mod->kallsyms);
  for (unsigned int i = 0; i < ks->num_symtab; i++)
    if (!strcmp(name, symbol_name(ks, i)) && ks->symtab[i].st_info != 'U') return ks->symtab[i].st_value;
  return 0;
}

}  // namespace

const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                                  char *namebuf) {
  preempt_guard guard;
  struct module *mod = __module_address(addr);
  if (!mod) return nullptr;
  if (modname) *modname = mod->name;
  const char *name = get_ksymbol(mod, addr, size, offset);
  if (!name) return nullptr;
  // The name is copied before the module can go away under the caller.
  strlcpy(namebuf, name, KSYM_NAME_LEN);
  return namebuf;
}

int lookup_module_symbol_name(unsigned long addr, char *symname) {
  preempt_guard guard;
  struct module *mod = module_holding(addr);
  if (!mod) return -ERANGE;
  const char *name = get_ksymbol(mod, addr, nullptr, nullptr);
  if (!name) return -ERANGE;
  strlcpy(symname, name, KSYM_NAME_LEN);
  return 0;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name) {
  preempt_guard guard;
  struct module *mod = module_holding(addr);
  if (!mod) return -ERANGE;
  const char *sym = get_ksymbol(mod, addr, size, offset);
  if (!sym) return -ERANGE;
  if (modname) strlcpy(modname, mod->name, MODULE_NAME_LEN);
  if (name) strlcpy(name, sym, KSYM_NAME_LEN);
  return 0;
}

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported) {
  preempt_guard guard;
  for (module &mod : list_entries(&modules, module, list)) {
    if (READ_ONCE(mod.state) == MODULE_STATE_UNFORMED) continue;
    const struct mod_kallsyms *ks = READ_ONCE(mod.kallsyms);
    if (symnum < ks->num_symtab) {
      const struct elf32_sym *sym = &ks->symtab[symnum];
      *value = sym->st_value;
      *type = (char)sym->st_info;
      strlcpy(name, symbol_name(ks, symnum), KSYM_NAME_LEN);
      strlcpy(module_name, mod.name, MODULE_NAME_LEN);
      *exported = exported_by(&mod, name, *value);
      return 0;
    }
    symnum -= ks->num_symtab;
  }
  return -ERANGE;
}

unsigned long module_kallsyms_lookup_name(const char *name) {
  preempt_guard guard;
  const char *colon = strchr(name, ':');
  if (colon) {
    struct module *mod = find_module_all(name, (size_t)(colon - name), false);
    return mod ? symbol_in_module(mod, colon + 1) : 0;
  }
  for (module &mod : list_entries(&modules, module, list)) {
    if (READ_ONCE(mod.state) == MODULE_STATE_UNFORMED) continue;
    unsigned long value = symbol_in_module(&mod, name);
    if (value) return value;
  }
  return 0;
}

int module_kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, struct module *mod, unsigned long addr),
                                   void *data) {
  // The callback may sleep: the list is held still by the loader's lock instead of RCU-sched.
  mutex_guard guard(&module_mutex);
  for (module &mod : list_entries(&modules, module, list)) {
    if (mod.state == MODULE_STATE_UNFORMED) continue;
    const struct mod_kallsyms *ks = mod.kallsyms;
    for (unsigned int i = 0; i < ks->num_symtab; i++) {
      int ret = fn(data, symbol_name(ks, i), &mod, ks->symtab[i].st_value);
      if (ret) return ret;
    }
  }
  return 0;
}
