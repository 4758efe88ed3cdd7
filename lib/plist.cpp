// Priority-sorted lists.
#include <vorex/bug.h>
#include <vorex/plist.h>

namespace {

// Misuse reports name the unit and line that callers' reports refer to.
#define PLIST_WARN_AT(cond, line)                                 \
  ({                                                              \
    bool __w = !!(cond);                                          \
    if (unlikely(__w)) warn_slowpath_null("lib/plist", line);     \
    unlikely(__w);                                                \
  })

inline struct plist_node *prio_next(const struct plist_node *n) {
  return list_entry(n->prio_link.next, struct plist_node, prio_link);
}

}  // namespace

void plist_add(struct plist_node *node, struct plist_head *head) {
  bool on_list = PLIST_WARN_AT(!plist_node_empty(node), 80);
  on_list |= PLIST_WARN_AT(!list_empty(&node->prio_link), 81);
  // Linking a node that is still on some list would tie the two lists together; refuse it.
  if (on_list) return;

  struct list_head *node_next = &head->nodes;
  if (!plist_head_empty(head)) {
    struct plist_node *first = plist_first(head), *iter = first, *prev = nullptr;
    do {
      if (node->priority < iter->priority) {
        node_next = &iter->node_link;
        break;
      }
      prev = iter;
      iter = prio_next(iter);
    } while (iter != first);

    // A new priority joins the ring before the node we stopped at (or at the ring's end after a
    // full turn, which is again before the first).
    if (!prev || prev->priority != node->priority) list_add_tail(&node->prio_link, &iter->prio_link);
  }
  list_add_tail(&node->node_link, node_next);
}

void plist_del(struct plist_node *node, struct plist_head *head) {
  if (!list_empty(&node->prio_link)) {
    // node heads its priority's run: the next node, when it has the same priority, heads it now.
    if (node->node_link.next != &head->nodes) {
      struct plist_node *next = plist_next(node);
      if (list_empty(&next->prio_link)) list_add(&next->prio_link, &node->prio_link);
    }
    list_del_init(&node->prio_link);
  }
  list_del_init(&node->node_link);
}

void plist_requeue(struct plist_node *node, struct plist_head *head) {
  BUG_ON(plist_head_empty(head));
  BUG_ON(plist_node_empty(node));

  if (node == plist_last(head)) return;
  struct plist_node *iter = plist_next(node);
  if (node->priority != iter->priority) return;

  plist_del(node, head);

  // Back in behind the last node of the same priority; it stays off the prio_link ring because
  // the node that followed it heads the run now.
  struct list_head *node_next = &head->nodes;
  for (struct list_head *pos = &iter->node_link; pos != &head->nodes; pos = pos->next) {
    if (list_entry(pos, struct plist_node, node_link)->priority != node->priority) {
      node_next = pos;
      break;
    }
  }
  list_add_tail(&node->node_link, node_next);
}
