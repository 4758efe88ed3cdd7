// Stable merge sort of a list_head ring.
#pragma once

#include <vorex/list.h>

// Sorts the ring at head in place by cmp (negative, zero, positive as for a < b, a == b, a > b);
// equal elements keep their order. No allocation, O(log n) stack. During the final relinking
// walk, cmp(priv, x, x) is called on every 256th node so that a caller may reschedule there.
void list_sort(void *priv, struct list_head *head,
               int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
