// /proc/devices: the registered character majors (positions 0 to 254) and block majors
// (255 to 509).
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/seq_file.h>

// Block majors take the 255 positions after the character ones. The assert fixes the total at 510,
// so the positions run from 0 to 509.
#define BLKDEV_MAJOR_HASH_SIZE 255
static_assert(CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE == 510);

namespace {

// Each position shows one major, and a heading comes before the first position of each half. For
// example, position 257 becomes block index 2.
int devinfo_show(struct seq_file *f, void *v) {
  loff_t i = *static_cast<loff_t *>(v);
  if (i < CHRDEV_MAJOR_HASH_SIZE) {
    if (i == 0) seq_puts(f, "Character devices:\n");
    chrdev_show(f, (off_t)i);
  } else {
    i -= CHRDEV_MAJOR_HASH_SIZE;
    if (i == 0) seq_puts(f, "\nBlock devices:\n");
    blkdev_show(f, (off_t)i);
  }
  return 0;
}

// The position itself serves as the iterator. Null at 510 or beyond ends the read.
void *devinfo_start(struct seq_file *, loff_t *pos) {
  return *pos < CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE ? pos : nullptr;
}

void *devinfo_next(struct seq_file *, void *, loff_t *pos) {
  (*pos)++;
  return *pos < CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE ? pos : nullptr;
}

// Start takes no lock, so stop has nothing to release.
void devinfo_stop(struct seq_file *, void *) {}

constinit const struct seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

int devinfo_open(struct inode *, struct file *filp) { return seq_open(filp, &devinfo_ops); }

constinit const struct file_operations proc_devinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = devinfo_open,
    .release = seq_release,
};

int __init proc_devices_init() {
  proc_create("devices", 0, nullptr, &proc_devinfo_operations);
  return 0;
}

}  // namespace

fs_initcall(proc_devices_init);
