// The shared wait: it returns as soon as the condition holds, and on a time-out it has waited the
// whole limit and says so in the log, naming the condition.
#include <vorex/jiffies.h>
#include <vorex/ktest.h>

#include "log_scan.h"
#include "wait_until.h"

KTEST_LATE(ktest_wait, holds_at_once_or_times_out_with_a_report) {
  u64 seq = log_seq_now();
  int ready = 1;
  unsigned long start = jiffies;
  KEXPECT_TRUE(KWAIT_WITHIN(5, ready == 1));
  KEXPECT_TRUE((long)(jiffies - start) <= 1);
  KEXPECT_EQ(0, log_count(seq, "ktest: waited"));

  int never = 0;
  start = jiffies;
  KEXPECT_TRUE(!KWAIT_WITHIN(3, never == 1));
  KEXPECT_TRUE((long)(jiffies - start) >= 3);
  KEXPECT_TRUE(log_has(seq, "jiffies for never == 1 at wait_until_ktest.cpp:"));
  KEXPECT_EQ(1, log_count(seq, "ktest: waited"));
}
