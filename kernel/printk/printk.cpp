// printk and the consoles: formatting messages into the log, the console registry with its
// "console=" slots and boot consoles, the console lock whose holder prints what others stored,
// deferred output through irq_work, and the start-up options of this area.
#include "internal.h"

#include <asm/delay.h>
#include <vorex/workqueue.h>
#include <vorex/kernel.h>
#include <vorex/bug.h>
#include <vorex/bootmem.h>
#include <vorex/cmdline.h>
#include <vorex/compile.h>
#include <vorex/console.h>
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/debug_locks.h>
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/init.h>
#include <vorex/irq_work.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/log2.h>
#include <vorex/moduleparam.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/ratelimit.h>
#include <vorex/sched.h>
#include <vorex/semaphore.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/wait.h>

// Formats each printk into a static buffer under logbuf_lock and hands it to log_output_text, then
// tries to take the console lock. Whoever holds that lock prints every stored record in
// console_unlock before releasing it. console_unlock first prints the unseen part of the
// continuation line, then walks console_seq up to log_next_seq. After releasing, it checks again
// so records stored meanwhile are not stranded. Deferred callers set per-CPU pending bits and
// queue an irq_work that later prints or wakes log readers. register_console matches consoles
// against the "console=" slot, keeps the CON_CONSDEV console first, and drops boot consoles once a
// real one takes over.
int console_printk[4] = {7, 4, 1, 7};
bool printk_time = true;
bool ignore_loglevel;
// Milliseconds busy-waited before each message is stored.
int printk_delay_msec;
int keep_bootcon;
bool console_suspend_enabled = true;
// Set once a "console=" option has been parsed.
int console_set_on_cmdline;

DECLARE_WAIT_QUEUE_HEAD(log_wait);
DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * 1000, 10);

struct console *console_drivers;
static struct semaphore console_sem = __SEMAPHORE_INITIALIZER(console_sem, 1);
// Set while the semaphore is held and consoles are not suspended; is_console_locked reports it.
static int console_locked;
// Only console_lock sets this. console_unlock then yields between records, which a trylock holder
// must not do.
static int console_may_schedule;
static int console_suspended;
// While a newly registered console replays old records, only it is written to. Cleared at the end
// of console_unlock.
static struct console *exclusive_console;

struct console_cmdline {
  char name[16];
  int index;
  char *options;
};
#define MAX_CMDLINECONSOLES 8
static struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
// Slot in console_cmdline chosen by "console=", or -1 when none.
static int selected_console = -1;
static int preferred_console = -1;

// CPU that holds logbuf_lock inside vprintk_emit, or ~0u. Used to spot printk re-entering itself.
static unsigned int logbuf_cpu = ~0u;
static bool recursion_bug;
static unsigned long oops_timestamp;
// Last log_next_seq seen by console_unlock. A change means log readers should be woken.
static u64 seen_seq;
// Requested boot-time log size, or 0 when no growth is pending.
static u32 new_log_buf_len;

// Per-CPU function that printk calls. NMI entry swaps it for the lock-free writer.
static DEFINE_PER_CPU(printk_func_t, printk_func) = vprintk_default;
static DEFINE_PER_CPU(int, printk_pending);
static void wake_up_klogd_work_func(struct irq_work *);
static DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = {IRQ_WORK_LAZY, {nullptr}, wake_up_klogd_work_func};

static const char recursion_msg[] = "BUG: recent printk recursion!";

void printk_set_func(printk_func_t fn) { __this_cpu_write(printk_func, fn); }

