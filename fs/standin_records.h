// What the VFS stand-ins were asked, for tests of their callers.
#pragma once

#include <vorex/fs.h>

// notify_change: the last request, the number of calls, and the error the next calls answer
// (0: the request's kill bits are applied to the mode, as the real call does).
struct notify_change_standin_record {
  struct dentry *dentry;
  struct iattr attr;
  unsigned long calls;
  int error;
};
extern struct notify_change_standin_record notify_change_standin;

// do_truncate: the last request and the number of calls; answers `error` (the size is left alone).
struct do_truncate_standin_record {
  struct dentry *dentry;
  loff_t length;
  unsigned int time_attrs;
  struct file *filp;
  unsigned long calls;
  int error;
};
extern struct do_truncate_standin_record do_truncate_standin;
