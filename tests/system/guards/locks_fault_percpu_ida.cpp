// Planted faults on real records: a CPU's tag cache taken from without the cache's lock (with
// only the pool's held, as a refill once did), and the global free count read without the pool's.
#include <vorex/percpu_ida.h>

unsigned int planted_take(struct percpu_ida *pool, struct percpu_ida_cpu *tags) {
  spin_lock(&pool->lock);
  unsigned int tag = tags->freelist[--tags->free_count];
  spin_unlock(&pool->lock);
  return tag;
}
unsigned int planted_global_free(struct percpu_ida *pool) { return pool->free_count; }