// ---- Storing messages ----

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args) {
  // One static buffer is shared because it is only written under logbuf_lock. LOGLEVEL_SCHED marks
  // a deferred call: the message is stored, but printing is left to the irq_work that
  // printk_deferred queues.
  static char textbuf[LOG_LINE_MAX];
  bool in_sched = false;
  if (level == LOGLEVEL_SCHED) {
    level = LOGLEVEL_DEFAULT;
    in_sched = true;
  }
  for (int i = printk_delay_msec; i > 0; i--) mdelay(1);

  unsigned long flags;
  // Interrupts stay off until logbuf_lock is released, so no interrupt handler on this CPU runs
  // while logbuf_cpu names it.
  local_irq_save(flags);
  unsigned int this_cpu = (unsigned int)smp_processor_id();
  if (unlikely(logbuf_cpu == this_cpu)) {
    // printk went back into itself while this CPU held the log: drop the inner message, unless an
    // oops is on its way out, which must not be lost behind a stuck lock.
    if (!oops_in_progress) {
      recursion_bug = true;
      local_irq_restore(flags);
      return 0;
    }
    // Resets the locks only if the last reset was more than 30000 jiffies ago or lies in the
    // future. This keeps nested calls during one oops from reinitialising them every time.
    if (time_before(jiffies, oops_timestamp) || time_after(jiffies, oops_timestamp + 30000)) {
      oops_timestamp = jiffies;
      debug_locks_off();
      raw_spin_lock_init(&logbuf_lock);
      console_sem_reinit();
    }
  }
  raw_spin_lock(&logbuf_lock);
  logbuf_cpu = this_cpu;

  int printed_len = 0;
  // Logs the dropped recursive message's notice first, at level 2.
  if (unlikely(recursion_bug)) {
    recursion_bug = false;
    printed_len += log_store(0, 2, (enum log_flags)(LOG_PREFIX | LOG_NEWLINE), 0, nullptr, 0, recursion_msg,
                             (u16)strlen(recursion_msg));
  }
  int lost = printk_nmi_take_lost();
  if (unlikely(lost)) {
    char msg[64];
    int n = scnprintf(msg, sizeof(msg), "BAD LUCK: lost %d message(s) from NMI context!", lost);
    printed_len += log_store(0, 2, (enum log_flags)(LOG_PREFIX | LOG_NEWLINE), 0, nullptr, 0, msg, (u16)n);
  }
  // vscnprintf cuts the text to LOG_LINE_MAX and returns the bytes actually written.
  size_t text_len = (size_t)vscnprintf(textbuf, sizeof(textbuf), fmt, args);
  printed_len += log_output_text(facility, level, dict, dictlen, textbuf, text_len);

  // Cleared before the unlock, so the next printk on this CPU is not taken as recursion.
  logbuf_cpu = ~0u;
  raw_spin_unlock(&logbuf_lock);
  local_irq_restore(flags);

  // Whoever gets the console lock prints every pending record, including other CPUs' records. A
  // failed trylock leaves this record to the current holder.
  if (!in_sched && console_trylock()) console_unlock();
  return printed_len;
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
  va_end(args);
  return r;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args); }

int vprintk(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args); }

int printk(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The per-CPU function lets NMI context bypass logbuf_lock.
  int r = __this_cpu_read(printk_func)(fmt, args);
  va_end(args);
  return r;
}

int printk_deferred(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
  va_end(args);
  printk_queue_pending(PRINTK_PENDING_OUTPUT);
  return r;
}

// ---- Deferred work ----

void printk_queue_pending(int bits) {
  // Sets bits with interrupts off so this CPU's irq_work cannot consume the word between the OR
  // and the queueing.
  unsigned long flags;
  local_irq_save(flags);
  *this_cpu_ptr(&printk_pending) |= bits;
  irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
  local_irq_restore(flags);
}

static void wake_up_klogd_work_func(struct irq_work *) {
  // Takes and clears all bits at once. Bits set later queue another run.
  int pending = __atomic_exchange_n(this_cpu_ptr(&printk_pending), 0, __ATOMIC_SEQ_CST);
  if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock()) console_unlock();
  if (pending & PRINTK_PENDING_WAKEUP) wake_up_interruptible(&log_wait);
}

