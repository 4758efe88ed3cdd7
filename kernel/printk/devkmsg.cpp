// /dev/kmsg: the structured reader with its own position per open file, and the writer.
#include "devkmsg.h"

#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kstrtox.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

// A mask of the DEVKMSG_LOG_MASK_* bits; LOCK is set only by the boot parameter and makes the
// sysctl refuse any change.
unsigned int devkmsg_log;  // 0: rate-limited
// The mode as text for the sysctl; 10 bytes hold "ratelimit" and its NUL.
char devkmsg_log_str[10] = "ratelimit";

// Sets the mode from the word at the start of str; the word's length, or -EINVAL.
static int __control_devkmsg(const char *str, size_t len) {
  // Each word matches as a prefix, so "onx" gives 2; the sysctl writer then rejects it through its
  // length check.
  static const struct {
    const char *word;
    unsigned int mode;
  } words[] = {{"on", DEVKMSG_LOG_MASK_ON}, {"off", DEVKMSG_LOG_MASK_OFF}, {"ratelimit", 0}};
  if (!str) return -EINVAL;
  for (const auto &w : words) {
    size_t n = strlen(w.word);
    if (len >= n && !strncmp(str, w.word, n)) {
      devkmsg_log = w.mode;
      return (int)n;
    }
  }
  return -EINVAL;
}

// Returns 1 even for an unknown word, which leaves the mode unchanged and not locked; "ratelimit"
// keeps whatever text is already there.
static int __init control_devkmsg(char *str) {
  if (__control_devkmsg(str, str ? strlen(str) : 0) < 0) return 1;
  // The boot choice sticks: the sysctl cannot change it any more.
  if (devkmsg_log == DEVKMSG_LOG_MASK_ON)
    strcpy(devkmsg_log_str, "on");
  else if (devkmsg_log == DEVKMSG_LOG_MASK_OFF)
    strcpy(devkmsg_log_str, "off");
  devkmsg_log |= DEVKMSG_LOG_MASK_LOCK;
  return 1;
}
__setup("printk.devkmsg=", control_devkmsg);

// Example: "on\n" (len 3) gives r = 2 and is accepted; "on" (len 2) and "onx\n" (len 4) fail the r
// + 1 == len check and are rolled back.
int devkmsg_sysctl_set_loglvl(const char *text, size_t len) {
  if (devkmsg_log & DEVKMSG_LOG_MASK_LOCK) return -EINVAL;
  unsigned int old = devkmsg_log;
  char old_str[10];
  memcpy(old_str, devkmsg_log_str, sizeof(old_str));
  char word[10];
  size_t n = len < sizeof(word) - 1 ? len : sizeof(word) - 1;
  memcpy(word, text, n);
  word[n] = 0;
  int r = __control_devkmsg(word, n);
  // Exactly the word and one more character (the newline).
  if (r < 0 || (size_t)r + 1 != len) {
    // __control_devkmsg has already stored the new mode, so a rejected word must restore the old
    // one.
    devkmsg_log = old;
    memcpy(devkmsg_log_str, old_str, sizeof(old_str));
    return -EINVAL;
  }
  memcpy(devkmsg_log_str, word, (size_t)r);
  devkmsg_log_str[r] = 0;
  return 0;
}

// Off mode refuses writers as well as readers. Each file gets its own write limit of 10 lines per
// 5 * 1000 interval, with the suppressed count reported at release; reading starts at the oldest
// record.
struct devkmsg_user *devkmsg_user_open(bool write_only) {
  if (devkmsg_log & DEVKMSG_LOG_MASK_OFF) return (struct devkmsg_user *)ERR_PTR(-EPERM);
  if (!write_only) {
    int err = check_syslog_permissions(3, SYSLOG_FROM_READER);
    if (err) return (struct devkmsg_user *)ERR_PTR(err);
  }
  auto *user = (struct devkmsg_user *)kmalloc(sizeof(struct devkmsg_user), GFP_KERNEL);
  if (!user) return (struct devkmsg_user *)ERR_PTR(-ENOMEM);
  ratelimit_state_init(&user->rs, 5 * 1000, 10);
  ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
  mutex_init(&user->lock);
  // A zero prev means the first record's header is formatted with no earlier record as context.
  user->prev = (enum log_flags)0;
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  user->idx = log_first_idx;
  user->seq = log_first_seq;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return user;
}

// Wait condition for a blocked reader: unread records exist once seq differs from log_next_seq.
static bool devkmsg_ready(void *arg) {
  auto *user = (struct devkmsg_user *)arg;
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  bool r = user->seq != log_next_seq;
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return r;
}

