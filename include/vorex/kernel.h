// Small arithmetic and layout helpers every subsystem uses.
#pragma once

#include <stdarg.h>
#include <vorex/compiler.h>
#include <vorex/types.h>

#define min(a, b) ({ auto __a = (a); auto __b = (b); __a < __b ? __a : __b; })
#define max(a, b) ({ auto __a = (a); auto __b = (b); __a > __b ? __a : __b; })
#define min_t(t, a, b) ({ t __a = (a); t __b = (b); __a < __b ? __a : __b; })
#define max_t(t, a, b) ({ t __a = (a); t __b = (b); __a > __b ? __a : __b; })
#define clamp(v, lo, hi) min(max(v, lo), hi)
#define clamp_t(t, v, lo, hi) min_t(t, max_t(t, v, lo), hi)
#define swap(a, b) do { auto __t = (a); (a) = (b); (b) = __t; } while (0)

#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define ALIGN(x, a) (((x) + ((__typeof__(x))(a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))
#define BIT(n) (1UL << (n))
#define BIT_ULL(n) (1ULL << (n))
#define GENMASK(h, l) (((~0UL) << (l)) & (~0UL >> (BITS_PER_LONG - 1 - (h))))

// Taints: a flag per kind of damage the kernel has seen.
#define TAINT_FORCED_MODULE 1
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_WARN 9
#define TAINT_STAGING 10
#define TAINT_OUT_OF_TREE 12
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1
extern unsigned long tainted_mask;
void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint();
// "Not tainted", or "Tainted: " and one letter (or space) per flag.
const char *print_tainted();

// Panic and oops reports.
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern int panic_cpu;
extern long (*panic_blink)(int state);
extern struct atomic_notifier_head panic_notifier_list;
struct pt_regs;
void nmi_panic(struct pt_regs *regs, const char *msg);
[[noreturn]] void panic_smp_self_stop();
void oops_enter();
void oops_exit();
bool oops_may_print();
void print_oops_end_marker();
void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs, const char *fmt,
            va_list *args);
void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...) __printf(4, 5);
// Restarts at once (after the dumpers ran).
[[noreturn]] void emergency_restart();
// "Modules linked in:" and the loaded modules.
void print_modules();

// The system-wide state word: booting means only the boot CPU runs and nothing may sleep.
enum system_states { SYSTEM_BOOTING, SYSTEM_RUNNING, SYSTEM_HALT, SYSTEM_POWER_OFF, SYSTEM_RESTART };
static_assert(SYSTEM_HALT == 2 && SYSTEM_POWER_OFF == 3 && SYSTEM_RESTART == 4);
extern enum system_states system_state;
