// Line disciplines: the registry, per-line instances and switching under the line's discipline
// semaphore. The discipline pointer changes only with the semaphore's write side held.
//
// Running out of memory for N_TTY, or N_TTY failing to open, is something any opener or
// TIOCSETD caller can provoke: it fails the call with the error and leaves the line without a
// discipline (as after a hangup) instead of stopping the system.
#include <vorex/bug.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kmod.h>
#include <vorex/module.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/tty.h>

namespace {

// Guards the registry table and each entry's refcount. get_ldops, put_ldops, registration and
// unregistration all take it with interrupts saved.
DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS] VX_GUARDED_BY(tty_ldiscs_lock);

// If the write side is not won within this time, tty_set_ldisc gives up with -EBUSY and leaves the
// line as it was.
constexpr long kSwitchTimeout = 5000;  // jiffies a TIOCSETD waits for the discipline lock

// Returns the ops with both a module reference and a registry count, or null with *err set. An
// empty slot gives -EINVAL. A registered discipline whose module cannot be pinned (try_module_get
// fails) gives -EAGAIN.
struct tty_ldisc_ops *get_ldops(int disc, int *err) {
  unsigned long flags;
  raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
  struct tty_ldisc_ops *ldops = tty_ldiscs[disc];
  *err = -EINVAL;
  if (ldops) {
    *err = -EAGAIN;
    if (try_module_get(ldops->owner)) {
      // tty_unregister_ldisc refuses with -EBUSY while this count is non-zero, so a counted entry
      // stays in the table.
      ldops->refcount++;
      *err = 0;
    } else {
      ldops = nullptr;
    }
  }
  raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return ldops;
}

// Undoes both references taken by a successful get_ldops; calling it without one would unbalance
// the count and the module.
void put_ldops(struct tty_ldisc_ops *ldops) {
  unsigned long flags;
  raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
  ldops->refcount--;
  module_put(ldops->owner);
  raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

// An instance of discipline `disc` for `tty`, or an error pointer.
struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc) {
  // get_ldops indexes the table unchecked, so the range check must come first.
  if (disc < 0 || disc >= NR_LDISCS) return (struct tty_ldisc *)ERR_PTR(-EINVAL);
  int err;
  struct tty_ldisc_ops *ldops = get_ldops(disc, &err);
  if (!ldops) {
    // On a miss, for example disc 5, asks for module "tty-ldisc-5" and looks once more. The error
    // from that second lookup is what the caller sees.
    request_module("tty-ldisc-%d", disc);
    ldops = get_ldops(disc, &err);
    if (!ldops) return (struct tty_ldisc *)ERR_PTR(err);
  }
  // Each instance owns one ops reference; tty_ldisc_put releases it together with the memory.
  auto *ld = static_cast<struct tty_ldisc *>(kmalloc(sizeof(struct tty_ldisc), GFP_KERNEL));
  if (!ld) {
    put_ldops(ldops);
    return (struct tty_ldisc *)ERR_PTR(-ENOMEM);
  }
  ld->ops = ldops;
  ld->tty = tty;
  return ld;
}

void tty_ldisc_put(struct tty_ldisc *ld) {
  if (WARN_ON_ONCE(!ld)) return;
  put_ldops(ld->ops);
  kfree(ld);
}

void tty_set_termios_ldisc(struct tty_struct *tty, int disc) {
  down_write(&tty->termios_rwsem);
  tty->termios.c_line = (cc_t)disc;
  up_write(&tty->termios_rwsem);
  // Clears per-discipline state left by the previous discipline before the new one's open runs.
  tty->disc_data = nullptr;
  tty->receive_room = 0;
}

int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld) {
  // TTY_LDISC_OPEN is set before ops->open and cleared again if open fails, so it is set only
  // while a discipline is open. Opening twice triggers the warning.
  WARN_ON(tty_test_and_set_flag(tty, TTY_LDISC_OPEN));
  if (ld->ops->open) {
    int ret = ld->ops->open(tty);
    if (ret) tty_clear_flag(tty, TTY_LDISC_OPEN);
    return ret;
  }
  return 0;
}