void wake_up_klogd() {
  // Queues work only when a reader is waiting.
  if (waitqueue_active(&log_wait)) printk_queue_pending(PRINTK_PENDING_WAKEUP);
}

// ---- The console lock ----

void console_sem_reinit() { sema_init(&console_sem, 1); }

// Sleeps for the semaphore. While consoles are suspended it returns holding it but not marked
// locked.
void console_lock() {
  down(&console_sem);
  if (console_suspended) return;
  console_locked = 1;
  console_may_schedule = 1;
}

int console_trylock() {
  if (down_trylock(&console_sem)) return 0;
  // Suspended consoles refuse the lock, so nothing prints.
  if (console_suspended) {
    up(&console_sem);
    return 0;
  }
  console_locked = 1;
  console_may_schedule = 0;
  return 1;
}

int is_console_locked() { return console_locked; }

void console_conditional_schedule() {
  if (console_may_schedule) _cond_resched();
}

static bool have_callable_console() {
  for (struct console *con = console_drivers; con; con = con->next)
    if ((con->flags & CON_ENABLED) && (con->flags & CON_ANYTIME)) return true;
  return false;
}

// An offline CPU may only print through consoles marked CON_ANYTIME.
static bool can_use_console() { return cpu_online((unsigned int)smp_processor_id()) || have_callable_console(); }

// Writes text to every console that may print now (console lock held, logbuf_lock dropped).
static void call_console_drivers(int level, const char *ext_text, size_t ext_len, const char *text, size_t len) {
  (void)level;
  if (!console_drivers) return;
  bool online = cpu_online((unsigned int)smp_processor_id());
  for (struct console *con = console_drivers; con; con = con->next) {
    if (exclusive_console && con != exclusive_console) continue;
    if (!(con->flags & CON_ENABLED) || !con->write) continue;
    if (!online && !(con->flags & CON_ANYTIME)) continue;
    if (con->flags & CON_EXTENDED)
      con->write(con, ext_text, (unsigned int)ext_len);
    else
      con->write(con, text, (unsigned int)len);
  }
}

// A level numerically at or above console_loglevel is too unimportant for consoles unless
// ignore_loglevel is set. Example: with console_loglevel 7, level 7 is suppressed and level 6
// prints.
static bool suppress_message_printing(int level) { return level >= console_loglevel && !ignore_loglevel; }

// The part of the continuation line the consoles have not seen.
static size_t cont_print_text(char *text, size_t size) VX_REQUIRES(logbuf_lock) {
  // Copies the unseen part of cont and moves cont.cons to the end. A timestamp leads only when
  // nothing has been printed yet and the previous record ended its line.
  size_t textlen = 0;
  if (cont.cons == 0 && (console_prev & LOG_NEWLINE) && printk_time) {
    textlen += print_time(cont.ts_nsec, text);
    size -= textlen;
  }
  size_t len = cont.len - cont.cons;
  if (len > 0) {
    // Truncates to size minus one so the closing newline still fits.
    if (len + 1 > size) len = size - 1;
    memcpy(text + textlen, cont.buf + cont.cons, len);
    textlen += len;
    cont.cons = cont.len;
  }
  if (cont.flushed) {
    if (cont.flags & LOG_NEWLINE) text[textlen++] = '\n';
    cont.len = 0;  // the line is out; free the buffer
  }
  return textlen;
}

static void console_cont_flush(char *text, size_t size) {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  if (!cont.len) goto out;
  // Below the console level, fragments are marked seen without printing, and a flushed buffer is
  // freed.
  if (suppress_message_printing(cont.level)) {
    cont.cons = cont.len;
    if (cont.flushed) cont.len = 0;
    goto out;
  }
  // Only print the line's start once the writer caught up, so earlier records come first.
  if (console_seq < log_next_seq && !cont.cons) goto out;
  {
    // logbuf_lock is dropped before the slow driver calls, but interrupts stay off until they
    // finish.
    size_t len = cont_print_text(text, size);
    raw_spin_unlock(&logbuf_lock);
    call_console_drivers(cont.level, nullptr, 0, text, len);
    local_irq_restore(flags);
    return;
  }
out:
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}

