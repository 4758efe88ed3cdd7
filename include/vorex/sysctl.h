// Sysctl tables: the entries under /proc/sys and the handlers that read and write them. The
// record holds only the fields used so far, in their final order.
#pragma once

#include <vorex/types.h>

struct ctl_table;
typedef int proc_handler_t(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
  const char *procname;
  void *data;
  int maxlen;
  unsigned short mode;
  struct ctl_table *child;
  proc_handler_t *proc_handler;
  void *extra1;  // minimum (int *) for the minmax handlers, or NULL
  void *extra2;  // maximum (int *) for the minmax handlers, or NULL
};

// Integer vectors as decimal text: a read formats the values, a write parses them (the minmax
// form refuses values outside [*extra1, *extra2] with -EINVAL and stores nothing).
int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
