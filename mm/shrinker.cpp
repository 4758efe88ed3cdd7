// The shrinker registry and the pass that turns LRU scanning into work for the caches outside
// the page lists (dentries, inodes, shadow nodes...): a cache is asked to scan a share of its
// objects equal to the share of the eligible LRU pages reclaim just scanned, scaled by how cheap
// its objects are to re-create.
#include <vorex/atomic.h>
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/gfp.h>
#include <vorex/list.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/printk.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/shrinker.h>
#include <vorex/slab.h>
#include <vorex/vmstat.h>

#include "shrinker_internal.h"
#include "vmscan.h"

static_assert(SHRINK_STOP == ~0UL && DEFAULT_SEEKS == 2);
static_assert(SHRINK_BATCH == 128);
static_assert(__builtin_offsetof(struct shrinker, count_objects) == 0 &&
              __builtin_offsetof(struct shrinker, scan_objects) < __builtin_offsetof(struct shrinker, seeks) &&
              __builtin_offsetof(struct shrinker, seeks) < __builtin_offsetof(struct shrinker, batch) &&
              __builtin_offsetof(struct shrinker, batch) < __builtin_offsetof(struct shrinker, flags) &&
              __builtin_offsetof(struct shrinker, flags) < __builtin_offsetof(struct shrinker, list) &&
              __builtin_offsetof(struct shrinker, list) < __builtin_offsetof(struct shrinker, nr_deferred));

// Registration order is the visiting order of every pass. Reclaim only try-locks the semaphore
// for reading, so it never waits behind a registration (which may itself allocate).
LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

int register_shrinker(struct shrinker *shrinker) {
  // One deferred count per memory node; this system has the one node.
  shrinker->nr_deferred = (atomic_long_t *)kzalloc(sizeof(atomic_long_t), GFP_KERNEL);
  if (!shrinker->nr_deferred) return -ENOMEM;
  down_write(&shrinker_rwsem);
  list_add_tail(&shrinker->list, &shrinker_list);
  up_write(&shrinker_rwsem);
  return 0;
}

void unregister_shrinker(struct shrinker *shrinker) {
  // Once the write lock is ours no pass holds the list, and none that starts later sees it.
  down_write(&shrinker_rwsem);
  list_del(&shrinker->list);
  up_write(&shrinker_rwsem);
  kfree(shrinker->nr_deferred);
  shrinker->nr_deferred = nullptr;
}

// One shrinker's share of a pass: the objects it freed.
static unsigned long do_shrink_slab(struct shrink_control *shrinkctl, struct shrinker *shrinker,
                                    unsigned long nr_scanned, unsigned long nr_eligible) {
  unsigned long freeable = shrinker->count_objects(shrinker, shrinkctl);
  if (freeable == 0) return 0;

  // Take the work earlier passes left undone; several reclaimers may share this shrinker, so
  // each takes what is there and gives back what it does not do.
  atomic_long_t *deferred = &shrinker->nr_deferred[shrinkctl->nid];
  long nr = xchg(&deferred->counter, 0l);

  long batch_size = shrinker->batch ? shrinker->batch : SHRINK_BATCH;
  u64 delta = (4ull * nr_scanned) / (u64)shrinker->seeks;
  delta = delta * freeable / ((u64)nr_eligible + 1);
  // Wrapped in unsigned arithmetic: a corrupted backlog must show up as negative, not as a
  // compiler's guess.
  long total_scan = (long)((unsigned long)nr + (unsigned long)delta);
  if (total_scan < 0) {
    printk(KERN_ERR "vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n",
           (void *)shrinker->scan_objects, total_scan);
    total_scan = (long)freeable;
  }
  // Light pressure must not let a backlog built up by many light passes empty the cache at once.
  if (delta < freeable / 4) total_scan = total_scan < (long)(freeable / 2) ? total_scan : (long)(freeable / 2);
  // Never more than twice the cache: a scan that finds nothing keeps going round otherwise.
  if (total_scan > (long)(freeable * 2)) total_scan = (long)(freeable * 2);

  unsigned long freed = 0;
  // A cache smaller than one batch is scanned whole once the pressure reaches its size.
  while (total_scan >= batch_size || total_scan >= (long)freeable) {
    unsigned long nr_to_scan = (unsigned long)(total_scan < batch_size ? total_scan : batch_size);
    shrinkctl->nr_to_scan = nr_to_scan;
    unsigned long ret = shrinker->scan_objects(shrinker, shrinkctl);
    if (ret == SHRINK_STOP) break;
    freed += ret;
    count_vm_events(SLABS_SCANNED, nr_to_scan);
    total_scan -= (long)nr_to_scan;
    _cond_resched();
  }
  if (total_scan > 0) atomic_long_add(total_scan, deferred);
  return freed;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, unsigned long nr_scanned,
                          unsigned long nr_eligible) {
  if (nr_scanned == 0) nr_scanned = SWAP_CLUSTER_MAX;
  if (!down_read_trylock(&shrinker_rwsem)) {
    // A registration is in progress: report progress so the caller comes back later rather than
    // declaring the caches empty.
    _cond_resched();
    return 1;
  }
  unsigned long freed = 0;
  struct shrinker *shrinker;
  list_for_each_entry(shrinker, &shrinker_list, list) {
    if (memcg_kmem_enabled() && !!memcg != !!(shrinker->flags & SHRINKER_MEMCG_AWARE)) continue;
    struct shrink_control sc = {gfp_mask, 0, (shrinker->flags & SHRINKER_NUMA_AWARE) ? nid : 0, memcg};
    freed += do_shrink_slab(&sc, shrinker, nr_scanned, nr_eligible);
  }
  up_read(&shrinker_rwsem);
  _cond_resched();
  return freed;
}

void drop_slab_node(int nid) {
  unsigned long freed;
  do {
    freed = 0;
    // Without kernel-memory accounting no group owns slab objects: the global pass is all.
    freed += shrink_slab(GFP_KERNEL, nid, nullptr, 1000, 1000);
  } while (freed > 10);
}

void drop_slab() { drop_slab_node(0); }
