// The system information files and /proc/irq on the default board: their presence, modes and
// exact texts, the /proc/stat buffer, and the handler directories that follow interrupt requests.
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irqdesc.h>
#include <vorex/ktest.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>

#include "fs/proc/tests/proc_fixture.h"

namespace {

// One buffer serves every test in this file; each read overwrites it.
char text[16384];

// True when s begins with prefix; the rest of s is ignored.
bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Counts newline characters, which equals the line count when every line ends in a newline.
int count_lines(const char *s) {
  int n = 0;
  for (; *s; s++) n += *s == '\n';
  return n;
}

// Returns 0 for a missing entry. No expected mode is 0, so a missing file fails its check. The
// dentry reference is dropped before returning.
umode_t mode_of(const char *name) {
  struct dentry *d = proc_test_lookup(name);
  if (!d) return 0;
  umode_t m = d->d_inode->i_mode;
  dput(d);
  return m;
}

}  // namespace

// Type bits and permission bits are compared together, so a directory where a file is wanted fails
// as well.
KTEST_LATE(proc, files_and_modes) {
  static const struct {
    const char *name;
    umode_t mode;
  } files[] = {
      {"cmdline", S_IFREG | 0444},     {"consoles", S_IFREG | 0444},    {"cpuinfo", S_IFREG | 0444},
      {"devices", S_IFREG | 0444},     {"interrupts", S_IFREG | 0444},  {"loadavg", S_IFREG | 0444},
      {"meminfo", S_IFREG | 0444},     {"stat", S_IFREG | 0444},        {"uptime", S_IFREG | 0444},
      {"version", S_IFREG | 0444},     {"softirqs", S_IFREG | 0444},    {"kmsg", S_IFREG | 0400},
      {"tty", S_IFDIR | 0555},         {"tty/ldisc", S_IFDIR | 0555},   {"tty/driver", S_IFDIR | 0500},
      {"tty/ldiscs", S_IFREG | 0444},  {"tty/drivers", S_IFREG | 0444}, {"tty/driver/serial", S_IFREG | 0444},
      {"slabinfo", S_IFREG | 0600},    {"vmallocinfo", S_IFREG | 0400}, {"vmstat", S_IFREG | 0444},
      {"zoneinfo", S_IFREG | 0444},    {"buddyinfo", S_IFREG | 0444},   {"pagetypeinfo", S_IFREG | 0444},
      {"execdomains", S_IFREG | 0444}, {"mounts", S_IFLNK | 0777},      {"self", S_IFLNK | 0777},
      {"thread-self", S_IFLNK | 0777}, {"sysvipc", S_IFDIR | 0555},     {"fs", S_IFDIR | 0555},
      {"driver", S_IFDIR | 0555},      {"fs/nfsd", S_IFDIR | 0555},     {"bus", S_IFDIR | 0555},
      {"sys", S_IFDIR | 0555},         {"irq", S_IFDIR | 0555},         {"irq/default_smp_affinity", S_IFREG | 0644},
      {"filesystems", S_IFREG | 0444},
  };
  for (const auto &f : files) {
    umode_t m = mode_of(f.name);
    // The names and both modes are logged before the check, so the log says which entry failed.
    if (m != f.mode) printk("proc: /proc/%s mode %o, want %o\n", f.name, m, f.mode);
    KEXPECT_EQ(f.mode, m);
  }
  // The root's fixed numbers: /proc is inode 1; self and thread-self took the lowest dynamic
  // numbers free at start-up, one after the other (the first mount namespace, made before /proc,
  // holds the very first).
  struct dentry *d = proc_test_lookup("self");
  KASSERT_TRUE(d);
  unsigned long self_ino = d->d_inode->i_ino;
  dput(d);
  d = proc_test_lookup("thread-self");
  KASSERT_TRUE(d);
  // thread-self must take the number right after self.
  KEXPECT_EQ(self_ino + 1, d->d_inode->i_ino);
  dput(d);
  KEXPECT_TRUE(self_ino >= 0xF0000000ul && self_ino <= 0xF0000001ul);
  // The root of the mount is inode 1.
  KEXPECT_EQ(1ul, proc_test_mnt()->mnt_root->d_inode->i_ino);
  KEXPECT_EQ((unsigned long)0x9FA0, proc_test_mnt()->mnt_sb->s_magic);
  KEXPECT_EQ(1024ul, proc_test_mnt()->mnt_sb->s_blocksize);
}

