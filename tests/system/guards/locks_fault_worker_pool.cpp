// Planted fault on a real record: a worker pool's idle count read without the pool lock.
#include "kernel/workqueue_internal.h"

int planted_idle_workers(struct worker_pool *pool) { return pool->nr_idle; }
