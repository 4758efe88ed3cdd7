// /proc/consoles: the registered consoles with their operations, flags and device numbers.
#include <vorex/console.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/root_dev.h>
#include <vorex/seq_file.h>
#include <vorex/tty.h>

namespace {

// Prints one line per console: the name and index padded to 20 columns, then R, W and U for
// whichever of the read, write and unblank operations exist, then the flag letters in parentheses
// with a blank for each flag that is clear, then major:minor when a tty driver is found. For
// example, CON_ENABLED and CON_CONSDEV alone give "(EC    )".
int show_console_dev(struct seq_file *m, void *v) {
  static const struct {
    short flag;
    char name;
  } con_flags[] = {
      {CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'},
      {CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
  };
  // Holds one letter per table entry plus the terminating zero.
  char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
  auto *con = static_cast<struct console *>(v);
  unsigned int a = 0;
  dev_t dev = 0;
  if (con->device) {
    int index;
    const struct tty_driver *driver = con->device(con, &index);
    // The minor is the driver's minor_start plus the index the callback reported, so minor_start
    // 64 with index 1 gives minor 65.
    if (driver) dev = MKDEV((unsigned int)driver->major, (unsigned int)(driver->minor_start + index));
  }
  for (a = 0; a < sizeof(con_flags) / sizeof(con_flags[0]); a++)
    flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
  flags[a] = 0;
  m->pad_to = m->count + 20;  // name and index padded to 20, then one blank
  seq_printf(m, "%s%d", con->name, con->index);
  seq_pad(m, ' ');
  seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-', flags);
  // dev stays 0 when there is no device callback or no driver, and then the numbers are left off.
  if (dev) seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
  seq_putc(m, '\n');
  return 0;
}

// Takes the console lock and walks to the entry at *pos, or returns null past the end. The lock is
// held through next and show until c_stop releases it.
void *c_start(struct seq_file *, loff_t *pos) {
  console_lock();
  loff_t off = 0;
  struct console *con;
  for (con = console_drivers; con; con = con->next)
    if (off++ == *pos) break;
  return con;
}

// Moves the position in step with the list so that a restart at *pos reaches the next console.
void *c_next(struct seq_file *, void *v, loff_t *pos) {
  ++*pos;
  return static_cast<struct console *>(v)->next;
}

void c_stop(struct seq_file *, void *) { console_unlock(); }

constinit const struct seq_operations consoles_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_console_dev,
};

int consoles_open(struct inode *, struct file *file) { return seq_open(file, &consoles_op); }

constinit const struct file_operations proc_consoles_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = consoles_open,
    .release = seq_release,
};

int __init proc_consoles_init() {
  proc_create("consoles", 0, nullptr, &proc_consoles_operations);
  return 0;
}

}  // namespace

fs_initcall(proc_consoles_init);
