// Node-mask walk with wrap-around.
#include <vorex/nodemask.h>

int __next_node_in(int node, const nodemask_t *m) {
  int ret = __next_node(node, m);
  if (ret == MAX_NUMNODES) ret = __first_node(m);
  return ret;
}
