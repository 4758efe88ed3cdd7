// Hash-chain changes that readers may meet while they walk the chain without a lock (under RCU,
// or inside a sequence-count section that they retry): a node is complete before it is linked,
// and a removed node keeps its forward link, so a reader standing on it walks on.
#pragma once

#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/list.h>

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h) {
  struct hlist_node *first = h->first;
  n->next = first;
  n->pprev = &h->first;
  smp_wmb();
  if (first) first->pprev = &n->next;
  WRITE_ONCE(h->first, n);
}

static inline void hlist_add_behind_rcu(struct hlist_node *n, struct hlist_node *prev) {
  n->next = prev->next;
  n->pprev = &prev->next;
  smp_wmb();
  if (n->next) n->next->pprev = &n->next;
  WRITE_ONCE(prev->next, n);
}

static inline void hlist_del_rcu(struct hlist_node *n) {
  __hlist_del(n);
  n->pprev = (struct hlist_node **)LIST_POISON2;
}
