// The tty file: the file operations of terminal nodes. They find or create the line behind a
// device number, keep one entry per open file, and pass reads, writes, polls and most ioctls to
// the line discipline and the driver. Also the start-up registration of /dev/tty and
// /dev/console, the console's "active" text, and kernel messages to a line.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/cdev.h>
#include <vorex/console.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>
#include <vorex/timer.h>
#include <vorex/tty.h>
#include <vorex/uaccess.h>

namespace {

// Request numbers of the core's own ioctls (this system's MIPS values).
constexpr unsigned int kTIOCSTI = 0x5472;
constexpr unsigned int kTIOCGWINSZ = 0x40087468;
constexpr unsigned int kTIOCSWINSZ = 0x80087467;
constexpr unsigned int kTIOCCONS = 0x80047478;
constexpr unsigned int kFIONBIO = 0x667E;
constexpr unsigned int kTIOCEXCL = 0x740D;
constexpr unsigned int kTIOCNXCL = 0x740E;
constexpr unsigned int kTIOCGEXCL = 0x40045440;
constexpr unsigned int kTIOCNOTTY = 0x5471;
constexpr unsigned int kTIOCSCTTY = 0x5480;
constexpr unsigned int kTIOCGPGRP = 0x40047477;
constexpr unsigned int kTIOCSPGRP = 0x80047476;
constexpr unsigned int kTIOCGSID = 0x7416;
constexpr unsigned int kTIOCGETD = 0x7400;
constexpr unsigned int kTIOCSETD = 0x7401;
constexpr unsigned int kTIOCVHANGUP = 0x5437;
constexpr unsigned int kTIOCGDEV = 0x40045432;
constexpr unsigned int kTIOCSBRK = 0x5427;
constexpr unsigned int kTIOCCBRK = 0x5428;
constexpr unsigned int kTCSBRK = 0x5405;
constexpr unsigned int kTCSBRKP = 0x5486;
constexpr unsigned int kTIOCMGET = 0x741D;
constexpr unsigned int kTIOCMSET = 0x741A;
constexpr unsigned int kTIOCMBIS = 0x741B;
constexpr unsigned int kTIOCMBIC = 0x741C;
constexpr unsigned int kTIOCGICOUNT = 0x5492;
constexpr unsigned int kTCFLSH = 0x5407;
constexpr unsigned int kTIOCSSERIAL = 0x5485;

constexpr unsigned int kModemLines = 0xE006;  // DTR, RTS, OUT1, OUT2, LOOP
// A hung-up line reports readable, writable, error and hang-up all at once, so pollers wake and
// then find end of file.
constexpr unsigned int kHungUpMask = POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
static_assert(kHungUpMask == 0x5D);

// tty_release's wait for sleepers stops doubling its time-out once it reaches this many ticks.
constexpr long kReleaseWaitLimit = 120 * HZ;

// Guards `redirect`, the file that console writes go to after TIOCCONS; the file is held by a
// reference taken with get_file.
DEFINE_SPINLOCK(redirect_lock);
struct file *redirect;
struct cdev tty_cdev, console_cdev;
// The console class device, or null when it could not be created; console_sysfs_notify checks it.
struct device *consdev;

struct tty_struct *file_tty(struct file *file) {
  return static_cast<struct tty_file_private *>(file->private_data)->tty;
}

// Both helpers copy exactly the object's size and turn any short copy into -EFAULT.
template <typename T> int get_from(unsigned long arg, T *v) {
  return copy_from_user(v, reinterpret_cast<const void *>(arg), sizeof(*v)) ? -EFAULT : 0;
}
template <typename T> int put_to(unsigned long arg, const T &v) {
  return copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

// The access and modification times are only kept to 8 seconds, so that they do not reveal
// exactly when somebody typed.
void tty_update_time(struct timespec *time) {
  // Example: with 1000 stored, a clock at 1005 differs only in the low three bits (xor 5) and
  // nothing is written; at 1008 the xor is 24 and the time becomes 1008.
  long sec = long(get_seconds());
  if ((sec ^ time->tv_sec) & ~7L) time->tv_sec = sec;
}

bool is_pty_master(struct tty_struct *tty) {
  return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// ---- Write locking ----

void tty_write_unlock(struct tty_struct *tty) {
  // Pollers waiting for POLLOUT are woken, since the write lock is free again.
  mutex_unlock(&tty->atomic_write_lock);
  wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// Tries the lock first, so a non-blocking caller never sleeps. A blocking caller waits
// interruptibly and gets -ERESTARTSYS on a signal.
int tty_write_lock(struct tty_struct *tty, bool ndelay) {
  if (!mutex_trylock(&tty->atomic_write_lock)) {
    if (ndelay) return -EAGAIN;
    if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
  }
  return 0;
}

// ---- The hung-up operations ----

ssize_t hung_up_tty_read(struct file *, char *, size_t, loff_t *) { return 0; }
// With the read above, a hung-up file sees end of file on read, while writes fail with -EIO.
ssize_t hung_up_tty_write(struct file *, const char *, size_t, loff_t *) { return -EIO; }
unsigned int hung_up_tty_poll(struct file *, struct poll_table_struct *) { return kHungUpMask; }
// Every ioctl fails with -EIO except TIOCSPGRP, which gets -ENOTTY.
long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long) { return cmd == kTIOCSPGRP ? -ENOTTY : -EIO; }
int hung_up_tty_fasync(int, struct file *, int) { return -ENOTTY; }

// ---- Open ----

int tty_reopen(struct tty_struct *tty) {
  // Another open of an existing line. A pty master cannot be opened twice. Count 0 means the last
  // close is still running, and tty_open retries on -EAGAIN. An exclusive line admits only
  // CAP_SYS_ADMIN. Success adds one to count.
  if (is_pty_master(tty)) return -EIO;
  if (!tty->count) return -EAGAIN;  // the last close is still in progress
  if (tty_test_flag(tty, TTY_EXCLUSIVE) && !capable(CAP_SYS_ADMIN)) return -EBUSY;
  if (!tty->ldisc) {
    // Hung up: the line gets the discipline its settings name again.
    int retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval) return retval;
    if (!tty->ldisc) retval = tty_ldisc_reinit(tty, tty->termios.c_line);
    tty_ldisc_unlock(tty);
    if (retval) return retval;
  }
  tty->count++;
  return 0;
}

// Handles only /dev/tty (5,0); any other number returns null so tty_open tries the driver path.
// Returns the caller's controlling terminal locked and reopened, or -ENXIO when there is none.
struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp) {
  if (device != MKDEV(5, 0)) return nullptr;
  struct tty_struct *tty = get_current_tty();
  if (!tty) return (struct tty_struct *)ERR_PTR(-ENXIO);
  filp->f_flags |= O_NONBLOCK;  // the open must not wait for carrier
  tty_lock(tty);
  // The reference from get_current_tty is dropped once the line is locked.
  tty_kref_put(tty);
  int retval = tty_reopen(tty);
  if (retval < 0) {
    tty_unlock(tty);
    tty = (struct tty_struct *)ERR_PTR(retval);
  }
  return tty;
}

// The first registered driver whose number range holds `device`, with its line index.
struct tty_driver *get_tty_driver(dev_t device, int *index) {
  // The caller holds tty_mutex, which guards tty_drivers. Example: a driver at (4,64) with num 4
  // matches (4,66) with index 2. The driver is returned with a new reference.
  struct tty_driver *p;
  list_for_each_entry(p, &tty_drivers, tty_drivers) {
    dev_t base = MKDEV(p->major, p->minor_start);
    if (device < base || device >= base + p->num) continue;
    *index = int(device - base);
    return tty_driver_kref_get(p);
  }
  return nullptr;
}

struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index) {
  struct tty_driver *driver;
  // /dev/console (5,1) resolves to whatever driver and index console_device reports; other numbers
  // go through the registered ranges. Returns a referenced driver or -ENODEV.
  if (device == MKDEV(5, 1)) {
    driver = console_device(index);
    if (!driver) return (struct tty_driver *)ERR_PTR(-ENODEV);
    filp->f_flags |= O_NONBLOCK;  // the console is opened without waiting for carrier
    return tty_driver_kref_get(driver);
  }
  // VX_STANDIN(drivers/tty/vt): (4,0) would name the foreground virtual console; without the
  // virtual terminals it is looked up like any other number.
  driver = get_tty_driver(device, index);
  if (!driver) return (struct tty_driver *)ERR_PTR(-ENODEV);
  return driver;
}

struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file, int idx) {
  // A lookup hook's ERR_PTR is passed on. A found line gets a reference, and null means the line
  // does not exist yet.
  struct tty_struct *tty = driver->ops->lookup ? driver->ops->lookup(driver, file, idx) : driver->ttys[idx];
  if (!IS_ERR(tty)) tty_kref_get(tty);
  return tty;
}

struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp) {
  // An existing line is reopened only after tty_mutex is dropped, because waiting for its lock may
  // sleep long. A missing line is created while tty_mutex is still held, so two openers cannot
  // both create it. Either way the line comes back locked, or as an ERR_PTR.
  mutex_lock(&tty_mutex);
  int index = -1;
  struct tty_driver *driver = tty_lookup_driver(device, filp, &index);
  if (IS_ERR(driver)) {
    mutex_unlock(&tty_mutex);
    return (struct tty_struct *)driver;
  }
  struct tty_struct *tty = tty_driver_lookup_tty(driver, filp, index);
  if (IS_ERR(tty)) {
    mutex_unlock(&tty_mutex);
  } else if (tty) {
    mutex_unlock(&tty_mutex);
    int retval = tty_lock_interruptible(tty);
    tty_kref_put(tty);  // the lock holds its own reference
    if (retval) {
      // An interrupted wait restarts the open instead of failing it.
      if (retval == -EINTR) retval = -ERESTARTSYS;
      tty = (struct tty_struct *)ERR_PTR(retval);
    } else {
      retval = tty_reopen(tty);
      if (retval < 0) {
        tty_unlock(tty);
        tty = (struct tty_struct *)ERR_PTR(retval);
      }
    }
  } else {
    tty = tty_init_dev(driver, index);
    mutex_unlock(&tty_mutex);
  }
  // The lookup's driver reference is dropped here in every outcome.
  tty_driver_kref_put(driver);
  return tty;
}

