// Reference-counted lists: an iterator can stand on a node, drop the list lock, sleep, and carry
// on from the same place even if that node was removed meanwhile.
#pragma once

#include <vorex/list.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>

struct klist_node;

struct klist {
  spinlock_t lock;
  struct list_head list VX_GUARDED_BY(lock);
  void (*get)(struct klist_node *node);  // on add, outside the lock
  void (*put)(struct klist_node *node);  // on the last reference, outside the lock
};

struct kref {
  u32 refcount;
};

struct klist_node {
  void *owner;  // the klist, bit 0 = dead; NULL while on no list
  struct list_head link;
  struct kref ref;  // 1 for the list plus one per iterator standing here
};

struct klist_iter {
  struct klist *list;
  struct klist_node *cur_node;
};

void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
// klist_del, then sleeps until the node has left the ring; may sleep.
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);

void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
struct klist_node *klist_next(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
