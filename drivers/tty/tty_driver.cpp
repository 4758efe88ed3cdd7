// Terminal drivers and the life of their lines: allocation and registration of drivers with
// their device numbers, nodes and /proc entries; creation of a line on its first open, its
// release after the last close, and the consistency checks of the file paths.
#include <vorex/bug.h>
#include <vorex/cdev.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/module.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>
#include <vorex/root_dev.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/tty.h>

// Guards the tty_drivers list and the drivers' line tables during open and final release;
// release_tty warns when it is not held.
DEFINE_MUTEX(tty_mutex);
// Registered drivers, newest first because list_add inserts at the head; get_tty_driver takes the
// first range that matches.
LIST_HEAD(tty_drivers);
struct class_ *tty_class;

namespace {

// The class-device name of a line: pty lines take the letter scheme "%s%c%x".
void pty_line_name(struct tty_driver *driver, int index, char *p) {
  // Example: name_base 0 and index 0x23 give letter ptychar[2] = 'r' and digit 3. A master driver
  // named "pty" yields "ptyr3" and the slave "ttyr3". Both fields are masked to 4 bits, so only
  // 256 lines get distinct names.
  static const char ptychar[] = "pqrstuvwxyzabcde";
  int i = index + driver->name_base;
  sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 0xf], i & 0xf);
}

// One cdev serves `count` consecutive numbers from dev. It is stored in slot `index` only after
// cdev_add succeeds, so a non-null slot always holds a live cdev.
int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned index, unsigned count) {
  struct cdev *cdev = cdev_alloc();
  if (!cdev) return -ENOMEM;
  cdev->ops = &tty_fops;
  cdev->owner = driver->owner;
  int err = cdev_add(cdev, dev, count);
  if (err) {
    cdev_del(cdev);
    return err;
  }
  driver->cdevs[index] = cdev;
  return 0;
}

// Class devices made by tty_register_device_attr are freed here when their last reference goes.
void tty_device_create_release(struct device *dev) { kfree(dev); }

int match_devt(struct device *dev, const void *data) { return dev->devt == *static_cast<const dev_t *>(data); }

// Returns the class device carrying this line's number, with a reference; tty_init_dev's error
// path drops it with put_device.
struct device *tty_get_device(struct tty_struct *tty) {
  dev_t devt = tty_devnum(tty);
  return class_find_device(tty_class, nullptr, &devt, match_devt);
}

// Runs when the last driver reference goes. Saved settings, devices, the proc entry and the shared
// cdev are torn down only for a driver that finished tty_register_driver. The arrays from
// __tty_alloc_driver are freed in every case.
void destruct_tty_driver(struct tty_driver *driver) {
  if (driver->flags & TTY_DRIVER_INSTALLED) {
    for (unsigned i = 0; i < driver->num; i++) {
      if (driver->termios) {
        kfree(driver->termios[i]);
        driver->termios[i] = nullptr;
      }
      if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) tty_unregister_device(driver, i);
    }
    proc_tty_unregister_driver(driver);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) cdev_del(driver->cdevs[0]);
  }
  kfree(driver->cdevs);
  kfree(driver->ports);
  kfree(driver->termios);
  kfree(driver->ttys);
  kfree(driver);
}

// Only numbers (5,0) and (5,2) get mode 0666. Returning nullptr keeps every node's default name.
char *tty_devnode(struct device *dev, umode_t *mode) {
  if (!mode) return nullptr;
  if (dev->devt == MKDEV(5, 0) || dev->devt == MKDEV(5, 2)) *mode = 0666;
  return nullptr;
}

}  // namespace

// Allocates the driver zeroed, with one reference and the arrays its flags ask for. ttys and
// termios are skipped for DEVPTS_MEM, ports for DYNAMIC_ALLOC, and cdevs gets one slot per line or
// a single shared one. Failures return an ERR_PTR, never null.
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags) {
  // An unnumbered node names one device, so it can only stand for a single line.
  if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1)) return (struct tty_driver *)ERR_PTR(-EINVAL);
  auto *driver = static_cast<struct tty_driver *>(kzalloc(sizeof(struct tty_driver), GFP_KERNEL));
  if (!driver) return (struct tty_driver *)ERR_PTR(-ENOMEM);
  atomic_set(&driver->kref, 1);
  driver->magic = TTY_DRIVER_MAGIC;
  driver->num = lines;
  driver->owner = owner;
  driver->flags = flags;
  int err = -ENOMEM;
  if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
    driver->ttys = static_cast<struct tty_struct **>(kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL));
    driver->termios = static_cast<struct ktermios **>(kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL));
    if (!driver->ttys || !driver->termios) goto fail;
  }
  if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    driver->ports = static_cast<struct tty_port **>(kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL));
    if (!driver->ports) goto fail;
  }
  {
    unsigned cdevs = (flags & TTY_DRIVER_DYNAMIC_ALLOC) ? 1 : lines;
    driver->cdevs = static_cast<struct cdev **>(kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL));
    if (!driver->cdevs) goto fail;
  }
  return driver;