void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld) {
  // The flag is cleared before ops->close runs, even when close was never expected.
  WARN_ON(!tty_test_flag(tty, TTY_LDISC_OPEN));
  tty_clear_flag(tty, TTY_LDISC_OPEN);
  if (ld->ops->close) ld->ops->close(tty);
}

// Attaches and opens a fresh instance of `disc`; on failure the line keeps no discipline.
int attach_and_open(struct tty_struct *tty, int disc) {
  // On failure nothing is attached, but c_line already names disc if the open step failed.
  struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
  if (IS_ERR(ld)) return int(PTR_ERR(ld));
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, disc);
  int ret = tty_ldisc_open(tty, ld);
  if (ret) {
    tty_ldisc_put(ld);
    tty->ldisc = nullptr;
  }
  return ret;
}

// After a failed switch: a fresh instance of the old discipline, else N_TTY, else none.
void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old) {
  // The old instance has already been closed, so a fresh instance is fetched by number rather than
  // reopening it.
  struct tty_ldisc *ld = tty_ldisc_get(tty, old->ops->num);
  if (IS_ERR(ld)) {
    WARN(1, "%s: cannot get discipline %d again (%ld)", tty_name(tty), old->ops->num, PTR_ERR(ld));
  } else {
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, old->ops->num);
    if (tty_ldisc_open(tty, ld) == 0) return;
    tty_ldisc_put(ld);
    tty->ldisc = nullptr;
  }
  // Second fallback. If N_TTY also fails, tty->ldisc stays null; tty_ldisc_ref and
  // tty_ldisc_ref_wait then return null.
  int ret = attach_and_open(tty, N_TTY);
  if (ret)
    printk(KERN_ERR "%s %s: Couldn't open N_TTY ldisc --- error %d; line left without a discipline\n",
           tty_driver_name(tty), tty_name(tty), ret);
}

int lock_one(struct tty_struct *tty, long timeout) {
  // ldsem_down_write returns 0 on timeout. TTY_LDISC_HALTED is set only while the write side is
  // held.
  if (!ldsem_down_write(&tty->ldisc_sem, timeout)) return -EBUSY;
  tty_set_flag(tty, TTY_LDISC_HALTED);
  return 0;
}

void unlock_one(struct tty_struct *tty) {
  tty_clear_flag(tty, TTY_LDISC_HALTED);
  ldsem_up_write(&tty->ldisc_sem);
}

int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, long timeout) {
  // Locks in address order so two callers locking the same pair cannot deadlock. For example, tty
  // at 0x2000 and tty2 at 0x1000 are swapped and 0x1000 is locked first.
  if (tty2 && tty2 != tty && tty2 < tty) {
    struct tty_struct *t = tty;
    tty = tty2;
    tty2 = t;
  }
  // After the swap, equality means the caller passed the same line twice; the second lock is then
  // skipped.
  WARN_ON(tty == tty2);
  if (lock_one(tty, timeout)) return -EBUSY;
  // If the second lock times out, the first is released, so -EBUSY returns with nothing held.
  if (tty2 && tty2 != tty && lock_one(tty2, timeout)) {
    unlock_one(tty);
    return -EBUSY;
  }
  return 0;
}

// Releases only the write sides and, unlike unlock_one, leaves TTY_LDISC_HALTED set.
void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2) {
  if (tty) ldsem_up_write(&tty->ldisc_sem);
  if (tty2 && tty2 != tty) ldsem_up_write(&tty2->ldisc_sem);
}

// A line with no discipline returns at once, so a second kill does nothing.
void tty_ldisc_kill(struct tty_struct *tty) {
  if (!tty->ldisc) return;
  tty_ldisc_close(tty, tty->ldisc);
  tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}

}  // namespace

// Overwrites whatever the slot held, without checking, and starts the count at zero.
int tty_register_ldisc(int disc, struct tty_ldisc_ops *new_ldisc) {
  if (disc < 0 || disc >= NR_LDISCS) return -EINVAL;
  unsigned long flags;
  raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
  tty_ldiscs[disc] = new_ldisc;
  new_ldisc->num = disc;
  new_ldisc->refcount = 0;
  raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return 0;
}

