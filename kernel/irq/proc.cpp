// /proc/interrupts' rows and the /proc/irq tree: the default affinity, and per line its
// affinity, node and spurious-detection files plus one directory per uniquely named handler.
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/interrupt.h>
#include <vorex/irq.h>
#include <vorex/irqdesc.h>
#include <vorex/jiffies.h>
#include <vorex/mutex.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#include <asm/irq.h>

#include "internals.h"

// Directory names and handler names are cut to this buffer size.
#define MAX_NAMELEN 128

namespace {

// Stays null until init_irq_proc creates the "irq" directory; register_irq_proc and
// unregister_irq_proc do nothing while it is null.
struct proc_dir_entry *root_irq_dir;
// Serialises the creation of line directories.
DEFINE_MUTEX(register_lock);

// Each per-line file stores its line number as the entry's data pointer, so the number is
// recovered by casting the pointer back, with no lookup.
unsigned int file_irq(struct file *file) { return (unsigned int)(unsigned long)PDE_DATA(file_inode(file)); }

// ---- Affinity files -------------------------------------------------------------------------------

int show_irq_affinity(struct seq_file *m, bool list) {
  // m->priv is the data that single_open was given, which is the line number the file was created
  // with.
  struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->priv);
  const struct cpumask *mask = &desc->irq_common_data.affinity;
  // The list form prints CPU ranges and the other prints a hex bitmap; with CPUs 0 to 3 set, that
  // is "0-3" against "f", padded to nr_cpu_ids bits.
  if (list)
    seq_printf(m, "%*pbl\n", nr_cpu_ids, cpumask_bits(mask));
  else
    seq_printf(m, "%*pb\n", nr_cpu_ids, cpumask_bits(mask));
  return 0;
}

int irq_affinity_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, false); }
int irq_affinity_list_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, true); }

int irq_affinity_hint_proc_show(struct seq_file *m, void *) {
  struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->priv);
  // The hint is copied into a cleared local mask under the lock, so the lock is not held while
  // printing; a line without a hint prints an all-zero mask.
  struct cpumask mask;
  cpumask_clear(&mask);
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  if (desc->affinity_hint) cpumask_copy(&mask, desc->affinity_hint);
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  seq_printf(m, "%*pb\n", nr_cpu_ids, cpumask_bits(&mask));
  return 0;
}

// On success the whole write counts as consumed; a line whose affinity cannot be set from user
// space gives -EIO, and a parse error is returned unchanged.
ssize_t write_irq_affinity(bool list, struct file *file, const char *buffer, size_t count) {
  unsigned int irq = file_irq(file);
  if (!irq_can_set_affinity_usr(irq)) return -EIO;
  struct cpumask new_value;
  int err = list ? cpumask_parselist_user(buffer, (int)count, &new_value)
                 : cpumask_parse_user(buffer, (int)count, &new_value);
  if (err) return err;
  // A mask without an online CPU is not refused: it withdraws the explicit choice, and the line
  // gets its automatic affinity again.
  if (!cpumask_intersects(&new_value, cpu_online_mask)) {
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    desc->irq_common_data.state &= ~IRQD_AFFINITY_SET;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    // IRQD_AFFINITY_SET is cleared first, under the descriptor lock, before the selection runs
    // with the written mask.
    err = irq_select_affinity_usr(irq, &new_value);
  } else {
    err = __irq_set_affinity(irq, &new_value, false);
  }
  return err ? err : (ssize_t)count;
}

ssize_t irq_affinity_proc_write(struct file *file, const char *buffer, size_t count, loff_t *) {
  return write_irq_affinity(false, file, buffer, count);
}
ssize_t irq_affinity_list_proc_write(struct file *file, const char *buffer, size_t count, loff_t *) {
  return write_irq_affinity(true, file, buffer, count);
}

int default_affinity_show(struct seq_file *m, void *) {
  seq_printf(m, "%*pb\n", nr_cpu_ids, cpumask_bits(&irq_default_affinity));
  return 0;
}

