// Pseudo-terminals: pairs of lines joined back to back. A process opens /dev/ptmx and gets a
// fresh master; its slave is a node of the devpts instance the open found, named by the pair's
// index. Bytes written on one side are inserted into the other side's flip buffer, so they reach
// the other side's discipline from the buffer work and never from the writer's own context.
#include <vorex/bug.h>
#include <vorex/cdev.h>
#include <vorex/dcache.h>
#include <vorex/device.h>
#include <vorex/devpts_fs.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/module.h>
#include <vorex/poll.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/tty.h>
#include <vorex/tty_flip.h>
#include <vorex/uaccess.h>

namespace {

// ptmx_open is reached through character device TTYAUX_MAJOR minor 2, which pty_init registers;
// the two other majors go to the master and slave drivers.
constexpr int kPtmMajor = 128, kPtsMajor = 136, TTYAUX_MAJOR = 5;
// Both drivers are allocated with this many lines, and a pair's index selects the same line in
// each of them.
constexpr unsigned kPtyLines = 0x100000;
// Master and slave drivers are allocated with this same flag set.
constexpr unsigned long kPtyDriverFlags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
                                          TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC;
// Each side's flip buffer holds at most this much of what the other side wrote.
constexpr int kPtyBufferLimit = 8192;
static_assert(kPtmMajor == 128 && kPtsMajor == 136 && kPtyLines == 1048576 && kPtyDriverFlags == 0x5E &&
              kPtyBufferLimit == 8192);

// Master requests (MIPS numbers) and the packet-mode status bits.
constexpr unsigned kTIOCSPTLCK = 0x80045431, kTIOCGPTLCK = 0x40045439, kTIOCGPTN = 0x40045430;
constexpr unsigned kTIOCPKT = 0x5470, kTIOCGPKT = 0x40045438, kTIOCSIG = 0x80045436;
static_assert(kTIOCSPTLCK == 0x80045431 && kTIOCGPTLCK == 0x40045439 && kTIOCGPTN == 0x40045430 &&
              kTIOCPKT == 0x5470 && kTIOCGPKT == 0x40045438 && kTIOCSIG == 0x80045436);
constexpr unsigned char kPktFlushRead = 0x01, kPktFlushWrite = 0x02, kPktStop = 0x04, kPktStart = 0x08,
                        kPktNoStop = 0x10, kPktDoStop = 0x20, kPktIoctl = 0x40;
static_assert(kPktFlushRead == TIOCPKT_FLUSHREAD && kPktFlushWrite == 0x02 && kPktStop == 0x04 &&
              kPktStart == 0x08 && kPktNoStop == 0x10 && kPktDoStop == 0x20 && kPktIoctl == 0x40);
// Negated, this is what pty_unix98_ioctl returns for any request it does not handle.
constexpr int kENOIOCTLCMD = 515;
// ixon_with_standard_chars compares VSTOP and VSTART with these to choose between DoStop and
// NoStop for the packet-mode reader.
constexpr unsigned char kStartChar = 0x11, kStopChar = 0x13;

// Set once by pty_init; pty_close compares against ptm_driver to tell the Unix98 master apart, and
// ptmx_open installs pairs through it.
struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;

// Serialises the devpts calls that create, look up and remove slave nodes.
DEFINE_MUTEX(devpts_mutex);

// ---- Data and flow ----

int pty_write(struct tty_struct *tty, const unsigned char *buf, int c) {
  // A stopped side accepts nothing and reports 0 written, and a count of zero or less comes back
  // unchanged. Otherwise the bytes go to the other side's flip buffer, which holds at most
  // kPtyBufferLimit, so a short count means that buffer filled up.
  if (tty_stopped_hint(tty)) return 0;
  if (c <= 0) return c;
  struct tty_struct *to = tty->link;
  c = tty_insert_flip_string(to->port, buf, size_t(c));
  // Pushing only when something was inserted hands the bytes to the other side's discipline
  // through the buffer work, not from this writer's context.
  if (c) tty_flip_buffer_push(to->port);
  return c;
}

int pty_write_room(struct tty_struct *tty) {
  // Matches pty_write: 0 while stopped, otherwise whatever still fits in the other side's flip
  // buffer.
  if (tty_stopped_hint(tty)) return 0;
  return tty_buffer_space_avail(tty->link->port);
}

// Nothing waits on the writing side: written bytes are already in the other side's buffer.
int pty_chars_in_buffer(struct tty_struct *) { return 0; }

void pty_unthrottle(struct tty_struct *tty) {
  // Wakes the other side's writers, whose bytes land in this side's buffer.
  tty_wakeup(tty->link);
  tty_set_flag(tty, TTY_THROTTLED);
}

// Posts status bits for the master's packet-mode reads: the bits of `clear` go, `set` comes.
void post_ctrl_status(struct tty_struct *tty, unsigned char clear, unsigned char set) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  // Example: with FlushRead|Stop (0x05) posted, clearing Stop and setting Start leaves 0x09.
  tty->ctrl_status = (tty->ctrl_status & ~clear) | set;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
}

