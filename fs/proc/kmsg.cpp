// /proc/kmsg: the kernel log, read as a reader through /proc.
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/poll.h>
#include <vorex/printk.h>
#include <vorex/proc_fs.h>

// do_syslog's actions used here.
#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_SIZE_UNREAD 9
// Every call below passes SYSLOG_FROM_PROC as its source, and the assertion pins its value at
// build time.
static_assert(SYSLOG_FROM_PROC == 1);

namespace {

// Opening registers a reader through the open action, and an error from do_syslog fails the open.
int kmsg_open(struct inode *, struct file *) { return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC); }

int kmsg_release(struct inode *, struct file *) {
  (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
  return 0;
}

ssize_t kmsg_read(struct file *file, char *buf, size_t count, loff_t *) {
  // A non-blocking reader with nothing unread gets -EAGAIN and never reaches the read action.
  if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
    return -EAGAIN;
  // count is narrowed to int because that is what do_syslog takes.
  return do_syslog(SYSLOG_ACTION_READ, buf, (int)count, SYSLOG_FROM_PROC);
}

unsigned int kmsg_poll(struct file *file, poll_table *wait) {
  // The poller joins log_wait before the unread test, so a message logged just after the test
  // still wakes it.
  poll_wait(file, &log_wait, wait);
  if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC)) return POLLIN | POLLRDNORM;
  return 0;
}

constinit const struct file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

int __init proc_kmsg_init() {
  proc_create("kmsg", 0400, nullptr, &proc_kmsg_operations);
  return 0;
}

}  // namespace

fs_initcall(proc_kmsg_init);
