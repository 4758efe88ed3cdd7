// Priority-sorted lists: ascending priority, first in first out among equal priorities.
//
// Every node is on the `node_link` ring in order. The first node of each distinct priority is
// also on the `prio_link` ring, which runs through those first nodes themselves (it has no
// head), so an insertion costs O(number of distinct priorities) and the first and last nodes
// are at hand. No locking: the owner serialises.
#pragma once

#include <vorex/list.h>
#include <vorex/types.h>

struct plist_head {
  struct list_head nodes;
};

struct plist_node {
  int priority;  // smaller sorts first
  struct list_head prio_link;
  struct list_head node_link;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).nodes)}
#define PLIST_HEAD(head) struct plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, prio) {(prio), LIST_HEAD_INIT((node).prio_link), LIST_HEAD_INIT((node).node_link)}

static inline void plist_head_init(struct plist_head *head) { INIT_LIST_HEAD(&head->nodes); }
static inline void plist_node_init(struct plist_node *node, int prio) {
  node->priority = prio;
  INIT_LIST_HEAD(&node->prio_link);
  INIT_LIST_HEAD(&node->node_link);
}

static inline bool plist_head_empty(const struct plist_head *head) { return list_empty(&head->nodes); }
static inline bool plist_node_empty(const struct plist_node *node) { return list_empty(&node->node_link); }

#define plist_first_entry(head, type, member) container_of(plist_first(head), type, member)
#define plist_last_entry(head, type, member) container_of(plist_last(head), type, member)
#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->nodes, node_link)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->nodes, node_link)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->nodes, mem.node_link)

static inline struct plist_node *plist_first(const struct plist_head *head) {
  return list_entry(head->nodes.next, struct plist_node, node_link);
}
static inline struct plist_node *plist_last(const struct plist_head *head) {
  return list_entry(head->nodes.prev, struct plist_node, node_link);
}
static inline struct plist_node *plist_next(const struct plist_node *pos) {
  return list_entry(pos->node_link.next, struct plist_node, node_link);
}
static inline struct plist_node *plist_prev(const struct plist_node *pos) {
  return list_entry(pos->node_link.prev, struct plist_node, node_link);
}

// Inserts node after every node of lower or equal priority. A node that is still on a list is
// refused with a warning.
void plist_add(struct plist_node *node, struct plist_head *head);
// Removes node and leaves it empty.
void plist_del(struct plist_node *node, struct plist_head *head);
// Moves node behind the other nodes of its priority (equal priorities take turns). Both the list
// and the node must be non-empty.
void plist_requeue(struct plist_node *node, struct plist_head *head);
