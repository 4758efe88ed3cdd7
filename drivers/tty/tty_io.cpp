// The tty core: line names, references and the deferred release of a line, write wake-ups.
#include <vorex/bug.h>
#include <vorex/device.h>
#include <vorex/module.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/root_dev.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/tty.h>

const char *tty_name(const struct tty_struct *tty) { return tty ? tty->name : "NULL tty"; }

const char *tty_driver_name(const struct tty_struct *tty) {
  if (!tty || !tty->driver) return "";
  return tty->driver->name;
}

u32 tty_devnum(struct tty_struct *tty) {
  return MKDEV(tty->driver->major, tty->driver->minor_start) + u32(tty->index);
}

// Writes the line's name into p, which must be large enough for the driver name plus a decimal
// number. An unnumbered driver gets its bare name; otherwise a driver named "ttyS" with name_base
// 1 and index 2 gives "ttyS3".
void tty_line_name(struct tty_driver *driver, int index, char *p) {
  if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
    strcpy(p, driver->name);
  else
    sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

// The driver's put_char is preferred; without one, the byte goes through write with a length of 1,
// and the driver's return value is passed back either way.
int tty_put_char(struct tty_struct *tty, unsigned char ch) {
  if (tty->ops->put_char) return tty->ops->put_char(tty, ch);
  return tty->ops->write(tty, &ch, 1);
}

// The discipline's write_wakeup runs only when TTY_DO_WRITE_WAKEUP is set and a discipline
// reference can be taken. Writers sleeping on write_wait are woken in every case.
void tty_wakeup(struct tty_struct *tty) {
  if (tty_test_flag(tty, TTY_DO_WRITE_WAKEUP)) {
    struct tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
      if (ld->ops->write_wakeup) ld->ops->write_wakeup(tty);
      tty_ldisc_deref(ld);
    }
  }
  wake_up_interruptible(&tty->write_wait);
}

struct pid *tty_get_pgrp(struct tty_struct *tty) {
  unsigned long flags;
  // The reference is taken under ctrl_lock, the lock release_one_tty holds while it drops and
  // clears pgrp. The caller owns the returned reference and must put_pid it.
  spin_lock_irqsave(&tty->ctrl_lock, flags);
  struct pid *pgrp = get_pid(tty->pgrp);
  spin_unlock_irqrestore(&tty->ctrl_lock, flags);
  return pgrp;
}

void free_tty_struct(struct tty_struct *tty) {
  tty_ldisc_deinit(tty);
  kfree(tty->write_buf);
  // The magic is overwritten before the free, so a later check of this object against TTY_MAGIC
  // fails.
  tty->magic = int(0xDEADDEAD);
  kfree(tty);
}

namespace {

// Runs in process context on the system workqueue, whoever dropped the last reference.
void release_one_tty(struct work_struct *work) {
  // The line is recovered from its embedded hangup_work, which tty_kref_put pointed at this
  // function.
  struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
  struct tty_driver *driver = tty->driver;
  // The driver's cleanup runs first, while the driver reference, pgrp and session are all still
  // held.
  if (tty->ops->cleanup) tty->ops->cleanup(tty);
  tty->magic = 0;
  tty_driver_kref_put(driver);
  module_put(driver->owner);
  // The line is unlinked from its open-files list under files_lock. The list head is left empty
  // rather than dangling.
  spin_lock(&tty->files_lock);
  list_del_init(&tty->tty_files);
  spin_unlock(&tty->files_lock);
  // Session and process group are dropped under ctrl_lock and set to null. A reader such as
  // tty_get_pgrp then sees either a held pid or null.
  spin_lock_irq(&tty->ctrl_lock);
  put_pid(tty->pgrp);
  put_pid(tty->session);
  tty->pgrp = tty->session = nullptr;
  spin_unlock_irq(&tty->ctrl_lock);
  put_device(tty->dev);
  // The struct itself goes last, after every step above has stopped using its fields.
  free_tty_struct(tty);
}

}  // namespace

void tty_kref_put(struct tty_struct *tty) {
  // A null tty is accepted. Only the drop that takes the count to zero goes on to release the
  // line.
  if (!tty || !atomic_dec_and_test(&tty->kref)) return;
  // hangup_work was set up with do_tty_hangup in alloc_tty_struct. Once no references remain, it
  // is pointed at release_one_tty and queued, so the teardown runs in process context.
  INIT_WORK(&tty->hangup_work, release_one_tty);
  schedule_work(&tty->hangup_work);
}

// A new line object with N_TTY attached (not opened). The N_TTY failure is the caller's error
// to return, not a reason to stop the system.
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx) {
  auto *tty = static_cast<struct tty_struct *>(kzalloc(sizeof(struct tty_struct), GFP_KERNEL));
  if (!tty) return nullptr;
  // The count starts at 1 for the caller, who gives it back with tty_kref_put.
  atomic_set(&tty->kref, 1);
  tty->magic = TTY_MAGIC;
  init_ldsem(&tty->ldisc_sem);
  // If the discipline cannot be set up, only the zeroed struct has been allocated, so a plain
  // kfree undoes everything.
  if (tty_ldisc_init(tty)) {
    kfree(tty);
    return nullptr;
  }
  mutex_init(&tty->legacy_mutex);
  mutex_init(&tty->throttle_mutex);
  init_rwsem(&tty->termios_rwsem);
  mutex_init(&tty->winsize_mutex);
  init_waitqueue_head(&tty->write_wait);
  init_waitqueue_head(&tty->read_wait);
  mutex_init(&tty->atomic_write_lock);
  spin_lock_init(&tty->ctrl_lock);
  spin_lock_init(&tty->flow_lock);
  spin_lock_init(&tty->files_lock);
  INIT_LIST_HEAD(&tty->tty_files);
  INIT_WORK(&tty->hangup_work, do_tty_hangup);
  INIT_WORK(&tty->SAK_work, do_SAK_work);
  tty->driver = driver;
  tty->ops = driver->ops;
  tty->index = idx;
  // tty->name is filled by tty_line_name and must hold the longest name the driver can produce.
  tty_line_name(driver, idx, tty->name);
  return tty;
}