// ---- Release ----

// A line that is not where its driver's tables say it should be is left alone.
int tty_release_checks(struct tty_struct *tty, int idx) {
  // Returns -1 for an index out of range, a line not in its driver's slot, or a pty pair whose
  // sides do not point at each other. Devpts lines are not in the tables and get only the range
  // check.
  if (idx < 0 || unsigned(idx) >= tty->driver->num) return -1;
  if (tty->driver->flags & TTY_DRIVER_DEVPTS_MEM) return 0;
  if (tty != tty->driver->ttys[idx]) return -1;
  if (tty->driver->other) {
    struct tty_struct *o_tty = tty->link;
    if (o_tty != tty->driver->other->ttys[idx]) return -1;
    if (o_tty->link != tty) return -1;
  }
  return 0;
}

void tty_flush_works(struct tty_struct *tty) {
  // Waits for pending SAK and hang-up work on both sides, so neither still runs once release_tty
  // drops the line.
  flush_work(&tty->SAK_work);
  flush_work(&tty->hangup_work);
  if (tty->link) {
    flush_work(&tty->link->SAK_work);
    flush_work(&tty->link->hangup_work);
  }
}

// Wakes the sleepers of a line about to lose its last file; true when there were any.
bool wake_last_sleepers(struct tty_struct *tty) {
  bool any = false;
  // Only the last close wakes sleepers; while other files remain open they keep waiting.
  if (tty->count > 1) return false;
  if (waitqueue_active(&tty->read_wait)) {
    wake_up_interruptible_poll(&tty->read_wait, POLLIN);
    any = true;
  }
  if (waitqueue_active(&tty->write_wait)) {
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
    any = true;
  }
  return any;
}

// ---- Write ----

ssize_t do_tty_write(long (*write)(struct tty_struct *, struct file *, const unsigned char *, size_t),
                     struct tty_struct *tty, struct file *file, const char *buf, size_t count) {
  // Writes go through the discipline in chunks, copied from user space into the line's bounce
  // buffer. The write lock keeps chunks from different writers from interleaving. Returns the
  // bytes written if any, else the first error. A signal ends the loop only between chunks.
  ssize_t ret = tty_write_lock(tty, file->f_flags & O_NONBLOCK);
  if (ret < 0) return ret;
  size_t chunk = tty_test_flag(tty, TTY_NO_WRITE_SPLIT) ? TTY_WRITE_CHUNK_NO_SPLIT : TTY_WRITE_CHUNK;
  if (count < chunk) chunk = count;
  ssize_t written = 0;
  // The bounce buffer only grows: a line that once took large writes keeps its buffer.
  if (size_t(tty->write_cnt) < chunk) {
    // Example: a 100-byte write on a line without a buffer gets 1024 bytes, enough for later
    // writes up to that size.
    size_t size = max(chunk, size_t(1024));
    auto *buf_chunk = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
    if (!buf_chunk) {
      ret = -ENOMEM;
      goto out;
    }
    kfree(tty->write_buf);
    tty->write_cnt = int(size);
    tty->write_buf = buf_chunk;
  }
  for (;;) {
    size_t size = min(count, chunk);
    ret = -EFAULT;
    if (copy_from_user(tty->write_buf, buf, size)) break;
    // The discipline may take less than `size`. buf advances only by what it took, so the rest is
    // copied again in the next round.
    ret = write(tty, file, tty->write_buf, size);
    if (ret <= 0) break;
    written += ret;
    buf += ret;
    count -= size_t(ret);
    if (!count) break;
    ret = -ERESTARTSYS;
    if (signal_pending(current)) break;
    _cond_resched();
  }
  // Partial success takes precedence over the error that ended the loop.
  if (written) {
    tty_update_time(&file_inode(file)->i_mtime);
    ret = written;
  }
out:
  tty_write_unlock(tty);
  return ret;
}

// ---- ioctl helpers ----

