// Wait/wound mutexes: a set of them can be taken in any order without deadlock. Each locker
// holds an acquire context with a stamp (lower is older); an older context waits for a held
// lock, a younger one that already holds locks backs off with -EDEADLK, drops everything and
// starts again.
#pragma once

#include <vorex/atomic.h>
#include <vorex/mutex.h>

struct ww_class {
  atomic_t stamp;  // the last stamp handed out
};
#define __WW_CLASS_INITIALIZER(name) {ATOMIC_INIT(0)}
#define DEFINE_WW_CLASS(name) struct ww_class name = __WW_CLASS_INITIALIZER(name)

struct ww_acquire_ctx {
  struct task_struct *task;
  u32 stamp;
  unsigned int acquired;  // ww_mutex locks held through this context
};

struct ww_mutex {
  struct mutex base;
  struct ww_acquire_ctx *ctx;  // the holder's context; null when free or held without one
};

#define __WW_MUTEX_INITIALIZER(name, class) {__MUTEX_INITIALIZER(name.base), nullptr}

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *) {
  __mutex_init(&lock->base, nullptr, nullptr);
  lock->ctx = nullptr;
}

// Sets up a context for the current task with the class's next stamp.
void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class);

// 0, -EALREADY (the context holds it already) or -EDEADLK (back off); `ctx` is never null.
[[nodiscard]] int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
// The same, or -EINTR on a pending signal.
[[nodiscard]] int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
#define ww_mutex_lock(l, c) __ww_mutex_lock((l), (c))
#define ww_mutex_lock_interruptible(l, c) __ww_mutex_lock_interruptible((l), (c))
void ww_mutex_unlock(struct ww_mutex *lock);
