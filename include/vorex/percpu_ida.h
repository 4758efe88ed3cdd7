// Per-CPU tag allocator: small integer tags handed out from per-CPU caches, refilled from a
// global free list in batches, with whole caches stolen from other CPUs when the list is empty.
#pragma once

#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

// A CPU's cache. Its lock is taken with interrupts off; under the pool lock it nests inside it
// (and a steal nests one other CPU's inside that).
struct percpu_ida_cpu {
  spinlock_t lock;
  unsigned int free_count VX_GUARDED_BY(lock);
  unsigned int freelist[] VX_GUARDED_BY(lock);  // cache_max slots
};

struct percpu_ida {
  unsigned int tag_count;  // tags are 0 .. tag_count - 1
  unsigned int cache_max;  // most tags a CPU cache holds
  unsigned int batch;      // tags moved at once between the global list and a cache
  struct percpu_ida_cpu *cpu_caches;  // per-CPU
  unsigned long cpus_with_tags;       // CPUs whose cache holds a tag

  // The shared part starts a new cache line.
  alignas(64) spinlock_t lock;  // the global list and stealing
  unsigned int last_stolen VX_GUARDED_BY(lock);
  wait_queue_head_t wait;        // allocators waiting for a tag
  unsigned int free_count VX_GUARDED_BY(lock);   // tags on the global list
  unsigned int *free_tags VX_PT_GUARDED_BY(lock);  // the global list (whole pages)
};

#define IDA_DEFAULT_PCPU_BATCH_MOVE 32U
#define IDA_DEFAULT_PCPU_SIZE ((IDA_DEFAULT_PCPU_BATCH_MOVE * 3) / 2)

// 0, -EINVAL (more than 2^31 tags, or a batch not in 1 .. cache_max) or -ENOMEM.
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long cache_max,
                      unsigned long batch);
static inline int percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags) {
  return __percpu_ida_init(pool, nr_tags, IDA_DEFAULT_PCPU_SIZE, IDA_DEFAULT_PCPU_BATCH_MOVE);
}
void percpu_ida_destroy(struct percpu_ida *pool);
// A tag; -ENOSPC when `state` is TASK_RUNNING and none is free; -ERESTARTSYS when a signal
// ends the wait.
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned int tag);

typedef int (*percpu_ida_cb)(unsigned int tag, void *data);
int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data);
// Free tags in `cpu`'s cache, or on the global list when cpu == nr_cpu_ids.
unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu);
