// Kernel and module parameters: the record that names a parameter and its storage, the type
// operations that convert between text and storage, and the command-line word parser.
//
// The record layout is shared with the "__param" section of loadable module files, so on the
// kernel's own (o32) build its size and offsets are fixed.
#pragma once

#include <vorex/compiler.h>
#include <vorex/param_order.h>
#include <vorex/registry.h>
#include <vorex/slab.h>
#include <vorex/standin.h>
#include <vorex/types.h>

struct module;
struct kernel_param;

// Set in kernel_param_ops::flags when the setter accepts a word without "=value".
#define KERNEL_PARAM_OPS_FL_NOARG (1u << 0)
// Set in kernel_param::flags for parameters whose setting taints the kernel.
#define KERNEL_PARAM_FL_UNSAFE (1u << 0)

struct kernel_param_ops {
  u32 flags;
  // Parses `val` (NULL when the word had no value) into the storage: 0 or a negative errno.
  int (*set)(const char *val, const struct kernel_param *kp);
  // Writes the value as text into a page-sized buffer, no trailing newline; length or -errno.
  int (*get)(char *buffer, const struct kernel_param *kp);
  // Releases memory the setter allocated.
  void (*free)(void *arg);
};

// Storage of a fixed-buffer string parameter.
struct param_string {
  u32 maxlen;  // buffer size including the NUL
  char *string;
};

// Storage of an array parameter.
struct param_array {
  u32 max;       // number of elements
  u32 elemsize;  // bytes per element
  unsigned int *num;  // receives the count set, or NULL
  const struct kernel_param_ops *ops;  // element type
  void *elem;
};

struct kernel_param {
  const char *name;
  struct module *mod;
  const struct kernel_param_ops *ops;
  u16 perm;
  s8 level;
  u8 flags;
  union {
    void *arg;
    const struct param_string *str;
    const struct param_array *arr;
  };
};

#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct kernel_param) == 20, "module files carry 20-byte records");
static_assert(__builtin_offsetof(struct kernel_param, mod) == 4);
static_assert(__builtin_offsetof(struct kernel_param, ops) == 8);
static_assert(__builtin_offsetof(struct kernel_param, perm) == 12);
static_assert(__builtin_offsetof(struct kernel_param, level) == 14);
static_assert(__builtin_offsetof(struct kernel_param, flags) == 15);
static_assert(__builtin_offsetof(struct kernel_param, arg) == 16);
static_assert(sizeof(struct kernel_param_ops) == 16);
#endif

// The kernel's own parameter table.
extern const struct kernel_param __start___param[];
extern const struct kernel_param __stop___param[];

// Registers a built-in parameter record: `name` (from <vorex/param_order.h>, which gives its
// place in the table), its type operations, sysfs mode, flags and storage. Level -1, no module.
#define VX_PARAM(name, ops, perm, flags, arg)                                                  \
  VX_ORDERED_RECORD("__param", "__param_slot_", vx::registry_key(param_order, name),         \
                    ".word %1, 0, %2\n\t.half %3\n\t.byte -1, %4\n\t.word %5", "i"(name), \
                    "i"(ops), "n"(perm), "n"(flags), "i"(arg))
// A parameter of the kernel's own (no module prefix) stored in `var` of the standard `type`.
#define core_param(name, var, type, perm) VX_PARAM(#name, &param_ops_##type, perm, 0, &var)
// A parameter whose owner is not built yet, registered from the owner's stand-in file with
// storage of its own there.
#define VX_STANDIN_PARAM(owner, name, ops, perm, flags, arg) \
  VX_PARAM(name, ops, perm, flags, arg);                     \
  VX_STANDIN_ENTRY(#owner, "parameter", name)

// Handler for words that match no record: (name, value or NULL, doing, arg) -> 0 or -errno.
typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

// Applies the words of `args` (cut in place) to the `num` records of `params`. Records whose level
// lies outside min_level..max_level are skipped; unmatched words go to `unknown` (or fail with
// -ENOENT). Returns NULL when everything applied, the text after a lone "--" word, or the last
// error as an error pointer. Failures are logged and do not stop the parse.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown);

// Name equality with '-' and '_' treated as the same character.
bool parameqn(const char *a, const char *b, size_t n);
bool parameq(const char *a, const char *b);

// The owner's parameter mutex (param_lock for the kernel's own, mod == NULL).
void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

// Logs and taints when a parameter marked unsafe is about to be set.
void param_check_unsafe(const struct kernel_param *kp);

// Calls each record's free operation on its storage (a module's parameters when it goes away).
void destroy_params(const struct kernel_param *params, unsigned num);

// slab_is_available() (<vorex/slab.h>) tells whether the slab allocator can serve
// allocated-string parameters; before that a charp parameter keeps a pointer into the parsed text.

extern const struct kernel_param_ops param_ops_byte, param_ops_short, param_ops_ushort,
    param_ops_int, param_ops_uint, param_ops_long, param_ops_ulong, param_ops_ullong,
    param_ops_charp, param_ops_string, param_ops_bool, param_ops_bool_enable_only,
    param_ops_invbool, param_ops_bint, param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