// Succeeds only when no instance or get_ldops holder counts the entry.
int tty_unregister_ldisc(int disc) {
  if (disc < 0 || disc >= NR_LDISCS) return -EINVAL;
  unsigned long flags;
  int ret = 0;
  raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
  if (!tty_ldiscs[disc])
    ret = -EINVAL;  // nothing registered: nothing to take away
  else if (tty_ldiscs[disc]->refcount)
    ret = -EBUSY;
  else
    tty_ldiscs[disc] = nullptr;
  raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
  return ret;
}

// One line per usable discipline: name left-aligned in 10 columns, then the number. scnprintf
// stops at size, so len never runs past the buffer.
size_t tty_ldiscs_format(char *buf, size_t size) {
  size_t len = 0;
  for (int i = 0; i < NR_LDISCS; i++) {
    int err;
    struct tty_ldisc_ops *ops = get_ldops(i, &err);
    if (!ops) continue;  // empty, or its module is going away
    len += scnprintf(buf + len, size - len, "%-10s %2d\n", ops->name ? ops->name : "???", i);
    put_ldops(ops);
  }
  return len;
}

// Waits without limit for the read side, which keeps switches and hangups out. With a discipline
// attached, the caller keeps that read side until tty_ldisc_deref; with none, it is dropped and
// null returned.
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty) {
  ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  struct tty_ldisc *ld = tty->ldisc;
  if (!ld) ldsem_up_read(&tty->ldisc_sem);
  return ld;
}

// Non-blocking form: returns null while a writer holds the semaphore or when no discipline is
// attached.
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty) {
  struct tty_ldisc *ld = nullptr;
  if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
    ld = tty->ldisc;
    if (!ld) ldsem_up_read(&tty->ldisc_sem);
  }
  return ld;
}

// Finds the semaphore through the instance's line, so ld must have come from tty_ldisc_ref or
// tty_ldisc_ref_wait.
void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(struct tty_struct *tty) {
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  // ld may be null here, when a switch holds the lock or no discipline is attached.
  tty_buffer_flush(tty, ld);
  if (ld) tty_ldisc_deref(ld);
}

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout) { return lock_one(tty, long(timeout)); }
void tty_ldisc_unlock(struct tty_struct *tty) { unlock_one(tty); }

int tty_set_ldisc(struct tty_struct *tty, int disc) {
  if (disc < 0 || disc >= NR_LDISCS) return -EINVAL;
  // The instance, and any module load, is obtained before the line locks are taken.
  struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
  if (IS_ERR(new_ldisc)) return int(PTR_ERR(new_ldisc));

  tty_lock(tty);
  // A timeout jumps past the unlock, since the write side was never taken, and releases only the
  // new instance.
  int retval = tty_ldisc_lock(tty, kSwitchTimeout);
  if (retval) goto err;
  if (!tty->ldisc) {
    retval = -EIO;  // being hung up
    goto out;
  }
  // Same discipline: returns 0, and the unused new instance is put below.
  if (tty->ldisc->ops->num == disc) goto out;
  if (tty_test_flag(tty, TTY_HUPPED)) {
    retval = -EIO;
    goto out;
  }
  {
    struct tty_ldisc *old_ldisc = tty->ldisc;
    // The old discipline is closed before the new one opens. On failure, tty_ldisc_restore
    // attaches a fresh instance while the old allocation is still put later.
    tty_ldisc_close(tty, old_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
      tty_ldisc_put(new_ldisc);
      tty->ldisc = nullptr;
      tty_ldisc_restore(tty, old_ldisc);
    }
    // The driver hears only of a real change in discipline number: a successful switch, or a
    // restore that fell back to N_TTY.
    if (tty->ldisc && tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
      down_read(&tty->termios_rwsem);
      tty->ops->set_ldisc(tty);
      up_read(&tty->termios_rwsem);
    }
    // The new instance now belongs to the line or has been put, so the old instance is what
    // remains to release.
    new_ldisc = old_ldisc;  // the one to put below
  }
out:
  tty_ldisc_unlock(tty);
  // Input that waited during the switch goes to whatever discipline is attached now.
  if (tty->port) tty_buffer_restart_work(tty->port);
err:
  tty_ldisc_put(new_ldisc);
  tty_unlock(tty);
  return retval;
}

