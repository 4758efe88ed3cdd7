// Start-up helpers shared by the boot code: boot options, initcalls and the command-line copies.
#pragma once

#include <vorex/boot_option_order.h>
#include <vorex/compiler.h>
#include <vorex/initcall_order.h>
#include <vorex/registry.h>
#include <vorex/standin.h>
#include <vorex/types.h>

// ---- Boot options ----

// One boot option: its text, its handler and whether it runs in the early pass. An ordinary
// handler returns non-zero when it consumed the word; an early one returns non-zero when the
// value was malformed.
struct obs_kernel_param {
  const char *str;
  int (*setup_func)(char *);
  int early;
};
#if !defined(VOREX_NATIVE)
static_assert(sizeof(struct obs_kernel_param) == 12, "boot-option records are 12 bytes");
#endif

// The option table, in the init data.
extern const struct obs_kernel_param __setup_start[], __setup_end[];

// Registers `fn` as the handler of the option `str` (a text of <vorex/boot_option_order.h>,
// which gives its place in the table). __setup handlers run in the ordinary pass, early_param
// handlers in the early pass.
#define __vx_setup_record(str, fn, early)                                                  \
  VX_ORDERED_RECORD(".init.setup", "__setup_slot_", vx::registry_key(boot_option_order, str), \
                    ".word %1, %2, %3", "i"(str), "i"(fn), "n"(early))
#define __setup(str, fn) __vx_setup_record(str, fn, 0)
#define early_param(str, fn) __vx_setup_record(str, fn, 1)

// An option whose owner is not built yet, registered from the owner's stand-in file: the
// handler keeps the text it was given (the value for early options, the rest of the word
// otherwise); an ordinary one consumes its word, an early one reports success.
// The owner is named by its directory, kept as text before any macro could expand a piece of
// the path. Only the option table refers to the handler, so its one declaration is here.
#define __vx_standin_option(owner, owner_dir, str, fn, early) \
  static char *fn##_text __initdata;                          \
  int fn(char *text);                                         \
  VX_STANDIN(owner) int __init fn(char *text) {               \
    fn##_text = text;                                         \
    return !(early);                                          \
  }                                                           \
  __vx_setup_record(str, fn, early);                          \
  VX_STANDIN_ENTRY(owner_dir, "option", str)
#define VX_STANDIN_SETUP(owner, str, fn) __vx_standin_option(owner, #owner, str, fn, 0)
#define VX_STANDIN_EARLY_PARAM(owner, str, fn) __vx_standin_option(owner, #owner, str, fn, 1)

// Size of every command-line buffer, the terminating zero included.
#define VX_COMMAND_LINE_SIZE 4096

// Runs the early options of boot_command_line, once.
void parse_early_param();
// Hands every word of `cmdline` (cut in place) to the early option handlers.
void parse_early_options(char *cmdline);

// Fallback handlers of the command-line passes (see parse_args).
int do_early_param(char *param, char *val, const char *doing, void *arg);
int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
int repair_env_string(char *param, char *val, const char *doing, void *arg);

// Arguments and environment of the first user program: 32 entries plus the program name (or
// the first environment string) plus the terminating NULL.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern char *execute_command;
extern char *ramdisk_execute_command;
// Set when init would get too many arguments ("init") or environment strings ("env"); the
// panic waits until the console is up.
extern const char *panic_later, *panic_param;
extern int reset_devices;

extern char *saved_command_line;

// The start-up code's own options (reached through the option table): "init=", "rdinit=",
// "reset_devices", and the early "loglevel", "quiet" and "debug".
int init_setup(char *str);
int rdinit_setup(char *str);
int set_reset_devices(char *str);
int loglevel(char *str);
int quiet_kernel(char *str);
int debug_kernel(char *str);

// The generic start-up, entered from the architecture's boot code with the boot CPU set up.
VX_EXTERN_C [[noreturn]] void start_kernel();

// ---- Initcalls ----

typedef int (*initcall_t)();

extern bool initcall_debug;

// Runs one initcall (also a module's init function): its result, or -EPERM when the
// "initcall_blacklist=" option named it. Reports timing with initcall_debug and repairs a
// preemption count or interrupt state the call left changed.
int do_one_initcall(initcall_t fn);

// Adds the pieces of a comma-separated list to the blacklist; returns 0 (the word goes on).
int initcall_blacklist(char *str);

// Registers the "rootfs" file-system type that mnt_init mounts as the first root: 0 or an error.
int init_rootfs();
// True when fn's symbol name is on the blacklist.
bool initcall_blacklisted(initcall_t fn);

// Initcall levels: "early" initcalls run before the second CPU starts, then the levels 0 to 7
// ("pure", "core", "postcore", "arch", "subsys", "fs", "device", "late"; "rootfs" runs as the
// end of "fs").
// Within a level initcalls run in link order, except in the early and pure levels, whose order
// is fixed by <vorex/initcall_order.h>: their entries go to numbered sections that the linker
// sorts, each with its name in a parallel table (for the boot-registry check).
#define ___define_initcall(fn, id) \
  static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn
#define ___define_ordered_initcall(fn, id, list)                                           \
  VX_ORDERED_RECORD(".initcall" #id ".init", "__initcall_" #id "_slot_",                  \
                    vx::registry_key(list, #fn),                                          \
                    ".word %1\n\t.pushsection .init.initcall_names." #id ".%c0,\"a\"\n\t" \
                    ".balign 4\n\t.word %2\n\t.popsection",                              \
                    "i"(fn), "i"(#fn))
#define early_initcall(fn) ___define_ordered_initcall(fn, early, initcall_early_order)
#define pure_initcall(fn) ___define_ordered_initcall(fn, 0, initcall_pure_order)
#define core_initcall(fn) ___define_initcall(fn, 1)
#define postcore_initcall(fn) ___define_initcall(fn, 2)
#define arch_initcall(fn) ___define_initcall(fn, 3)
#define subsys_initcall(fn) ___define_initcall(fn, 4)
#define fs_initcall(fn) ___define_initcall(fn, 5)
#define rootfs_initcall(fn) ___define_initcall(fn, rootfs)
#define device_initcall(fn) ___define_initcall(fn, 6)
#define late_initcall(fn) ___define_initcall(fn, 7)
#define module_init(fn) device_initcall(fn)
// Console drivers' start-up, run by console_init before the initcall levels, in link order.
#define console_initcall(fn) static initcall_t __initcall_##fn##con __used __section(".con_initcall.init") = fn
extern initcall_t __con_initcall_start[], __con_initcall_end[];

extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
// Names of the early and pure initcalls, parallel to their entries.
extern const char *const __initcall_early_names_start[], *const __initcall_early_names_end[];
extern const char *const __initcall0_names_start[], *const __initcall0_names_end[];
