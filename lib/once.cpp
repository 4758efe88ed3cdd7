// Run-once blocks.
#include <vorex/bug.h>
#include <vorex/once.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/workqueue.h>

DEFINE_SPINLOCK(once_lock);

namespace {

// Switching the key off may sleep, so it is done later from process context.
struct once_work {
  struct work_struct work;
  struct static_key *key;
};

void once_disable_jump(struct static_key *key) {
  auto *w = static_cast<once_work *>(kmalloc(sizeof(once_work), GFP_ATOMIC));
  // Without the record the key simply stays on: `done` already keeps the block from running.
  if (!w) return;
  w->key = key;
  INIT_WORK(&w->work, once_deferred);
  // A fresh item is never pending; a workqueue that refuses it leaves the record to us.
  if (!schedule_work(&w->work)) kfree(w);
}

}  // namespace

void once_deferred(struct work_struct *work) {
  auto *w = container_of(work, struct once_work, work);
  BUG_ON(!static_key_enabled(w->key));
  static_key_slow_dec(w->key);
  kfree(w);
}

bool __do_once_start(bool *done, unsigned long *flags) {
  spin_lock_irqsave(&once_lock, *flags);
  if (*done) {
    spin_unlock_irqrestore(&once_lock, *flags);
    return false;
  }
  return true;
}

void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags) {
  *done = true;
  spin_unlock_irqrestore(&once_lock, *flags);
  once_disable_jump(once_key);
}
