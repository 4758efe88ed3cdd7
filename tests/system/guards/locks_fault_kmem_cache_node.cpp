// Planted fault on a real record: a slab node's shared array taken without the node's list lock.
#include "mm/slab_internal.h"

struct array_cache *planted_shared(struct kmem_cache_node *n) { return n->shared; }