int tiocsti(struct tty_struct *tty, unsigned long arg) {
  // Faking input is only for the line's own session or the administrator.
  if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN)) return -EPERM;
  // mbz is the single flag byte sent with the character, and it is zero.
  unsigned char ch, mbz = 0;
  if (get_from(arg, &ch)) return -EFAULT;
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  // The byte goes straight to the discipline as if received, bypassing the flip buffers.
  if (ld->ops->receive_buf) ld->ops->receive_buf(tty, &ch, reinterpret_cast<const char *>(&mbz), 1);
  tty_ldisc_deref(ld);
  return 0;
}

int tiocgwinsz(struct tty_struct *tty, unsigned long arg) {
  // Holding winsize_mutex keeps a concurrent resize from mixing old and new fields in the copy.
  mutex_lock(&tty->winsize_mutex);
  int err = put_to(arg, tty->winsize);
  mutex_unlock(&tty->winsize_mutex);
  return err;
}

int tiocswinsz(struct tty_struct *tty, unsigned long arg) {
  struct winsize ws;
  if (get_from(arg, &ws)) return -EFAULT;
  // A driver's resize hook replaces the generic tty_do_resize.
  if (tty->ops->resize) return tty->ops->resize(tty, &ws);
  return tty_do_resize(tty, &ws);
}

// Needs CAP_SYS_ADMIN. On the console file itself the redirection is undone. On any other file,
// that file becomes the target of console writes, unless one is already set (-EBUSY).
int tioccons(struct file *file) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (file->f_op->write == redirected_tty_write) {
    spin_lock(&redirect_lock);
    struct file *f = redirect;
    redirect = nullptr;
    spin_unlock(&redirect_lock);
    // The reference taken when the redirection was set is dropped outside the spinlock.
    if (f) fput(f);
    return 0;
  }
  spin_lock(&redirect_lock);
  if (redirect) {
    spin_unlock(&redirect_lock);
    return -EBUSY;
  }
  redirect = get_file(file);
  spin_unlock(&redirect_lock);
  return 0;
}

int fionbio(struct file *file, unsigned long arg) {
  int nonblock;
  // Any non-zero int turns O_NONBLOCK on; f_lock serialises this with other updates of f_flags.
  if (get_from(arg, &nonblock)) return -EFAULT;
  spin_lock(&file->f_lock);
  if (nonblock)
    file->f_flags |= O_NONBLOCK;
  else
    file->f_flags &= ~unsigned(O_NONBLOCK);
  spin_unlock(&file->f_lock);
  return 0;
}

int tiocgetd(struct tty_struct *tty, unsigned long arg) {
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  int ret = put_to(arg, ld->ops->num);
  tty_ldisc_deref(ld);
  return ret;
}

int tiocsetd(struct tty_struct *tty, unsigned long arg) {
  int disc;
  if (get_from(arg, &disc)) return -EFAULT;
  return tty_set_ldisc(tty, disc);
}

// A driver with hardware break receives the duration and times the break itself. Otherwise the
// break is switched on, held by sleeping `duration` milliseconds, and switched off, all under the
// write lock so no data goes out in between. A pending signal turns the result into -EINTR.
int send_break(struct tty_struct *tty, unsigned int duration) {
  if (!tty->ops->break_ctl) return 0;
  if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK) return tty->ops->break_ctl(tty, int(duration));
  if (tty_write_lock(tty, false) < 0) return -EINTR;
  int retval = tty->ops->break_ctl(tty, -1);
  if (!retval) {
    // With a signal already pending the sleep is skipped and the break is switched off at once.
    if (!signal_pending(current)) msleep_interruptible(duration);
    retval = tty->ops->break_ctl(tty, 0);
  }
  tty_write_unlock(tty);
  if (signal_pending(current)) retval = -EINTR;
  return retval;
}

int tty_tiocmget(struct tty_struct *tty, unsigned long arg) {
  if (!tty->ops->tiocmget) return -EINVAL;
  // A non-negative result is the modem-line bit mask, copied to the user; a negative one is
  // returned as the error.
  int retval = tty->ops->tiocmget(tty);
  if (retval >= 0) retval = put_to(arg, retval);
  return retval;
}

// Example: TIOCMSET with val 0x0002 gives set 0x0002 and clear 0xE004. Masking with kModemLines
// means bits outside those lines are never passed on. Any other cmd sets and clears nothing.
int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, unsigned long arg) {
  if (!tty->ops->tiocmset) return -EINVAL;
  unsigned int val, set = 0, clear = 0;
  if (get_from(arg, &val)) return -EFAULT;
  switch (cmd) {
    case kTIOCMBIS: set = val; break;
    case kTIOCMBIC: clear = val; break;
    case kTIOCMSET: set = val; clear = ~val; break;
  }
  return tty->ops->tiocmset(tty, set & kModemLines, clear & kModemLines);
}