// Must be called holding the console lock. Prints every record from console_seq up to
// log_next_seq, then releases the lock.
void console_unlock() {
  static char ext_text[CONSOLE_EXT_LOG_MAX];
  static char text[LOG_LINE_MAX + PREFIX_MAX];
  // While suspended, only the semaphore is released; records stay pending.
  if (console_suspended) {
    up(&console_sem);
    return;
  }
  // Whether to yield is decided once, from how the lock was taken.
  int do_cond_resched = console_may_schedule;
  console_may_schedule = 0;
  bool wake_klogd = false;
  bool retry;
  do {
    // With no usable console, records stay pending for the next holder.
    if (!can_use_console()) {
      console_locked = 0;
      up(&console_sem);
      return;
    }
    console_cont_flush(text, sizeof(text));
    for (;;) {
      unsigned long flags;
      size_t len = 0, ext_len = 0;
      raw_spin_lock_irqsave(&logbuf_lock, flags);
      if (seen_seq != log_next_seq) {
        wake_klogd = true;
        seen_seq = log_next_seq;
      }
      // Records were overwritten before they were printed. The writer announces how many and jumps
      // to the oldest record still held. Example: console_seq 100 and log_first_seq 130 prints "30
      // printk messages dropped".
      if (console_seq < log_first_seq) {
        len = (size_t)sprintf(text, "** %u printk messages dropped ** ", (unsigned int)(log_first_seq - console_seq));
        console_seq = log_first_seq;
        console_idx = log_first_idx;
        console_prev = (enum log_flags)0;
      }
      struct printk_log *msg;
      int level;
      for (;;) {
        if (console_seq == log_next_seq) break;
        msg = log_from_idx(console_idx);
        level = msg->level;
        if ((msg->flags & LOG_NOCONS) || suppress_message_printing(level)) {
          // Already printed through the continuation buffer: clear the mark so a replay prints it.
          if (msg->flags & LOG_NOCONS) msg->flags = (u8)(msg->flags & ~LOG_NOCONS);
          console_idx = log_next(console_idx);
          console_seq++;
          console_prev = (enum log_flags)msg->flags;
          continue;
        }
        break;
      }
      if (console_seq == log_next_seq) {
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        break;
      }
      // Any dropped notice sits in front of this record's text in the same buffer.
      len += msg_print_text(msg, console_prev, false, text + len, sizeof(text) - len);
      if (nr_ext_console_drivers) {
        ext_len = msg_print_ext_header(ext_text, sizeof(ext_text), msg, console_seq, console_prev);
        ext_len += msg_print_ext_body(ext_text + ext_len, sizeof(ext_text) - ext_len, log_dict(msg), msg->dict_len,
                                      log_text(msg), msg->text_len);
      }
      // The cursors advance under logbuf_lock so they stay consistent while writers move the ring.
      console_idx = log_next(console_idx);
      console_seq++;
      console_prev = (enum log_flags)msg->flags;
      raw_spin_unlock(&logbuf_lock);
      call_console_drivers(level, ext_text, ext_len, text, len);
      local_irq_restore(flags);
      if (do_cond_resched) _cond_resched();
    }
    console_locked = 0;
    exclusive_console = nullptr;
    up(&console_sem);
    // A CPU that failed the trylock after our last look left its record to us.
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    // Compared under logbuf_lock, so a record stored after the loop ended triggers another pass.
    retry = console_seq != log_next_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  } while (retry && console_trylock());
  // Readers are woken once, after printing, if any new record was seen.
  if (wake_klogd) wake_up_klogd();
}

