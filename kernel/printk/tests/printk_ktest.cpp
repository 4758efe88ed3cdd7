// The log's producers and readers on the running kernel: irq_work, the NMI buffers, the syslog
// actions, /dev/kmsg writes and readers, warnings and taint.
#include <asm/irqflags.h>
#include <vorex/bug.h>
#include <vorex/console.h>
#include <vorex/cpumask.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/irq_work.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kstrtox.h>
#include <vorex/percpu.h>
#include <vorex/ktest.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/timer.h>

#include "../devkmsg.h"
#include "../internal.h"

namespace {

// The records stored since `from` (a sequence number), walked under the log lock.
struct found_record {
  bool found;
  u64 seq;
  int level, facility;
  char text[96];
};
found_record find_record(u64 from, const char *prefix, int nth = 0) {
  found_record r = {};
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  u64 seq = log_first_seq;
  u32 idx = log_first_idx;
  size_t plen = strlen(prefix);
  for (; seq < log_next_seq; seq++, idx = log_next(idx)) {
    if (seq < from) continue;
    struct printk_log *msg = log_from_idx(idx);
    if (msg->text_len < plen || memcmp(log_text(msg), prefix, plen)) continue;
    if (nth-- > 0) continue;
    r.found = true;
    r.seq = seq;
    r.level = msg->level;
    r.facility = msg->facility;
    size_t n = msg->text_len < sizeof(r.text) - 1 ? msg->text_len : sizeof(r.text) - 1;
    memcpy(r.text, log_text(msg), n);
    r.text[n] = 0;
    break;
  }
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return r;
}
u64 next_seq() {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  u64 s = log_next_seq;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return s;
}
int runs;
int run_cpu;
struct irq_work work;
void count_run(struct irq_work *) {
  runs++;
  run_cpu = smp_processor_id();
}
void requeue_once(struct irq_work *w) {
  if (runs++ == 0) irq_work_queue(w);
}

}  // namespace

// Queueing a pending item changes nothing; it runs once. An item queued again from its own
// function runs in the next pass.
KTEST_LATE(irq_work, queueing_and_requeueing) {
  unsigned long flags = arch_local_irq_save();
  runs = 0;
  init_irq_work(&work, count_run);
  KEXPECT_TRUE(irq_work_queue(&work));
  KEXPECT_TRUE(!irq_work_queue(&work));
  KEXPECT_TRUE(irq_work_needs_cpu());
  irq_work_run();
  KEXPECT_EQ(1, runs);
  irq_work_run();
  KEXPECT_EQ(1, runs);
  KEXPECT_EQ(0ul, work.flags & IRQ_WORK_FLAGS);

  runs = 0;
  init_irq_work(&work, requeue_once);
  KEXPECT_TRUE(irq_work_queue(&work));
  irq_work_run();
  KEXPECT_EQ(1, runs);
  KEXPECT_EQ(IRQ_WORK_CLAIMED, work.flags & IRQ_WORK_FLAGS);
  irq_work_run();
  KEXPECT_EQ(2, runs);
  KEXPECT_EQ(0ul, work.flags & IRQ_WORK_FLAGS);
  arch_local_irq_restore(flags);
}

// A lazy item waits for the tick (a raised pass leaves it alone only when none is due: here the
// tick's own pass is called the way the timer interrupt calls it); an item for the other CPU runs
// there from the cross-CPU call.
KTEST_LATE(irq_work, lazy_items_and_the_other_cpu) {
  runs = 0;
  init_irq_work(&work, count_run);
  work.flags = IRQ_WORK_LAZY;
  unsigned long flags = arch_local_irq_save();
  KEXPECT_TRUE(irq_work_queue(&work));
  KEXPECT_EQ(0, runs);
  KEXPECT_TRUE(irq_work_needs_cpu());
  preempt_count_add(HARDIRQ_OFFSET);
  irq_work_tick();
  preempt_count_sub(HARDIRQ_OFFSET);
  KEXPECT_EQ(1, runs);
  KEXPECT_TRUE(!irq_work_needs_cpu());
  arch_local_irq_restore(flags);

  if (!cpu_online(1)) return;
  runs = 0;
  init_irq_work(&work, count_run);
  preempt_disable();
  int self = smp_processor_id();
  KEXPECT_TRUE(irq_work_queue_on(&work, 1 - self));
  preempt_enable();
  unsigned long until = jiffies + 100;
  while (!__atomic_load_n(&runs, __ATOMIC_ACQUIRE) && (long)(jiffies - until) < 0) barrier();
  irq_work_sync(&work);
  KEXPECT_EQ(1, runs);
  KEXPECT_EQ(1 - self, run_cpu);
}

