// Start-up helpers shared by the boot code: boot options, initcalls and the command-line copies.
#pragma once

#include <vorex/compiler.h>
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

// ---- Initcalls ----

typedef int (*initcall_t)();

extern bool initcall_debug;

// Runs one initcall (also a module's init function): its result, or -EPERM when the
// "initcall_blacklist=" option named it. Reports timing with initcall_debug and repairs a
// preemption count or interrupt state the call left changed.
int do_one_initcall(initcall_t fn);

// Adds the pieces of a comma-separated list to the blacklist; returns 0 (the word goes on).
int initcall_blacklist(char *str);
// True when fn's symbol name is on the blacklist.
bool initcall_blacklisted(initcall_t fn);

// Initcall levels: "early" initcalls run before the second CPU starts, then the levels 0 to 7
// ("pure", "core", "postcore", "arch", "subsys", "fs", "device", "late"; "rootfs" runs as the
// end of "fs").
#define ___define_initcall(fn, id) \
  static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn
#define early_initcall(fn) ___define_initcall(fn, early)
#define pure_initcall(fn) ___define_initcall(fn, 0)
#define core_initcall(fn) ___define_initcall(fn, 1)
#define postcore_initcall(fn) ___define_initcall(fn, 2)
#define arch_initcall(fn) ___define_initcall(fn, 3)
#define subsys_initcall(fn) ___define_initcall(fn, 4)
#define fs_initcall(fn) ___define_initcall(fn, 5)
#define rootfs_initcall(fn) ___define_initcall(fn, rootfs)
#define device_initcall(fn) ___define_initcall(fn, 6)
#define late_initcall(fn) ___define_initcall(fn, 7)
#define module_init(fn) device_initcall(fn)

extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
