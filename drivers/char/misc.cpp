// Misc devices: one character major shared by small drivers, each with a fixed minor or one from
// a pool of 64 handed out from 63 downwards. Opening a minor hands the file to its driver.
#include <vorex/device.h>
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/kmod.h>
#include <vorex/miscdevice.h>
#include <vorex/module.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/root_dev.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// Every registered misc device, newest first, because list_add links at the head. misc_open and
// /proc/misc search it under misc_mtx.
static LIST_HEAD(misc_list);
// Guards misc_list and misc_minors, and is held across each driver's open.
static DEFINE_MUTEX(misc_mtx);
// Bit i set: dynamic minor 63 - i is taken.
static u64 misc_minors;
static struct class_ *misc_class;

// Under misc_mtx (mutexes carry no lock annotation here).
static bool misc_minor_in_use(int minor) {
  struct miscdevice *c;
  // Linear search that finds fixed and dynamic minors alike.
  list_for_each_entry(c, &misc_list, list) if (c->minor == minor) return true;
  return false;
}

// Picks or checks the minor, creates the node with misc as its driver data, and only then links
// misc into the list, all under misc_mtx. On any error misc stays unlisted.
int misc_register(struct miscdevice *misc) {
  bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
  INIT_LIST_HEAD(&misc->list);
  mutex_lock(&misc_mtx);
  int err = 0;
  if (is_dynamic) {
    // Skip minors that a fixed registration already holds, so no two drivers share a number.
    int i = 0;
    // Scans from bit 0, that is from minor 63 downwards. With bits 0 and 1 set and a fixed driver
    // on minor 61, i = 2 is skipped and i = 3 gives minor 60.
    for (; i < DYNAMIC_MINORS; i++)
      if (!(misc_minors & (1ull << i)) && !misc_minor_in_use(DYNAMIC_MINORS - i - 1)) break;
    // Every dynamic minor is taken or held by a fixed registration.
    if (i >= DYNAMIC_MINORS) {
      err = -EBUSY;
      goto out;
    }
    misc->minor = DYNAMIC_MINORS - i - 1;
    misc_minors |= 1ull << i;
  } else if (misc_minor_in_use(misc->minor)) {
    err = -EBUSY;
    goto out;
  }
  {
    dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
    // misc becomes the device's driver data, from which misc_devnode reads back its mode and
    // nodename.
    misc->this_device = device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
      // The bit is released and the field reset to MISC_DYNAMIC_MINOR, so the same miscdevice can
      // be registered again.
      if (is_dynamic) {
        misc_minors &= ~(1ull << (DYNAMIC_MINORS - misc->minor - 1));
        misc->minor = MISC_DYNAMIC_MINOR;
      }
      err = (int)PTR_ERR(misc->this_device);
      goto out;
    }
  }
  // Linked last, so misc_open never finds a device whose node failed.
  list_add(&misc->list, &misc_list);
out:
  mutex_unlock(&misc_mtx);
  return err;
}

void misc_deregister(struct miscdevice *misc) {
  // misc_register initialises the list head before anything can fail, so an empty head here means
  // the device was never linked.
  if (WARN(list_empty(&misc->list), "misc_deregister of a device never registered\n")) return;
  mutex_lock(&misc_mtx);
  list_del(&misc->list);
  device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
  // Maps the minor back to its bit: minor 60 clears bit 3. Minors above 63 give a negative index
  // and leave misc_minors untouched.
  int i = DYNAMIC_MINORS - misc->minor - 1;
  if (i < DYNAMIC_MINORS && i >= 0) misc_minors &= ~(1ull << i);
  mutex_unlock(&misc_mtx);
}

// Under misc_mtx.
static struct miscdevice *misc_find(int minor, const struct file_operations **fops) {
  struct miscdevice *c;
  list_for_each_entry(c, &misc_list, list) {
    if (c->minor != minor) continue;
    // A match without fops, or whose module cannot be pinned, counts as not found. Otherwise the
    // module reference taken here passes to the caller.
    if (!c->fops || !try_module_get(c->fops->owner)) return nullptr;
    *fops = c->fops;
    return c;
  }
  return nullptr;
}

static int misc_open(struct inode *inode, struct file *file) {
  int minor = (int)iminor(inode);
  const struct file_operations *new_fops = nullptr;
  mutex_lock(&misc_mtx);
  struct miscdevice *c = misc_find(minor, &new_fops);
  if (!c) {
    mutex_unlock(&misc_mtx);
    // The mutex is dropped around request_module so that a module loaded by it can call
    // misc_register. The search then runs once more.
    request_module("char-major-%d-%d", MISC_MAJOR, minor);
    mutex_lock(&misc_mtx);
    c = misc_find(minor, &new_fops);
    if (!c) {
      mutex_unlock(&misc_mtx);
      return -ENODEV;
    }
  }
  file->private_data = c;
  // The file now runs on the driver's fops, whose reference misc_find took; the reference for the
  // old table is dropped.
  const struct file_operations *old = file->f_op;
  file->f_op = new_fops;
  if (old) module_put(old->owner);
  // The driver's open runs under misc_mtx, so it must not register or deregister a misc device.
  int err = file->f_op->open ? file->f_op->open(inode, file) : 0;
  mutex_unlock(&misc_mtx);
  return err;
}

static const struct file_operations misc_fops = {.llseek = noop_llseek, .open = misc_open};

// Node mode and name come from the miscdevice; a non-null return is a fresh kstrdup copy.
static char *misc_devnode(struct device *dev, umode_t *mode) {
  auto *c = (struct miscdevice *)dev_get_drvdata(dev);
  if (mode && c->mode) *mode = c->mode;
  if (c->nodename) return kstrdup(c->nodename, GFP_KERNEL);
  return nullptr;
}

// /proc/misc: the whole list under the mutex, newest first.
static void *misc_seq_start(struct seq_file *, loff_t *pos) VX_NO_THREAD_SAFETY_ANALYSIS {
  // Held from start to stop across the whole walk, so no entry is unlinked while it is being
  // listed.
  mutex_lock(&misc_mtx);
  return seq_list_start(&misc_list, *pos);
}
static void *misc_seq_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }
static void misc_seq_stop(struct seq_file *, void *) VX_NO_THREAD_SAFETY_ANALYSIS { mutex_unlock(&misc_mtx); }
static int misc_seq_show(struct seq_file *seq, void *v) {
  const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);
  // Unnamed devices print an empty name.
  seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
  return 0;
}
static const struct seq_operations misc_seq_ops = {
    .start = misc_seq_start, .stop = misc_seq_stop, .next = misc_seq_next, .show = misc_seq_show};
static int misc_seq_open(struct inode *, struct file *file) { return seq_open(file, &misc_seq_ops); }
static const struct file_operations misc_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = misc_seq_open, .release = seq_release};

static int __init misc_init() {
  struct proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
  misc_class = class_create(nullptr, "misc");
  // err is taken from misc_class before the check, so a failed class_create returns its own error.
  int err = (int)PTR_ERR(misc_class);
  if (IS_ERR(misc_class)) goto fail_remove;
  err = -EIO;
  // Any failure to get the major becomes -EIO.
  if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) goto fail_printk;
  misc_class->devnode = misc_devnode;
  return 0;
fail_printk:
  printk("unable to get major %d for misc devices\n", MISC_MAJOR);
  class_destroy(misc_class);
fail_remove:
  // The proc entry is removed only if it was created; its creation failing does not fail the init
  // by itself.
  if (ret) remove_proc_entry("misc", nullptr);
  return err;
}
subsys_initcall(misc_init);