void console_unblank() {
  // During an oops it only tries the lock, since the holder may never release it.
  if (oops_in_progress) {
    if (down_trylock(&console_sem) != 0) return;
  } else {
    down(&console_sem);
  }
  console_locked = 1;
  console_may_schedule = 0;
  for (struct console *c = console_drivers; c; c = c->next)
    if ((c->flags & CON_ENABLED) && c->unblank) c->unblank();
  console_unlock();
}

void console_flush_on_panic() {
  // Another CPU may hold the lock and never give it back: print regardless.
  (void)console_trylock();
  // Printing must not yield, even if the lock was not taken.
  console_may_schedule = 0;
  console_unlock();
}

// Returns the driver of the first console whose device hook gives one, with index set by that
// hook.
struct tty_driver *console_device(int *index) {
  struct tty_driver *driver = nullptr;
  console_lock();
  for (struct console *c = console_drivers; c; c = c->next) {
    if (!c->device) continue;
    driver = c->device(c, index);
    if (driver) break;
  }
  console_unlock();
  return driver;
}

void console_stop(struct console *con) {
  console_lock();
  con->flags = (short)(con->flags & ~CON_ENABLED);
  console_unlock();
}

void console_start(struct console *con) {
  console_lock();
  con->flags = (short)(con->flags | CON_ENABLED);
  console_unlock();
}

// Releases with up rather than console_unlock. console_lock and console_trylock then keep consoles
// quiet until resume_console.
void suspend_console() {
  if (!console_suspend_enabled) return;
  printk(KERN_INFO "Suspending console(s) (use no_console_suspend to debug)\n");
  console_lock();
  console_suspended = 1;
  up(&console_sem);
}

void resume_console() {
  if (!console_suspend_enabled) return;
  // Takes the semaphore directly. console_unlock then prints everything stored while suspended.
  down(&console_sem);
  console_suspended = 0;
  console_unlock();
}

// ---- Console selection and registration ----

static int __add_preferred_console(const char *name, int idx, char *options) {
  // Only slot 0 is filled: the last choice wins.
  struct console_cmdline *c = &console_cmdline[0];
  selected_console = 0;
  strlcpy(c->name, name, sizeof(c->name));
  c->index = idx;
  c->options = options;
  return 0;
}

int add_preferred_console(const char *name, int idx, const char *options) {
  return __add_preferred_console(name, idx, const_cast<char *>(options));
}

// "console=": a name with an index, then options after a comma. A leading digit means ttyS.
static int __init console_setup(char *str) {
  char buf[20];
  // Example: "0,115200n8" becomes name "ttyS", index 0, options "115200n8". "ttyS1" gives name
  // "ttyS" and index 1.
  if (str[0] >= '0' && str[0] <= '9') {
    strcpy(buf, "ttyS");
    strlcpy(buf + 4, str, sizeof(buf) - 4);
  } else {
    strlcpy(buf, str, sizeof(buf));
  }
  // The options are cut out of the original string, and the slot keeps pointing into it.
  char *options = strchr(str, ',');
  if (options) *(options++) = 0;
  char *comma = strchr(buf, ',');
  if (comma) *comma = 0;
  char *s;
  // The name ends at the first digit or comma.
  for (s = buf; *s; s++)
    if ((*s >= '0' && *s <= '9') || *s == ',') break;
  // A console record holds its index in a short: a larger one would come out negative and name
  // a line before the driver's first. It names no console at all.
  int idx = 0;
  for (const char *d = s; *d >= '0' && *d <= '9'; d++) {
    idx = idx * 10 + (*d - '0');
    if (idx > S16_MAX) {
      printk(KERN_WARNING "console=%s: index out of range, ignored\n", str);
      return 1;
    }
  }
  *s = 0;
  __add_preferred_console(buf, idx, options);
  console_set_on_cmdline = 1;
  return 1;
}
__setup("console=", console_setup);

