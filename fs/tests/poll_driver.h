// A test driver file for the fcntl, ioctl and poll suites: its poll answers a mask the case sets
// and registers on a wait queue the case wakes with keys of its choice; its fasync keeps the
// file on a notification list of its own (counting the calls); its ioctl records the command and
// answers as the case says. Files are installed in a descriptor table of the case's own.
#pragma once

#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/poll.h>
#include <vorex/wait.h>

#include "rw_fixture.h"

namespace poll_driver {

struct state {
  struct wait_queue_head wq;
  unsigned int mask;        // what poll answers
  int polls;                // poll calls
  unsigned long last_key;   // the key of the last poll call
  struct fasync_struct *fasync_list;
  int fasync_calls;
  int fasync_answer;        // 0: fasync_helper's answer; otherwise this
  unsigned int last_cmd;    // ioctl
  int ioctls;
  long ioctl_answer;
};
inline state drv;

inline void reset() {
  drv.mask = 0;
  drv.polls = 0;
  drv.last_key = 0;
  drv.fasync_list = nullptr;
  drv.fasync_calls = 0;
  drv.fasync_answer = 0;
  drv.last_cmd = 0;
  drv.ioctls = 0;
  drv.ioctl_answer = 0;
  init_waitqueue_head(&drv.wq);
}

inline unsigned int drv_poll(struct file *file, poll_table *wait) {
  __atomic_add_fetch(&drv.polls, 1, __ATOMIC_SEQ_CST);
  drv.last_key = wait ? wait->_key : 0;
  poll_wait(file, &drv.wq, wait);
  return __atomic_load_n(&drv.mask, __ATOMIC_SEQ_CST);
}
inline int drv_fasync(int fd, struct file *file, int on) {
  drv.fasync_calls++;
  if (drv.fasync_answer) return drv.fasync_answer;
  return fasync_helper(fd, file, on, &drv.fasync_list);
}
inline long drv_ioctl(struct file *, unsigned int cmd, unsigned long) {
  drv.last_cmd = cmd;
  drv.ioctls++;
  return drv.ioctl_answer;
}

// Resets the driver and makes a regular file in `t`'s directory for a case to install: the
// node (kept by the table), or null when the table or the node could not be made.
inline struct dentry *driver_node(rw_fixture::table &t) {
  if (!t.ok) return nullptr;
  reset();
  return t.node(S_IFREG | 0644);
}

constinit inline const struct file_operations drv_fops = {
    .poll = drv_poll, .unlocked_ioctl = drv_ioctl, .fasync = drv_fasync};
// A file with none of the three slots.
constinit inline const struct file_operations bare_fops = {};

}  // namespace poll_driver
