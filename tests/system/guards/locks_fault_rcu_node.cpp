// Planted fault on a real record: a node's quiescent-state mask cleared without the node's lock.
#include "kernel/rcu/tree.h"

void planted_clear_qsmask(struct rcu_node *rnp, unsigned long mask) { rnp->qsmask &= ~mask; }