// Reads the link's packet flag under the link's ctrl_lock. The status bits are posted on this
// side, the one opposite the packet-mode reader.
bool link_in_packet_mode(struct tty_struct *tty) {
  struct tty_struct *link = tty->link;
  unsigned long flags;
  spin_lock_irqsave(&link->ctrl_lock, flags);
  bool packet = link->packet;
  spin_unlock_irqrestore(&link->ctrl_lock, flags);
  return packet;
}

// Drops the bytes this side wrote that the other side has not consumed. A missing link does
// nothing, and a null discipline reference is passed on and never released.
void pty_flush_buffer(struct tty_struct *tty) {
  struct tty_struct *to = tty->link;
  if (!to) return;
  struct tty_ldisc *ld = tty_ldisc_ref(to);
  tty_buffer_flush(to, ld);
  if (ld) tty_ldisc_deref(ld);
  // In packet mode the reader learns of the discarded bytes through FlushWrite.
  if (link_in_packet_mode(tty)) {
    post_ctrl_status(tty, 0, kPktFlushWrite);
    wake_up_interruptible(&to->read_wait);
  }
}

void pty_stop(struct tty_struct *tty) {
  if (!link_in_packet_mode(tty)) return;
  // Stop and Start are swapped rather than both set, so only the latest of the two stays posted.
  post_ctrl_status(tty, kPktStart, kPktStop);
  wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
}

void pty_start(struct tty_struct *tty) {
  if (!link_in_packet_mode(tty)) return;
  post_ctrl_status(tty, kPktStop, kPktStart);
  wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
}

bool ixon_with_standard_chars(const struct ktermios *t) {
  // True only when IXON is on and both VSTOP and VSTART are still the standard characters.
  return (t->c_iflag & IXON) && t->c_cc[VSTOP] == kStopChar && t->c_cc[VSTART] == kStartChar;
}

void pty_set_termios(struct tty_struct *tty, struct ktermios *old_termios) {
  // Status is posted only in packet mode. EXTPROC in the old or new settings posts Ioctl. A change
  // of flow-control state replaces both DoStop and NoStop, e.g. turning IXON on with standard
  // characters clears both and sets DoStop, while other status bits stay.
  if (link_in_packet_mode(tty)) {
    bool extproc = (old_termios->c_lflag & EXTPROC) || (tty->termios.c_lflag & EXTPROC);
    bool old_flow = ixon_with_standard_chars(old_termios);
    bool new_flow = ixon_with_standard_chars(&tty->termios);
    if (old_flow != new_flow || extproc) {
      unsigned char set = extproc ? kPktIoctl : 0;
      unsigned char clear = 0;
      if (old_flow != new_flow) {
        clear = kPktDoStop | kPktNoStop;
        set |= new_flow ? kPktDoStop : kPktNoStop;
      }
      post_ctrl_status(tty, clear, set);
      wake_up_interruptible(&tty->link->read_wait);
    }
  }
  // A pty carries 8-bit bytes without parity, whatever the settings ask for.
  tty->termios.c_cflag &= ~(CSIZE | PARENB);
  // CS8 and CREAD are forced on after CSIZE and PARENB are cleared, so the size is always 8 bits.
  tty->termios.c_cflag |= CS8 | CREAD;
}

