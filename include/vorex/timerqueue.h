// Timer queues: timers ordered by expiry time in a red-black tree, with the earliest one at hand.
//
// Used by the high-resolution and alarm timers. The owner serialises every change.
#pragma once

#include <vorex/rbtree.h>
#include <vorex/types.h>

struct timerqueue_node {
  struct rb_node node;
  s64 expires;  // nanoseconds
};

struct timerqueue_head {
  struct rb_root head;
  struct timerqueue_node *next;  // the earliest node, null when the queue is empty
};

// Inserts an unqueued node (timers with equal times keep their order); true when it became the
// earliest. A node that is still queued is refused with a one-time warning.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
// Removes a queued node and marks it unqueued; true when the queue still holds timers. An
// unqueued node is refused with a one-time warning.
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);

static inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head) { return head->next; }
static inline void timerqueue_init(struct timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
static inline bool timerqueue_node_queued(const struct timerqueue_node *node) { return !RB_EMPTY_NODE(&node->node); }
static inline void timerqueue_init_head(struct timerqueue_head *head) {
  head->head.rb_node = nullptr;
  head->next = nullptr;
}