// Only the hex bitmap format is accepted here, with no list variant.
ssize_t default_affinity_write(struct file *, const char *buffer, size_t count, loff_t *) {
  struct cpumask new_value;
  int err = cpumask_parse_user(buffer, (int)count, &new_value);
  if (err) return err;
  // Unlike the per-line files, a mask without an online CPU is refused here with -EINVAL and the
  // default stays as it was.
  if (!cpumask_intersects(&new_value, cpu_online_mask)) return -EINVAL;
  cpumask_copy(&irq_default_affinity, &new_value);
  return (ssize_t)count;
}

// Every line reports node 0.
int irq_node_proc_show(struct seq_file *m, void *) {
  seq_printf(m, "%d\n", 0);
  return 0;
}

int irq_spurious_proc_show(struct seq_file *m, void *) {
  struct irq_desc *desc = irq_to_desc((unsigned int)(unsigned long)m->priv);
  // last_unhandled is kept in jiffies and shown in milliseconds.
  seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
             jiffies_to_msecs(desc->last_unhandled));
  return 0;
}

// Each file opens its show routine with the line number (the file's data) as the record's data.
#define IRQ_PROC_FILE(prefix, show, write_fn)                                               \
  int prefix##_open(struct inode *inode, struct file *file) {                               \
    return single_open(file, show, PDE_DATA(inode));                                        \
  }                                                                                          \
  constinit const struct file_operations prefix##_fops = {                                  \
      .llseek = seq_lseek, .read = seq_read, .write = write_fn, .open = prefix##_open,       \
      .release = single_release,                                                            \
  }

IRQ_PROC_FILE(irq_affinity_proc, irq_affinity_proc_show, irq_affinity_proc_write);
IRQ_PROC_FILE(irq_affinity_list_proc, irq_affinity_list_proc_show, irq_affinity_list_proc_write);
// A file given nullptr as its write routine gets no write handler.
IRQ_PROC_FILE(irq_affinity_hint_proc, irq_affinity_hint_proc_show, nullptr);
IRQ_PROC_FILE(default_affinity_proc, default_affinity_show, default_affinity_write);
IRQ_PROC_FILE(irq_node_proc, irq_node_proc_show, nullptr);
IRQ_PROC_FILE(irq_spurious_proc, irq_spurious_proc_show, nullptr);

// Does another action of the line already carry `new_action`'s name?
bool name_unique(unsigned int irq, struct irqaction *new_action) {
  struct irq_desc *desc = irq_to_desc(irq);
  bool ret = true;
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  // The walk runs under the descriptor lock and skips new_action itself, so the check still works
  // once the action is on the list; unnamed actions never match.
  for (struct irqaction *action = desc->action; action; action = action->next) {
    if (action != new_action && action->name && !strcmp(new_action->name, action->name)) {
      ret = false;
      break;
    }
  }
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  return ret;
}

}  // namespace

void register_handler_proc(unsigned int irq, struct irqaction *action) {
  struct irq_desc *desc = irq_to_desc(irq);
  // The check for a name comes before name_unique, which compares new_action->name with strcmp.
  // When two actions share a name, only the first to register gets a directory.
  if (!desc->dir || action->dir || !action->name || !name_unique(irq, action)) return;
  char name[MAX_NAMELEN];
  // The name is truncated to MAX_NAMELEN - 1 characters.
  snprintf(name, MAX_NAMELEN, "%s", action->name);
  action->dir = proc_mkdir(name, desc->dir);
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action) { proc_remove(action->dir); }

void register_irq_proc(unsigned int irq, struct irq_desc *desc) {
  if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip) return;
  // The directory is checked again while holding the mutex, so two callers registering the same
  // line create it only once.
  mutex_guard guard(&register_lock);
  if (desc->dir) return;
  char name[MAX_NAMELEN];
  snprintf(name, MAX_NAMELEN, "%d", irq);
  desc->dir = proc_mkdir(name, root_irq_dir);
  if (!desc->dir) return;
  void *data = (void *)(unsigned long)irq;
  // Only the two affinity files are writable (0644); the other files are read-only. All of them
  // carry the same line number as data.
  proc_create_data("smp_affinity", 0644, desc->dir, &irq_affinity_proc_fops, data);
  proc_create_data("affinity_hint", 0444, desc->dir, &irq_affinity_hint_proc_fops, data);
  proc_create_data("smp_affinity_list", 0644, desc->dir, &irq_affinity_list_proc_fops, data);
  proc_create_data("node", 0444, desc->dir, &irq_node_proc_fops, data);
  proc_create_data("spurious", 0444, desc->dir, &irq_spurious_proc_fops, data);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc) {
  if (!root_irq_dir || !desc->dir) return;
  remove_proc_entry("affinity_hint", desc->dir);
  remove_proc_entry("smp_affinity", desc->dir);
  remove_proc_entry("smp_affinity_list", desc->dir);
  remove_proc_entry("node", desc->dir);
  remove_proc_entry("spurious", desc->dir);
  char name[MAX_NAMELEN];
  // The directory is found again by its decimal name, as register_irq_proc made it. Clearing
  // desc->dir lets a later register_irq_proc build it anew.
  snprintf(name, MAX_NAMELEN, "%u", irq);
  remove_proc_entry(name, root_irq_dir);
  desc->dir = nullptr;
}

