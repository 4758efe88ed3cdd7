// Per-CPU tag allocator.
//
// A tag is always in exactly one place: a CPU's cache, the global list, or in use. Allocation
// and freeing normally touch only this CPU's cache (under its own lock, interrupts off); the
// pool lock orders refills from the global list, steals and overflow back to it.
#include <vorex/bug.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/irqflags.h>
#include <vorex/mm.h>
#include <vorex/percpu.h>
#include <vorex/percpu_ida.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/wait.h>

namespace {

// Moves the last `nr` tags of src to the end of dst.
void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src, unsigned int *src_nr, unsigned int nr) {
  *src_nr -= nr;
  __builtin_memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
  *dst_nr += nr;
}

int alloc_local_tag(struct percpu_ida_cpu *tags) {
  int tag = -ENOSPC;
  spin_lock(&tags->lock);
  if (tags->free_count) tag = (int)tags->freelist[--tags->free_count];
  spin_unlock(&tags->lock);
  return tag;
}

// Takes a whole cache from another CPU that has tags, round robin from the last one robbed.
// The CPU mask is also set by frees outside the pool lock, so it is only changed atomically.
void steal_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags) VX_REQUIRES(pool->lock, tags->lock) {
  for (int have = __builtin_popcountl(__atomic_load_n(&pool->cpus_with_tags, __ATOMIC_RELAXED)); have; have--) {
    unsigned int cpu = pool->last_stolen + 1;
    while (cpu < nr_cpu_ids && !((pool->cpus_with_tags >> cpu) & 1)) cpu++;
    if (cpu >= nr_cpu_ids) {
      cpu = 0;
      while (cpu < nr_cpu_ids && !((pool->cpus_with_tags >> cpu) & 1)) cpu++;
      BUG_ON(cpu >= nr_cpu_ids);
    }
    pool->last_stolen = cpu;
    __atomic_fetch_and(&pool->cpus_with_tags, ~(1ul << cpu), __ATOMIC_RELAXED);
    struct percpu_ida_cpu *remote = per_cpu_ptr(pool->cpu_caches, cpu);
    if (remote == tags) continue;
    spin_lock(&remote->lock);
    if (remote->free_count) {
      __builtin_memcpy(tags->freelist, remote->freelist, sizeof(unsigned int) * remote->free_count);
      tags->free_count = remote->free_count;
      remote->free_count = 0;
    }
    spin_unlock(&remote->lock);
    if (tags->free_count) break;
  }
}

unsigned int global_list_order(unsigned long nr_tags) {
  u64 bytes = (u64)nr_tags * sizeof(unsigned int);
  unsigned int order = 0;
  while ((u64)PAGE_SIZE << order < bytes) order++;
  return order;
}

}  // namespace

int percpu_ida_alloc(struct percpu_ida *pool, int state) {
  unsigned long flags;
  local_irq_save(flags);
  struct percpu_ida_cpu *tags = this_cpu_ptr(pool->cpu_caches);
  int tag = alloc_local_tag(tags);
  if (likely(tag >= 0)) {
    local_irq_restore(flags);
    return tag;
  }
  DEFINE_WAIT(wait);
  for (;;) {
    if (state != TASK_RUNNING) prepare_to_wait(&pool->wait, &wait, state);
    spin_lock(&pool->lock);
    // The cache's own lock too: percpu_ida_for_each_free reads it under that lock alone.
    spin_lock(&tags->lock);
    if (!tags->free_count) {
      unsigned int nr = pool->free_count < pool->batch ? pool->free_count : pool->batch;
      move_tags(tags->freelist, &tags->free_count, pool->free_tags, &pool->free_count, nr);
    }
    if (!tags->free_count) steal_tags(pool, tags);
    if (tags->free_count) {
      tag = (int)tags->freelist[--tags->free_count];
      if (tags->free_count) __atomic_fetch_or(&pool->cpus_with_tags, 1ul << smp_processor_id(), __ATOMIC_RELAXED);
    }
    spin_unlock(&tags->lock);
    spin_unlock(&pool->lock);
    local_irq_restore(flags);

    if (tag >= 0 || state == TASK_RUNNING) break;
    if (signal_pending_state(state, current)) {
      tag = -ERESTARTSYS;
      break;
    }
    schedule();
    // Woken: possibly on another CPU now.
    local_irq_save(flags);
    tags = this_cpu_ptr(pool->cpu_caches);
  }
  if (state != TASK_RUNNING) finish_wait(&pool->wait, &wait);
  return tag;
}