KTEST_LATE(proc, system_texts) {
  KASSERT_TRUE(proc_test_read("meminfo", text, sizeof(text)) > 0);
  // Every meminfo line ends in a newline, so there are 34 lines.
  KEXPECT_EQ(34, count_lines(text));
  KEXPECT_TRUE(starts(text, "MemTotal:       "));
  KEXPECT_TRUE(strstr(text, "\nVmallocTotal:     509876 kB\nVmallocUsed:           0 kB\nVmallocChunk:          0 kB\n"));

  KASSERT_TRUE(proc_test_read("version", text, sizeof(text)) > 0);
  KEXPECT_TRUE(starts(text, "Vorex version 4.8.3 ("));

  KASSERT_TRUE(proc_test_read("cmdline", text, sizeof(text)) > 0);
  // The text is the saved command line followed by exactly one more character.
  KEXPECT_EQ(strlen(saved_command_line) + 1, strlen(text));
  KEXPECT_TRUE(starts(text, saved_command_line));

  KASSERT_TRUE(proc_test_read("devices", text, sizeof(text)) > 0);
  KEXPECT_TRUE(starts(text, "Character devices:\n"));
  // Major numbers are padded to three columns, hence the leading blanks.
  KEXPECT_TRUE(strstr(text, "\n  4 ttyS\n") && strstr(text, "\n  5 /dev/tty\n"));
  KEXPECT_TRUE(strstr(text, "\n\nBlock devices:\n"));

  KASSERT_TRUE(proc_test_read("tty/drivers", text, sizeof(text)) > 0);
  // The four system drivers must come first and in this order. The serial line, with minors 64-67,
  // may come anywhere after them.
  KEXPECT_TRUE(starts(text, "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
                            "/dev/console         /dev/console    5       1 system:console\n"
                            "/dev/ptmx            /dev/ptmx       5       2 system\n"
                            "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"));
  KEXPECT_TRUE(strstr(text, "serial               /dev/ttyS       4 64-67 serial\n"));

  KASSERT_TRUE(proc_test_read("tty/ldiscs", text, sizeof(text)) > 0);
  KEXPECT_TRUE(starts(text, "n_tty       0\n"));

  KASSERT_TRUE(proc_test_read("tty/driver/serial", text, sizeof(text)) > 0);
  KEXPECT_TRUE(starts(text, "serinfo:1.0 driver revision:"));

  KASSERT_TRUE(proc_test_read("consoles", text, sizeof(text)) > 0);
  // "ttyS0" padded to 21 columns, the write operation, enabled and preferred, major 4 minor 64.
  const char *line = strstr(text, "ttyS0                ");
  // Column 21 is where the fields after the padded name begin, and the line must end with major
  // and minor as 4:64.
  KEXPECT_TRUE(line && starts(line + 21, "-W- (EC") && strstr(line, ")    4:64\n"));

  KASSERT_TRUE(proc_test_read("execdomains", text, sizeof(text)) > 0);
  KEXPECT_TRUE(starts(text, "0-0\tVorex"));

  KASSERT_TRUE(proc_test_read("softirqs", text, sizeof(text)) > 0);
  KEXPECT_TRUE(starts(text, "                    CPU0       "));
  KEXPECT_TRUE(strstr(text, "\n          HI:") && strstr(text, "\n         RCU:"));

  KASSERT_TRUE(proc_test_read("irq/default_smp_affinity", text, sizeof(text)) > 0);
  KEXPECT_TRUE(strcmp(text, "1\n") == 0);
}

// The whole of /proc/stat fits the one buffer its open allocates.
KTEST_LATE(proc, stat_reads_in_one_buffer) {
  struct file file;
  KASSERT_EQ(0, proc_test_open("stat", &file));
  auto *m = static_cast<struct seq_file *>(file.private_data);
  // The buffer size at open: with 1 CPU and 256 interrupts it is 1024 + 128 + 512 = 1664 bytes.
  size_t want = 1024 + 128 * num_online_cpus() + 2 * (size_t)nr_irqs;
  KEXPECT_EQ(want, m->size);
  char *buf = m->buf;
  ssize_t n = file.f_op->read(&file, text, sizeof(text) - 1, &file.f_pos);
  KEXPECT_TRUE(n > 0 && (size_t)n < want);
  // An unchanged pointer and size show the seq_file never had to grow its buffer.
  KEXPECT_TRUE(m->buf == buf && m->size == want);
  // Terminates the text for the string checks; a failed read leaves it empty.
  text[n > 0 ? n : 0] = 0;
  KEXPECT_TRUE(starts(text, "cpu  ") && strstr(text, "\ncpu0 ") && strstr(text, "\nintr "));
  KEXPECT_TRUE(strstr(text, "\nctxt ") && strstr(text, "\nbtime ") && strstr(text, "\nprocesses "));
  KEXPECT_TRUE(strstr(text, "\nprocs_running ") && strstr(text, "\nprocs_blocked ") && strstr(text, "\nsoftirq "));
  testfs_close(&file);
}

