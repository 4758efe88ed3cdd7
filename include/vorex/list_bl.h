// Hash chains whose head word carries the chain's spin lock in bit 0.
//
// A chain head is one word: bit 0 is the lock (set with an atomic or, spun on while set, cleared
// with release ordering), the rest points at the first node. A head value of 0 or 1 is an empty
// chain. Nodes keep a back pointer to the previous next-field; it is null exactly when the node is
// on no chain. Lock-free readers may walk a chain while a writer holding the lock changes it:
// insertion publishes the new first node with release ordering, and removal leaves the removed
// node's next pointer in place so that a reader standing on it can go on.
#pragma once

#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/compiler.h>
#include <vorex/types.h>

#define LIST_BL_LOCKMASK 1UL

struct hlist_bl_node {
  struct hlist_bl_node *next, **pprev;
};
struct hlist_bl_head {
  struct hlist_bl_node *first;
};
static_assert(sizeof(struct hlist_bl_head) == sizeof(void *), "a chain head is one word");

static inline void INIT_HLIST_BL_HEAD(struct hlist_bl_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *n) { n->next = nullptr; n->pprev = nullptr; }
static inline bool hlist_bl_unhashed(const struct hlist_bl_node *n) { return !n->pprev; }

// The first node, lock bit stripped.
static inline struct hlist_bl_node *hlist_bl_first(const struct hlist_bl_head *h) {
  return (struct hlist_bl_node *)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}
static inline bool hlist_bl_empty(const struct hlist_bl_head *h) { return !hlist_bl_first(h); }

static inline void hlist_bl_lock(struct hlist_bl_head *h) {
  while (test_and_set_bit_lock(0, (volatile u32 *)&h->first))
    while ((unsigned long)READ_ONCE(h->first) & LIST_BL_LOCKMASK) barrier();
}
static inline void hlist_bl_unlock(struct hlist_bl_head *h) { clear_bit_unlock(0, (volatile u32 *)&h->first); }
static inline bool hlist_bl_is_locked(const struct hlist_bl_head *h) {
  return (unsigned long)READ_ONCE(h->first) & LIST_BL_LOCKMASK;
}

// Stores the first node keeping the lock bit (the caller holds it), with release ordering so that
// a lock-free reader that sees the node sees it initialised.
static inline void hlist_bl_set_first_rcu(struct hlist_bl_head *h, struct hlist_bl_node *n) {
  VX_ASSERT(hlist_bl_is_locked(h));
  __atomic_store_n(&h->first, (struct hlist_bl_node *)((unsigned long)n | LIST_BL_LOCKMASK), __ATOMIC_RELEASE);
}

// Adds at the head; the caller holds the chain's lock.
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h) {
  struct hlist_bl_node *first = hlist_bl_first(h);
  n->next = first;
  if (first) first->pprev = &n->next;
  n->pprev = &h->first;
  hlist_bl_set_first_rcu(h, n);
}

// Unlinks; the caller holds the chain's lock. The node's next pointer stays for readers on it.
static inline void __hlist_bl_del(struct hlist_bl_node *n) {
  struct hlist_bl_node *next = n->next, **pprev = n->pprev;
  // A back pointer at the head keeps the head's lock bit.
  unsigned long lockbit = (unsigned long)*pprev & LIST_BL_LOCKMASK;
  WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next | lockbit));
  if (next) next->pprev = pprev;
}
static inline void hlist_bl_del_init_rcu(struct hlist_bl_node *n) {
  if (!hlist_bl_unhashed(n)) {
    __hlist_bl_del(n);
    n->pprev = nullptr;
  }
}
