// Mutexes: the sleeping lock for task context. One holder; waiters sleep in arrival order on a
// list guarded by a spin lock. The uncontended lock and unlock are one atomic decrement or
// increment of `count`. No owner, no spinning on the owner, no hand-off: a released mutex goes
// to whoever takes it first.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/spinlock.h>

struct task_struct;

struct mutex {
  atomic_t count;  // 1 free, 0 held, negative: held and waiters may exist
  spinlock_t wait_lock;
  struct list_head wait_list VX_GUARDED_BY(wait_lock);  // mutex_waiter records, oldest first
};

// Lives on the waiting task's stack for one slow path.
struct mutex_waiter {
  struct list_head list;
  struct task_struct *task;
};

#define __MUTEX_INITIALIZER(name) {ATOMIC_INIT(1), __SPIN_LOCK_UNLOCKED(name.wait_lock), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

struct lock_class_key;
// Count 1, wait lock unlocked, no waiters; the name and key are not kept.
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
#define mutex_init(mutex) __mutex_init((mutex), #mutex, nullptr)

static inline bool mutex_is_locked(struct mutex *lock) { return atomic_read(&lock->count) != 1; }

// May sleep; task context only.
void mutex_lock(struct mutex *lock);
// 0, or -EINTR when a signal is pending while it would wait.
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
// 0, or -EINTR when SIGKILL is pending while it would wait.
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
// 1 taken, 0 not; never sleeps.
int mutex_trylock(struct mutex *lock);
// Wakes the oldest waiter, if any; never sleeps.
void mutex_unlock(struct mutex *lock);
// Decrements `cnt`; when that reaches 0 returns 1 with the mutex held, else 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

// Holds a mutex for a scope.
class [[nodiscard]] mutex_guard {
public:
  explicit mutex_guard(struct mutex *m) : m_(m) { mutex_lock(m_); }
  ~mutex_guard() {
    if (m_) mutex_unlock(m_);
  }
  void unlock() {
    mutex_unlock(m_);
    m_ = nullptr;
  }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

private:
  struct mutex *m_;
};

