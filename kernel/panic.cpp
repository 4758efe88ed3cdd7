// The last resort: panic, which stops the system and reboots after a delay or stays halted; the
// bracket around oops reports with its end marker; warnings; and the taint mask that says what
// made later reports less trustworthy.
#include <asm/delay.h>
#include <asm/traps.h>
#include <vorex/bug.h>
#include <vorex/console.h>
#include <vorex/debug_locks.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/kernel.h>
#include <vorex/kmsg_dump.h>
#include <vorex/moduleparam.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/random.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

// The wait loop advances by this many milliseconds per mdelay.
#define PANIC_TIMER_STEP 100
// The indicator toggles every 3600 / 18 = 200 milliseconds.
#define PANIC_BLINK_SPD 18

// Bit n is set by add_taint(n). It is read with relaxed loads and set with an atomic or, so
// concurrent taints never lose a bit.
unsigned long tainted_mask;
int panic_on_oops;
int panic_on_warn;
int pause_on_oops;
int panic_timeout;
// Holds -1 until a CPU claims the panic by compare-exchanging its id in; any other CPU that panics
// later stops.
int panic_cpu = -1;
// When false, the NMI printk buffers are also flushed before the other CPUs are stopped, not only
// after the notifiers.
static bool crash_kexec_post_notifiers;
static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);
static int spin_counter;
// Zero means no id has been drawn yet; after the draw, each end marker increments it.
static u64 oops_id;

ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

static long no_blink(int) { return 0; }
// The hook is called with the alternating state, and its return is added to the elapsed
// milliseconds. panic substitutes no_blink when it is unset.
long (*panic_blink)(int state);

// ---- Taint ----

struct tnt {
  u8 bit;
  char true_c;
  char false_c;
};
// Table order sets each character's position after "Tainted: ".
static const struct tnt tnts[] = {
    {1, 'F', ' '},  {2, 'S', ' '},  {3, 'R', ' '},  {4, 'M', ' '},  {5, 'B', ' '},
    {6, 'U', ' '},  {7, 'D', ' '},  {8, 'A', ' '},  {9, 'W', ' '},  {10, 'C', ' '},
    {11, 'I', ' '}, {12, 'O', ' '}, {13, 'E', ' '}, {14, 'L', ' '}, {15, 'K', ' '},
};

// The static buffer holds the prefix, one character per table entry, and the terminator that
// sizeof("Tainted: ") counts. For example, a mask with only bit 9 gives "Tainted: ", eight spaces,
// 'W' and six spaces. Each call overwrites the previous result.
const char *print_tainted() {
  static char buf[sizeof(tnts) / sizeof(tnts[0]) + sizeof("Tainted: ")];
  unsigned long mask = __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED);
  if (!mask) {
    strcpy(buf, "Not tainted");
    return buf;
  }
  char *s = buf + sprintf(buf, "Tainted: ");
  for (const struct tnt &t : tnts) *s++ = (mask & (1ul << t.bit)) ? t.true_c : t.false_c;
  *s = 0;
  return buf;
}

int test_taint(unsigned flag) { return (__atomic_load_n(&tainted_mask, __ATOMIC_RELAXED) >> flag) & 1; }
unsigned long get_taint() { return __atomic_load_n(&tainted_mask, __ATOMIC_RELAXED); }

// Lock debugging is switched off only for LOCKDEP_NOW_UNRELIABLE, and the message appears only
// when debug_locks_off returns nonzero.
void add_taint(unsigned flag, int lockdep_ok) {
  if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
    printk(KERN_WARNING "Disabling lock debugging due to kernel taint\n");
  __atomic_fetch_or(&tainted_mask, 1ul << flag, __ATOMIC_SEQ_CST);
}

// ---- Panic ----

[[noreturn]] void panic_smp_self_stop() {
  for (;;) barrier();
}

[[noreturn]] static void nmi_panic_self_stop() { panic_smp_self_stop(); }

