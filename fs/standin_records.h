// What the VFS stand-ins were asked, for tests of their callers.
#pragma once

#include <vorex/fs.h>

// __break_lease: the next `conflicts` non-blocking breaks answer -EWOULDBLOCK (a delegation is
// held); blocking breaks are counted as waits and succeed.
struct break_lease_standin_record {
  int conflicts;
  unsigned long nonblocking_calls;
  unsigned long waits;
};
extern struct break_lease_standin_record break_lease_standin;
