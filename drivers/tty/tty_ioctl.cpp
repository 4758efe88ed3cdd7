// Settings of a line and the termios ioctls, output draining, flushing, throttling and output
// flow control.
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/sched.h>
#include <vorex/tty.h>
#include <vorex/uaccess.h>

// ioctl numbers (MIPS encoding).
#define TCGETA 0x5401
#define TCSETA 0x5402
#define TCSETAW 0x5403
#define TCSETAF 0x5404
#define TCXONC 0x5406
#define TCFLSH 0x5407
#define TCGETS 0x540D
#define TCSETS 0x540E
#define TCSETSW 0x540F
#define TCSETSF 0x5410
#define TCGETS2 0x4030542Au
#define TCSETS2 0x8030542Bu
#define TCSETSW2 0x8030542Cu
#define TCSETSF2 0x8030542Du
#define TIOCGSOFTCAR 0x5481
#define TIOCSSOFTCAR 0x5482
#define TIOCGLCKTRMIOS 0x548B
#define TIOCSLCKTRMIOS 0x548C
#define TIOCGETP 0x7408
#define TIOCSETP 0x7409
#define TIOCSETN 0x740A
#define TIOCGLTC 0x7474
#define TIOCSLTC 0x7475

#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

#define ENOIOCTLCMD 515
#define ERESTARTSYS 512