namespace {
// Claims no interrupt; the test only needs a handler to register.
irqreturn_t quiet_handler(int, void *) { return IRQ_NONE; }
}  // namespace

// A line gets its directory with its first handler; a named handler gets one unless the name is
// taken on the line; freeing takes it away.
KTEST_LATE(proc, irq_handler_directories) {
  const unsigned int irq = 150;
  int dev1, dev2;
  irq_set_chip_and_handler(irq, &dummy_irq_chip, handle_simple_irq);
  KASSERT_EQ(0, request_irq(irq, quiet_handler, IRQF_SHARED, "vxhandler", &dev1));
  static const char *const files[] = {"irq/150/smp_affinity", "irq/150/affinity_hint", "irq/150/smp_affinity_list",
                                      "irq/150/node", "irq/150/spurious", "irq/150/vxhandler"};
  for (const char *f : files) KEXPECT_TRUE(proc_test_exists(f));
  // The second registration shares the line and the name, so it must get no directory of its own.
  KASSERT_EQ(0, request_irq(irq, quiet_handler, IRQF_SHARED, "vxhandler", &dev2));
  struct irq_desc *desc = irq_to_desc(irq);
  KEXPECT_TRUE(desc->action && desc->action->dir && desc->action->next && !desc->action->next->dir);
  KASSERT_TRUE(proc_test_read("irq/150/node", text, sizeof(text)) > 0);
  KEXPECT_TRUE(strcmp(text, "0\n") == 0);
  KASSERT_TRUE(proc_test_read("irq/150/spurious", text, sizeof(text)) > 0);
  KEXPECT_TRUE(starts(text, "count "));

  // Writes: the affinity is refused on a line that cannot move; the default needs an online CPU.
  struct file file;
  KASSERT_EQ(0, proc_test_open("irq/150/smp_affinity", &file));
  // This line's affinity cannot be moved, so the write fails with EIO.
  KEXPECT_EQ(-EIO, (long)file.f_op->write(&file, "1\n", 2, &file.f_pos));
  testfs_close(&file);
  KASSERT_EQ(0, proc_test_open("irq/default_smp_affinity", &file));
  // An empty mask "0" and an unparsable "zz" are both refused with EINVAL.
  KEXPECT_EQ(-EINVAL, (long)file.f_op->write(&file, "0\n", 2, &file.f_pos));
  KEXPECT_EQ(-EINVAL, (long)file.f_op->write(&file, "zz\n", 3, &file.f_pos));
  testfs_close(&file);

  // Freeing the handler that owns the named directory removes it, even though the second handler
  // has the same name.
  free_irq(irq, &dev1);
  KEXPECT_TRUE(!proc_test_exists("irq/150/vxhandler"));
  free_irq(irq, &dev2);
  unregister_irq_proc(irq, desc);
  KEXPECT_TRUE(!proc_test_exists("irq/150"));
  irq_set_chip_and_handler(irq, nullptr, nullptr);

  // A line without a controller gets nothing.
  register_irq_proc(151, irq_to_desc(151));
  KEXPECT_TRUE(!proc_test_exists("irq/151"));
}

// /proc/kmsg drained: a non-blocking read answers EAGAIN and poll says nothing, until a record
// is logged.
KTEST_LATE(proc, kmsg_drained_then_readable) {
  struct file file;
  KASSERT_EQ(0, proc_test_open("kmsg", &file));
  file.f_flags |= O_NONBLOCK;
  ssize_t n;
  int reads = 0;
  while ((n = file.f_op->read(&file, text, sizeof(text), &file.f_pos)) > 0 && reads < 1000) reads++;
  KEXPECT_EQ(-EAGAIN, (long)n);
  // A poll with no wait table reports nothing while the log is drained.
  KEXPECT_EQ(0u, file.f_op->poll(&file, nullptr));
  printk(KERN_INFO "proc: a record for the kmsg reader\n");
  // After one record is logged, the poll must report exactly this mask.
  KEXPECT_EQ(0x41u, file.f_op->poll(&file, nullptr));
  // Reads one byte fewer than the buffer holds, leaving room for the terminator written next.
  n = file.f_op->read(&file, text, sizeof(text) - 1, &file.f_pos);
  KEXPECT_TRUE(n > 0);
  text[n > 0 ? n : 0] = 0;
  KEXPECT_TRUE(strstr(text, "proc: a record for the kmsg reader"));
  testfs_close(&file);
}
