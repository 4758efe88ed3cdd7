// The syslog system call: numbered actions over a reader position shared by every syslog and
// /proc/kmsg reader, the clear position, and control of the console level.
#include "internal.h"

#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

#define CAP_SYS_ADMIN 21

int dmesg_restrict;
static int saved_console_loglevel = -1;

int log_wait_for(bool (*ready)(void *), void *arg) {
  for (;;) {
    DEFINE_WAIT(wait);
    // The task is queued on log_wait before ready() is tested, so a wake-up between the test and
    // schedule() is not lost. A ready log is reported before a non-zero err from this call is
    // looked at.
    long err = prepare_to_wait_event(&log_wait, &wait, TASK_INTERRUPTIBLE);
    if (ready(arg)) {
      finish_wait(&log_wait, &wait);
      return 0;
    }
    if (err) return (int)err;
    schedule();
    finish_wait(&log_wait, &wait);
  }
}

static bool syslog_ready(void *) {
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  bool r = syslog_seq != log_next_seq;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return r;
}

static bool syslog_action_restricted(int type) {
  if (dmesg_restrict) return true;
  return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source) {
  // A /proc reader is checked only when it opens; its later actions pass because that check
  // already ran.
  if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN) return 0;
  // With dmesg_restrict at zero, only READ_ALL and SIZE_BUFFER need no capability; every other
  // action is checked below.
  if (!syslog_action_restricted(type)) return 0;
  if (has_capability_noaudit(current, CAP_SYSLOG)) return 0;
  // CAP_SYS_ADMIN without CAP_SYSLOG is still let through, with a warning printed once per boot
  // through the static flag.
  if (has_capability_noaudit(current, CAP_SYS_ADMIN)) {
    static bool warned;
    if (!warned) {
      char comm[16];
      warned = true;
      printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
             get_task_comm(comm, current), task_pid_nr(current));
    }
    return 0;
  }
  return -EPERM;
}

