// Reference-counted lists.
//
// A node stays in the ring while anybody (the list itself or an iterator) holds a reference.
// klist_del only marks the node dead and drops the list's reference; the holder of the last
// reference unlinks it, so an iterator standing on a removed node can still step off it.
#include <vorex/bug.h>
#include <vorex/klist.h>
#include <vorex/sched.h>

namespace {

constexpr uintptr_t KNODE_DEAD = 1;

// Misuse is reported under the file and line numbers the warnings have always carried, so that
// reports from the field stay comparable.
constexpr int KLIST_WARN_BAD_LIST = 63;
constexpr int KLIST_WARN_DOUBLE_DEL = 69;
constexpr int KLIST_WARN_RELEASE_LIVE = 189;
constexpr int KREF_WARN_GET_ZERO = 46;

struct klist_waiter {
  struct list_head list;
  struct klist_node *node;
  struct task_struct *process;
  u32 woken;
};

DEFINE_SPINLOCK(klist_remove_lock);
struct list_head klist_remove_waiters VX_GUARDED_BY(klist_remove_lock) = {&klist_remove_waiters, &klist_remove_waiters};

struct klist *knode_klist(struct klist_node *n) {
  return reinterpret_cast<struct klist *>(reinterpret_cast<uintptr_t>(n->owner) & ~KNODE_DEAD);
}
bool knode_dead(struct klist_node *n) { return reinterpret_cast<uintptr_t>(n->owner) & KNODE_DEAD; }

void knode_set_klist(struct klist_node *n, struct klist *k) {
  n->owner = k;
  if (reinterpret_cast<uintptr_t>(k) & KNODE_DEAD) warn_slowpath_null("lib/klist", KLIST_WARN_BAD_LIST);
}

void knode_kill(struct klist_node *n) {
  if (knode_dead(n)) warn_slowpath_null("lib/klist", KLIST_WARN_DOUBLE_DEL);
  n->owner = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(n->owner) | KNODE_DEAD);
}

void klist_node_init(struct klist *k, struct klist_node *n) {
  INIT_LIST_HEAD(&n->link);
  n->ref.refcount = 1;
  knode_set_klist(n, k);
  if (k->get) k->get(n);
}

// Called with the list lock held, on the last reference: the node leaves the ring and anyone
// sleeping in klist_remove for it is released.
void klist_release(struct klist_node *n) {
  if (!knode_dead(n)) warn_slowpath_null("lib/klist", KLIST_WARN_RELEASE_LIVE);
  list_del(&n->link);

  {
    spin_guard g(&klist_remove_lock);
    struct list_head *pos = klist_remove_waiters.next;
    while (pos != &klist_remove_waiters) {
      struct list_head *next = pos->next;
      auto *w = container_of(pos, struct klist_waiter, list);
      if (w->node == n) {
        list_del(&w->list);
        struct task_struct *t = w->process;
        // After woken is set the waiter may return and its stack record is gone: take what we
        // need from it first.
        __atomic_store_n(&w->woken, 1, __ATOMIC_SEQ_CST);
        wake_up_process(t);
      }
      pos = next;
    }
  }
  knode_set_klist(n, nullptr);
}

// Drops one reference; returns true when it was the last and the node was released. The caller
// holds the list lock and runs the put hook after dropping it.
bool klist_dec_and_del(struct klist_node *n) {
  if (__atomic_sub_fetch(&n->ref.refcount, 1, __ATOMIC_SEQ_CST) == 0) {
    klist_release(n);
    return true;
  }
  return false;
}

void klist_put(struct klist_node *n, bool kill) {
  struct klist *k = knode_klist(n);
  void (*put)(struct klist_node *) = k->put;
  spin_lock(&k->lock);
  if (kill) knode_kill(n);
  if (!klist_dec_and_del(n)) put = nullptr;
  spin_unlock(&k->lock);
  if (put) put(n);
}