// Only on the master's ops. An unchanged size returns 0 without signals. A new one sends SIGWINCH
// to both foreground groups (once when they are the same) and stores the size on both sides under
// this side's winsize_mutex.
int pty_resize(struct tty_struct *tty, struct winsize *ws) {
  struct tty_struct *pty = tty->link;
  mutex_lock(&tty->winsize_mutex);
  if (memcmp(ws, &tty->winsize, sizeof(*ws)) != 0) {
    struct pid *pgrp = tty_get_pgrp(tty);
    struct pid *rpgrp = tty_get_pgrp(pty);
    if (pgrp) kill_pgrp(pgrp, SIGWINCH, 1);
    if (rpgrp && rpgrp != pgrp) kill_pgrp(rpgrp, SIGWINCH, 1);
    put_pid(pgrp);
    put_pid(rpgrp);
    tty->winsize = *ws;
    pty->winsize = *ws;
  }
  mutex_unlock(&tty->winsize_mutex);
  return 0;
}

// ---- Open and close ----

int pty_open(struct tty_struct *tty, struct file *) {
  // Opening fails with EIO, and marks this side with an I/O error, when the other side has closed,
  // when the link holds TTY_PTY_LOCK, or when a slave's master count is not exactly 1.
  if (!tty || !tty->link) return -ENODEV;
  if (tty_test_flag(tty, TTY_OTHER_CLOSED) || tty_test_flag(tty->link, TTY_PTY_LOCK) ||
      (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)) {
    tty_set_flag(tty, TTY_IO_ERROR);
    return -EIO;
  }
  tty_clear_flag(tty, TTY_IO_ERROR);
  // A successful open tells the other side it is no longer alone.
  tty_clear_flag(tty->link, TTY_OTHER_CLOSED);
  tty_set_flag(tty, TTY_THROTTLED);
  return 0;
}

void pty_close(struct tty_struct *tty, struct file *) {
  // A slave stops here while its I/O-error mark is set or the count is above 2. A master only
  // warns about extra openers and always goes on.
  bool master = tty->driver->subtype == PTY_TYPE_MASTER;
  if (master) {
    if (tty->count > 1) printk(KERN_WARNING "%s: count = %d\n", "pty_close", tty->count);
  } else {
    if (tty_test_flag(tty, TTY_IO_ERROR)) return;
    if (tty->count > 2) return;
  }
  // Marking this side and waking its sleepers lets blocked readers and writers see the close.
  // Packet mode is also switched off.
  tty_set_flag(tty, TTY_IO_ERROR);
  wake_up_interruptible(&tty->read_wait);
  wake_up_interruptible(&tty->write_wait);
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  tty->packet = 0;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  if (!tty->link) return;
  tty_set_flag(tty->link, TTY_OTHER_CLOSED);
  wake_up_interruptible(&tty->link->read_wait);
  wake_up_interruptible(&tty->link->write_wait);
  // The master also removes the slave's devpts node, stored in the slave's driver_data by
  // ptmx_open, and hangs the slave up.
  if (master) {
    tty_set_flag(tty, TTY_OTHER_CLOSED);
    if (tty->driver == ptm_driver) {
      mutex_lock(&devpts_mutex);
      if (tty->link->driver_data) devpts_pty_kill(static_cast<struct dentry *>(tty->link->driver_data));
      mutex_unlock(&devpts_mutex);
    }
    tty_vhangup(tty->link);
  }
}

