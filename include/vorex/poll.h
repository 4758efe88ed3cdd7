// Poll: the event bits (this system's MIPS values) and the table a poll operation registers
// its wait queues with.
#pragma once

#include <vorex/types.h>

struct file;
struct wait_queue_head;

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM POLLOUT
#define POLLWRBAND 0x0100

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *file, struct wait_queue_head *q, struct poll_table_struct *p);

struct poll_table_struct {
  poll_queue_proc _qproc;
  unsigned long _key;
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *q, poll_table *p) {
  if (p && p->_qproc && q) p->_qproc(filp, q, p);
}
