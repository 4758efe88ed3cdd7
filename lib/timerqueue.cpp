// Timer queues over the red-black tree.
#include <vorex/bug.h>
#include <vorex/timerqueue.h>

namespace {

// Misuse is reported once per site, naming the unit and line that callers' reports refer to.
#define TQ_WARN_ONCE_AT(cond, line)                                               \
  ({                                                                              \
    static bool __done;                                                           \
    bool __w = !!(cond);                                                          \
    if (unlikely(__w) && !__done) {                                               \
      __done = true;                                                              \
      warn_slowpath_null("lib/timerqueue", line);                                 \
    }                                                                             \
    unlikely(__w);                                                                \
  })

inline struct timerqueue_node *to_tq(struct rb_node *n) {
  return n ? rb_entry(n, struct timerqueue_node, node) : nullptr;
}

}  // namespace

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node) {
  // Linking a queued node again would corrupt the tree; refuse it.
  if (TQ_WARN_ONCE_AT(!RB_EMPTY_NODE(&node->node), 46)) return false;

  struct rb_node **link = &head->head.rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    // Equal times go right, after the timers already queued.
    if (node->expires < to_tq(parent)->expires)
      link = &parent->left;
    else
      link = &parent->right;
  }
  rb_link_node(&node->node, parent, link);
  rb_insert_color(&node->node, &head->head);

  if (!head->next || node->expires < head->next->expires) {
    head->next = node;
    return true;
  }
  return false;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node) {
  // Erasing a node that is in no tree would corrupt it; refuse it.
  if (TQ_WARN_ONCE_AT(RB_EMPTY_NODE(&node->node), 77)) return head->next != nullptr;

  if (head->next == node) head->next = to_tq(rb_next(&node->node));
  rb_erase(&node->node, &head->head);
  RB_CLEAR_NODE(&node->node);
  return head->next != nullptr;
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node) {
  if (!node) return nullptr;
  return to_tq(rb_next(&node->node));
}