// Releases this side's port reference.
void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty) {
  // Only the master's install builds the pair: both ports and the slave tty.
  if (driver->subtype != PTY_TYPE_MASTER) return -EIO;  // a slave is never opened first
  int idx = tty->index;
  auto *ports0 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
  auto *ports1 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
  // Every failure path frees what was obtained so far and returns ENOMEM, a failed module
  // reference included.
  if (!ports0 || !ports1) {
    kfree(ports0);
    kfree(ports1);
    return -ENOMEM;
  }
  if (!try_module_get(driver->other->owner)) {
    kfree(ports0);
    kfree(ports1);
    return -ENOMEM;
  }
  struct tty_struct *o_tty = alloc_tty_struct(driver->other, idx);
  if (!o_tty) {
    module_put(driver->other->owner);
    kfree(ports0);
    kfree(ports1);
    return -ENOMEM;
  }

  // Locked termios start cleared. Each side takes its own driver's initial termios, so the master
  // starts with the raw settings fill_pty_driver gives it.
  memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
  memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
  tty->termios = driver->init_termios;
  o_tty->termios = driver->other->init_termios;

  // The pair holds references on both drivers and raises both ttys' counts.
  tty_driver_kref_get(driver->other);
  tty->link = o_tty;
  o_tty->link = tty;
  tty_port_init(ports0);
  tty_port_init(ports1);
  tty_buffer_set_limit(ports0, kPtyBufferLimit);
  tty_buffer_set_limit(ports1, kPtyBufferLimit);
  // ports0 goes to the slave and ports1 to the master, so each side writes into the other's port.
  o_tty->port = ports0;
  tty->port = ports1;
  o_tty->port->itty = o_tty;
  tty_buffer_set_lock_subclass(o_tty->port);

  tty_driver_kref_get(driver);
  tty->count++;
  o_tty->count++;
  return 0;
}

void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty) {
  // The devpts instance is kept in the master's driver_data (set by ptmx_open), so a slave reaches
  // it through its link. Freeing the index and releasing the instance returns what ptmx_open
  // acquired; a null instance skips both.
  struct pts_fs_info *fsi = static_cast<struct pts_fs_info *>(
      driver->subtype == PTY_TYPE_MASTER ? tty->driver_data : tty->link->driver_data);
  if (fsi) {
    devpts_kill_index(fsi, tty->index);
    devpts_release(fsi);
  }
}

// A master exists only through /dev/ptmx.
struct tty_struct *ptm_unix98_lookup(struct tty_driver *, struct file *, int) {
  return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
}

// The slave tty is the private data devpts_pty_new attached to the node. It is read under
// devpts_mutex, and its absence gives EIO.
struct tty_struct *pts_unix98_lookup(struct tty_driver *, struct file *file, int) {
  mutex_lock(&devpts_mutex);
  auto *tty = static_cast<struct tty_struct *>(devpts_get_priv(file->f_path.dentry));
  mutex_unlock(&devpts_mutex);
  if (!tty) return static_cast<struct tty_struct *>(ERR_PTR(-EIO));  // the master is not open
  return tty;
}

// ---- Master ioctls ----

int get_int(unsigned long arg, int *v) {
  // Both helpers turn a failed user copy into EFAULT and return 0 otherwise.
  return copy_from_user(v, reinterpret_cast<const void *>(arg), sizeof(*v)) ? -EFAULT : 0;
}
int put_int(unsigned long arg, int v) {
  return copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

int pty_set_lock(struct tty_struct *tty, unsigned long arg) {
  int val;
  if (get_int(arg, &val)) return -EFAULT;
  // Any nonzero value locks the slave against opening; zero unlocks it.
  if (val)
    tty_set_flag(tty, TTY_PTY_LOCK);
  else
    tty_clear_flag(tty, TTY_PTY_LOCK);
  return 0;
}

int pty_set_pktmode(struct tty_struct *tty, unsigned long arg) {
  int pktmode;
  if (get_int(arg, &pktmode)) return -EFAULT;
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  // Only a switch from off to on clears every status bit posted on the slave side, taking the
  // slave's ctrl_lock while the master's is held. Switching on again keeps the status; switching
  // off clears just the flag.
  if (pktmode) {
    if (!tty->packet) {
      // A status left from before belongs to no read of this mode.
      post_ctrl_status(tty->link, 0xff, 0);
      // The barrier orders the cleared status before packet becomes 1, so a reader that sees
      // packet mode also sees the cleared status.
      smp_mb();
      tty->packet = 1;
    }
  } else {
    tty->packet = 0;
  }
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return 0;
}

int pty_get_pktmode(struct tty_struct *tty, unsigned long arg) {
  unsigned long flags;
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  int pkt = tty->packet;
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return put_int(arg, pkt);
}

int pty_signal(struct tty_struct *tty, int sig) {
  // Only SIGINT, SIGQUIT and SIGTSTP are accepted. They go to the slave's foreground group, and
  // with no link or no group the call still returns 0.
  if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP) return -EINVAL;
  if (tty->link) {
    struct pid *pgrp = tty_get_pgrp(tty->link);
    if (pgrp) kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
  }
  return 0;
}