int tty_tiocgicount(struct tty_struct *tty, unsigned long arg) {
  if (!tty->ops->get_icount) return -EINVAL;
  struct serial_icounter_struct icount;
  // Zeroed, so fields the driver leaves unset are copied out as 0.
  memset(&icount, 0, sizeof(icount));
  int retval = tty->ops->get_icount(tty, &icount);
  if (retval) return retval;
  return put_to(arg, icount);
}

// Reads one int at byte 16 of the user's structure and warns, rate-limited, if any kDeprecated bit
// is set. A failed copy is ignored, and tty_ioctl passes the request on in any case.
void tty_warn_deprecated_flags(unsigned long arg) {
  constexpr unsigned int kDeprecated = 0x8700;
  unsigned int flags;
  if (copy_from_user(&flags, reinterpret_cast<const char *>(arg) + 16, sizeof(flags))) return;
  flags &= kDeprecated;
  if (flags && printk_ratelimit())
    printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
           "tty_warn_deprecated_flags", current->comm, flags);
}

// ---- The console's "active" text ----

ssize_t show_cons_active(char *buf) {
  struct console *cs[16];
  int i = 0;
  ssize_t count = 0;
  console_lock();
  // Collects, in list order, up to 16 consoles that are enabled and have both a device and a write
  // method.
  for (struct console *c = console_drivers; c && i < 16; c = c->next) {
    if (!c->device || !c->write || !(c->flags & CON_ENABLED)) continue;
    cs[i++] = c;
  }
  // Prints from the last collected to the first, so the first in the list ends the line. Example:
  // consoles A then B give B's name, a space, then A's name and a newline.
  while (i--) {
    int index = cs[i]->index;
    struct tty_driver *drv = cs[i]->device(cs[i], &index);
    // A console on major 4 whose index is 0 or less is shown by its own name and index rather than
    // a tty line name.
    if (drv && (cs[i]->index > 0 || drv->major != 4)) {
      tty_line_name(drv, index, buf + count);
      count += ssize_t(strlen(buf + count));
    } else {
      count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
    }
    count += sprintf(buf + count, "%c", i ? ' ' : '\n');
  }
  console_unlock();
  return count;
}

}  // namespace

// ---- File entries ----

int tty_alloc_file(struct file *file) {
  // Only the entry is allocated here. tty_add_file fills it once the line is known, and
  // tty_free_file discards it after a failed lookup.
  auto *priv = static_cast<struct tty_file_private *>(kmalloc(sizeof(struct tty_file_private), GFP_KERNEL));
  if (!priv) return -ENOMEM;
  file->private_data = priv;
  return 0;
}

void tty_add_file(struct tty_struct *tty, struct file *file) {
  // Links the file into tty_files, the list check_tty_count counts.
  auto *priv = static_cast<struct tty_file_private *>(file->private_data);
  priv->tty = tty;
  priv->file = file;
  spin_lock(&tty->files_lock);
  list_add(&priv->list, &tty->tty_files);
  spin_unlock(&tty->files_lock);
}

void tty_free_file(struct file *file) {
  kfree(file->private_data);
  file->private_data = nullptr;
}

static void tty_del_file(struct file *file) {
  auto *priv = static_cast<struct tty_file_private *>(file->private_data);
  struct tty_struct *tty = priv->tty;
  spin_lock(&tty->files_lock);
  list_del(&priv->list);
  spin_unlock(&tty->files_lock);
  tty_free_file(file);
}

// A file counts as hung up when its operations are hung_up_tty_fops.
int tty_hung_up_p(struct file *filp) { return filp && filp->f_op == &hung_up_tty_fops; }

// ---- File operations ----

int tty_open(struct inode *inode, struct file *filp) {
  // Opening tries the /dev/tty path first, then the driver tables; both return the line locked.
  // After the file is linked the driver's open runs, and on failure tty_release undoes the open.
  // An -EAGAIN from a closing line, or -ERESTARTSYS from the driver, restarts the open after
  // yielding unless a signal is pending.
  dev_t device = inode->i_rdev;
  // The lookups may set O_NONBLOCK for the open alone; the caller's flags are put back on every
  // path.
  unsigned int saved_flags = filp->f_flags;
  nonseekable_open(inode, filp);
  for (;;) {
    int retval = tty_alloc_file(filp);
    if (retval) return -ENOMEM;
    struct tty_struct *tty = tty_open_current_tty(device, filp);
    if (!tty) tty = tty_open_by_driver(device, filp);
    if (IS_ERR(tty)) {
      tty_free_file(filp);
      retval = int(PTR_ERR(tty));
      filp->f_flags = saved_flags;
      if (retval != -EAGAIN || signal_pending(current)) return retval;
      yield();
      continue;
    }

    tty_add_file(tty, filp);
    check_tty_count(tty, "tty_open");
    retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
    filp->f_flags = saved_flags;
    if (retval) {
      tty_unlock(tty);
      // tty_release takes the line lock itself, so it is dropped first.
      tty_release(inode, filp);
      if (retval != -ERESTARTSYS || signal_pending(current)) return retval;
      yield();
      // A hang-up during the failed attempt swapped the file's operations; the retry puts the
      // normal ones back.
      if (tty_hung_up_p(filp)) filp->f_op = &tty_fops;
      continue;
    }
    tty_clear_flag(tty, TTY_HUPPED);
    // The line does not become the controlling terminal for O_NOCTTY, for opens of (4,0) or (5,1),
    // or for a pty master.
    bool noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(4, 0) || device == MKDEV(5, 1) ||
                  is_pty_master(tty);
    if (!noctty) tty_open_proc_set_tty(filp, tty);
    tty_unlock(tty);
    return 0;
  }
}