static int __init keep_bootcon_setup(char *) {
  keep_bootcon = 1;
  printk(KERN_INFO "debug: skip boot console de-registration.\n");
  return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init ignore_loglevel_setup(char *) {
  ignore_loglevel = true;
  printk(KERN_INFO "debug: ignoring loglevel setting.\n");
  return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

static int __init console_suspend_disable(char *) {
  console_suspend_enabled = false;
  return 1;
}
__setup("no_console_suspend", console_suspend_disable);

VX_PARAM("printk.time", &param_ops_bool, 0644, 0, &printk_time);
VX_PARAM("printk.ignore_loglevel", &param_ops_bool, 0644, 0, &ignore_loglevel);
VX_PARAM("printk.console_suspend", &param_ops_bool, 0644, 0, &console_suspend_enabled);

static bool console_registered(struct console *newcon) {
  for (struct console *c = console_drivers; c; c = c->next)
    if (c == newcon) return true;
  return false;
}

// Decides whether newcon is enabled, either from a "console=" slot or as the first console when
// none was chosen. It then links newcon in and may replay the log to it.
void register_console(struct console *newcon) {
  if (console_registered(newcon)) {
    WARN(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
    return;
  }
  struct console *bcon = nullptr;
  for (struct console *c = console_drivers; c; c = c->next) {
    // Once any real console exists, boot consoles are refused.
    if (!(c->flags & CON_BOOT) && (newcon->flags & CON_BOOT)) {
      printk(KERN_INFO "Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
      return;
    }
  }
  // bcon is set only when the list head is a boot console.
  if (console_drivers && (console_drivers->flags & CON_BOOT)) bcon = console_drivers;
  // While only boot consoles or none exist, the choice is re-read from selected_console.
  if (preferred_console < 0 || bcon || !console_drivers) preferred_console = selected_console;

  // No "console=" choice: the first console that comes is the one.
  if (preferred_console < 0) {
    if (newcon->index < 0) newcon->index = 0;
    if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
      newcon->flags = (short)(newcon->flags | CON_ENABLED);
      if (newcon->device) {
        newcon->flags = (short)(newcon->flags | CON_CONSDEV);
        preferred_console = 0;
      }
    }
  }

  // Tries slots in order until one names this console. A match hook that returns 0 claims the
  // slot; otherwise name and index must agree. A failing setup stops the search and leaves the
  // console disabled.
  for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline[i].name[0]; i++) {
    struct console_cmdline *c = &console_cmdline[i];
    if (newcon->match && newcon->match(newcon, c->name, c->index, c->options) == 0) {
      // The driver claimed the entry itself.
    } else {
      if (strcmp(c->name, newcon->name) != 0) continue;
      if (newcon->index >= 0 && newcon->index != c->index) continue;
      // A console with no index takes the slot's index.
      if (newcon->index < 0) newcon->index = (short)c->index;
      if (newcon->setup && newcon->setup(newcon, c->options) != 0) break;
    }
    newcon->flags = (short)(newcon->flags | CON_ENABLED);
    if (i == selected_console) {
      newcon->flags = (short)(newcon->flags | CON_CONSDEV);
      preferred_console = selected_console;
    }
    break;
  }

  // A boot console that no slot names still prints until a real console arrives: platform code
  // names the real console's slot before the early options run, and the early console must not
  // stay silent because of it.
  if (!(newcon->flags & CON_ENABLED) && (newcon->flags & CON_BOOT)) {
    bool real = false;
    for (struct console *c = console_drivers; c; c = c->next)
      if (!(c->flags & CON_BOOT)) real = true;
    if (!real) {
      if (newcon->index < 0) newcon->index = 0;
      if (!newcon->setup || newcon->setup(newcon, nullptr) == 0)
        newcon->flags = (short)(newcon->flags | CON_ENABLED);
    }
  }

  if (!(newcon->flags & CON_ENABLED)) return;

  // A real console replacing a boot console skips the replay, because the boot console already
  // showed those records.
  if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
    newcon->flags = (short)(newcon->flags & ~CON_PRINTBUFFER);

  console_lock();
  // The CON_CONSDEV console goes to the head and takes the flag from the old head. Others go
  // second.
  if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
    newcon->next = console_drivers;
    console_drivers = newcon;
    if (newcon->next) newcon->next->flags = (short)(newcon->next->flags & ~CON_CONSDEV);
  } else {
    newcon->next = console_drivers->next;
    console_drivers->next = newcon;
  }
  // The first extended console prints a notice; every extended console makes cont_add refuse
  // fragments.
  if (newcon->flags & CON_EXTENDED)
    if (!nr_ext_console_drivers++)
      printk(KERN_INFO "printk: continuation disabled due to ext consoles, expect more fragments in /dev/kmsg\n");
  // Replay starts from the syslog cursor. exclusive_console keeps other consoles from printing
  // those records again.
  if (newcon->flags & CON_PRINTBUFFER) {
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    console_seq = syslog_seq;
    console_idx = syslog_idx;
    console_prev = syslog_prev;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    exclusive_console = newcon;
  }
  console_unlock();
  console_sysfs_notify();

  printk(KERN_INFO "%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
         newcon->index);
  if (bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
    // next is saved first because unregister_console unlinks c.
    for (struct console *c = console_drivers; c;) {
      struct console *next = c->next;
      if (c->flags & CON_BOOT) unregister_console(c);
      c = next;
    }
  }
}

// Returns 0 if the console was linked and 1 otherwise; it is disabled either way. If the removed
// console had CON_CONSDEV, the new head inherits the flag.
int unregister_console(struct console *console) {
  printk(KERN_INFO "%sconsole [%s%d] disabled\n", (console->flags & CON_BOOT) ? "boot" : "", console->name,
         console->index);
  int res = 1;
  console_lock();
  for (struct console **p = &console_drivers; *p; p = &(*p)->next) {
    if (*p == console) {
      *p = console->next;
      res = 0;
      break;
    }
  }
  if (!res && (console->flags & CON_EXTENDED)) nr_ext_console_drivers--;
  if (console_drivers && (console->flags & CON_CONSDEV))
    console_drivers->flags = (short)(console_drivers->flags | CON_CONSDEV);
  console->flags = (short)(console->flags & ~CON_ENABLED);
  console_unlock();
  console_sysfs_notify();
  return res;
}

static int console_cpu_notify(struct notifier_block *, unsigned long action, void *) {
  // Taking and releasing the console lock prints whatever was held back while the CPU could not
  // use consoles.
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
    case CPU_DEAD:
    case CPU_DOWN_FAILED:
    case CPU_UP_CANCELED:
      console_lock();
      console_unlock();
  }
  return NOTIFY_OK;
}
static struct notifier_block console_cpu_nb = {console_cpu_notify, nullptr, 0};

