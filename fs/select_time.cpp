// The arithmetic of select and poll: slack, end and remaining times, busy-poll deadlines.
// Portable: tested natively.
#include <vorex/errno.h>
#include <vorex/poll.h>
#include <vorex/time64.h>

namespace {
constexpr u64 kMaxSlack = 100 * NSEC_PER_MSEC;
}

u64 poll_slack_estimate(struct timespec64 remaining, int nice, bool rt, u64 task_slack) {
  // Real-time tasks sleep exactly.
  if (rt) return 0;
  u64 estimate = 0;
  if (remaining.tv_sec >= 0) {
    // 0.1% of the time left; 0.5% for a task that said it is not in a hurry.
    long divisor = nice > 0 ? 200 : 1000;
    if (remaining.tv_sec > (s64)(kMaxSlack / (NSEC_PER_SEC / divisor))) {
      estimate = kMaxSlack;
    } else {
      estimate = (u64)remaining.tv_nsec / (u64)divisor + (u64)remaining.tv_sec * (u64)(NSEC_PER_SEC / divisor);
      if (estimate > kMaxSlack) estimate = kMaxSlack;
    }
  }
  return estimate < task_slack ? task_slack : estimate;
}

int poll_end_time(struct timespec64 *end, struct timespec64 now, s64 sec, s64 nsec) {
  if (sec < 0 || (u64)nsec >= (u64)NSEC_PER_SEC) return -EINVAL;
  if (!sec && !nsec) {
    end->tv_sec = 0;
    end->tv_nsec = 0;
    return 0;
  }
  struct timespec64 span = {sec, (long)nsec};
  *end = timespec64_add_safe(now, span);
  return 0;
}

struct timespec64 poll_remaining(struct timespec64 end, struct timespec64 now) {
  s64 sec = end.tv_sec - now.tv_sec;
  long nsec = end.tv_nsec - now.tv_nsec;
  if (nsec < 0) {
    nsec += NSEC_PER_SEC;
    sec--;
  }
  if (sec < 0) return {0, 0};
  return {sec, nsec};
}

ktime_t poll_end_to_ktime(struct timespec64 end) {
  if (end.tv_sec < 0) return 0;
  return timespec64_to_ns(&end);
}

unsigned long busy_loop_deadline(unsigned long now_ns, unsigned int usecs) { return (now_ns >> 10) + usecs; }

bool busy_loop_timeout(unsigned long deadline, unsigned long now_ns) {
  return (long)((now_ns >> 10) - deadline) > 0;
}
