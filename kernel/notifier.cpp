// Notifier chains: priority-ordered callback lists, in atomic, blocking, raw and SRCU forms, and
// the die chain of the trap and oops paths.
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/notifier.h>
#include <vorex/rcupdate.h>
#include <vorex/srcu.h>

// Inserts `n` in front of the first block of lower priority, so equal priorities keep their
// registration order. The new block's link is set before the predecessor's is published, so a
// lock-free reader walking at the same time sees either the old or the new list.
static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n) {
  while (*nl != nullptr) {
    if (n->priority > (*nl)->priority) break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
  return 0;
}

// As above, but a block met on the way (already on the chain) is left where it is.
static int notifier_chain_cond_register(struct notifier_block **nl, struct notifier_block *n) {
  while (*nl != nullptr) {
    if (*nl == n) return 0;
    if (n->priority > (*nl)->priority) break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  rcu_assign_pointer(*nl, n);
  return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n) {
  while (*nl != nullptr) {
    if (*nl == n) {
      rcu_assign_pointer(*nl, n->next);
      return 0;
    }
    nl = &(*nl)->next;
  }
  return -ENOENT;
}

int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
                        int *nr_calls) {
  int ret = NOTIFY_DONE;
  struct notifier_block *nb = rcu_dereference_raw(*nl);
  while (nb != nullptr && nr_to_call != 0) {
    // The callback may unregister its own block: take the link first.
    struct notifier_block *next_nb = rcu_dereference_raw(nb->next);
    ret = nb->notifier_call(nb, val, v);
    if (nr_calls != nullptr) (*nr_calls)++;
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next_nb;
    nr_to_call--;
  }
  return ret;
}

// ---- Atomic chains ----

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n) {
  spin_guard_irqsave guard(&nh->lock);
  return notifier_chain_register(&nh->head, n);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n) {
  int ret;
  {
    spin_guard_irqsave guard(&nh->lock);
    ret = notifier_chain_unregister(&nh->head, n);
  }
  // No reader may still be running the block when the caller gets it back.
  synchronize_sched();
  return ret;
}

int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
                                 int nr_to_call, int *nr_calls) {
  rcu_read_lock();
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  rcu_read_unlock();
  return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v) {
  return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Blocking chains ----

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n) {
  // While booting only one CPU runs and sleeping is not possible: change the list unlocked.
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_register(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_register(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh, struct notifier_block *n) {
  down_write(&nh->rwsem);
  int ret = notifier_chain_cond_register(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n) {
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_unregister(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_unregister(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
                                   int nr_to_call, int *nr_calls) {
  int ret = NOTIFY_DONE;
  // An unlocked look first: an empty chain costs no semaphore. A block registered concurrently
  // may be missed, as it could have been by a call a moment earlier.
  if (rcu_dereference_raw(nh->head) != nullptr) {
    down_read(&nh->rwsem);
    ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
    up_read(&nh->rwsem);
  }
  return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v) {
  return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Raw chains: the caller serialises ----

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n) {
  return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n) {
  return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
                              int nr_to_call, int *nr_calls) {
  return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v) {
  return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains: sleeping callbacks, cheap calls ----

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n) {
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_register(&nh->head, n);
  mutex_lock(&nh->mutex);
  int ret = notifier_chain_register(&nh->head, n);
  mutex_unlock(&nh->mutex);
  return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n) {
  // While booting nobody can be inside a call: no grace period to wait for.
  if (unlikely(system_state == SYSTEM_BOOTING)) return notifier_chain_unregister(&nh->head, n);
  mutex_lock(&nh->mutex);
  int ret = notifier_chain_unregister(&nh->head, n);
  mutex_unlock(&nh->mutex);
  // No call may still be running the block when the caller gets it back.
  synchronize_srcu(&nh->srcu);
  return ret;
}

int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls) {
  int idx = srcu_read_lock(&nh->srcu);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  srcu_read_unlock(&nh->srcu, idx);
  return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v) {
  return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh) {
  mutex_init(&nh->mutex);
  if (init_srcu_struct(&nh->srcu) < 0) BUG();
  nh->head = nullptr;
}

// ---- The die chain ----

ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(unsigned long val, const char *str, struct pt_regs *regs, long err, int trap, int sig) {
  struct die_args args = {regs, str, err, trap, sig};
  return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(struct notifier_block *nb) {
  vmalloc_sync_all();
  return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb) {
  return atomic_notifier_chain_unregister(&die_chain, nb);
}
