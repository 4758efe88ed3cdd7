// Module references: a record provided by a module holds a reference while it is in use.
#pragma once

struct module;

// True when a reference was taken: always for built-in code (null), false when the module is
// going away.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);

// The module side of the symbol table: module counterparts of the kallsyms lookups.
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset, char **modname,
                                  char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, struct module *mod, unsigned long addr),
                                   void *data);