void percpu_ida_free(struct percpu_ida *pool, unsigned int tag) {
  BUG_ON(tag >= pool->tag_count);
  unsigned long flags;
  local_irq_save(flags);
  struct percpu_ida_cpu *tags = this_cpu_ptr(pool->cpu_caches);
  spin_lock(&tags->lock);
  tags->freelist[tags->free_count++] = tag;
  unsigned int free_count = tags->free_count;
  spin_unlock(&tags->lock);

  if (free_count == 1) {
    __atomic_fetch_or(&pool->cpus_with_tags, 1ul << smp_processor_id(), __ATOMIC_RELAXED);
    wake_up(&pool->wait);
  }
  if (free_count == pool->cache_max) {
    spin_lock(&pool->lock);
    spin_lock(&tags->lock);
    // Another CPU may have stolen the cache meanwhile.
    bool moved = tags->free_count == pool->cache_max;
    if (moved) move_tags(pool->free_tags, &pool->free_count, tags->freelist, &tags->free_count, pool->batch);
    spin_unlock(&tags->lock);
    if (moved) wake_up(&pool->wait);
    spin_unlock(&pool->lock);
  }
  local_irq_restore(flags);
}

void percpu_ida_destroy(struct percpu_ida *pool) {
  free_percpu(pool->cpu_caches);
  pool->cpu_caches = nullptr;
  if (pool->free_tags) free_pages(reinterpret_cast<unsigned long>(pool->free_tags), global_list_order(pool->tag_count));
  pool->free_tags = nullptr;
}

// A batch outside 1 .. cache_max would overfill a cache on refill or leave a full one unable to
// give tags back, so such pools are refused.
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long cache_max,
                      unsigned long batch) {
  __builtin_memset(pool, 0, sizeof(*pool));
  init_waitqueue_head(&pool->wait);
  spin_lock_init(&pool->lock);
  pool->tag_count = (unsigned int)nr_tags;
  pool->cache_max = (unsigned int)cache_max;
  pool->batch = (unsigned int)batch;

  if (nr_tags > 0x80000000ul) {
    pr_err("percpu_ida_init(): nr_tags too large\n");
    return -EINVAL;
  }
  if (!batch || batch > cache_max || cache_max > 0x10000000ul) return -EINVAL;

  // The list's size is worked out in 64 bits: 2^31 tags do not fit 32-bit byte counts.
  if ((u64)nr_tags * sizeof(unsigned int) > 0x80000000ull) return -ENOMEM;
  pool->free_tags = reinterpret_cast<unsigned int *>(__get_free_pages(GFP_KERNEL, global_list_order(nr_tags)));
  if (!pool->free_tags) goto err;
  {
    // Not yet published (so interrupts may stay on), but filled as every reader expects.
    spin_guard g(&pool->lock);
    for (unsigned int i = 0; i < nr_tags; i++) pool->free_tags[i] = i;
    pool->free_count = (unsigned int)nr_tags;
  }

  pool->cpu_caches = static_cast<struct percpu_ida_cpu *>(
      __alloc_percpu(sizeof(struct percpu_ida_cpu) + cache_max * sizeof(unsigned int), sizeof(unsigned int)));
  if (!pool->cpu_caches) goto err;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) spin_lock_init(&per_cpu_ptr(pool->cpu_caches, cpu)->lock);
  return 0;
err:
  percpu_ida_destroy(pool);
  return -ENOMEM;
}

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data) {
  int err = 0;
  unsigned long flags;
  local_irq_save(flags);
  for (unsigned int cpu = 0; cpu < nr_cpu_ids && !err; cpu++) {
    struct percpu_ida_cpu *remote = per_cpu_ptr(pool->cpu_caches, cpu);
    spin_lock(&remote->lock);
    for (unsigned int i = 0; i < remote->free_count && !err; i++) err = fn(remote->freelist[i], data);
    spin_unlock(&remote->lock);
  }
  if (!err) {
    spin_lock(&pool->lock);
    for (unsigned int i = 0; i < pool->free_count && !err; i++) err = fn(pool->free_tags[i], data);
    spin_unlock(&pool->lock);
  }
  local_irq_restore(flags);
  return err;
}

unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu) {
  if ((unsigned int)cpu == nr_cpu_ids) {
    spin_guard_irqsave g(&pool->lock);
    return pool->free_count;
  }
  struct percpu_ida_cpu *remote = per_cpu_ptr(pool->cpu_caches, cpu);
  spin_guard_irqsave g(&remote->lock);
  return remote->free_count;
}