void kref_get(struct kref *r) {
  u32 old = __atomic_fetch_add(&r->refcount, 1, __ATOMIC_SEQ_CST);
  static bool warned;
  if (unlikely(old == 0) && !warned) {
    warned = true;
    warn_slowpath_null("include/vorex/kref.h", KREF_WARN_GET_ZERO);
  }
}

bool kref_get_unless_zero(struct kref *r) {
  u32 old = __atomic_load_n(&r->refcount, __ATOMIC_RELAXED);
  do {
    if (old == 0) return false;
  } while (!__atomic_compare_exchange_n(&r->refcount, &old, old + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED));
  return true;
}

struct klist_node *to_klist_node(struct list_head *l) { return container_of(l, struct klist_node, link); }

// One step of an iterator in either direction.
struct klist_node *klist_step(struct klist_iter *i, bool forward) {
  void (*put)(struct klist_node *) = i->list->put;
  struct klist_node *last = i->cur_node;
  struct list_head *head = &i->list->list;
  struct list_head *pos;

  spin_lock(&i->list->lock);
  if (last) {
    pos = forward ? last->link.next : last->link.prev;
    if (!klist_dec_and_del(last)) put = nullptr;
  } else {
    pos = forward ? head->next : head->prev;
    put = nullptr;
  }

  i->cur_node = nullptr;
  while (pos != head) {
    struct klist_node *n = to_klist_node(pos);
    if (!knode_dead(n)) {
      kref_get(&n->ref);
      i->cur_node = n;
      break;
    }
    pos = forward ? pos->next : pos->prev;
  }
  spin_unlock(&i->list->lock);

  if (put && last) put(last);
  return i->cur_node;
}

}  // namespace

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *)) {
  INIT_LIST_HEAD(&k->list);
  spin_lock_init(&k->lock);
  k->get = get;
  k->put = put;
}

void klist_add_head(struct klist_node *n, struct klist *k) {
  klist_node_init(k, n);
  spin_guard g(&k->lock);
  list_add(&n->link, &k->list);
}

void klist_add_tail(struct klist_node *n, struct klist *k) {
  klist_node_init(k, n);
  spin_guard g(&k->lock);
  list_add_tail(&n->link, &k->list);
}

void klist_add_behind(struct klist_node *n, struct klist_node *pos) {
  struct klist *k = knode_klist(pos);
  klist_node_init(k, n);
  spin_guard g(&k->lock);
  list_add(&n->link, &pos->link);
}

void klist_add_before(struct klist_node *n, struct klist_node *pos) {
  struct klist *k = knode_klist(pos);
  klist_node_init(k, n);
  spin_guard g(&k->lock);
  list_add_tail(&n->link, &pos->link);
}

void klist_del(struct klist_node *n) { klist_put(n, true); }

void klist_remove(struct klist_node *n) {
  struct klist_waiter waiter;
  waiter.node = n;
  waiter.process = current;
  waiter.woken = 0;
  {
    spin_guard g(&klist_remove_lock);
    list_add(&waiter.list, &klist_remove_waiters);
  }

  klist_del(n);

  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (__atomic_load_n(&waiter.woken, __ATOMIC_SEQ_CST)) break;
    schedule();
  }
  set_current_state(TASK_RUNNING);
}

int klist_node_attached(struct klist_node *n) { return n->owner != nullptr; }

void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n) {
  i->list = k;
  i->cur_node = nullptr;
  if (n && kref_get_unless_zero(&n->ref)) i->cur_node = n;
}

void klist_iter_init(struct klist *k, struct klist_iter *i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(struct klist_iter *i) {
  if (i->cur_node) {
    klist_put(i->cur_node, false);
    i->cur_node = nullptr;
  }
}

struct klist_node *klist_next(struct klist_iter *i) { return klist_step(i, true); }
struct klist_node *klist_prev(struct klist_iter *i) { return klist_step(i, false); }