void init_irq_proc() {
  root_irq_dir = proc_mkdir("irq", nullptr);
  if (!root_irq_dir) return;
  proc_create("default_smp_affinity", 0644, root_irq_dir, &default_affinity_proc_fops);
  for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
    struct irq_desc *desc = irq_to_desc(irq);
    // Lines without a descriptor or chip are skipped here, and register_irq_proc also skips lines
    // whose chip is no_irq_chip.
    if (desc && desc->irq_data.chip) register_irq_proc(irq, desc);
  }
}

// ---- /proc/interrupts ------------------------------------------------------------------------

int show_interrupts(struct seq_file *p, void *v) {
  // The width of the number column, fixed by record 0 for the whole pass.
  static int prec;
  // Records 0 to nr_irqs - 1 are lines, record nr_irqs is the architecture's tail, and later
  // positions print nothing.
  int i = *static_cast<loff_t *>(v);
  if (i > nr_irqs) return 0;
  if (i == nr_irqs) return arch_show_interrupts(p, prec);

  unsigned int cpu;
  if (i == 0) {
    int j;
    // prec starts at 3 and gains one for each power of ten from 1000 up to nr_irqs, with 10 as the
    // cap. With nr_irqs 64 it stays 3; with nr_irqs 1000, j = 1000 passes once and prec becomes 4.
    for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec) j *= 10;
    // The blank prefix spans the number column plus its separator, so each CPU label sits over its
    // count column.
    seq_printf(p, "%*s", prec + 8, "");
    for_each_online_cpu(cpu) seq_printf(p, "CPU%-8d", cpu);
    seq_putc(p, '\n');
  }

  struct irq_desc *desc = irq_to_desc((unsigned int)i);
  if (!desc) return 0;
  unsigned long flags;
  raw_spin_lock_irqsave(&desc->lock, flags);
  unsigned int any_count = 0;
  // OR-ing the counts only tests whether any online CPU counted the line; the result is not a
  // total.
  for_each_online_cpu(cpu) any_count |= kstat_irqs_cpu((unsigned int)i, (int)cpu);
  struct irqaction *action = desc->action;
  // A line with no action, or a chained line, is skipped unless some CPU counted it.
  if ((!action || irq_desc_is_chained(desc)) && !any_count) goto out;

  seq_printf(p, "%*d: ", prec, i);
  for_each_online_cpu(cpu) seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, (int)cpu));

  if (desc->irq_data.chip) {
    if (desc->irq_data.chip->irq_print_chip)
      desc->irq_data.chip->irq_print_chip(&desc->irq_data, p);
    else
      seq_printf(p, " %8s", desc->irq_data.chip->name ? desc->irq_data.chip->name : "-");
  } else {
    seq_printf(p, " %8s", "None");
  }
  // The hardware number is printed only when the line belongs to a domain.
  if (desc->irq_data.domain) seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
  if (desc->name) seq_printf(p, "-%-8s", desc->name);
  if (action) {
    // The first action's name follows two spaces, and each further name is joined with a comma.
    seq_printf(p, "  %s", action->name);
    while ((action = action->next) != nullptr) seq_printf(p, ", %s", action->name);
  }
  seq_putc(p, '\n');
out:
  raw_spin_unlock_irqrestore(&desc->lock, flags);
  return 0;
}
