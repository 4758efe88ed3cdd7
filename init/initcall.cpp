// Running one initcall: the blacklist, the timing report and the repair of what a careless
// initcall left behind.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/bootmem.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/kallsyms.h>
#include <vorex/list.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>

#if !defined(VOREX_NATIVE)
#include <vorex/irqflags.h>
// Interrupts are checked after each initcall, so one that returns with them off is reported and
// undone.
static bool initcall_irqs_disabled() { return irqs_disabled(); }
static void initcall_irq_enable() { local_irq_enable(); }
#else
// Native builds have no interrupts.
static bool initcall_irqs_disabled() { return false; }
static void initcall_irq_enable() {}
#endif

// Set by the "initcall_debug" boot parameter; when true, each initcall runs through
// do_one_initcall_debug for its timing report.
bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

struct blacklist_entry {
  struct list_head next;
  char *buf;
};

// Entries and names live in boot memory and stay: modules' init functions are checked too.
static LIST_HEAD(blacklisted_initcalls);

// Splits the comma list with strsep and stores each piece, including empty ones between two
// commas. strsep returns null once the text is used up, which ends the loop. A failed boot
// allocation drops that name and every later one. Returns 0.
int __init initcall_blacklist(char *str) {
  char *str_entry;
  do {
    str_entry = strsep(&str, ",");
    if (!str_entry) break;
    pr_debug("blacklisting initcall %s\n", str_entry);
    auto *entry = static_cast<blacklist_entry *>(memblock_virt_alloc(sizeof(blacklist_entry), 0));
    char *buf = static_cast<char *>(memblock_virt_alloc(strlen(str_entry) + 1, 0));
    if (!entry || !buf) {
      pr_err("initcall_blacklist: out of boot memory, %s not blacklisted\n", str_entry);
      break;
    }
    memcpy(buf, str_entry, strlen(str_entry) + 1);
    entry->buf = buf;
    list_add(&entry->next, &blacklisted_initcalls);
  } while (str_entry);
  return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);

// Looks up the symbol name of `fn` and compares it with each stored name. For example, "foo_init
// [foo]" is cut to "foo_init". An empty list skips the lookup.
bool initcall_blacklisted(initcall_t fn) {
  if (list_empty(&blacklisted_initcalls)) return false;

  char fn_name[KSYM_SYMBOL_LEN];
  sprint_symbol_no_offset(fn_name, (unsigned long)fn);
  // A module symbol reads "name [module]"; only the name counts.
  char *blank = strchr(fn_name, ' ');
  if (blank) *blank = '\0';

  for (list_head *pos = blacklisted_initcalls.next; pos != &blacklisted_initcalls; pos = pos->next) {
    const blacklist_entry *entry = list_entry(pos, blacklist_entry, next);
    if (!strcmp(fn_name, entry->buf)) {
      pr_debug("initcall %s blacklisted\n", fn_name);
      return true;
    }
  }
  return false;
}

// Example: a call that takes 2,000,000 ns is reported as 2000000 >> 10 = 1953 usecs.
static int do_one_initcall_debug(initcall_t fn) {
  pr_debug("calling  %pF @ %i\n", (void *)fn, initcall_caller_pid());
  s64 calltime = ktime_get();
  int ret = fn();
  s64 rettime = ktime_get();
  // Nanoseconds >> 10: close enough to microseconds for a boot-time report.
  unsigned long long duration = (unsigned long long)(rettime - calltime) >> 10;
  pr_debug("initcall %pF returned %d after %lld usecs\n", (void *)fn, ret, (long long)duration);
  return ret;
}

// A blacklisted initcall is never run and yields -EPERM. After the call, the preemption count and
// interrupt state are brought back to what they were, and one warning names both faults; the
// buffer fits both messages (21 + 20 bytes).
int do_one_initcall(initcall_t fn) {
  if (initcall_blacklisted(fn)) return -EPERM;

  unsigned int count = preempt_count();
  int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

  char msgbuf[64];
  msgbuf[0] = '\0';
  if (preempt_count() != count) {
    strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
    while (preempt_count() > count) preempt_enable_no_resched();
    while (preempt_count() < count) preempt_disable();
  }
  if (initcall_irqs_disabled()) {
    strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
    initcall_irq_enable();
  }
  WARN(msgbuf[0], "initcall %pF returned with %s\n", (void *)fn, msgbuf);
  return ret;
}
