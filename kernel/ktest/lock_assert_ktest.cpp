// The test image's lock assertion warns when the lock is free and stays quiet when it is held.
#include <vorex/ktest.h>
#include <vorex/lock_assert.h>

#include <log_scan.h>

namespace {

DEFINE_SPINLOCK(assert_lock);
DEFINE_RAW_SPINLOCK(assert_raw_lock);

}  // namespace

KTEST(lock_assert, held_lock_passes_free_lock_warns) {
  u64 from = log_seq_now();
  spin_lock(&assert_lock);
  VX_ASSERT_HELD(&assert_lock);
  spin_unlock(&assert_lock);
  raw_spin_lock(&assert_raw_lock);
  VX_ASSERT_HELD(&assert_raw_lock);
  raw_spin_unlock(&assert_raw_lock);
  KEXPECT_EQ(warnings_since(from), 0);

  from = log_seq_now();
  VX_ASSERT_HELD(&assert_lock);
  VX_ASSERT_HELD(&assert_raw_lock);
  KEXPECT_EQ(warnings_since(from), 2);
  KEXPECT_EQ(log_count(from, "lock not held"), 2);
}