// Closes one file. The count drops for the line and, for a pty master, for its slave too. When no
// file remains, the line leaves all sessions. When both sides are unused, the discipline is
// released, pending works are awaited, and release_tty frees the pair. Always returns 0.
int tty_release(struct inode *inode, struct file *filp) {
  struct tty_struct *tty = file_tty(filp);
  if (tty_paranoia_check(tty, inode, "tty_release")) return 0;

  tty_lock(tty);
  check_tty_count(tty, "tty_release");
  fasync_helper(-1, filp, 0, &tty->fasync);

  int idx = tty->index;
  // Only a pty master drops its slave's count along with its own.
  struct tty_struct *o_tty = is_pty_master(tty) ? tty->link : nullptr;
  if (tty_release_checks(tty, idx)) {
    tty_unlock(tty);
    return 0;
  }
  if (tty->ops->close) tty->ops->close(tty, filp);
  tty_lock_slave(o_tty);

  // Sleepers on a line that is going away must leave first: wake them and wait with growing
  // time-outs until none remain.
  bool once = true;
  long timeout = 0;
  for (;;) {
    bool do_sleep = wake_last_sleepers(tty);
    if (o_tty && wake_last_sleepers(o_tty)) do_sleep = true;
    if (!do_sleep) break;
    if (once) {
      once = false;
      printk(KERN_WARNING "%s %s: read/write wait queue active!\n", tty_driver_name(tty), tty_name(tty));
    }
    schedule_timeout_killable(timeout);
    // Time-outs run 0, 1, 3, 7, 15 and so on, in ticks. Once one reaches kReleaseWaitLimit, later
    // sleeps have no limit, though a fatal signal still ends them.
    timeout = timeout < kReleaseWaitLimit ? 2 * timeout + 1 : MAX_SCHEDULE_TIMEOUT;
  }

  // A negative count is warned about and reset to 0 so the release can go on.
  if (o_tty && --o_tty->count < 0) {
    printk(KERN_WARNING "%s %s: bad slave count (%d)\n", tty_driver_name(o_tty), tty_name(o_tty), o_tty->count);
    o_tty->count = 0;
  }
  if (--tty->count < 0) {
    printk(KERN_WARNING "%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty), tty->count);
    tty->count = 0;
  }
  tty_del_file(filp);
  // The last file of a line: nobody keeps it as controlling terminal.
  if (!tty->count) tty_release_sessions(tty, o_tty);
  bool final = !tty->count && !(o_tty && o_tty->count);
  tty_unlock_slave(o_tty);
  tty_unlock(tty);
  if (!final) return 0;

  // Runs after the line locks are dropped. The last step takes tty_mutex, as release_tty requires.
  tty_ldisc_release(tty);
  tty_flush_works(tty);
  mutex_lock(&tty_mutex);
  release_tty(tty, idx);
  mutex_unlock(&tty_mutex);
  return 0;
}

ssize_t tty_read(struct file *file, char *buf, size_t count, loff_t *) {
  struct inode *inode = file_inode(file);
  struct tty_struct *tty = file_tty(file);
  if (tty_paranoia_check(tty, inode, "tty_read")) return -EIO;
  if (tty_test_flag(tty, TTY_IO_ERROR)) return -EIO;
  // The discipline reference keeps it from being swapped during the read. Without one the line is
  // being hung up, and the read sees end of file.
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return 0;  // being hung up
  ssize_t i = ld->ops->read ? ld->ops->read(tty, file, reinterpret_cast<unsigned char *>(buf), count) : -EIO;
  tty_ldisc_deref(ld);
  if (i > 0) tty_update_time(&inode->i_atime);
  return i;
}

ssize_t tty_write(struct file *file, const char *buf, size_t count, loff_t *) {
  struct tty_struct *tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_write")) return -EIO;
  // A driver write method is required; a missing write_room only draws a warning.
  if (!tty->ops->write || tty_test_flag(tty, TTY_IO_ERROR)) return -EIO;
  if (!tty->ops->write_room)
    printk(KERN_ERR "%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  ssize_t ret = ld->ops->write ? do_tty_write(ld->ops->write, tty, file, buf, count) : -EIO;
  tty_ldisc_deref(ld);
  return ret;
}

// Clears the redirection only when it points at this line, handing its file reference to the
// caller, who then owns it.
struct file *tty_take_redirect(struct tty_struct *tty) {
  struct file *f = nullptr;
  spin_lock(&redirect_lock);
  if (redirect && file_tty(redirect) == tty) {
    f = redirect;
    redirect = nullptr;
  }
  spin_unlock(&redirect_lock);
  return f;
}

// With a redirection set, console writes go to that file at its own position. They hold their own
// reference, so a concurrent TIOCCONS cannot drop the file mid-write. Otherwise they go to the
// line.
ssize_t redirected_tty_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  struct file *p = nullptr;
  spin_lock(&redirect_lock);
  if (redirect) p = get_file(redirect);
  spin_unlock(&redirect_lock);
  if (p) {
    ssize_t res = vfs_write(p, buf, count, &p->f_pos);
    fput(p);
    return res;
  }
  return tty_write(file, buf, count, ppos);
}

unsigned int tty_poll(struct file *filp, struct poll_table_struct *wait) {
  struct tty_struct *tty = file_tty(filp);
  if (tty_paranoia_check(tty, file_inode(filp), "tty_poll")) return 0;
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  // Without a discipline the line is being hung up, so it reports the hung-up mask.
  if (!ld) return kHungUpMask;
  unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
  tty_ldisc_deref(ld);
  return ret;
}

int tty_fasync(int fd, struct file *filp, int on) {
  struct tty_struct *tty = file_tty(filp);
  if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync")) return 0;
  tty_lock(tty);
  int retval = -ENOTTY;
  // A hung-up file gets -ENOTTY. A positive result from fasync_helper is reported as 0.
  if (!tty_hung_up_p(filp)) {
    retval = fasync_helper(fd, filp, on, &tty->fasync);
    if (retval > 0) {
      // A file that had no owner yet gets the line's foreground group as its SIGIO owner, or
      // the caller when the line has none.
      if (on) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        // The pid is referenced before ctrl_lock is dropped, since the foreground group may change
        // once the lock is released.
        struct pid *pid = tty->pgrp ? tty->pgrp : task_pid(current);
        enum pid_type type = tty->pgrp ? PIDTYPE_PGID : PIDTYPE_PID;
        get_pid(pid);
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        __f_setown(filp, pid, type, 0);
        put_pid(pid);
      }
      retval = 0;
    }
  }
  tty_unlock(tty);
  return retval;
}

