// Intrusive doubly linked lists (list_head) and hash-chain lists (hlist), with typed walks.
#pragma once

#include <vorex/compiler.h>
#include <vorex/types.h>

// Deleted entries point here so that a use after list_del faults recognisably.
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)

// The list is circular, with the head as a sentinel. An empty head points to itself both ways, and
// in a non-empty list the first entry's prev and the last entry's next lead back to the head.
struct list_head {
  struct list_head *next, *prev;
};
// pprev holds the address of whatever pointer points at this node: the head's first or the
// previous node's next. A node can therefore be unlinked without knowing its head or walking
// backwards, and a null pprev means the node is on no chain.
struct hlist_node {
  struct hlist_node *next, **pprev;
};
struct hlist_head {
  struct hlist_node *first;
};

// For example, LIST_HEAD(q) gives q.next == q.prev == &q, the same state INIT_LIST_HEAD produces
// at run time.
#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)
#define HLIST_HEAD_INIT {nullptr}

// next is written with WRITE_ONCE because list_empty reads it with READ_ONCE.
static inline void INIT_LIST_HEAD(struct list_head *l) { WRITE_ONCE(l->next, l); l->prev = l; }

// This links n between two adjacent entries. prev->next is written last, with WRITE_ONCE, so n's
// own links are already set when it becomes reachable through prev's next.
static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  WRITE_ONCE(prev->next, n);
}
// list_add inserts right after the head, so entries come out newest first. list_add_tail inserts
// before the head, which puts the entry at the end for queue order.
static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }
static inline void __list_del(struct list_head *prev, struct list_head *next) {
  next->prev = prev;
  WRITE_ONCE(prev->next, next);
}
static inline void __list_del_entry(struct list_head *e) { __list_del(e->prev, e->next); }
// The links are poisoned, not reset, so list_empty on the removed entry is meaningless. Use
// list_del_init when the entry will be tested or added again.
static inline void list_del(struct list_head *e) {
  __list_del_entry(e);
  e->next = LIST_POISON1;
  e->prev = LIST_POISON2;
}
static inline void list_del_init(struct list_head *e) { __list_del_entry(e); INIT_LIST_HEAD(e); }
// n takes old's place between old's neighbours, and old's own links keep their values.
static inline void list_replace(struct list_head *old, struct list_head *n) {
  n->next = old->next;
  n->next->prev = n;
  n->prev = old->prev;
  n->prev->next = n;
}
static inline void list_move(struct list_head *e, struct list_head *head) { __list_del_entry(e); list_add(e, head); }
static inline void list_move_tail(struct list_head *e, struct list_head *head) { __list_del_entry(e); list_add_tail(e, head); }
static inline bool list_empty(const struct list_head *head) { return READ_ONCE(head->next) == head; }
// The result is true when e is the last entry, because its next leads back to the head.
static inline bool list_is_last(const struct list_head *e, const struct list_head *head) { return e->next == head; }
// There is exactly one entry when the list is not empty and its first and last are the same.
static inline bool list_is_singular(const struct list_head *head) { return !list_empty(head) && head->next == head->prev; }
// This moves the whole chain of list in between prev and next. list's own head is not updated and
// still points at the moved entries, which is why the _init forms reinitialise it.
static inline void __list_splice(const struct list_head *list, struct list_head *prev, struct list_head *next) {
  struct list_head *first = list->next, *last = list->prev;
  first->prev = prev;
  prev->next = first;
  last->next = next;
  next->prev = last;
}
// An empty list is skipped because its first and last are the head itself, which would otherwise
// be linked in as an entry.
static inline void list_splice(const struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) __list_splice(list, head, head->next);
}
static inline void list_splice_tail(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) __list_splice(list, head->prev, head);
}
static inline void list_splice_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) { __list_splice(list, head, head->next); INIT_LIST_HEAD(list); }
}
static inline void list_splice_tail_init(struct list_head *list, struct list_head *head) {
  if (!list_empty(list)) { __list_splice(list, head->prev, head); INIT_LIST_HEAD(list); }
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
  (!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                                   \
  for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                          \
  for (pos = list_last_entry(head, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                                         \
  for (pos = list_first_entry(head, __typeof__(*pos), member), n = list_next_entry(pos, member); \
       &pos->member != (head); pos = n, n = list_next_entry(n, member))

// Typed range over a list: for (auto &t : list_entries(&head, struct task, node)) ...
// The _safe form reads the next link before the body runs, so the body may unlink the entry.
template <typename T, size_t Off, typename M, bool Safe> struct list_range {
  static_assert(__is_same(M, list_head), "member must be a struct list_head");
  // This is the sentinel head the walk starts from and stops at.
  list_head *head;
  struct iter {
    list_head *n, *nx;
    // Off is the member's offset in T, so subtracting it from the link's address gives the
    // containing entry.
    T &operator*() const { return *(T *)((char *)n - Off); }
    iter &operator++() {
      // In the safe form n moves to the link read before the body ran, so unlinking the current
      // entry does not break the walk. The plain form follows the current entry's next as it
      // stands now.
      n = Safe ? nx : n->next;
      nx = n->next;
      return *this;
    }
    bool operator!=(const iter &o) const { return n != o.n; }
  };
  // For an empty list, begin's n is already head and compares equal to end() at once. end's nx is
  // never read, because != compares only n.
  iter begin() const { return {head->next, head->next->next}; }
  iter end() const { return {head, nullptr}; }
};
#define list_entries(h, type, m) \
  list_range<type, __builtin_offsetof(type, m), __typeof__(((type *)0)->m), false>{h}
#define list_entries_safe(h, type, m) \
  list_range<type, __builtin_offsetof(type, m), __typeof__(((type *)0)->m), true>{h}

// Hash-chain lists: a one-pointer head, for hash tables.
static inline void INIT_HLIST_HEAD(struct hlist_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(struct hlist_node *n) { n->next = nullptr; n->pprev = nullptr; }
// A node is unhashed when pprev is null; INIT_HLIST_NODE and hlist_del_init leave it that way.
static inline bool hlist_unhashed(const struct hlist_node *n) { return !n->pprev; }
static inline bool hlist_empty(const struct hlist_head *h) { return !READ_ONCE(h->first); }
// Writing through pprev handles the first node (pprev == &head->first) and any later node alike.
// The successor's pprev is fixed only when a successor exists.
static inline void __hlist_del(struct hlist_node *n) {
  struct hlist_node *next = n->next, **pprev = n->pprev;
  WRITE_ONCE(*pprev, next);
  if (next) next->pprev = pprev;
}
static inline void hlist_del(struct hlist_node *n) {
  __hlist_del(n);
  n->next = (struct hlist_node *)LIST_POISON1;
  n->pprev = (struct hlist_node **)LIST_POISON2;
}
// An unhashed node is left alone, so calling this twice or on a fresh node does nothing.
static inline void hlist_del_init(struct hlist_node *n) {
  if (!hlist_unhashed(n)) { __hlist_del(n); INIT_HLIST_NODE(n); }
}
// For example, on chain A, adding B gives first = B, B->next = A, A->pprev = &B->next and B->pprev
// = &h->first.
static inline void hlist_add_head(struct hlist_node *n, struct hlist_head *h) {
  struct hlist_node *first = h->first;
  n->next = first;
  if (first) first->pprev = &n->next;
  WRITE_ONCE(h->first, n);
  n->pprev = &h->first;
}
// next must be on a chain, because n is stored through next's pprev, which is non-null only for a
// chained node.
static inline void hlist_add_before(struct hlist_node *n, struct hlist_node *next) {
  n->pprev = next->pprev;
  n->next = next;
  next->pprev = &n->next;
  WRITE_ONCE(*(n->pprev), n);
}
// n goes after prev, and the following node's pprev is updated only when there is one, so adding
// at the chain's end works too.
static inline void hlist_add_behind(struct hlist_node *n, struct hlist_node *prev) {
  n->next = prev->next;
  WRITE_ONCE(prev->next, n);
  n->pprev = &prev->next;
  if (n->next) n->next->pprev = &n->next;
}
#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
// A null pointer yields null instead of an offset pointer, and that null is what ends the hlist
// walks at the chain's end.
#define hlist_entry_safe(ptr, type, member) \
  ({ __typeof__(ptr) ____p = (ptr); ____p ? hlist_entry(____p, type, member) : nullptr; })
#define hlist_for_each_entry(pos, head, member)                                 \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos; \
       pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
// n is read in the loop condition before the body runs, so the body may unlink or free pos.
#define hlist_for_each_entry_safe(pos, n, head, member)                                 \
  for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);               \
       pos && ({ n = pos->member.next; 1; }); pos = hlist_entry_safe(n, __typeof__(*pos), member))