extern char __init_begin[], __init_end[];

// The end of boot: boot consoles that live in init memory go before it is freed.
static int __init printk_late_init() {
  for (struct console *con = console_drivers; con;) {
    struct console *next = con->next;
    if (!keep_bootcon && (con->flags & CON_BOOT)) {
      unsigned long s = (unsigned long)con, e = s + sizeof(*con);
      // Unregisters a boot console whose structure overlaps the init section.
      if (s < (unsigned long)__init_end && e > (unsigned long)__init_begin) unregister_console(con);
    }
    con = next;
  }
  register_cpu_notifier(&console_cpu_nb);
  return 0;
}
late_initcall(printk_late_init);

// ---- Boot-time growth of the log ----

static void __init log_buf_len_update(unsigned int size) {
  // Example: 300000 rounds up to 524288. Sizes not above the current length are ignored.
  if (size) size = (unsigned int)roundup_pow_of_two(size);
  if (size > log_buf_len) new_log_buf_len = size;
}

static int __init log_buf_len_setup(char *str) {
  if (!str) return -EINVAL;
  // memparse reads the number with an optional size suffix and moves str past it.
  unsigned int size = (unsigned int)memparse(str, &str);
  log_buf_len_update(size);
  return 0;
}
early_param("log_buf_len", log_buf_len_setup);

