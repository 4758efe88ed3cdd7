// /proc/tty: the driver table, the line-discipline list, and one file per tty driver under
// /proc/tty/driver.
#include <vorex/init.h>
#include <vorex/mutex.h>
#include <vorex/proc_fs.h>
#include <vorex/root_dev.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/tty.h>
#include <vorex/tty_ldisc.h>

#include "internal.h"
#include "single_file.h"

namespace {

// The tty/driver directory, set once by proc_tty_init and used as the parent of every per-driver
// file made by proc_tty_register_driver.
struct proc_dir_entry *proc_tty_driver;

// Prints one line for device numbers from through from+num-1, all under one major: driver name,
// device name, major, minor or minor range, then the type text; for example major 4, first minor
// 64 and num 4 print "  4 64-67".
void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num) {
  seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
  seq_printf(m, "/dev/%-8s ", p->name);
  // The choice rests on the driver's whole count p->num, not on num, so one piece of a
  // multi-device driver still prints as a range, even one minor wide.
  if (p->num > 1)
    seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
  else
    seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
  // Unlisted system subtypes print just "system", and an unknown type prints both numbers as
  // "type:T.S".
  switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
      seq_puts(m, "system");
      if (p->subtype == SYSTEM_TYPE_TTY)
        seq_puts(m, ":/dev/tty");
      else if (p->subtype == SYSTEM_TYPE_SYSCONS)
        seq_puts(m, ":console");
      else if (p->subtype == SYSTEM_TYPE_CONSOLE)
        seq_puts(m, ":vtmaster");
      break;
    case TTY_DRIVER_TYPE_CONSOLE:
      seq_puts(m, "console");
      break;
    case TTY_DRIVER_TYPE_SERIAL:
      seq_puts(m, "serial");
      break;
    case TTY_DRIVER_TYPE_PTY:
      if (p->subtype == PTY_TYPE_MASTER)
        seq_puts(m, "pty:master");
      else if (p->subtype == PTY_TYPE_SLAVE)
        seq_puts(m, "pty:slave");
      else
        seq_puts(m, "pty");
      break;
    default:
      seq_printf(m, "type:%d.%d", p->type, p->subtype);
  }
  seq_putc(m, '\n');
}

// The seq_file show step: v is one driver's list node on tty_drivers, handed over by t_start or
// t_next while tty_mutex is held.
int show_tty_driver(struct seq_file *m, void *v) {
  struct tty_driver *p = list_entry(static_cast<struct list_head *>(v), struct tty_driver, tty_drivers);
  dev_t from = MKDEV((unsigned int)p->major, (unsigned int)p->minor_start);
  // One past the last device number, so [from, to) is half-open and num 0 prints nothing.
  dev_t to = from + p->num;
  // Only the list's first driver matches, so the fixed rows come out once, just before that
  // driver's own lines.
  if (&p->tty_drivers == tty_drivers.next) {
    // The devices every system has, before the first driver.
    seq_printf(m, "%-20s /dev/%-8s ", "/dev/tty", "tty");
    seq_printf(m, "%3d %7d ", 5, 0);
    seq_puts(m, "system:/dev/tty\n");
    seq_printf(m, "%-20s /dev/%-8s ", "/dev/console", "console");
    seq_printf(m, "%3d %7d ", 5, 1);
    seq_puts(m, "system:console\n");
    seq_printf(m, "%-20s /dev/%-8s ", "/dev/ptmx", "ptmx");
    seq_printf(m, "%3d %7d ", 5, 2);
    seq_puts(m, "system\n");
    seq_printf(m, "%-20s /dev/%-8s ", "/dev/vc/0", "vc/0");
    seq_printf(m, "%3d %7d ", 4, 0);
    seq_puts(m, "system:vtmaster\n");
  }
  // A range that crosses a major boundary gets one line per major.
  while (MAJOR(from) < MAJOR(to)) {
    // Minor 0 of the following major: the piece printed covers the rest of from's major, next -
    // from devices, and the loop goes on from there.
    dev_t next = MKDEV(MAJOR(from) + 1, 0);
    show_tty_range(m, p, from, (int)(next - from));
    from = next;
  }
  // What is left inside the last major; skipped when the range ends exactly on a major boundary.
  if (from != to) show_tty_range(m, p, from, (int)(to - from));
  return 0;
}

// Locks tty_mutex for the whole pass so the list cannot change under the walk; seq_list_start
// gives the *pos-th entry, or null past the end.
void *t_start(struct seq_file *, loff_t *pos) {
  mutex_lock(&tty_mutex);
  return seq_list_start(&tty_drivers, *pos);
}

// Moves to the next driver and advances *pos; null after the last one ends the pass.
void *t_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

// seq_read calls stop after every start, even one that returned null, so this unlock always pairs
// with t_start's lock.
void t_stop(struct seq_file *, void *) { mutex_unlock(&tty_mutex); }

constinit const struct seq_operations tty_drivers_op = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = show_tty_driver,
};

int tty_drivers_open(struct inode *, struct file *file) { return seq_open(file, &tty_drivers_op); }

constinit const struct file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_drivers_open,
    .release = seq_release,
};

// Only the n bytes that tty_ldiscs_format reports are written out of the 512-byte stack buffer.
int tty_ldiscs_show(struct seq_file *m, void *) {
  char text[512];
  size_t n = tty_ldiscs_format(text, sizeof(text));
  seq_write(m, text, n);
  return 0;
}
// Gives tty_ldiscs_proc_fops, which proc_tty_init uses for tty/ldiscs.
PROC_SINGLE_FILE(tty_ldiscs, tty_ldiscs_show);

}  // namespace

void proc_tty_register_driver(struct tty_driver *driver) {
  // A driver with no name or no proc_fops gets no file, and one that already has an entry is left
  // alone, so a repeated call does nothing.
  if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops) return;
  char name[64];
  snprintf(name, sizeof(name), "%s", driver->driver_name);
  // The driver pointer becomes the entry's data, and the result is kept so unregistering knows a
  // file exists.
  driver->proc_entry = proc_create_data(name, 0, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(struct tty_driver *driver) {
  struct proc_dir_entry *ent = driver->proc_entry;
  if (!ent) return;
  // Clearing proc_entry afterwards lets a later register create the file again.
  remove_proc_entry(driver->driver_name, proc_tty_driver);
  driver->proc_entry = nullptr;
}

void __init proc_tty_init() {
  // With no tty directory nothing below it is created.
  if (!proc_mkdir("tty", nullptr)) return;
  proc_mkdir("tty/ldisc", nullptr);
  // Driver files may tell more than users should see: the directory is for root only.
  proc_tty_driver = proc_mkdir_mode("tty/driver", 0500, nullptr);
  proc_create("tty/ldiscs", 0, nullptr, &tty_ldiscs_proc_fops);
  proc_create("tty/drivers", 0, nullptr, &proc_tty_drivers_operations);
}