int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg) {
  switch (cmd) {
    case kTIOCSPTLCK: return pty_set_lock(tty, arg);
    case kTIOCGPTLCK: return put_int(arg, tty_test_flag(tty, TTY_PTY_LOCK) ? 1 : 0);
    case kTIOCPKT: return pty_set_pktmode(tty, arg);
    case kTIOCGPKT: return pty_get_pktmode(tty, arg);
    // The pair index is the number that names the slave's devpts node.
    case kTIOCGPTN: return put_int(arg, tty->index);
    case kTIOCSIG: return pty_signal(tty, int(arg));
  }
  return -kENOIOCTLCMD;
}

// Built in a lambda so every field not set stays null. The master has ioctl and resize but no
// set_termios, stop or start; the slave's table has the reverse.
const struct tty_operations ptm_unix98_ops = [] {
  struct tty_operations o = {};
  o.lookup = ptm_unix98_lookup;
  o.install = pty_unix98_install;
  o.remove = pty_unix98_remove;
  o.open = pty_open;
  o.close = pty_close;
  o.cleanup = pty_cleanup;
  o.write = pty_write;
  o.write_room = pty_write_room;
  o.chars_in_buffer = pty_chars_in_buffer;
  o.ioctl = pty_unix98_ioctl;
  o.unthrottle = pty_unthrottle;
  o.flush_buffer = pty_flush_buffer;
  o.resize = pty_resize;
  return o;
}();

const struct tty_operations pty_unix98_ops = [] {
  struct tty_operations o = {};
  o.lookup = pts_unix98_lookup;
  o.install = pty_unix98_install;
  o.remove = pty_unix98_remove;
  o.open = pty_open;
  o.close = pty_close;
  o.cleanup = pty_cleanup;
  o.write = pty_write;
  o.write_room = pty_write_room;
  o.chars_in_buffer = pty_chars_in_buffer;
  o.set_termios = pty_set_termios;
  o.unthrottle = pty_unthrottle;
  o.stop = pty_stop;
  o.start = pty_start;
  o.flush_buffer = pty_flush_buffer;
  return o;
}();

// ---- /dev/ptmx ----

