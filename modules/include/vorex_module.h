/* What a loadable module written in C sees of the kernel: the module record it carries, the
 * init and exit hooks, parameters, exports, and the kernel calls it may link against (by the
 * plain names of the kernel's export table). Layouts here are the kernel's on its o32 build. */
#ifndef VOREX_MODULE_H
#define VOREX_MODULE_H

#include <stdarg.h>
#include <stddef.h>

/* The module record: the file carries it in ".gnu.linkonce.this_module"; the loader keeps
 * the name and the init and exit words (relocated) and fills in the rest. */
struct module {
  char head[12];
  char name[60];
  char middle[212 - 72];
  int (*init)(void);
  char tail[332 - 216];
  void (*exit)(void);
  int refcnt;
};
_Static_assert(sizeof(struct module) == 340, "the loader wants 340 bytes");
_Static_assert(offsetof(struct module, name) == 12 && offsetof(struct module, init) == 212 &&
                   offsetof(struct module, exit) == 332,
               "record layout");

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

#define __init __attribute__((section(".init.text")))
#define __exit __attribute__((section(".exit.text")))
#define module_init(fn) int init_module(void) __attribute__((alias(#fn)));
#define module_exit(fn) void cleanup_module(void) __attribute__((alias(#fn)));

/* Exports: one record per name, in a section the module link sorts by name. */
struct kernel_symbol {
  const void *value;
  const char *name;
};
#define EXPORT_SYMBOL(sym)                                                                 \
  static const char __kstrtab_##sym[] __attribute__((section("__ksymtab_strings"))) = #sym; \
  const struct kernel_symbol __ksymtab_##sym __attribute__((used, section("__ksymtab." #sym))) = { \
      (const void *)&sym, __kstrtab_##sym}

/* Parameters: the 20-byte records of "__param". */
struct kernel_param_ops;
struct kernel_param {
  const char *name;
  struct module *mod;
  const struct kernel_param_ops *ops;
  unsigned short perm;
  signed char level;
  unsigned char flags;
  void *arg;
};
_Static_assert(sizeof(struct kernel_param) == 20, "parameter records are 20 bytes");
extern const struct kernel_param_ops param_ops_int, param_ops_uint, param_ops_bool, param_ops_charp;
#define module_param(var, type, perm)                                                        \
  static const char __param_str_##var[] = #var;                                             \
  static const struct kernel_param __param_##var __attribute__((used, section("__param"), aligned(4))) = { \
      __param_str_##var, THIS_MODULE, &param_ops_##type, perm, -1, 0, &var}

/* Kernel calls. */
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#define KERN_INFO "\0016"
#define KERN_WARNING "\0014"
#define KERN_ERR "\0013"
void *__kmalloc(size_t size, unsigned int flags);
void kfree(const void *p);
_Bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void *__symbol_get(const char *name);
void __symbol_put(const char *name);

/* Character devices: the kernel's file_operations is 31 words, these are the ones a test
 * module fills. */
struct file_operations {
  void *slot[31];
};
enum { FOP_OWNER = 0, FOP_READ = 2, FOP_WRITE = 3, FOP_OPEN = 12, FOP_RELEASE = 14 };
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

#define EFAULT 14
#define ENODEV 19
#define EINVAL 22

#endif
