// Memory pools. The reserve is a stack of elements guarded by the pool lock with interrupts off,
// so elements may come back from interrupt handlers; the callbacks always run without the lock.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/mempool.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/wait.h>

// How long a sleeping allocation waits for an element before it asks the allocator again: the
// element it waits for may never come back to this pool, while the allocator may have recovered.
#define MEMPOOL_RETRY_JIFFIES 5000

static void add_element(mempool_t *pool, void *element) VX_REQUIRES(pool->lock) {
  VX_ASSERT(pool->curr_nr < pool->min_nr);
  pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool) VX_REQUIRES(pool->lock) {
  VX_ASSERT(pool->curr_nr > 0);
  return pool->elements[--pool->curr_nr];
}

// Frees what the reserve holds, then the array and the record. Nobody else uses the pool; the
// lock is taken only around each removal, as the callback runs without it.
static void free_pool(mempool_t *pool) {
  for (;;) {
    void *element;
    {
      spin_guard_irqsave g(&pool->lock);
      if (!pool->curr_nr) break;
      element = remove_element(pool);
    }
    pool->free(element, pool->pool_data);
  }
  kfree(pool->elements);
  kfree(pool);
}

void mempool_destroy(mempool_t *pool) {
  if (!pool) return;
  free_pool(pool);
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data) {
  return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);  // no memory node
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
                               gfp_t gfp_mask, int) {
  mempool_t *pool = static_cast<mempool_t *>(kzalloc(sizeof(*pool), gfp_mask));
  if (!pool) return nullptr;
  pool->elements = static_cast<void **>(kmalloc_array((size_t)min_nr, sizeof(void *), gfp_mask));
  if (!pool->elements) {
    kfree(pool);
    return nullptr;
  }
  spin_lock_init(&pool->lock);
  pool->min_nr = min_nr;
  pool->pool_data = pool_data;
  init_waitqueue_head(&pool->wait);
  pool->alloc = alloc_fn;
  pool->free = free_fn;

  // The pool is not yet published: the reserve holds the i elements added so far.
  for (int i = 0; i < min_nr; i++) {
    void *element = pool->alloc(gfp_mask, pool->pool_data);
    if (!element) {
      free_pool(pool);
      return nullptr;
    }
    spin_guard_irqsave g(&pool->lock);
    add_element(pool, element);
  }
  return pool;
}

int mempool_resize(mempool_t *pool, int new_min_nr) {
  VX_ASSERT(new_min_nr > 0);

  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  if (new_min_nr <= pool->min_nr) {
    while (new_min_nr < pool->curr_nr) {
      void *element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);
      spin_lock_irqsave(&pool->lock, flags);
    }
    pool->min_nr = new_min_nr;
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
  }
  spin_unlock_irqrestore(&pool->lock, flags);

  // kmalloc_array refuses a count whose byte size would overflow.
  void **new_elements = static_cast<void **>(kmalloc_array((size_t)new_min_nr, sizeof(void *), GFP_KERNEL));
  if (!new_elements) return -ENOMEM;

  spin_lock_irqsave(&pool->lock, flags);
  if (pool->min_nr >= new_min_nr) {
    // Another resize grew the pool while the lock was dropped.
    spin_unlock_irqrestore(&pool->lock, flags);
    kfree(new_elements);
    return 0;
  }
  memcpy(new_elements, pool->elements, (size_t)pool->curr_nr * sizeof(void *));
  kfree(pool->elements);
  pool->elements = new_elements;
  pool->min_nr = new_min_nr;

  while (pool->curr_nr < pool->min_nr) {
    spin_unlock_irqrestore(&pool->lock, flags);
    void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
    // A reserve left short refills through later frees.
    if (!element) return 0;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
    } else {
      spin_unlock_irqrestore(&pool->lock, flags);
      pool->free(element, pool->pool_data);
      return 0;
    }
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask) {
  // The reserve is the fallback, so the allocator must neither dip into the emergency reserves,
  // nor retry hard, nor warn.
  gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
  // The first try neither reclaims nor does I/O: taking from the reserve is cheaper.
  gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

  for (;;) {
    void *element = pool->alloc(gfp_temp, pool->pool_data);
    if (element) return element;

    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->curr_nr) {
      element = remove_element(pool);
      spin_unlock_irqrestore(&pool->lock, flags);
      // Pairs with the barrier in mempool_free: the element's travels to another CPU must not
      // let the freeing side see a stale reserve count.
      smp_wmb();
      return element;
    }

    if (gfp_temp != gfp_mask) {
      spin_unlock_irqrestore(&pool->lock, flags);
      gfp_temp = gfp_mask;
      continue;
    }

    if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
      spin_unlock_irqrestore(&pool->lock, flags);
      return nullptr;
    }

    // Queue up before dropping the lock so that a free in between wakes this task.
    DEFINE_WAIT(wait);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock_irqrestore(&pool->lock, flags);
    io_schedule_timeout(MEMPOOL_RETRY_JIFFIES);
    finish_wait(&pool->wait, &wait);
  }
}

// Whether the reserve is short, read without the lock: mempool_free looks again under it.
static bool mempool_short_hint(mempool_t *pool) VX_NO_THREAD_SAFETY_ANALYSIS {
  return READ_ONCE(pool->curr_nr) < pool->min_nr;
}

void mempool_free(void *element, mempool_t *pool) {
  if (!element) return;

  // Pairs with the barrier in mempool_alloc. The unlocked test may be stale in the other
  // direction too (an element freed to the allocator while the reserve is short), which only
  // delays the refill until the next free.
  smp_rmb();
  if (mempool_short_hint(pool)) {
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->curr_nr < pool->min_nr) {
      add_element(pool, element);
      spin_unlock_irqrestore(&pool->lock, flags);
      wake_up(&pool->wait);
      return;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
  }
  pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data) {
  return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data) {
  kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return kmalloc((size_t)pool_data, gfp_mask); }
void mempool_kfree(void *element, void *) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data) {
  return alloc_pages(gfp_mask, (unsigned int)(long)pool_data);
}
void mempool_free_pages(void *element, void *pool_data) {
  __free_pages(static_cast<struct page *>(element), (unsigned int)(long)pool_data);
}
