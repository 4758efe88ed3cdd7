// /proc/interrupts: one record per interrupt number, and one more for the summary rows.
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/irq.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>

namespace {

// The record handed to show_interrupts is the position pointer itself. Position nr_irqs is still
// valid, so with nr_irqs = 16 the positions 0 to 16 give 17 records.
void *int_seq_start(struct seq_file *, loff_t *pos) { return (*pos <= nr_irqs) ? pos : nullptr; }

void *int_seq_next(struct seq_file *, void *, loff_t *pos) {
  (*pos)++;
  // Stops once the position passes nr_irqs, the same bound that start uses.
  if (*pos > nr_irqs) return nullptr;
  return pos;
}

// Nothing to release, because start takes no lock or reference.
void int_seq_stop(struct seq_file *, void *) {}

constinit const struct seq_operations int_seq_ops = {
    .start = int_seq_start,
    .stop = int_seq_stop,
    .next = int_seq_next,
    .show = show_interrupts,
};

int interrupts_open(struct inode *, struct file *filp) { return seq_open(filp, &int_seq_ops); }

constinit const struct file_operations proc_interrupts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = interrupts_open,
    .release = seq_release,
};

int __init proc_interrupts_init() {
  proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
  return 0;
}

}  // namespace

fs_initcall(proc_interrupts_init);
