// /dev/kmsg: one record per read in the structured line form, a position per open file, and
// writes that inject messages. The operations work on the per-file record; the file operations
// that wrap them are registered with the memory character devices.
#pragma once

#include <vorex/mutex.h>
#include <vorex/ratelimit.h>
#include <vorex/types.h>

#include "internal.h"

struct devkmsg_user {
  u64 seq;
  u32 idx;
  enum log_flags prev;
  struct ratelimit_state rs;
  struct mutex lock;
  char buf[CONSOLE_EXT_LOG_MAX];
};

#define DEVKMSG_LOG_MASK_ON 1
#define DEVKMSG_LOG_MASK_OFF 2
#define DEVKMSG_LOG_MASK_LOCK 4
extern unsigned int devkmsg_log;
extern char devkmsg_log_str[10];

// Open: the per-file record, or an error pointer (-EPERM, -ENOMEM). write_only skips the reader
// permission check.
struct devkmsg_user *devkmsg_user_open(bool write_only);
ssize_t devkmsg_user_read(struct devkmsg_user *user, char *buf, size_t count, bool nonblock);
// `text` is user memory of `len` bytes.
ssize_t devkmsg_user_write(struct devkmsg_user *user, const char *text, size_t len);
loff_t devkmsg_user_llseek(struct devkmsg_user *user, loff_t offset, int whence);
// The poll of a /dev/kmsg reader: registers on log_wait through `wait`, then readable when a
// record waits (with POLLERR | POLLPRI when records were lost under it).
struct file;
struct poll_table_struct;
unsigned int devkmsg_user_poll(struct devkmsg_user *user, struct file *file, struct poll_table_struct *wait);
void devkmsg_user_release(struct devkmsg_user *user);
// The "printk_devkmsg" sysctl's write: the new text (a word and one more character).
int devkmsg_sysctl_set_loglvl(const char *text, size_t len);