// Text printed in NMI mode reaches the log only after the irq_work, one record per line.
KTEST_LATE(printk_nmi, text_reaches_the_log_line_by_line) {
  u64 from = next_seq();
  unsigned long flags = arch_local_irq_save();
  printk_nmi_enter();
  printk("nmi-probe first %d\nnmi-probe second", 1);
  printk(" line\n");
  printk_nmi_exit();
  KEXPECT_TRUE(!find_record(from, "nmi-probe").found);
  // The flush was queued as this CPU's irq_work: run it as the next tick would.
  preempt_count_add(HARDIRQ_OFFSET);
  irq_work_tick();
  preempt_count_sub(HARDIRQ_OFFSET);
  arch_local_irq_restore(flags);
  found_record a = find_record(from, "nmi-probe");
  found_record b = find_record(from, "nmi-probe", 1);
  KEXPECT_TRUE(a.found && b.found);
  KEXPECT_EQ(0, strcmp(a.text, "nmi-probe first 1"));
  KEXPECT_EQ(0, strcmp(b.text, "nmi-probe second line"));
  KEXPECT_TRUE(!find_record(from, "nmi-probe", 2).found);
}

// A full NMI buffer counts what it loses; the next ordinary printk reports it.
KTEST_LATE(printk_nmi, lost_messages_are_reported) {
  static char line[101];
  memset(line, 'x', 99);
  line[99] = '\n';
  u64 from = next_seq();
  unsigned long flags = arch_local_irq_save();
  printk_nmi_enter();
  for (int i = 0; i < 82; i++) printk("%s", line);  // 8200 bytes: past the 8176-byte buffer
  printk("nmi-probe lost\n");
  printk("nmi-probe lost too\n");
  printk_nmi_exit();
  printk_nmi_flush();
  arch_local_irq_restore(flags);
  printk(KERN_DEBUG "nmi-probe after\n");
  KEXPECT_TRUE(!find_record(from, "nmi-probe lost").found);
  found_record bad = find_record(from, "BAD LUCK");
  KEXPECT_TRUE(bad.found);
  KEXPECT_EQ(0, strcmp(bad.text, "BAD LUCK: lost 2 message(s) from NMI context!"));
  KEXPECT_TRUE(find_record(from, "nmi-probe after").found);
}

// The syslog actions: console level limits, and a read that a small buffer splits.
KTEST_LATE(printk_syslog, actions) {
  int saved = console_loglevel;
  KEXPECT_EQ(-EINVAL, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0, SYSLOG_FROM_READER));
  KEXPECT_EQ(-EINVAL, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9, SYSLOG_FROM_READER));
  KEXPECT_EQ(saved, console_loglevel);
  KEXPECT_EQ(0, do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1, SYSLOG_FROM_READER));
  KEXPECT_EQ(1, console_loglevel);
  console_loglevel = saved;
  KEXPECT_EQ(-EINVAL, do_syslog(11, nullptr, 0, SYSLOG_FROM_READER));
  KEXPECT_EQ((int)log_buf_len, do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER));

  // Catch the reader up, then read one known record through a buffer of 10 bytes.
  static char buf[1024];
  while (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER) > 0)
    KASSERT_TRUE(do_syslog(SYSLOG_ACTION_READ, buf, sizeof(buf), SYSLOG_FROM_READER) > 0);
  printk(KERN_DEBUG "syslog-probe split\n");
  int whole = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER);
  KEXPECT_TRUE(whole > 10);
  memset(buf, 0, sizeof(buf));
  int first = do_syslog(SYSLOG_ACTION_READ, buf, 10, SYSLOG_FROM_READER);
  KEXPECT_EQ(10, first);
  KEXPECT_EQ(0, memcmp(buf, "<7>", 3));
  KEXPECT_EQ(whole - 10, do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER));
  int rest = do_syslog(SYSLOG_ACTION_READ, buf + 10, (int)sizeof(buf) - 11, SYSLOG_FROM_READER);
  KEXPECT_EQ(whole - 10, rest);
  const char *tail = "] syslog-probe split\n";
  KEXPECT_TRUE(first + rest > (int)strlen(tail));
  KEXPECT_EQ(0, strcmp(buf + first + rest - strlen(tail), tail));
}

