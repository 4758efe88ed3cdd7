// Node masks: a bitmap over the configured memory nodes (one on this system).
#pragma once

#include <vorex/bitmap.h>

#define MAX_NUMNODES 1

typedef struct {
  u32 bits[BITS_TO_U32(MAX_NUMNODES)];
} nodemask_t;

static inline int __first_node(const nodemask_t *m) {
  return (int)find_first_bit(m->bits, MAX_NUMNODES);
}
static inline int __next_node(int n, const nodemask_t *m) {
  return (int)find_next_bit(m->bits, MAX_NUMNODES, n + 1);
}
// The next node of the mask after `node`, wrapping to the first; MAX_NUMNODES when it is empty.
int __next_node_in(int node, const nodemask_t *m);
#define next_node_in(n, src) __next_node_in((n), &(src))
