// Serial lines opened through the tty core the way user space opens their nodes, for the
// in-kernel tests of the serial core.
#pragma once

#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/root_dev.h>
#include <vorex/string.h>
#include <vorex/tty.h>

namespace serial_test {

struct tfile {
  struct inode inode;
  struct file file;
};

// Opens ttyS<line>: 0 or the open's errno.
inline int topen(tfile &t, int line, unsigned int flags = O_RDWR | O_NONBLOCK) {
  memset(&t, 0, sizeof(t));
  t.inode.i_rdev = MKDEV(4, 64 + line);
  t.file.f_inode = &t.inode;
  t.file.f_op = &tty_fops;
  t.file.f_flags = flags;
  t.file.f_mode = FM_READ | FM_WRITE;
  spin_lock_init(&t.file.f_lock);
  atomic_long_set(&t.file.f_count, 1);
  return t.file.f_op->open(&t.inode, &t.file);
}
inline void tclose(tfile &t) { t.file.f_op->release(&t.inode, &t.file); }
inline long tioctl(tfile &t, unsigned int cmd, const void *arg) {
  return t.file.f_op->unlocked_ioctl(&t.file, cmd, (unsigned long)arg);
}
inline struct tty_struct *ttyof(tfile &t) {
  return static_cast<struct tty_file_private *>(t.file.private_data)->tty;
}

}  // namespace serial_test