// /dev/kmsg: a write with a priority prefix stores the text with its facility and level; a
// reader the writer overtook gets EPIPE once, then the oldest record.
KTEST_LATE(printk_devkmsg, writes_and_overtaken_readers) {
  u64 from = next_seq();
  struct devkmsg_user *w = devkmsg_user_open(true);
  KASSERT_TRUE(!IS_ERR(w));
  KEXPECT_EQ(9, devkmsg_user_write(w, "<14>word\n", 9));
  KEXPECT_EQ(14, devkmsg_user_write(w, "devkmsg-plain\n", 14));
  devkmsg_user_release(w);
  found_record r = find_record(from, "word");
  KEXPECT_TRUE(r.found);
  KEXPECT_EQ(0, strcmp(r.text, "word"));
  KEXPECT_EQ(1, r.facility);
  KEXPECT_EQ(6, r.level);
  r = find_record(from, "devkmsg-plain");
  KEXPECT_EQ(1, r.facility);
  KEXPECT_EQ(default_message_loglevel, r.level);

  struct devkmsg_user *rd = devkmsg_user_open(false);
  KASSERT_TRUE(!IS_ERR(rd));
  u64 start = rd->seq;
  // Push the reader's record out of the ring (debug level: stored, not printed).
  for (int i = 0; i < 64 && find_record(0, "").seq <= start; i++) {
    for (int j = 0; j < 16; j++)
      printk(KERN_DEBUG "devkmsg-probe filler %02d.%02d ................................................\n", i, j);
  }
  static char buf[CONSOLE_EXT_LOG_MAX];
  KEXPECT_EQ(-EPIPE, devkmsg_user_read(rd, buf, sizeof(buf), true));
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  u64 oldest = log_first_seq;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  ssize_t n = devkmsg_user_read(rd, buf, sizeof(buf), true);
  KEXPECT_TRUE(n > 0);
  // "level,seq,...": the record read is the oldest one.
  buf[n > 0 ? n - 1 : 0] = 0;
  const char *comma = strchr(buf, ',');
  KEXPECT_TRUE(comma != nullptr);
  if (comma) KEXPECT_EQ((long long)oldest, (long long)simple_strtoull(comma + 1, nullptr, 10));
  devkmsg_user_release(rd);
}

// Taint and warnings: "Not tainted" until a warning, then W in the ninth place; consecutive
// warnings end with trace identifiers one apart.
KTEST_LATE(printk_taint, warnings_taint_and_number_their_traces) {
  if (!get_taint()) KEXPECT_EQ(0, strcmp(print_tainted(), "Not tainted"));
  u64 from = next_seq();
  WARN(1, "taint-probe one\n");
  WARN(1, "taint-probe two\n");
  const char *t = print_tainted();
  KEXPECT_EQ(0, memcmp(t, "Tainted: ", 9));
  KEXPECT_EQ(9u + 15u, strlen(t));
  KEXPECT_EQ('W', t[9 + 8]);
  found_record a = find_record(from, "---[ end trace ");
  found_record b = find_record(from, "---[ end trace ", 1);
  KASSERT_TRUE(a.found && b.found);
  unsigned long long ida = simple_strtoull(a.text + 15, nullptr, 16);
  unsigned long long idb = simple_strtoull(b.text + 15, nullptr, 16);
  KEXPECT_EQ(ida + 1, idb);
  KEXPECT_EQ(16u + 15u + 5u, strlen(a.text));  // 16 hex digits between the brackets
}

// With panic_on_warn the first warning panics (a boot of its own, with the option set).
KTEST_ALONE(printk_panic, warning_panics_with_panic_on_warn) {
  WARN(1, "panic-on-warn probe\n");
  KEXPECT_TRUE(false);  // not reached
}

// A panic with "panic=0" stays (a boot of its own).
KTEST_ALONE(printk_panic, panic_stays) { panic("panic-probe"); }

// A warning-level record is stored whatever the console shows ("quiet" keeps it off the console:
// the boot case checks that side).
KTEST_LATE(printk_quiet, warnings_stay_in_the_log) {
  u64 from = next_seq();
  printk(KERN_WARNING "quiet-probe warning\n");
  found_record r = find_record(from, "quiet-probe");
  KEXPECT_TRUE(r.found);
  KEXPECT_EQ(4, r.level);
}

// "console=ttyS0,115200n8" (a boot of its own, no early console): the serial console takes the
// chosen slot as the console device, with the options' rate and framing on its line.
KTEST_ALONE(printk_console_option, ttyS0_with_options) {
  KEXPECT_EQ(1, console_set_on_cmdline);
  struct console *ttyS = nullptr;
  for (struct console *c = console_drivers; c; c = c->next) {
    KEXPECT_EQ(0, c->flags & CON_BOOT);
    if (strcmp(c->name, "ttyS") == 0) ttyS = c;
  }
  KEXPECT_TRUE(ttyS != nullptr);
  if (!ttyS) return;
  KEXPECT_EQ(0, (int)ttyS->index);
  KEXPECT_EQ(CON_ENABLED | CON_CONSDEV, ttyS->flags & (CON_ENABLED | CON_CONSDEV));
  KEXPECT_EQ(0x1CB2, ttyS->cflag);  // B115200 | CS8 | CREAD | HUPCL | CLOCAL
}