// Handles the core's own requests, then lets the driver and finally the discipline try the rest.
// TIOCGICOUNT without driver support, TCFLSH and TIOCSSERIAL do their part here and still fall
// through. A driver's -ENOIOCTLCMD means not handled; the discipline's becomes -ENOTTY, and a
// discipline without ioctl gives -EINVAL.
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  struct tty_struct *tty = file_tty(file);
  if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl")) return -EINVAL;
  // A pty master's requests about the terminal act on its slave.
  struct tty_struct *real_tty = (is_pty_master(tty) && tty->link) ? tty->link : tty;
  int retval;

  switch (cmd) {
    case kTIOCSETD:
    case kTIOCSBRK:
    case kTIOCCBRK:
    case kTCSBRK:
    case kTCSBRKP:
      // Changing the discipline or sending a break must first pass the job-control check. Except
      // for clearing a break, it also waits for queued output to drain.
      retval = tty_check_change(tty);
      if (retval) return retval;
      if (cmd != kTIOCCBRK) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current)) return -EINTR;
      }
      break;
  }

  switch (cmd) {
    case kTIOCSTI: return tiocsti(tty, arg);
    case kTIOCGWINSZ: return tiocgwinsz(real_tty, arg);
    case kTIOCSWINSZ: return tiocswinsz(real_tty, arg);
    // Only the line itself can become the console target, not a pty master standing for its slave.
    case kTIOCCONS: return real_tty != tty ? -EINVAL : tioccons(file);
    case kFIONBIO: return fionbio(file, arg);
    case kTIOCEXCL: tty_set_flag(tty, TTY_EXCLUSIVE); return 0;
    case kTIOCNXCL: tty_clear_flag(tty, TTY_EXCLUSIVE); return 0;
    case kTIOCGEXCL: return put_to(arg, int(tty_test_flag(tty, TTY_EXCLUSIVE)));
    case kTIOCNOTTY:
    case kTIOCSCTTY:
    case kTIOCGPGRP:
    case kTIOCSPGRP:
    case kTIOCGSID: return tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
    case kTIOCGETD: return tiocgetd(tty, arg);
    case kTIOCSETD: return tiocsetd(tty, arg);
    case kTIOCVHANGUP:
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      tty_vhangup(tty);
      return 0;
    case kTIOCGDEV: {
      u32 dev = tty_devnum(real_tty);
      // Example: major 4 and minor 300 give 44 | 4 << 8 | 256 << 12 = 1049644. A minor below 256
      // yields just major << 8 | minor.
      unsigned int enc = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffu) << 12);
      return put_to(arg, enc);
    }
    case kTIOCSBRK: return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case kTIOCCBRK: return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    // A non-zero argument sends no break; zero sends one of 250 ms.
    case kTCSBRK: return arg ? 0 : send_break(tty, 250);
    // The argument counts tenths of a second: 3 gives a 300 ms break, and 0 the default 250 ms.
    case kTCSBRKP: return send_break(tty, arg ? unsigned(arg) * 100 : 250);
    case kTIOCMGET: return tty_tiocmget(tty, arg);
    case kTIOCMSET:
    case kTIOCMBIC:
    case kTIOCMBIS: return tty_tiocmset(tty, cmd, arg);
    case kTIOCGICOUNT:
      retval = tty_tiocgicount(tty, arg);
      // Without a driver counter method the request goes on to the driver ioctl and the
      // discipline.
      if (retval != -EINVAL) return retval;
      break;
    case kTCFLSH:
      // Buffered input is dropped here; the request still goes on to the driver and discipline for
      // the rest of the flush.
      if (arg == 0 || arg == 2) tty_buffer_flush(tty, nullptr);  // input, or both directions
      break;
    case kTIOCSSERIAL: tty_warn_deprecated_flags(arg); break;
  }
  if (tty->ops->ioctl) {
    retval = tty->ops->ioctl(tty, cmd, arg);
    if (retval != -ENOIOCTLCMD) return retval;
  }
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  if (!ld) return -EIO;
  retval = -EINVAL;
  if (ld->ops->ioctl) {
    retval = ld->ops->ioctl(tty, file, cmd, arg);
    if (retval == -ENOIOCTLCMD) retval = -ENOTTY;
  }
  tty_ldisc_deref(ld);
  return retval;
}

