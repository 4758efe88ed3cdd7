// The test image's fault points: a small table of armed points, looked up by name.
#include <vorex/atomic.h>
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

namespace {

struct armed_point {
  const char *name;
  fault_point_fn fn;
  void *data;
};

constexpr int kMaxArmed = 8;
DEFINE_RAW_SPINLOCK(fault_points_lock);
struct armed_point armed[kMaxArmed] VX_GUARDED_BY(fault_points_lock);
// Lets a point that nobody armed answer without taking the lock.
atomic_t nr_armed = ATOMIC_INIT(0);

}  // namespace

bool fault_point(const char *name, void *args, long *answer) {
  if (!atomic_read(&nr_armed)) return false;
  fault_point_fn fn = nullptr;
  void *data = nullptr;
  unsigned long flags;
  raw_spin_lock_irqsave(&fault_points_lock, flags);
  for (auto &a : armed)
    if (a.name && !strcmp(a.name, name)) {
      fn = a.fn;
      data = a.data;
    }
  raw_spin_unlock_irqrestore(&fault_points_lock, flags);
  // The handler runs unlocked: it may sleep when its point may.
  return fn && fn(data, args, answer);
}

int fault_point_arm(const char *name, fault_point_fn fn, void *data) {
  unsigned long flags;
  raw_spin_lock_irqsave(&fault_points_lock, flags);
  struct armed_point *slot = nullptr;
  for (auto &a : armed) {
    if (a.name && !strcmp(a.name, name)) {
      slot = nullptr;
      break;
    }
    if (!a.name && !slot) slot = &a;
  }
  if (slot) {
    *slot = {name, fn, data};
    atomic_inc(&nr_armed);
  }
  raw_spin_unlock_irqrestore(&fault_points_lock, flags);
  return slot ? 0 : -EBUSY;
}

void fault_point_disarm(const char *name) {
  unsigned long flags;
  raw_spin_lock_irqsave(&fault_points_lock, flags);
  for (auto &a : armed)
    if (a.name && !strcmp(a.name, name)) {
      a = {};
      atomic_dec(&nr_armed);
    }
  raw_spin_unlock_irqrestore(&fault_points_lock, flags);
}