// Runs the same election as panic. If this CPU already owns the panic, it returns instead of
// panicking again; if another CPU owns it, this CPU stops.
void nmi_panic(struct pt_regs *, const char *msg) {
  int cpu = smp_processor_id();
  int old = -1;
  if (__atomic_compare_exchange_n(&panic_cpu, &old, cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    panic("%s", msg);
  else if (old != cpu)
    nmi_panic_self_stop();
}

// Waits `ms` milliseconds in 100 ms steps, driving the indicator every 200 ms.
static long panic_wait(long ms, bool forever) {
  // Static, so the indicator phase carries over from the timed wait into the endless one.
  static int state;
  long i_next = 0;
  // With forever the bound is ignored. For example, ms of 3000 gives 30 steps with a toggle every
  // second step.
  for (long i = 0; forever || i < ms; i += PANIC_TIMER_STEP) {
    if (i >= i_next) {
      state ^= 1;
      i += panic_blink(state);
      i_next = i + 3600 / PANIC_BLINK_SPD;
    }
    mdelay(PANIC_TIMER_STEP);
  }
  return 0;
}

// Interrupts go off before the election. The message goes into a static buffer so it outlives the
// formatting and can be passed to the notifiers and repeated in the end line.
void panic(const char *fmt, ...) {
  static char buf[1024];
  local_irq_disable();
  int this_cpu = smp_processor_id();
  int old = -1;
  // A CPU that loses to another stops here. The owner itself may re-enter, for example after
  // nmi_panic, and continues.
  if (!__atomic_compare_exchange_n(&panic_cpu, &old, this_cpu, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) &&
      old != this_cpu)
    panic_smp_self_stop();

  // A console that was silenced with level 0 stays silent; otherwise every level is shown.
  if (console_loglevel) console_loglevel = 15;
  bust_spinlocks(1);
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);

  if (!crash_kexec_post_notifiers) printk_nmi_flush_on_panic();
  smp_send_stop();
  atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
  printk_nmi_flush_on_panic();
  kmsg_dump(KMSG_DUMP_PANIC);

  bust_spinlocks(0);
  debug_locks_off();
  console_flush_on_panic();

  if (!panic_blink) panic_blink = no_blink;
  // A positive timeout waits that many seconds and then restarts, a negative one restarts at once,
  // and 0 stays halted, printing the end line and blinking forever.
  if (panic_timeout > 0) {
    printk(KERN_EMERG "Rebooting in %d seconds..", panic_timeout);
    panic_wait((long)panic_timeout * 1000, false);
  }
  if (panic_timeout != 0) emergency_restart();
  printk(KERN_EMERG "---[ end Kernel panic - not syncing: %s\n", buf);
  local_irq_enable();
  panic_wait(0, true);
  for (;;) barrier();
}

void vx_assert_fail(const char *file, int line, const char *expr) {
  panic("assertion failed at %s:%d: %s", file, line, expr);
}

// ---- Oops bracket ----

// One oopsing CPU prints; with pause_on_oops the others wait for it, and for the pause after.
static void do_oops_enter_exit() {
  unsigned long flags;
  spin_lock_irqsave(&pause_on_oops_lock, flags);
  if (pause_on_oops_flag == 0) {
    pause_on_oops_flag = 1;
  } else if (!spin_counter) {
    spin_counter = pause_on_oops;
    do {
      spin_unlock(&pause_on_oops_lock);
      mdelay(1000);
      spin_lock(&pause_on_oops_lock);
    } while (--spin_counter);
    pause_on_oops_flag = 0;
  } else {
    while (spin_counter) {
      spin_unlock(&pause_on_oops_lock);
      mdelay(1);
      spin_lock(&pause_on_oops_lock);
    }
  }
  spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

// Printing is allowed only while no CPU holds the oops flag.
bool oops_may_print() { return pause_on_oops_flag == 0; }

void oops_enter() {
  debug_locks_off();
  if (pause_on_oops) do_oops_enter_exit();
}

static void init_oops_id_value() {
  if (!oops_id)
    get_random_bytes(&oops_id, sizeof(oops_id));
  else
    oops_id++;
}

// Draws the id at late init, so the first end marker does not depend on an earlier draw.
static int __init init_oops_id() {
  init_oops_id_value();
  return 0;
}
late_initcall(init_oops_id);

// Each marker advances the id, so two reports from one boot carry different ids.
void print_oops_end_marker() {
  init_oops_id_value();
  printk(KERN_WARNING "---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

// The pause runs before the end marker and the message-log dump.
void oops_exit() {
  if (pause_on_oops) do_oops_enter_exit();
  print_oops_end_marker();
  kmsg_dump(KMSG_DUMP_OOPS);
}

// ---- Warnings ----

void __warn(const char *file, int line, void *caller, unsigned taint, struct pt_regs *regs, const char *fmt,
            va_list *args) {
  printk(KERN_WARNING "------------[ cut here ]------------\n");
  if (file)
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %s:%d %pS\n", smp_processor_id(), task_pid_nr(current), file,
           line, caller);
  else
    printk(KERN_WARNING "WARNING: CPU: %d PID: %d at %pS\n", smp_processor_id(), task_pid_nr(current), caller);
  if (args) vprintk(fmt, *args);
  // When panic_on_warn is set, the stack dump and the taint are never reached.
  if (panic_on_warn) {
    // A warning on the panic path must not panic again.
    panic_on_warn = 0;
    panic("panic_on_warn set ...\n");
  }
  print_modules();
  if (regs)
    show_regs(regs);
  else
    dump_stack();
  print_oops_end_marker();
  // LOCKDEP_STILL_OK leaves lock debugging on.
  add_taint(taint, LOCKDEP_STILL_OK);
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The return address is the caller of warn_slowpath_fmt, which %pS prints as the warning site.
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, fmt, &args);
  va_end(args);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  __warn(file, line, __builtin_return_address(0), taint, nullptr, fmt, &args);
  va_end(args);
}

void warn_slowpath_null(const char *file, int line) {
  __warn(file, line, __builtin_return_address(0), TAINT_WARN, nullptr, nullptr, nullptr);
}

// ---- Options ----

static int __init oops_setup(char *s) {
  // "oops" without a value is rejected; any value other than "panic" is accepted and ignored.
  if (!s) return -EINVAL;
  if (!strcmp(s, "panic")) panic_on_oops = 1;
  return 0;
}
early_param("oops", oops_setup);

// Each entry binds a runtime-writable option to its variable; "panic" holds the reboot timeout in
// seconds.
VX_PARAM("panic", &param_ops_int, 0644, 0, &panic_timeout);
VX_PARAM("pause_on_oops", &param_ops_int, 0644, 0, &pause_on_oops);
VX_PARAM("panic_on_warn", &param_ops_int, 0644, 0, &panic_on_warn);
VX_PARAM("crash_kexec_post_notifiers", &param_ops_bool, 0644, 0, &crash_kexec_post_notifiers);
