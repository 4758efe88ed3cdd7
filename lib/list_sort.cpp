// Stable bottom-up merge sort of a list_head ring.
//
// Nodes are taken one at a time into a binary counter of sorted runs: slot k holds a run of 2^k
// nodes, and carrying into a slot merges two runs of equal size. The runs are singly linked
// through next (prev is rebuilt once, at the end).
#include <vorex/list_sort.h>
#include <vorex/printk.h>

namespace {

constexpr int kMaxLevels = 20;  // 2^20 nodes sort with perfect balance; more still sort

using cmp_fn = int (*)(void *priv, struct list_head *a, struct list_head *b);

// Merges two null-terminated runs; `a` holds the older elements, so ties take from a first.
struct list_head *merge(void *priv, cmp_fn cmp, struct list_head *a, struct list_head *b) {
  struct list_head head, *tail = &head;

  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

// The last merge: also rebuilds the prev links and closes the ring through head.
void merge_and_restore_back_links(void *priv, cmp_fn cmp, struct list_head *head, struct list_head *a,
                                  struct list_head *b) {
  struct list_head *tail = head;
  u8 count = 0;

  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a->prev = tail;
      a = a->next;
    } else {
      tail->next = b;
      b->prev = tail;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;

  // The leftover run can be most of a long list. Keep calling back into the comparison (with
  // the same node twice, which needs no answer) so that the caller may reschedule.
  do {
    if (unlikely(!++count)) cmp(priv, tail->next, tail->next);
    tail->next->prev = tail;
    tail = tail->next;
  } while (tail->next);

  tail->next = head;
  head->prev = tail;
}

}  // namespace

void list_sort(void *priv, struct list_head *head, cmp_fn cmp) {
  struct list_head *part[kMaxLevels + 1];  // the last slot stays empty and ends the carry loop
  int lev, max_lev = 0;
  struct list_head *list;

  if (list_empty(head)) return;

  for (auto &p : part) p = nullptr;

  head->prev->next = nullptr;
  list = head->next;

  while (list) {
    struct list_head *cur = list;
    list = list->next;
    cur->next = nullptr;

    for (lev = 0; part[lev]; lev++) {
      cur = merge(priv, cmp, part[lev], cur);
      part[lev] = nullptr;
    }
    if (lev > max_lev) {
      if (unlikely(lev >= kMaxLevels)) {
        static bool warned;
        if (!warned) {
          warned = true;
          pr_debug("list too long for efficiency\n");
        }
        lev--;
      }
      max_lev = lev;
    }
    part[lev] = cur;
  }

  for (lev = 0; lev < max_lev; lev++)
    if (part[lev]) list = merge(priv, cmp, part[lev], list);

  merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