int ptmx_open(struct inode *inode, struct file *filp) {
  nonseekable_open(inode, filp);
  filp->f_mode |= FM_NONOTIFY;  // a new pair is nobody's file-change event
  // Each step that can fail undoes the earlier ones in reverse order until tty_init_dev succeeds.
  int retval = tty_alloc_file(filp);
  if (retval) return retval;

  struct pts_fs_info *fsi = devpts_acquire(filp);
  if (IS_ERR(fsi)) {
    tty_free_file(filp);
    return int(PTR_ERR(fsi));
  }
  mutex_lock(&devpts_mutex);
  int index = devpts_new_index(fsi);
  mutex_unlock(&devpts_mutex);
  if (index < 0) {
    devpts_release(fsi);
    tty_free_file(filp);
    return index;
  }

  mutex_lock(&tty_mutex);
  struct tty_struct *tty = tty_init_dev(ptm_driver, index);
  mutex_unlock(&tty_mutex);
  if (IS_ERR(tty)) {
    devpts_kill_index(fsi, index);
    devpts_release(fsi);
    tty_free_file(filp);
    return int(PTR_ERR(tty));
  }

  // From here the pair owns the index and the instance: releasing the file gives them back.
  tty_set_flag(tty, TTY_PTY_LOCK);  // the slave starts locked
  tty->driver_data = fsi;
  tty_add_file(tty, filp);

  mutex_lock(&devpts_mutex);
  // The node carries the slave tty for pts_unix98_lookup, and the slave's driver_data keeps the
  // dentry for pty_close.
  struct dentry *dentry = devpts_pty_new(fsi, index, tty->link);
  mutex_unlock(&devpts_mutex);
  if (IS_ERR(dentry)) {
    retval = int(PTR_ERR(dentry));
  } else {
    tty->link->driver_data = dentry;
    retval = ptm_driver->ops->open(tty, filp);
    if (!retval) {
      // The tty comes back from tty_init_dev locked and is unlocked on both paths.
      tty_unlock(tty);
      return 0;
    }
  }
  tty_unlock(tty);
  // Past this point tty_release, not the earlier undo steps, cleans up the pair.
  tty_release(inode, filp);
  return retval;
}

struct file_operations ptmx_fops;
struct cdev ptmx_cdev;

void fill_pty_driver(struct tty_driver *d, const char *driver_name, const char *name, int major, short subtype,
                     struct tty_driver *other, const struct tty_operations *ops) {
  d->driver_name = driver_name;
  d->name = name;
  d->major = major;
  d->minor_start = 0;
  d->type = TTY_DRIVER_TYPE_PTY;
  d->subtype = subtype;
  d->init_termios = tty_std_termios;
  // Both sides run at 38400 with 8-bit characters. The master's input, output and local flags are
  // cleared so it passes bytes raw, while the slave keeps the other standard settings.
  d->init_termios.c_cflag = B38400 | CS8 | CREAD;
  d->init_termios.c_ispeed = 38400;
  d->init_termios.c_ospeed = 38400;
  if (subtype == PTY_TYPE_MASTER) {
    d->init_termios.c_iflag = 0;
    d->init_termios.c_oflag = 0;
    d->init_termios.c_lflag = 0;
  }
  // Each driver points at its partner; install uses this to allocate the slave tty and take
  // references on its driver and module.
  d->other = other;
  tty_set_operations(d, ops);
}

int __init pty_init() {
  // Both drivers are allocated before either is filled because each records the other. Any failure
  // in setup panics.
  ptm_driver = tty_alloc_driver(kPtyLines, kPtyDriverFlags);
  if (IS_ERR(ptm_driver)) panic("Couldn't allocate Unix98 ptm driver");
  pts_driver = tty_alloc_driver(kPtyLines, kPtyDriverFlags);
  if (IS_ERR(pts_driver)) panic("Couldn't allocate Unix98 pts driver");
  static_assert((B38400 | CS8 | CREAD) == 0xBF);

  fill_pty_driver(ptm_driver, "pty_master", "ptm", kPtmMajor, PTY_TYPE_MASTER, pts_driver, &ptm_unix98_ops);
  fill_pty_driver(pts_driver, "pty_slave", "pts", kPtsMajor, PTY_TYPE_SLAVE, ptm_driver, &pty_unix98_ops);
  if (tty_register_driver(ptm_driver)) panic("Couldn't register Unix98 ptm driver");
  if (tty_register_driver(pts_driver)) panic("Couldn't register Unix98 pts driver");

  tty_default_fops(&ptmx_fops);
  // /dev/ptmx uses the default tty file operations except for open, which creates a new pair.
  ptmx_fops.open = ptmx_open;
  cdev_init(&ptmx_cdev, &ptmx_fops);
  if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
      register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
    panic("Couldn't register /dev/ptmx driver");
  device_create_with_groups(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, nullptr, "ptmx");
  return 0;
}

}  // namespace

// pty_init runs once, at device initcall time.
device_initcall(pty_init);
