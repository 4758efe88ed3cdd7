// VX_ASSERT_HELD(lock): the caller holds `lock` at a point where the lock analysis cannot see it
// taken (a lock reached through another record, or taken by a caller across an indirect call).
// From the assertion on, the analysis treats the lock as held. At run time the test image checks
// that the lock is held (by someone: a spin lock records no owner) and warns once per site if
// not; the product image checks nothing.
#pragma once

#include <vorex/bug.h>
#include <vorex/spinlock.h>

// True only in the test image (its definition replaces the product's weak false).
extern const bool vx_lock_asserts;

static inline void vx_assert_held(raw_spinlock_t *l, const char *file, int line)
    VX_ASSERT_CAPABILITY(*l) {
  if (vx_lock_asserts && !raw_spin_is_locked(l)) warn_slowpath_fmt(file, line, "lock not held\n");
}
static inline void vx_assert_held(spinlock_t *l, const char *file, int line)
    VX_ASSERT_CAPABILITY(*l) {
  if (vx_lock_asserts && !spin_is_locked(l)) warn_slowpath_fmt(file, line, "lock not held\n");
}

#define VX_ASSERT_HELD(l) vx_assert_held((l), __FILE__, __LINE__)