void __init setup_log_buf() {
  // Runs only once, while the static buffer is in use.
  if (log_buf != __log_buf) return;
  unsigned int cpus = 0;
  for (unsigned int bits = possible_cpu_bits(); bits; bits &= bits - 1) cpus++;
  // Example: 4 CPUs add 12288 bytes. Only if that exceeds half of __LOG_BUF_LEN is the log grown
  // to __LOG_BUF_LEN plus the extra, rounded up to a power of two.
  if (!new_log_buf_len && cpus > 1) {
    unsigned int extra = (cpus - 1) * 4096u;
    if (extra > __LOG_BUF_LEN / 2) {
      printk(KERN_INFO "log_buf_len individual max cpu contribution: %d bytes\n", 4096);
      printk(KERN_INFO "log_buf_len total cpu_extra contributions: %d bytes\n", (int)extra);
      printk(KERN_INFO "log_buf_len min size: %d bytes\n", (int)__LOG_BUF_LEN);
      log_buf_len_update(extra + __LOG_BUF_LEN);
    }
  }
  if (!new_log_buf_len) return;
  char *new_log_buf = (char *)__alloc_bootmem_nopanic(new_log_buf_len, LOG_ALIGN, 16ul << 20);
  // On failure the static buffer stays in use.
  if (!new_log_buf) {
    printk(KERN_ERR "log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
    return;
  }
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  log_buf_len = new_log_buf_len;
  log_buf = new_log_buf;
  new_log_buf_len = 0;
  // The static buffer is copied to the start of the new one at the same offsets, so all indexes
  // are kept. free reports how much of the early buffer went unused.
  u32 free = __LOG_BUF_LEN - log_next_idx;
  memcpy(log_buf, __log_buf, __LOG_BUF_LEN);
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  printk(KERN_INFO "log_buf_len: %d bytes\n", (int)log_buf_len);
  printk(KERN_INFO "early log buf free: %d(%d%%)\n", (int)free, (int)(free * 100 / __LOG_BUF_LEN));
}

char *log_buf_addr_get() { return log_buf; }
u32 log_buf_len_get() { return log_buf_len; }

// ---- Rate limits and dump information ----

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs) {
  // Unsigned subtraction keeps elapsed correct across a jiffies wrap. A zero stamp always passes.
  unsigned long elapsed = jiffies - *caller_jiffies;
  // One jiffy is one millisecond.
  if (*caller_jiffies && elapsed <= interval_msecs) return false;
  *caller_jiffies = jiffies;
  return true;
}

static char dump_stack_arch_desc_str[128];

void __init dump_stack_set_arch_desc(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
  va_end(args);
}

void dump_stack_print_info(const char *log_lvl) {
  static const char version[] = "#" VOREX_BUILD_NUMBER " SMP " VOREX_BUILD_DATE;
  // The name is read without the task lock: a report may come from code that holds it.
  char comm[TASK_COMM_LEN];
  strlcpy(comm, current->comm, sizeof(comm));
  // vlen keeps version up to its first space, that is "#" and the build number.
  int vlen = (int)(strchr(version, ' ') - version);
  printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s\n", log_lvl, smp_processor_id(), task_pid_nr(current), comm,
         print_tainted(), VOREX_RELEASE, vlen, version);
  if (dump_stack_arch_desc_str[0]) printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
  print_worker_info(log_lvl, current);
}

void show_regs_print_info(const char *log_lvl) {
  dump_stack_print_info(log_lvl);
  // The task's stack starts with its thread information, which gp points at.
  void *stack;
  __asm__("move %0, $28" : "=r"(stack));
  // Prints the current task and the stack pointer read from gp.
  printk("%stask: %p task.stack: %p\n", log_lvl, (void *)current, stack);
}
