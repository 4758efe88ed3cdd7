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

unsigned long oom_memcg_pages(unsigned long memory, unsigned long swap, unsigned long memsw, bool swaps,
                              unsigned long total_swap) {
  unsigned long pages = memory;
  if (swaps) {
    unsigned long usable_swap = swap < total_swap ? swap : total_swap;
    // Limits stay below LONG_MAX / PAGE_SIZE: the sum cannot wrap.
    unsigned long with_swap = memory + usable_swap;
    pages = with_swap < memsw ? with_swap : memsw;
  }
  return pages ? pages : 1;
}
