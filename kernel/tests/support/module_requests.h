// Takes over the kernel's module requests for a case: each name asked for is counted and kept,
// and the request answers what the case set, as the loader would, without starting anything.
#pragma once

#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

class module_requests {
 public:
  explicit module_requests(int answer = -ENOENT)
      : answer_(answer), scope_("kmod.request_module", &module_requests::take, this) {}
  bool armed() const { return scope_.error() == 0; }
  void answer(int a) { __atomic_store_n(&answer_, a, __ATOMIC_RELAXED); }
  // The requests so far; the last name into buf.
  int last(char *buf, size_t size) {
    spin_guard g(&lock_);
    strscpy(buf, last_, size);
    return count_;
  }

 private:
  static bool take(void *data, void *args, long *answer) {
    auto *self = static_cast<module_requests *>(data);
    spin_guard g(&self->lock_);
    strscpy(self->last_, static_cast<const char *>(args), sizeof(self->last_));
    self->count_++;
    *answer = __atomic_load_n(&self->answer_, __ATOMIC_RELAXED);
    return true;
  }
  int answer_;
  spinlock_t lock_ = __SPIN_LOCK_UNLOCKED(lock_);
  char last_[64] VX_GUARDED_BY(lock_) = {};
  int count_ VX_GUARDED_BY(lock_) = 0;
  fault_point_scope scope_;
};