// kzalloc left every array pointer null, so freeing all four is fine whichever step failed.
fail:
  kfree(driver->ports);
  kfree(driver->ttys);
  kfree(driver->termios);
  kfree(driver->cdevs);
  kfree(driver);
  return (struct tty_driver *)ERR_PTR(err);
}

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }

void tty_driver_kref_put(struct tty_driver *driver) {
  if (atomic_dec_and_test(&driver->kref)) destruct_tty_driver(driver);
}

// Registration runs in this order: claim `num` device numbers (a dynamic major when major is 0),
// add the shared cdev for DYNAMIC_ALLOC, link into tty_drivers so opens can find the driver,
// create one class device per line unless DYNAMIC_DEV, then add the proc entry. Each failure
// undoes the earlier steps in reverse.
int tty_register_driver(struct tty_driver *driver) {
  dev_t dev;
  int error;
  if (!driver->major) {
    error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
    if (!error) {
      // Example: minor_start 64 with num 4 asks for minors 64..67 under a major chosen here; both
      // fields now hold what was granted.
      driver->major = int(MAJOR(dev));
      driver->minor_start = int(MINOR(dev));
    }
  } else {
    dev = MKDEV(driver->major, driver->minor_start);
    error = register_chrdev_region(dev, driver->num, driver->name);
  }
  if (error < 0) return error;

  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    error = tty_cdev_add(driver, dev, 0, driver->num);
    if (error) goto err_unreg_char;
  }

  mutex_lock(&tty_mutex);
  list_add(&driver->tty_drivers, &tty_drivers);
  mutex_unlock(&tty_mutex);

  if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
    for (unsigned i = 0; i < driver->num; i++) {
      struct device *d = tty_register_device(driver, i, nullptr);
      if (IS_ERR(d)) {
        error = int(PTR_ERR(d));
        while (i--) tty_unregister_device(driver, i);
        goto err_unlink;
      }
    }
  }
  proc_tty_register_driver(driver);
  // Set last, because destruct_tty_driver undoes the registration steps only when this flag is
  // present.
  driver->flags |= TTY_DRIVER_INSTALLED;
  return 0;

err_unlink:
  mutex_lock(&tty_mutex);
  list_del(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
    cdev_del(driver->cdevs[0]);
    driver->cdevs[0] = nullptr;
  }
err_unreg_char:
  unregister_chrdev_region(dev, driver->num);
  return error;
}

// Releases the numbers and unlinks the driver so no new open finds it. Devices, cdevs and the proc
// entry remain until the last reference, when destruct_tty_driver removes them.
int tty_unregister_driver(struct tty_driver *driver) {
  unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
  mutex_lock(&tty_mutex);
  list_del(&driver->tty_drivers);
  mutex_unlock(&tty_mutex);
  return 0;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device) {
  return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

// Creates the class device for one line; example: major 4, minor_start 64 and index 2 give number
// (4,66). Unless the driver shares one cdev, a per-line cdev is added first and removed again if
// the device cannot be made.
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp) {
  if (index >= driver->num) {
    printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", driver->name, int(index));
    return (struct device *)ERR_PTR(-EINVAL);
  }
  char name[64];
  if (driver->type == TTY_DRIVER_TYPE_PTY)
    pty_line_name(driver, int(index), name);
  else
    tty_line_name(driver, int(index), name);

  dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
  bool cdev = false;
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
    int err = tty_cdev_add(driver, devt, index, 1);
    if (err) return (struct device *)ERR_PTR(err);
    cdev = true;
  }
  struct device *dev = device_create_with_groups(tty_class, device, devt, drvdata, attr_grp, "%s", name);
  if (IS_ERR(dev)) {
    if (cdev) {
      cdev_del(driver->cdevs[index]);
      driver->cdevs[index] = nullptr;
    }
    return dev;
  }
  dev->release = tty_device_create_release;
  return dev;
}

// The per-line cdev is deleted only if it exists; a DYNAMIC_ALLOC driver's shared cdev stays for
// destruct_tty_driver.
void tty_unregister_device(struct tty_driver *driver, unsigned index) {
  device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
  if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
    cdev_del(driver->cdevs[index]);
    driver->cdevs[index] = nullptr;
  }
}

// Settings come from the previous release, or from the driver defaults when RESET_TERMIOS is set
// or nothing was saved. The discipline number always comes from the defaults, and both speeds are
// recomputed from the flags.
void tty_init_termios(struct tty_struct *tty) {
  unsigned idx = unsigned(tty->index);
  struct ktermios *tp;
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !(tp = tty->driver->termios[idx])) {
    tty->termios = tty->driver->init_termios;
  } else {
    tty->termios = *tp;
    tty->termios.c_line = tty->driver->init_termios.c_line;
  }
  tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
  tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