// Returns one whole record per call. The per-file mutex keeps two readers of one file from
// interleaving updates to the position and to user->buf.
ssize_t devkmsg_user_read(struct devkmsg_user *user, char *buf, size_t count, bool nonblock) {
  if (!user) return -EBADF;
  // VX_STANDIN(kernel/locking): taken uninterruptibly until mutexes can sleep.
  mutex_lock(&user->lock);
  ssize_t ret;
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  // A loop, so the check is repeated under the lock after every wake-up.
  while (user->seq == log_next_seq) {
    if (nonblock) {
      raw_spin_unlock_irqrestore(&logbuf_lock, flags);
      ret = -EAGAIN;
      goto out;
    }
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    ret = log_wait_for(devkmsg_ready, user);
    if (ret) goto out;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
  }
  if (user->seq < log_first_seq) {
    // Overwritten while we were away: say so once, then go on from the oldest.
    user->idx = log_first_idx;
    user->seq = log_first_seq;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    ret = -EPIPE;
    goto out;
  }
  {
    struct printk_log *msg = log_from_idx(user->idx);
    // Header and body are formatted into the per-file buffer; the body starts where the header
    // ended.
    size_t len = msg_print_ext_header(user->buf, sizeof(user->buf), msg, user->seq, user->prev);
    len += msg_print_ext_body(user->buf + len, sizeof(user->buf) - len, log_dict(msg), msg->dict_len, log_text(msg),
                              msg->text_len);
    user->prev = (enum log_flags)msg->flags;
    // The position moves on before the copy, so after -EINVAL or -EFAULT the next read goes on
    // with the following record.
    user->idx = log_next(user->idx);
    user->seq++;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    // A record never arrives in pieces: a buffer shorter than the record gets -EINVAL.
    if (len > count)
      ret = -EINVAL;
    else if (copy_to_user(buf, user->buf, len))
      ret = -EFAULT;
    else
      ret = (ssize_t)len;
  }
out:
  mutex_unlock(&user->lock);
  return ret;
}

// Lines over LOG_LINE_MAX (992) get -EINVAL. Off mode and throttled writes drop the text but still
// report len as written.
ssize_t devkmsg_user_write(struct devkmsg_user *user, const char *text, size_t len) {
  if (!user || len > LOG_LINE_MAX) return -EINVAL;
  if (devkmsg_log & DEVKMSG_LOG_MASK_OFF) return (ssize_t)len;
  if (!(devkmsg_log & DEVKMSG_LOG_MASK_ON)) {
    char comm[16];
    if (!___ratelimit(&user->rs, get_task_comm(comm, current))) return (ssize_t)len;
  }
  // One extra byte for the NUL, so the text can be parsed and printed as a string.
  char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  if (copy_from_user(buf, text, len)) {
    kfree(buf);
    return -EFAULT;
  }
  buf[len] = 0;
  int level = default_message_loglevel;
  int facility = 1;  // user
  char *line = buf;
  // Example "<14>hi": u = 14 gives level 6 and facility 1, and the line is "hi". "<3>x" gives
  // level 3 and keeps the user facility. "<>" parses no digits, so it stays in the text.
  if (line[0] == '<') {
    char *endp = nullptr;
    unsigned int u = (unsigned int)simple_strtoul(line + 1, &endp, 10);
    if (endp && endp != line + 1 && endp[0] == '>') {
      level = (int)(u & 7);
      if (u & 0x7f8) facility = (int)((u & 0x7f8) >> 3);
      line = endp + 1;
    }
  }
  // Passing through "%s" keeps user text from being taken as a format string.
  printk_emit(facility, level, nullptr, 0, "%s", line);
  kfree(buf);
  return (ssize_t)len;
}

// Only offset 0 is accepted, and success returns 0 rather than the new position; only whence 0, 2
// and 3 are handled.
loff_t devkmsg_user_llseek(struct devkmsg_user *user, loff_t offset, int whence) {
  if (!user) return -EBADF;
  if (offset) return -ESPIPE;
  loff_t ret = 0;
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  switch (whence) {
    case 0:  // set: the oldest record
      user->idx = log_first_idx;
      user->seq = log_first_seq;
      break;
    case 3:  // data: where the syslog clear actions left off
      user->idx = clear_idx;
      user->seq = clear_seq;
      break;
    case 2:  // end: after the newest record
      user->idx = log_next_idx;
      user->seq = log_next_seq;
      break;
    default:
      ret = -EINVAL;
  }
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return ret;
}

unsigned int devkmsg_user_poll(struct devkmsg_user *user, struct file *file, poll_table *wait) {
  if (!user) return POLLERR | POLLNVAL;
  // Registered before looking, so a record stored meanwhile wakes the poller.
  poll_wait(file, &log_wait, wait);
  unsigned int ret = 0;
  unsigned long flags;
  raw_spin_lock_irqsave(&logbuf_lock, flags);
  if (user->seq < log_next_seq) {
    ret = POLLIN | POLLRDNORM;
    // Records were lost under the reader: an error, with the priority bit to say so.
    if (user->seq < log_first_seq) ret |= POLLERR | POLLPRI;
  }
  raw_spin_unlock_irqrestore(&logbuf_lock, flags);
  return ret;
}

// Reports the number of throttled writes once, at close, then frees the record.
void devkmsg_user_release(struct devkmsg_user *user) {
  if (!user) return;
  if (user->rs.suppressed) {
    char comm[16];
    printk(KERN_WARNING "%s: %d output lines suppressed due to ratelimiting\n", get_task_comm(comm, current),
           user->rs.suppressed);
  }
  kfree(user);
}
