// Lock-free singly linked lists.
#include <vorex/llist.h>

// Links the prepared chain new_first..new_last in front with one compare-and-swap, re-pointing
// new_last at the newly seen first after each lost race. True means the list was empty.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last, struct llist_head *head) {
  struct llist_node *first = READ_ONCE(head->first), *seen;
  for (;;) {
    new_last->next = first;
    seen = __llist_cmpxchg(&head->first, first, new_first);
    if (seen == first) break;
    first = seen;
  }
  return first == nullptr;
}

struct llist_node *llist_del_first(struct llist_head *head) {
  struct llist_node *entry = READ_ONCE(head->first), *seen;
  while (entry) {
    // Safe only because poppers are serialised: nobody else can free or re-push entry meanwhile.
    struct llist_node *next = READ_ONCE(entry->next);
    seen = __llist_cmpxchg(&head->first, entry, next);
    if (seen == entry) break;
    entry = seen;
  }
  return entry;
}

// Reverses a detached chain in place, e.g. 3->2->1 becomes 1->2->3, turning the newest-first push
// order into arrival order.
struct llist_node *llist_reverse_order(struct llist_node *head) {
  struct llist_node *new_head = nullptr;
  while (head) {
    struct llist_node *tmp = head;
    head = head->next;
    tmp->next = new_head;
    new_head = tmp;
  }
  return new_head;
}
