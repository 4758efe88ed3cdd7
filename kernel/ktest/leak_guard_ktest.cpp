// Cases that leave things behind on purpose, run only when named: the runner must fail each.
#include <vorex/gfp.h>
#include <vorex/ktest.h>
#include <vorex/sched.h>

namespace {

int sleep_for_good(void *) {
  for (;;) {
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
}

}  // namespace

KTEST_ALONE(ktest_leak, thread_left_asleep) { KEXPECT_TRUE(kernel_thread(sleep_for_good, nullptr, 0) > 0); }

KTEST_ALONE(ktest_leak, pages_kept) { KEXPECT_TRUE(alloc_pages(GFP_KERNEL, 4) != nullptr); }

// The same thread parked through ktest_park is ended with the case: nothing is left.
KTEST_ALONE(ktest_leak, parked_helper_is_ended) {
  KEXPECT_TRUE(kernel_thread([](void *) -> int { ktest_park(); }, nullptr, 0) > 0);
}
