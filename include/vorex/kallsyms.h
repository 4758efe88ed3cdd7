// Symbol names of kernel addresses: the kernel's own table, generated from the linked image, and
// the loaded modules' symbols. Every lookup runs in any context (an oops report, interrupts off):
// none allocates or sleeps.
#pragma once

struct module;

#define KSYM_NAME_LEN 128
// Room for the longest text the sprint_symbol family writes: name, offset and size (up to 64-bit
// natively) and a module name.
#define KSYM_SYMBOL_LEN (KSYM_NAME_LEN + 2 * 18 + 2 + 64 + 4)

// The symbol covering addr: its name in namebuf (KSYM_NAME_LEN bytes), its size and the offset of
// addr in it, and the module's name (NULL for the kernel itself); NULL when no symbol covers it.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf);
// The size of the symbol covering addr and the offset of addr in it; nonzero when one covers it.
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
// The name of the symbol covering addr into symname (KSYM_NAME_LEN bytes): 0 or -ERANGE.
int lookup_symbol_name(unsigned long addr, char *symname);
// Name, size, offset of addr and module name ("" for the kernel) of the symbol covering addr:
// 0 or -ERANGE.
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name);
// The address of the symbol called name (the first of that name; "module:name" searches one
// module), or 0.
unsigned long kallsyms_lookup_name(const char *name);
// Calls fn for every kernel symbol, then every module symbol (mod NULL for the kernel's); stops at
// and returns fn's first nonzero result, 0 when none.
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, struct module *mod, unsigned long addr),
                            void *data);
// "name+0xoff/0xsize [module]", or "0x%lx" for an address no symbol covers; returns the length.
int sprint_symbol(char *buffer, unsigned long address);
// The same without "+0xoff/0xsize".
int sprint_symbol_no_offset(char *buffer, unsigned long address);
// As sprint_symbol for a return address: looks up address - 1, prints the offset of address.
int sprint_backtrace(char *buffer, unsigned long address);
// Prints the sprint_symbol text of address through fmt (one %s) with printk.
void __print_symbol(const char *fmt, unsigned long address);
