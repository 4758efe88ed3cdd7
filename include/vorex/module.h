// Loadable modules: the module record, its states and references, exported symbols and the
// address lookups other code asks about module memory.
//
// The record's layout is part of the module file format (a file carries an image of it in
// ".gnu.linkonce.this_module"), so on the kernel's own build its offsets are fixed.
#pragma once

#include <asm/module.h>
#include <vorex/atomic.h>
#include <vorex/kernel.h>
#include <vorex/list.h>
#include <vorex/module_elf.h>
#include <vorex/module_kobject.h>
#include <vorex/mutex.h>
#include <vorex/registry.h>
#include <vorex/types.h>

struct exception_table_entry;
struct kernel_param;
struct module_attribute;
struct module_sect_attrs;
struct module_notes_attrs;
struct notifier_block;

enum module_state {
  MODULE_STATE_LIVE = 0,
  MODULE_STATE_COMING = 1,
  MODULE_STATE_GOING = 2,
  MODULE_STATE_UNFORMED = 3,
};

// An entry of an exported-symbol table; tables are sorted by name.
struct kernel_symbol {
  unsigned long value;
  const char *name;
};

// A module's symbol table for address lookups: ELF symbols whose info byte holds a type letter.
struct mod_kallsyms {
  struct elf32_sym *symtab;
  unsigned int num_symtab;
  char *strtab;
};

struct module {
  enum module_state state;
  struct list_head list;
  char name[MODULE_NAME_LEN];
  struct module_kobject mkobj;
  struct module_attribute *modinfo_attrs;
  const char *version;
  const char *srcversion;
  struct kobject *holders_dir;
  const struct kernel_symbol *syms;
  u32 reserved0;
  unsigned int num_syms;
  struct mutex param_lock;
  struct kernel_param *kp;
  unsigned int num_kp;
  u32 reserved1[3];
  bool async_probe_requested;
  u8 padding[3];
  u32 reserved2[3];
  unsigned int num_exentries;
  const struct exception_table_entry *extable;
  int (*init)();
  struct module_layout core_layout;
  struct module_layout init_layout;
  struct mod_arch_specific arch;
  unsigned long taints;
  struct mod_kallsyms *kallsyms;
  struct mod_kallsyms core_kallsyms;
  struct module_sect_attrs *sect_attrs;
  struct module_notes_attrs *notes_attrs;
  char *args;
  void *percpu;
  unsigned int percpu_size;
  struct list_head source_list;  // module_use records of the modules that use this one
  struct list_head target_list;  // module_use records of the modules this one uses
  void (*exit)();
  atomic_t refcnt;  // references + 1; 0 while being removed
};

#if !defined(VOREX_NATIVE)
static_assert(__builtin_offsetof(struct module, state) == 0 && __builtin_offsetof(struct module, list) == 4 &&
              __builtin_offsetof(struct module, name) == MODULE_RECORD_NAME &&
              __builtin_offsetof(struct module, mkobj) == 72 && __builtin_offsetof(struct module, syms) == 140 &&
              __builtin_offsetof(struct module, num_syms) == 148 &&
              __builtin_offsetof(struct module, param_lock) == 152 && __builtin_offsetof(struct module, kp) == 168 &&
              __builtin_offsetof(struct module, num_kp) == 172 &&
              __builtin_offsetof(struct module, async_probe_requested) == 188 &&
              __builtin_offsetof(struct module, num_exentries) == 204 &&
              __builtin_offsetof(struct module, extable) == 208 && __builtin_offsetof(struct module, init) == 212 &&
              __builtin_offsetof(struct module, core_layout) == 216 &&
              __builtin_offsetof(struct module, init_layout) == 236 && __builtin_offsetof(struct module, arch) == 256 &&
              __builtin_offsetof(struct module, taints) == 276 && __builtin_offsetof(struct module, kallsyms) == 280 &&
              __builtin_offsetof(struct module, args) == 304 &&
              __builtin_offsetof(struct module, source_list) == 316 &&
              __builtin_offsetof(struct module, exit) == 332 && __builtin_offsetof(struct module, refcnt) == 336,
              "module files carry this record");
static_assert(sizeof(struct module) == MODULE_RECORD_SIZE);
static_assert(sizeof(struct kernel_symbol) == 8 && sizeof(struct module_layout) == 20);
static_assert(sizeof(enum module_state) == 4);
#endif
// A module's taint bits and their letters, in the order they print.
static_assert(TAINT_FORCED_MODULE == 1 && TAINT_STAGING == 10 && TAINT_OUT_OF_TREE == 12);

