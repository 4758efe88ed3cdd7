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

// __break_lease: the next `conflicts` non-blocking breaks answer -EWOULDBLOCK (a delegation is
// held); blocking breaks are counted as waits and succeed.
struct break_lease_standin_record {
  int conflicts;
  unsigned long nonblocking_calls;
  unsigned long waits;
};
extern struct break_lease_standin_record break_lease_standin;
