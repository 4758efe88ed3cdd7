// Lock-free singly linked lists: producers on any CPU or in interrupt context push without a
// lock; one consumer takes nodes off.
//
// Any number of llist_add/llist_add_batch and llist_del_all callers may run at once.
// llist_del_first callers must be serialised among themselves (a pop racing with another pop and
// a re-push of the same node could install a stale next); they may race with adds. A consumer
// that took the whole list owns the detached chain, newest first; llist_reverse_order puts it
// in arrival order.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

struct llist_node {
  struct llist_node *next;
};

struct llist_head {
  struct llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
// Entry walks test the node pointer, never a member's address (which C++ may assume non-null).
#define llist_for_each_entry(pos, node, member)                                             \
  for (struct llist_node *__ln = (node);                                                    \
       __ln && ((pos) = llist_entry(__ln, __typeof__(*(pos)), member), true); __ln = __ln->next)
// The body may free pos: the next entry (n) is read first.
#define llist_for_each_entry_safe(pos, n, node, member)                                          \
  for (struct llist_node *__ln = (node), *__lnx;                                                 \
       __ln && ((pos) = llist_entry(__ln, __typeof__(*(pos)), member), __lnx = __ln->next,       \
                (n) = __lnx ? llist_entry(__lnx, __typeof__(*(pos)), member) : nullptr, true);   \
       __ln = __lnx)

// Compiler atomics, which compile to LL/SC on this CPU; the header is portable, so the native
// tests use the same code.
static inline struct llist_node *__llist_cmpxchg(struct llist_node **p, struct llist_node *old,
                                                 struct llist_node *newn) {
  __atomic_compare_exchange_n(p, &old, newn, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}
static inline struct llist_node *__llist_xchg(struct llist_node **p, struct llist_node *newn) {
  return __atomic_exchange_n(p, newn, __ATOMIC_SEQ_CST);
}

static inline void init_llist_head(struct llist_head *list) { list->first = nullptr; }
static inline bool llist_empty(const struct llist_head *head) { return READ_ONCE(head->first) == nullptr; }
static inline struct llist_node *llist_next(struct llist_node *node) { return node->next; }

// Pushes the pre-linked chain new_first..new_last; true when the list was empty before (so the
// producer knows to signal the consumer).
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head);
// Pops the newest node, or returns null. Callers serialise among themselves.
struct llist_node *llist_del_first(struct llist_head *head);
// Reverses a detached chain and returns its new first node.
struct llist_node *llist_reverse_order(struct llist_node *head);

static inline bool llist_add(struct llist_node *n, struct llist_head *head) { return llist_add_batch(n, n, head); }
// Takes the whole list at once; the chain comes back newest first.
static inline struct llist_node *llist_del_all(struct llist_head *head) { return __llist_xchg(&head->first, nullptr); }