// With no chars_in_buffer hook the line counts as empty, so tty_wait_until_sent goes straight to
// the driver's wait_until_sent.
int tty_chars_in_buffer(struct tty_struct *tty) {
  return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

int tty_write_room(struct tty_struct *tty) {
  // Without a write_room hook, every write is offered TTY_WRITE_CHUNK bytes.
  return tty->ops->write_room ? tty->ops->write_room(tty) : TTY_WRITE_CHUNK;
}

void tty_driver_flush_buffer(struct tty_struct *tty) {
  if (tty->ops->flush_buffer) tty->ops->flush_buffer(tty);
}

void tty_throttle(struct tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  // Because of the test-and-set, the driver's throttle runs only when the line is not already
  // throttled. flow_change is reset under the write lock either way, which cancels any request
  // posted for the safe forms.
  if (!tty_test_and_set_flag(tty, TTY_THROTTLED) && tty->ops->throttle) tty->ops->throttle(tty);
  tty->flow_change = 0;
  up_write(&tty->termios_rwsem);
}

void tty_unthrottle(struct tty_struct *tty) {
  down_write(&tty->termios_rwsem);
  if (tty_test_and_clear_flag(tty, TTY_THROTTLED) && tty->ops->unthrottle) tty->ops->unthrottle(tty);
  tty->flow_change = 0;
  up_write(&tty->termios_rwsem);
}

// The safe forms act only on the request the discipline posted in flow_change.
int tty_throttle_safe(struct tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  // Returns 1 only when the line is unthrottled and flow_change is not 1; the flag is then left
  // alone. An already-throttled line returns 0 with no driver call.
  if (!tty_test_flag(tty, TTY_THROTTLED)) {
    if (tty->flow_change != 1)
      ret = 1;
    else {
      tty_set_flag(tty, TTY_THROTTLED);
      if (tty->ops->throttle) tty->ops->throttle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

int tty_unthrottle_safe(struct tty_struct *tty) {
  int ret = 0;
  mutex_lock(&tty->throttle_mutex);
  // This mirrors tty_throttle_safe: a throttled line is released only when flow_change is 2, and
  // otherwise 1 is returned with the flag still set.
  if (tty_test_flag(tty, TTY_THROTTLED)) {
    if (tty->flow_change != 2)
      ret = 1;
    else {
      tty_clear_flag(tty, TTY_THROTTLED);
      if (tty->ops->unthrottle) tty->ops->unthrottle(tty);
    }
  }
  mutex_unlock(&tty->throttle_mutex);
  return ret;
}

void __stop_tty(struct tty_struct *tty) VX_REQUIRES(tty->flow_lock) {
  // The caller holds flow_lock. A second stop is a no-op, so the driver's stop runs once per
  // stopped period.
  if (tty->stopped) return;
  tty->stopped = 1;
  if (tty->ops->stop) tty->ops->stop(tty);
}

void __start_tty(struct tty_struct *tty) VX_REQUIRES(tty->flow_lock) {
  // A line held by flow_stopped, which TCOOFF sets, stays stopped here. Only TCOON clears that
  // flag first. Writers are woken after the driver restarts.
  if (!tty->stopped || tty->flow_stopped) return;
  tty->stopped = 0;
  if (tty->ops->start) tty->ops->start(tty);
  tty_wakeup(tty);
}

void stop_tty(struct tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->flow_lock, flags);
  __stop_tty(tty);
  spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void start_tty(struct tty_struct *tty) {
  unsigned long flags;
  spin_lock_irqsave(&tty->flow_lock, flags);
  __start_tty(tty);
  spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout) {
  // A timeout of 0 means no limit and becomes MAX_SCHEDULE_TIMEOUT.
  if (!timeout) timeout = MAX_SCHEDULE_TIMEOUT;
  bool interrupted = false;
  DEFINE_WAIT(wait);
  for (;;) {
    // The waiter is queued before the buffer is checked, so a wake-up that comes between the check
    // and the sleep is not lost.
    prepare_to_wait(&tty->write_wait, &wait, TASK_INTERRUPTIBLE);
    if (!tty_chars_in_buffer(tty)) break;
    if (signal_pending_state(TASK_INTERRUPTIBLE, current)) {
      interrupted = true;
      break;
    }
    // schedule_timeout returned 0 on the previous pass, meaning the time ran out with data still
    // buffered.
    if (!timeout) break;
    timeout = schedule_timeout(timeout);
  }
  finish_wait(&tty->write_wait, &wait);
  // On a signal or an expired timeout the driver's own wait is skipped.
  if (interrupted || timeout <= 0) return;
  // An unlimited wait that found the buffer empty hands the driver 0 instead of the sentinel. A
  // finite remainder is passed on, narrowed to int.
  if (timeout == MAX_SCHEDULE_TIMEOUT) timeout = 0;
  if (tty->ops->wait_until_sent) tty->ops->wait_until_sent(tty, int(timeout));
}

void tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios) {
  // Requests for a pty master are redirected to its slave by real_tty, so a master should not
  // arrive here.
  WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
  down_write(&tty->termios_rwsem);
  // The old settings are kept for two uses: restoring locked bits, and being handed to the driver
  // and discipline so they can compare.
  struct ktermios old = tty->termios;
  struct ktermios *t = &tty->termios;
  const struct ktermios *lock = &tty->termios_locked;
  *t = *new_termios;
  // Bits set in the lock masks keep their old values.
  t->c_iflag = (t->c_iflag & ~lock->c_iflag) | (old.c_iflag & lock->c_iflag);
  // Worked example with lock mask 0b0100, old value 0b0110 and requested value 0b0001. The result
  // is (0b0001 & ~0b0100) | (0b0110 & 0b0100) = 0b0101, so the locked bit keeps its old 1.
  t->c_oflag = (t->c_oflag & ~lock->c_oflag) | (old.c_oflag & lock->c_oflag);
  t->c_cflag = (t->c_cflag & ~lock->c_cflag) | (old.c_cflag & lock->c_cflag);
  t->c_lflag = (t->c_lflag & ~lock->c_lflag) | (old.c_lflag & lock->c_lflag);
  // For c_line and each c_cc entry, any nonzero lock value keeps the whole old value.
  if (lock->c_line) t->c_line = old.c_line;
  for (int i = 0; i < NCCS; i++)
    if (lock->c_cc[i]) t->c_cc[i] = old.c_cc[i];
  // The driver applies the new settings given the old ones. Without that hook, tty_termios_copy_hw
  // is applied to the new settings with the old ones instead.
  if (tty->ops->set_termios)
    tty->ops->set_termios(tty, &old);
  else
    tty_termios_copy_hw(t, &old);
  // The discipline is told after the driver, still under the write lock. If no discipline
  // reference can be taken, it is simply not told.
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->set_termios) ld->ops->set_termios(tty, &old);
    tty_ldisc_deref(ld);
  }
  up_write(&tty->termios_rwsem);
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud) {
  tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

namespace {

// FLUSH and WAIT choose the steps done before the change. TERMIO or OLD chooses the user record's
// layout; with neither, the full ktermios is read.
enum { TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8 };

// The line whose settings a request changes: a pty master's requests act on its slave.
struct tty_struct *real_tty(struct tty_struct *tty) {
  if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER && tty->link)
    return tty->link;
  return tty;
}

int set_termios(struct tty_struct *tty, unsigned long arg, int opt) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  // The change starts from the current settings, so the shorter termio and old termios forms leave
  // the fields they lack as they were.
  struct ktermios tmp;
  down_read(&tty->termios_rwsem);
  tmp = tty->termios;
  up_read(&tty->termios_rwsem);
  void *uarg = reinterpret_cast<void *>(arg);
  if (opt & TERMIOS_TERMIO) {
    struct termio tio;
    if (copy_from_user(&tio, uarg, sizeof(tio))) return -EFAULT;
    termio_from_user(&tmp, &tio);
  } else if (opt & TERMIOS_OLD) {
    struct termios old;
    if (copy_from_user(&old, uarg, sizeof(old))) return -EFAULT;
    termios_from_user_old(&tmp, &old);
  } else {
    if (copy_from_user(&tmp, uarg, sizeof(tmp))) return -EFAULT;
  }
  // The speed fields are always usable, whatever form the caller used.
  tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
  tmp.c_ospeed = tty_termios_baud_rate(&tmp);
  // The discipline's input is discarded, then tty_unthrottle lets a line throttled for that input
  // resume. Without a flush_buffer hook neither happens.
  if (opt & TERMIOS_FLUSH) {
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (ld) {
      if (ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        tty_unthrottle(tty);
      }
      tty_ldisc_deref(ld);
    }
  }
  // The wait comes after the flush and before the change. If a signal is pending once it ends,
  // nothing is applied and the call is restarted.
  if (opt & TERMIOS_WAIT) {
    tty_wait_until_sent(tty, 0);
    if (signal_pending_state(TASK_INTERRUPTIBLE, current)) return -ERESTARTSYS;
  }
  // tty_set_termios applies the lock masks, so locked fields of tmp have no effect.
  tty_set_termios(tty, &tmp);
  return 0;
}

template <typename T> int put_record(unsigned long arg, const T &v) {
  // Returns -EFAULT if any byte of v could not be copied, otherwise 0.
  return copy_to_user(reinterpret_cast<void *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

int send_prio_char(struct tty_struct *tty, char ch) {
  // A driver with send_xchar takes the character directly under the read lock.
  if (tty->ops->send_xchar) {
    down_read(&tty->termios_rwsem);
    tty->ops->send_xchar(tty, ch);
    up_read(&tty->termios_rwsem);
    return 0;
  }
  // Otherwise atomic_write_lock keeps the character from landing inside another writer's block. A
  // stopped line is started just for this byte and stopped again. The write's result is not
  // checked, and 0 is returned.
  if (mutex_lock_interruptible(&tty->atomic_write_lock)) return -ERESTARTSYS;
  down_read(&tty->termios_rwsem);
  bool was_stopped = tty_stopped_hint(tty);
  if (was_stopped) start_tty(tty);
  tty->ops->write(tty, reinterpret_cast<const unsigned char *>(&ch), 1);
  if (was_stopped) stop_tty(tty);
  up_read(&tty->termios_rwsem);
  mutex_unlock(&tty->atomic_write_lock);
  wake_up_interruptible(&tty->write_wait);
  return 0;
}

// tty->ldisc is used as it stands, so the caller is expected to hold the discipline. TCIFLUSH
// clears discipline input and unthrottles, TCOFLUSH clears driver output, TCIOFLUSH does both, and
// any other arg gives -EINVAL.
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg) {
  struct tty_ldisc *ld = tty->ldisc;
  switch (arg) {
    case TCIFLUSH:
      if (ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        tty_unthrottle(tty);
      }
      break;
    case TCIOFLUSH:
      if (ld && ld->ops->flush_buffer) {
        ld->ops->flush_buffer(tty);
        tty_unthrottle(tty);
      }
      tty_driver_flush_buffer(tty);
      break;
    case TCOFLUSH:
      tty_driver_flush_buffer(tty);
      break;
    default:
      return -EINVAL;
  }
  return 0;
}

}  // namespace

int tty_send_xchar(struct tty_struct *tty, char ch) { return send_prio_char(tty, ch); }

int tty_perform_flush(struct tty_struct *tty, unsigned long arg) {
  int retval = tty_check_change(tty);
  if (retval) return retval;
  // The discipline reference is held across the flush and dropped only if it was taken.
  struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
  retval = __tty_perform_flush(tty, arg);
  if (ld) tty_ldisc_deref(ld);
  return retval;
}

int tty_mode_ioctl(struct tty_struct *tty, struct file *, unsigned int cmd, unsigned long arg) {
  // Every case acts on real_tty, so a pty master's requests read and change its slave.
  struct tty_struct *real = real_tty(tty);
  void *uarg = reinterpret_cast<void *>(arg);
  int ret;
  switch (cmd) {
    case TIOCGETP: {
      struct sgttyb sg;
      // Each get case copies the settings under the read lock and copies them out to the user only
      // after releasing it.
      down_read(&real->termios_rwsem);
      sgttyb_to_user(&sg, &real->termios);
      up_read(&real->termios_rwsem);
      return put_record(arg, sg);
    }
    case TIOCSETP:
    case TIOCSETN: {
      // TIOCSETP and TIOCSETN are handled the same here. The old-style record is merged into a
      // copy of the current settings, and tty_set_termios applies the lock masks.
      if ((ret = tty_check_change(real))) return ret;
      struct sgttyb sg;
      if (copy_from_user(&sg, uarg, sizeof(sg))) return -EFAULT;
      down_read(&real->termios_rwsem);
      struct ktermios t = real->termios;
      up_read(&real->termios_rwsem);
      sgttyb_apply(&t, &sg);
      tty_set_termios(real, &t);
      return 0;
    }
    case TIOCGLTC: {
      struct ltchars lt;
      down_read(&real->termios_rwsem);
      ltchars_to_user(&lt, &real->termios);
      up_read(&real->termios_rwsem);
      return put_record(arg, lt);
    }
    case TIOCSLTC: {
      struct ltchars lt;
      if (copy_from_user(&lt, uarg, sizeof(lt))) return -EFAULT;
      down_write(&real->termios_rwsem);
      // The characters are changed in place under the write lock. No driver or discipline hook is
      // called.
      ltchars_apply(&real->termios, &lt);
      up_write(&real->termios_rwsem);
      return 0;
    }
    // The TCSETS family reads the old termios layout, TCSETS2 reads the full ktermios and TCSETA
    // reads termio. The F variants flush and wait, the W variants only wait.
    case TCSETSF:
      return set_termios(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
      return set_termios(real, arg, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
      return set_termios(real, arg, TERMIOS_OLD);
    case TCGETS: {
      struct termios t;
      down_read(&real->termios_rwsem);
      termios_to_user_old(&t, &real->termios);
      up_read(&real->termios_rwsem);
      return put_record(arg, t);
    }
    case TCGETS2: {
      down_read(&real->termios_rwsem);
      struct ktermios t = real->termios;
      up_read(&real->termios_rwsem);
      return put_record(arg, t);
    }
    case TCSETSF2:
      return set_termios(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
      return set_termios(real, arg, TERMIOS_WAIT);
    case TCSETS2:
      return set_termios(real, arg, 0);
    case TCGETA: {
      struct termio t;
      down_read(&real->termios_rwsem);
      termio_to_user(&t, &real->termios);
      up_read(&real->termios_rwsem);
      return put_record(arg, t);
    }
    case TCSETAF:
      return set_termios(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
      return set_termios(real, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
      return set_termios(real, arg, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS: {
      struct termios t;
      down_read(&real->termios_rwsem);
      termios_to_user_old(&t, &real->termios_locked);
      up_read(&real->termios_rwsem);
      return put_record(arg, t);
    }
    case TIOCSLCKTRMIOS: {
      // Changing the lock masks requires CAP_SYS_ADMIN.
      if (!capable(CAP_SYS_ADMIN)) return -EPERM;
      struct termios t;
      if (copy_from_user(&t, uarg, sizeof(t))) return -EFAULT;
      down_write(&real->termios_rwsem);
      termios_from_user_old(&real->termios_locked, &t);  // the speeds stay
      up_write(&real->termios_rwsem);
      return 0;
    }
    case TIOCGSOFTCAR: {
      down_read(&real->termios_rwsem);
      // The soft-carrier state is the CLOCAL bit, reported as 0 or 1.
      int v = (real->termios.c_cflag & CLOCAL) ? 1 : 0;
      up_read(&real->termios_rwsem);
      return put_record(arg, v);
    }
    case TIOCSSOFTCAR: {
      int v;
      if (copy_from_user(&v, uarg, sizeof(v))) return -EFAULT;
      down_write(&real->termios_rwsem);
      struct ktermios old = real->termios;
      // Any nonzero v sets CLOCAL; v = 5 sets it, and 0 clears it.
      real->termios.c_cflag = (real->termios.c_cflag & ~tcflag_t(CLOCAL)) | (v ? CLOCAL : 0);
      if (real->ops->set_termios) real->ops->set_termios(real, &old);
      // The driver may refuse the bit. If CLOCAL after its set_termios does not match the request,
      // -EINVAL is returned, and the driver's result stays in place.
      ret = ((real->termios.c_cflag & CLOCAL) != 0) != (v != 0) ? -EINVAL : 0;
      up_write(&real->termios_rwsem);
      return ret;
    }
    default:
      return -ENOIOCTLCMD;
  }
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg) {
  int retval;
  switch (cmd) {
    case TCXONC:
      if ((retval = tty_check_change(tty))) return retval;
      switch (arg) {
        case TCOOFF: {
          unsigned long flags;
          spin_lock_irqsave(&tty->flow_lock, flags);
          // TCOOFF sets flow_stopped as well as stopping output. __start_tty then refuses to
          // restart until TCOON clears it.
          if (!tty->flow_stopped) {
            tty->flow_stopped = 1;
            __stop_tty(tty);
          }
          spin_unlock_irqrestore(&tty->flow_lock, flags);
          break;
        }
        case TCOON: {
          unsigned long flags;
          spin_lock_irqsave(&tty->flow_lock, flags);
          if (tty->flow_stopped) {
            tty->flow_stopped = 0;
            __start_tty(tty);
          }
          spin_unlock_irqrestore(&tty->flow_lock, flags);
          break;
        }
        case TCIOFF:
          // The STOP character is sent only if it is defined as nonzero. Otherwise nothing is sent
          // and retval keeps tty_check_change's 0.
          if (tty->termios.c_cc[VSTOP]) retval = tty_send_xchar(tty, char(tty->termios.c_cc[VSTOP]));
          break;
        case TCION:
          if (tty->termios.c_cc[VSTART]) retval = tty_send_xchar(tty, char(tty->termios.c_cc[VSTART]));
          break;
        default:
          return -EINVAL;
      }
      return retval;
    case TCFLSH:
      if ((retval = tty_check_change(tty))) return retval;
      // Unlike tty_perform_flush, this path flushes without taking a discipline reference.
      return __tty_perform_flush(tty, arg);
    default:
      // Any other command goes to tty_mode_ioctl, which returns -ENOIOCTLCMD for commands it does
      // not know.
      return tty_mode_ioctl(tty, file, cmd, arg);
  }
}