// One dependency: `source` uses a symbol of `target` and holds a reference on it.
struct module_use {
  struct list_head source_list;
  struct list_head target_list;
  struct module *source, *target;
};

// The version magic every module file must carry.
#define VERMAGIC_STRING "4.8.3 SMP mod_unload TLMIPS 32BIT "

// Every module, newest first. Writers hold module_mutex; lock-free readers walk it with
// preemption disabled and skip unformed modules.
extern struct list_head modules;
extern struct mutex module_mutex;
extern int modules_disabled;

// ---- References ----

// True when a reference was taken: always for built-in code (null), false when the module is
// going away.
bool try_module_get(struct module *mod);
// Raises the count of a module the caller already holds a reference on; null is ignored.
void __module_get(struct module *mod);
// Drops a reference; a put at 0 only warns. Null is ignored.
void module_put(struct module *mod);
// The visible count: references held, the load's own included while init runs.
int module_refcount(struct module *mod);
// Drops a reference and ends the calling kernel thread with `code`.
[[noreturn]] void __module_put_and_exit(struct module *mod, long code);

// print_modules (<vorex/kernel.h>) lists the loaded modules in crash and warning reports.
// "(O F +)"-style flags of a module into buf (which holds 8 bytes); empty when none apply.
char *module_flags(struct module *mod, char *buf);

// ---- Notifier ----

// Callbacks on module state changes: (notifier, MODULE_STATE_*, module).
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

// ---- Exported symbols and lookups ----

// The kernel's exported-symbol table, sorted by name.
extern const struct kernel_symbol __start___ksymtab[];
extern const struct kernel_symbol __stop___ksymtab[];

// The exported symbol called name in the kernel's table or a formed module's, with its owner
// (null for the kernel) through owner. Caller holds module_mutex or has preemption disabled.
const struct kernel_symbol *find_symbol(const char *name, struct module **owner);
// The address of an exported symbol with a reference on its owner taken, or 0 (absent, or the
// owner is not live).
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);
// Records that `a` uses `b` (one record and reference per pair): 0, -EBUSY while b is coming,
// -ENOENT when b is going, -ENOMEM. Caller holds module_mutex.
int ref_module(struct module *a, struct module *b);

// A formed module by exact name; caller holds module_mutex or has preemption disabled.
struct module *find_module(const char *name);
// The module whose core or init area (or only their text) holds addr; preemption disabled.
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);

// The entry of a faulting instruction in the formed modules' exception tables, or null.
const struct exception_table_entry *search_module_extables(unsigned long addr);

// Kernel text and data by address.
bool core_kernel_text(unsigned long addr);
bool core_kernel_data(unsigned long addr);
bool __kernel_text_address(unsigned long addr);
bool kernel_text_address(unsigned long addr);
bool func_ptr_is_kernel_text(void *ptr);

// Exports a kernel function or variable to modules under its plain (C) name. The build sorts
// the table by name and refuses two exports of one name.
#define EXPORT_SYMBOL(sym) VX_EXPORT_SYMBOL_NAMED(sym, #sym)
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
#if defined(VOREX_NATIVE)
#define VX_EXPORT_SYMBOL_NAMED(sym, name) static_assert(sizeof(name) > 1)
#else
// Each record sits in a section of its own named after the symbol, which the link sorts by
// name; the global label makes a second export of one name a link error.
#define VX_EXPORT_SYMBOL_NAMED(sym, name)                                                     \
  [[gnu::used, gnu::section(".discard.registry")]] static void VX_REGISTRY_UNIQUE(__vx_export_)() { \
    __asm__(".pushsection __ksymtab_strings,\"aMS\",@progbits,1\n"                            \
            "__kstrtab_" name ": .asciz \"" name "\"\n"                                       \
            ".popsection\n"                                                                   \
            ".pushsection __ksymtab." name ",\"a\"\n"                                         \
            ".globl __ksymtab_" name "\n"                                                     \
            ".balign 4\n"                                                                     \
            "__ksymtab_" name ": .word %0, __kstrtab_" name "\n"                              \
            ".popsection" ::"i"(&(sym)));                                                     \
  }
#endif

// ---- System calls ----
extern "C" long sys_init_module(void *umod, unsigned long len, const char *uargs);
extern "C" long sys_finit_module(int fd, const char *uargs, int flags);
extern "C" long sys_delete_module(const char *name_user, unsigned int flags);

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