const struct file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Same as tty_fops except for writes, which follow a TIOCCONS redirection.
const struct file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Installed on a file at hang-up. It has no open, and release still runs the normal close.
const struct file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
    .fasync = hung_up_tty_fasync,
};

// Copies the standard operations for callers that build their own table from them.
void tty_default_fops(struct file_operations *fops) { *fops = tty_fops; }

// Writes a kernel message straight to the driver, bypassing the discipline, and only while the
// line has open files. The write lock is taken before the line lock; tty_write_unlock also wakes
// waiting writers.
void tty_write_message(struct tty_struct *tty, char *msg) {
  if (!tty) return;
  mutex_lock(&tty->atomic_write_lock);
  tty_lock(tty);
  if (tty->ops->write && tty->count > 0) tty->ops->write(tty, reinterpret_cast<unsigned char *>(msg), int(strlen(msg)));
  tty_unlock(tty);
  tty_write_unlock(tty);
}

size_t tty_console_active_show(char *buf) { return size_t(show_cons_active(buf)); }

// /sys/class/tty/console/active: the consoles that print, the preferred one last.
static ssize_t cons_active_show(struct device *, struct device_attribute *, char *buf) {
  return ssize_t(tty_console_active_show(buf));
}
// Read-only attribute with no store method.
static struct device_attribute dev_attr_active = {{"active", 0444}, cons_active_show, nullptr};
static struct attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
static const struct attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
static const struct attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

// A console came or went: pollers of "active" see POLLPRI.
void console_sysfs_notify() {
  if (consdev) sysfs_notify(&consdev->kobj, nullptr, "active");
}

// ---- Start-up ----

int __init tty_init() {
  // Failing to register /dev/tty or /dev/console panics. If the console device cannot be created,
  // consdev stays null and notifications are skipped.
  cdev_init(&tty_cdev, &tty_fops);
  if (cdev_add(&tty_cdev, MKDEV(5, 0), 1) || register_chrdev_region(MKDEV(5, 0), 1, "/dev/tty") < 0)
    panic("Couldn't register /dev/tty driver\n");
  device_create_with_groups(tty_class, nullptr, MKDEV(5, 0), nullptr, nullptr, "tty");

  cdev_init(&console_cdev, &console_fops);
  if (cdev_add(&console_cdev, MKDEV(5, 1), 1) || register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
    panic("Couldn't register /dev/console driver\n");
  consdev = device_create_with_groups(tty_class, nullptr, MKDEV(5, 1), nullptr, cons_dev_groups, "console");
  if (IS_ERR(consdev)) consdev = nullptr;
  vty_init(&console_fops);
  return 0;
}

void __init console_init() {
  // The default discipline is registered before any console initcall runs; the initcalls run in
  // their section order.
  n_tty_init();
  for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++) (*call)();
}
