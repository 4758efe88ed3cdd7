// Sysctl tables: the entries under /proc/sys and the handlers that read and write them. The
// record holds only the fields used so far, in their final order.
#pragma once

#include <vorex/atomic.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct ctl_table;
// Pollers of an entry: the event counter moves on every change, and waiters on the queue are
// woken (poll reports a change when the counter differs from the one seen at open).
struct ctl_table_poll {
  atomic_t event;
  struct wait_queue_head wait;
};
#define __CTL_TABLE_POLL_INITIALIZER(name) {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)
typedef int proc_handler_t(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
  const char *procname;
  void *data;
  int maxlen;
  unsigned short mode;
  struct ctl_table *child;
  proc_handler_t *proc_handler;
  struct ctl_table_poll *poll;  // pollers of the entry, or NULL
  void *extra1;  // minimum (int *) for the minmax handlers, or NULL
  void *extra2;  // maximum (int *) for the minmax handlers, or NULL
};

// Integer vectors as decimal text: a read formats the values, a write parses them (the minmax
// form refuses values outside [*extra1, *extra2] with -EINVAL and stores nothing).
int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// Unsigned-long vectors as decimal text, separated by tabs and ended by a newline; writes keep
// values within [*extra1, *extra2] (unsigned long *) when given.
int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
// A NUL-terminated string of the entry's maximum length (NUL included).
int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

// Counts a change of the entry and wakes its pollers; NULL does nothing.
void proc_sys_poll_notify(struct ctl_table_poll *poll);

// Adds a table (a tree of directories and entries, each array ended by an entry without a name)
// under /proc/sys: the registration, or NULL.
struct ctl_table_header;
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *header);