// If the instance cannot be had, the current discipline is left untouched and the error returned.
int tty_ldisc_reinit(struct tty_struct *tty, int disc) {
  struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
  if (IS_ERR(ld)) {
    if (disc == N_TTY)
      printk(KERN_ERR "%s %s: n_tty: reinit failed (%ld)\n", tty_driver_name(tty), tty_name(tty), PTR_ERR(ld));
    return int(PTR_ERR(ld));
  }
  if (tty->ldisc) {
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
  }
  tty->ldisc = ld;
  tty_set_termios_ldisc(tty, disc);
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval) {
    // A failed non-N_TTY open leaves the line with no discipline; tty_ldisc_hangup then retries
    // with N_TTY.
    if (disc != N_TTY) {
      tty_ldisc_put(tty->ldisc);
      tty->ldisc = nullptr;
    } else {
      WARN_ON(1);
      // N_TTY stays attached but closed; the next reopen tries again.
    }
  }
  return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit) {
  // With a try-reference, the flush, wakeup and hangup callbacks are skipped if a writer holds the
  // semaphore or no discipline is attached.
  struct tty_ldisc *ld = tty_ldisc_ref(tty);
  if (ld) {
    if (ld->ops->flush_buffer) ld->ops->flush_buffer(tty);
    tty_driver_flush_buffer(tty);
    if (tty_test_flag(tty, TTY_DO_WRITE_WAKEUP) && ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
    if (ld->ops->hangup) ld->ops->hangup(tty);
    tty_ldisc_deref(ld);
  }
  wake_up_interruptible(&tty->write_wait);
  wake_up_interruptible(&tty->read_wait);

  // Waits without limit, so the result is not checked.
  tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
  if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
    down_write(&tty->termios_rwsem);
    // Restores the driver's default termios and recomputes both speeds from it.
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    up_write(&tty->termios_rwsem);
  }
  if (tty->ldisc) {
    // Reattaches the discipline named by c_line, which may be the freshly reset one, falling back
    // to N_TTY. Without reinit the discipline is closed and the line keeps none.
    if (reinit) {
      if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0) tty_ldisc_reinit(tty, N_TTY);
    } else {
      tty_ldisc_kill(tty);
    }
  }
  tty_ldisc_unlock(tty);
}

// Both lines must already have an instance attached. If the second open fails, the first is
// closed, so neither is left open.
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty) {
  int retval = tty_ldisc_open(tty, tty->ldisc);
  if (retval) return retval;
  if (o_tty) {
    retval = tty_ldisc_open(o_tty, o_tty->ldisc);
    if (retval) {
      tty_ldisc_close(tty, tty->ldisc);
      return retval;
    }
  }
  return 0;
}

void tty_ldisc_release(struct tty_struct *tty) {
  struct tty_struct *o_tty = tty->link;
  // Takes both write sides in address order and waits without limit.
  tty_ldisc_lock_pair_timeout(tty, o_tty, MAX_SCHEDULE_TIMEOUT);
  tty_ldisc_kill(tty);
  if (o_tty) tty_ldisc_kill(o_tty);
  // The halted flags stay set on the dying lines.
  tty_ldisc_unlock_pair(tty, o_tty);
}

// Attaches N_TTY without opening it; tty_ldisc_setup does the open.
int tty_ldisc_init(struct tty_struct *tty) {
  struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
  if (IS_ERR(ld)) {
    printk(KERN_ERR "n_tty: init_tty: %ld\n", PTR_ERR(ld));
    return int(PTR_ERR(ld));
  }
  tty->ldisc = ld;
  return 0;
}

// Releases the instance without calling its close.
void tty_ldisc_deinit(struct tty_struct *tty) {
  if (tty->ldisc) tty_ldisc_put(tty->ldisc);
  tty->ldisc = nullptr;
}
