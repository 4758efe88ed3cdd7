// The OOM score's arithmetic, apart from the task records so that it can be checked natively.
#include <vorex/oom.h>

unsigned long oom_points(long footprint, short adj, unsigned long totalpages, bool sys_admin) {
  long points = footprint;
  // Administrators' processes are a little less likely to go.
  if (sys_admin) points -= points * 3 / 100;
  // The division first, unsigned; the product signed, so a negative adjustment subtracts.
  points += (long)adj * (long)(totalpages / 1000);
  // An eligible process never scores 0: 0 means "not a candidate".
  return points > 0 ? (unsigned long)points : 1;
}