// Blocking read of new text from the shared position.
static int syslog_print(char *buf, int size) {
  char *text = (char *)kmalloc(LOG_LINE_MAX + PREFIX_MAX, GFP_KERNEL);
  if (!text) return -ENOMEM;
  int len = 0;
  while (size > 0) {
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    // The ring overwrote records this reader had not read yet: restart from the oldest and drop
    // any half-read record.
    if (syslog_seq < log_first_seq) {
      syslog_seq = log_first_seq;
      syslog_idx = log_first_idx;
      syslog_prev = (enum log_flags)0;
      syslog_partial = 0;
    }
    if (syslog_seq == log_next_seq) {
      raw_spin_unlock_irqrestore(&logbuf_lock, flags);
      break;
    }
    struct printk_log *msg = log_from_idx(syslog_idx);
    size_t skip = syslog_partial;
    // The whole record is formatted each time, and skip marks where the last partial read stopped.
    // For example, a 30-byte record read through size 10 copies bytes 0 to 9 and sets
    // syslog_partial to 10. The next read formats 30 again and copies the remaining 20 from text +
    // 10.
    size_t n = msg_print_text(msg, syslog_prev, true, text, LOG_LINE_MAX + PREFIX_MAX);
    if (n - syslog_partial <= (size_t)size) {
      // The rest of the record fits.
      syslog_idx = log_next(syslog_idx);
      syslog_seq++;
      syslog_prev = (enum log_flags)msg->flags;
      n -= syslog_partial;
      syslog_partial = 0;
    } else if (!len) {
      // Even the first record is too big: return what fits, the rest next time.
      n = (size_t)size;
      syslog_partial += n;
    } else {
      // A later record that does not fit whole stays for the next read rather than being split.
      n = 0;
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    if (!n) break;
    if (copy_to_user(buf, text + skip, n)) {
      // Bytes already copied are still reported; -EFAULT is returned only when nothing was copied.
      if (!len) len = -EFAULT;
      break;
    }
    len += (int)n;
    size -= (int)n;
    buf += n;
  }
  kfree(text);
  return len;
}

static int syslog_print_all(char *buf, int size, bool clear) {
  char *text = (char *)kmalloc(LOG_LINE_MAX + PREFIX_MAX, GFP_KERNEL);
  if (!text) return -ENOMEM;
  int len = 0;
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  if (buf) {
    // How much the records from the clear position take; skip the oldest until the rest fits.
    u64 seq = clear_seq;
    u32 idx = clear_idx;
    enum log_flags prev = (enum log_flags)0;
    while (seq < log_next_seq) {
      struct printk_log *msg = log_from_idx(idx);
      // This pass and the next only measure the text: a null buffer makes msg_print_text return
      // the length without writing.
      len += (int)msg_print_text(msg, prev, true, nullptr, 0);
      prev = (enum log_flags)msg->flags;
      idx = log_next(idx);
      seq++;
    }
    seq = clear_seq;
    idx = clear_idx;
    prev = (enum log_flags)0;
    // Oldest records are dropped until the rest fits in size. For example, records of 40, 50 and
    // 60 bytes with size 100 total 150. Dropping 40 leaves 110 and dropping 50 leaves 60, so only
    // the last record is copied.
    while (len > size && seq < log_next_seq) {
      struct printk_log *msg = log_from_idx(idx);
      len -= (int)msg_print_text(msg, prev, true, nullptr, 0);
      prev = (enum log_flags)msg->flags;
      idx = log_next(idx);
      seq++;
    }
    u64 next_seq = log_next_seq;
    len = 0;
    // A negative len (-EFAULT) ends the copy loop. next_seq was taken before the loop, so records
    // added during the copies are left out.
    while (len >= 0 && seq < next_seq) {
      struct printk_log *msg = log_from_idx(idx);
      int textlen = (int)msg_print_text(msg, prev, true, text, LOG_LINE_MAX + PREFIX_MAX);
      idx = log_next(idx);
      seq++;
      prev = (enum log_flags)msg->flags;
      // The lock is released around copy_to_user, which may fault, and is taken back before the
      // ring is looked at again.
      raw_spin_unlock_irqrestore(&logbuf_lock, flags);
      if (copy_to_user(buf + len, text, (unsigned long)textlen))
        len = -EFAULT;
      else
        len += textlen;
      raw_spin_lock_irqsave(&logbuf_lock, flags);
      if (seq < log_first_seq) {
        // Overtaken while the lock was dropped: go on from the oldest record.
        seq = log_first_seq;
        idx = log_first_idx;
        prev = (enum log_flags)0;
      }
    }
  }
  if (clear) {
    // Moving the clear position to the end makes later READ_ALL and READ_CLEAR calls start after
    // everything present now. CLEAR passes a null buffer so that only this move happens.
    clear_seq = log_next_seq;
    clear_idx = log_next_idx;
  }
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  kfree(text);
  return len;
}

int do_syslog(int type, char *buf, int len, int source) {
  int error = check_syslog_permissions(type, source);
  if (error) return error;
  switch (type) {
    case SYSLOG_ACTION_CLOSE:
    case SYSLOG_ACTION_OPEN:
      return 0;
    case SYSLOG_ACTION_READ:
      if (!buf || len < 0) return -EINVAL;
      if (!len) return 0;
      // The user range is checked before blocking, so a bad buffer fails at once instead of after
      // the wait.
      if (!access_ok(buf, (unsigned long)len)) return -EFAULT;
      error = log_wait_for(syslog_ready, nullptr);
      if (error) return error;
      return syslog_print(buf, len);
    case SYSLOG_ACTION_READ_CLEAR:
    case SYSLOG_ACTION_READ_ALL:
      if (!buf || len < 0) return -EINVAL;
      if (!len) return 0;
      if (!access_ok(buf, (unsigned long)len)) return -EFAULT;
      return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
    case SYSLOG_ACTION_CLEAR:
      syslog_print_all(nullptr, 0, true);
      return 0;
    case SYSLOG_ACTION_CONSOLE_OFF:
      // Only the first CONSOLE_OFF saves the level, so a second OFF does not overwrite it with the
      // minimum.
      if (saved_console_loglevel == -1) saved_console_loglevel = console_loglevel;
      console_loglevel = minimum_console_loglevel;
      return 0;
    case SYSLOG_ACTION_CONSOLE_ON:
      if (saved_console_loglevel != -1) {
        console_loglevel = saved_console_loglevel;
        saved_console_loglevel = -1;
      }
      return 0;
    case SYSLOG_ACTION_CONSOLE_LEVEL:
      // Levels 1 to 8 are accepted, and a level under the minimum is raised to the minimum.
      // Setting a level drops any saved one, so a later CONSOLE_ON leaves it in place.
      if (len < 1 || len > 8) return -EINVAL;
      if (len < minimum_console_loglevel) len = minimum_console_loglevel;
      console_loglevel = len;
      saved_console_loglevel = -1;
      return 0;
    case SYSLOG_ACTION_SIZE_UNREAD: {
      unsigned long flags;
      raw_spin_lock_irqsave(&logbuf_lock, flags);
      if (syslog_seq < log_first_seq) {
        syslog_seq = log_first_seq;
        syslog_idx = log_first_idx;
        syslog_prev = (enum log_flags)0;
        syslog_partial = 0;
      }
      // A /proc reader is told how many records are unread. Other callers get the byte count of
      // their formatted text, minus the part of a split record already delivered.
      if (source == SYSLOG_FROM_PROC) {
        error = (int)(log_next_seq - syslog_seq);
      } else {
        u64 seq = syslog_seq;
        u32 idx = syslog_idx;
        enum log_flags prev = syslog_prev;
        error = 0;
        while (seq < log_next_seq) {
          struct printk_log *msg = log_from_idx(idx);
          error += (int)msg_print_text(msg, prev, true, nullptr, 0);
          idx = log_next(idx);
          seq++;
          prev = (enum log_flags)msg->flags;
        }
        error -= (int)syslog_partial;
      }
      raw_spin_unlock_irqrestore(&logbuf_lock, flags);
      return error;
    }
    case SYSLOG_ACTION_SIZE_BUFFER:
      return (int)log_buf_len;
    default:
      return -EINVAL;
  }
}

// The system call passes SYSLOG_FROM_READER, so every action except READ_ALL and SIZE_BUFFER goes
// through the capability check, and those two do as well when dmesg_restrict is set.
long sys_syslog(int type, char *buf, int len) { return do_syslog(type, buf, len, SYSLOG_FROM_READER); }
