// Planted fault on a real record: a memory pool's reserve count read without the pool lock.
#include <vorex/mempool.h>

int planted_reserve(mempool_t *pool) { return pool->curr_nr; }