// Default install: the line takes a driver reference, counts its first open and fills its slot in
// ttys.
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty) {
  tty_init_termios(tty);
  tty_driver_kref_get(driver);
  tty->count++;
  driver->ttys[tty->index] = tty;
  return 0;
}

// Final teardown of a line; tty_mutex must be held. Settings are kept in driver->termios for the
// next open, allocated on first release. Clearing itty on both ports makes a later flush_to_ldisc
// return at once, and pending buffer work is cancelled before the pair's references are dropped.
void release_tty(struct tty_struct *tty, int idx) {
  WARN_ON(tty->index != idx);
  WARN_ON(!mutex_is_locked(&tty_mutex));
  if (tty->ops->shutdown) tty->ops->shutdown(tty);
  if (!(tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) && tty->driver->termios) {
    struct ktermios *tp = tty->driver->termios[idx];
    if (!tp) {
      tp = static_cast<struct ktermios *>(kmalloc(sizeof(*tp), GFP_KERNEL));
      tty->driver->termios[idx] = tp;
    }
    if (tp) *tp = tty->termios;  // without memory the settings are simply not kept
  }
  if (tty->ops->remove)
    tty->ops->remove(tty->driver, tty);
  else
    tty->driver->ttys[idx] = nullptr;
  if (tty->port) {
    tty->port->itty = nullptr;
    tty_buffer_cancel_work(tty->port);
  }
  if (tty->link && tty->link->port) tty->link->port->itty = nullptr;
  tty_kref_put(tty->link);
  tty_kref_put(tty);
}

// Creates a line on its first open: module reference, tty_struct, class device, install, port
// binding and discipline setup. Returns the line locked, or an ERR_PTR. It is called under
// tty_mutex, which release_tty on the error path requires.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx) {
  if (!try_module_get(driver->owner)) return (struct tty_struct *)ERR_PTR(-ENODEV);
  struct tty_struct *tty = alloc_tty_struct(driver, idx);
  if (!tty) {
    module_put(driver->owner);
    return (struct tty_struct *)ERR_PTR(-ENOMEM);
  }
  tty->dev = tty_get_device(tty);

  tty_lock(tty);
  int retval = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
  // Before install nothing holds the line, so each earlier step is undone by hand.
  if (retval < 0) {
    tty_unlock(tty);
    put_device(tty->dev);
    free_tty_struct(tty);
    module_put(driver->owner);
    return (struct tty_struct *)ERR_PTR(retval);
  }

  // A driver's install hook may already have set the port; otherwise the driver's ports table
  // supplies it.
  if (!tty->port && driver->ports) tty->port = driver->ports[idx];
  if (!tty->port) {
    // Every later flip-buffer or port call would follow the null port: refuse the line now.
    if (printk_ratelimit())
      printk(KERN_WARNING "%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
             "tty_init_dev", driver->name);
    retval = -ENODEV;
    goto err_release;
  }
  // From here on, flush_to_ldisc can find this line through its port.
  tty->port->itty = tty;

  retval = tty_ldisc_setup(tty, tty->link);
  if (retval) {
    if (printk_ratelimit())
      printk(KERN_INFO "%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty), tty_name(tty),
             retval, idx);
    goto err_release;
  }
  return tty;

// After install the line sits in the driver's tables, so release_tty undoes it.
err_release:
  tty_unlock(tty);
  release_tty(tty, idx);
  return (struct tty_struct *)ERR_PTR(retval);
}

// Returns 1 and warns with the device numbers for a null line or a wrong magic; returns 0
// otherwise.
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine) {
  if (!tty) {
    printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", imajor(inode), iminor(inode), routine);
    return 1;
  }
  if (tty->magic != TTY_MAGIC) {
    printk(KERN_WARNING "(%d:%d): %s: bad magic number\n", imajor(inode), iminor(inode), routine);
    return 1;
  }
  return 0;
}

// Compares the open count with the number of open files. Example: a pty slave with two open files
// and an open master should have count 3; the extra one is the master's hold, which tty_release
// drops when the master closes.
void check_tty_count(struct tty_struct *tty, const char *routine) {
  int count = 0;
  spin_lock(&tty->files_lock);
  for (struct list_head *p = tty->tty_files.next; p != &tty->tty_files; p = p->next) count++;
  spin_unlock(&tty->files_lock);
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
      tty->link->count)
    count++;
  if (tty->count != count)
    printk(KERN_WARNING "%s %s: %s: tty->count(%d) != #fd's(%d)\n", tty_driver_name(tty), tty_name(tty), routine,
           tty->count, count);
}

// Creates the tty class at postcore time and installs tty_devnode as its node-mode hook.
int __init tty_class_init() {
  tty_class = class_create(nullptr, "tty");
  if (IS_ERR(tty_class)) return int(PTR_ERR(tty_class));
  tty_class->devnode = tty_devnode;
  return 0;
}
postcore_initcall(tty_class_init);
