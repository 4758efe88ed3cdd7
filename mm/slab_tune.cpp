// Keeping the SLAB caches in shape over time: sizing and installing the per-CPU arrays and the
// node's shared array, retuning a cache through /proc/slabinfo, trimming arrays and free slabs
// every 2 s per CPU, draining and shrinking on request, following CPUs that come and go, and the
// counts that /proc/slabinfo prints.
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/irqflags.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/scanf.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/string.h>
#include <vorex/timer.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

#include "slab_internal.h"

// A CPU's reaping period, and how often a node's shared array and free slabs are reaped.
#define REAPTIMEOUT_AC 2000
#define REAPTIMEOUT_NODE 4000
// Longest /proc/slabinfo write: a cache name and three numbers.
#define MAX_SLABINFO_WRITE 128
// Largest block each array's allocator serves: the per-CPU allocator for the per-CPU arrays,
// kmalloc for the shared array. A tuning request beyond them is refused.
#define PERCPU_ARRAY_MAX_BYTES 32768ull
#define SHARED_ARRAY_MAX_BYTES ((unsigned long long)KMALLOC_MAX_CACHE_SIZE)

DEFINE_PER_CPU(struct delayed_work, slab_reap_work);

// Objects in use in a slab: the slab's word in its head page's map count.
static inline unsigned int slab_nr_active(struct page *page) { return (unsigned int)atomic_read(&page->page_map_count); }

static inline struct array_cache *cpu_cache_get(struct kmem_cache *cachep) { return this_cpu_ptr(cachep->cpu_cache); }

static void init_arraycache(struct array_cache *ac, int limit, unsigned int batch) {
  ac->avail = 0;
  ac->limit = (unsigned int)limit;
  ac->batchcount = batch;
  ac->touched = 0;
}

// ---- installing arrays ----

struct array_cache *alloc_kmem_cache_cpus(struct kmem_cache *, int entries, int batchcount) {
  size_t size = sizeof(void *) * (size_t)entries + sizeof(struct array_cache);
  auto *cpu_cache = static_cast<struct array_cache *>(__alloc_percpu(size, sizeof(void *)));
  if (!cpu_cache) return nullptr;
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
    init_arraycache(per_cpu_ptr(cpu_cache, cpu), entries, (unsigned int)batchcount);
  return cpu_cache;
}

static struct array_cache *alloc_arraycache(int entries, unsigned int batch, gfp_t gfp) {
  size_t size = sizeof(void *) * (size_t)entries + sizeof(struct array_cache);
  auto *ac = static_cast<struct array_cache *>(kmalloc(size, gfp));
  if (ac) init_arraycache(ac, entries, batch);
  return ac;
}

// Gives the node its record (or only refreshes free_limit when it has one).
int init_cache_node(struct kmem_cache *cachep, gfp_t gfp) {
  struct kmem_cache_node *n = cachep->node;
  if (n) {
    spin_lock_irq(&n->list_lock);
    n->free_limit = (1 + num_online_cpus()) * cachep->batchcount + cachep->num;
    spin_unlock_irq(&n->list_lock);
    return 0;
  }
  n = static_cast<struct kmem_cache_node *>(kmem_cache_alloc(kmalloc_caches[KMALLOC_SHIFT_LOW], gfp));
  if (!n) return -ENOMEM;
  kmem_cache_node_init(n);
  {
    spin_guard_irqsave g(&n->list_lock);  // not yet published; set as every reader expects
    // Spread the caches' first node reaping over REAPTIMEOUT_NODE.
    n->next_reap = jiffies + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
    n->free_limit = (1 + num_online_cpus()) * cachep->batchcount + cachep->num;
  }
  cachep->node = n;
  return 0;
}

// The node record and its shared array of shared x batchcount entries. Unforced, an existing
// shared array is kept; forced, it is emptied and replaced.
int setup_kmem_cache_node(struct kmem_cache *cachep, gfp_t gfp, bool force) {
  struct array_cache *new_shared = nullptr, *old_shared = nullptr;
  LIST_HEAD(list);
  int ret = -ENOMEM;
  // No alien caches: there is one node.
  if (cachep->shared) {
    new_shared = alloc_arraycache((int)(cachep->shared * cachep->batchcount), SHARED_ARRAY_MARK, gfp);
    if (!new_shared) goto fail;
  }
  ret = init_cache_node(cachep, gfp);
  if (ret) goto fail;
  {
    struct kmem_cache_node *n = cachep->node;
    spin_lock_irq(&n->list_lock);
    if (n->shared && force) {
      free_block(cachep, n->shared->entry, (int)n->shared->avail, &list);
      n->shared->avail = 0;
    }
    if (!n->shared || force) {
      old_shared = n->shared;
      n->shared = new_shared;
      new_shared = nullptr;
    }
    spin_unlock_irq(&n->list_lock);
    slabs_destroy(cachep, &list);
  }
  // The refill path reads the shared-array pointer with interrupts off and without the lock.
  if (force && old_shared) synchronize_sched();
fail:
  kfree(old_shared);
  kfree(new_shared);
  return ret;
}

static int __do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp) {
  struct array_cache *cpu_cache = alloc_kmem_cache_cpus(cachep, limit, batchcount);
  if (!cpu_cache) return -ENOMEM;
  struct array_cache *prev = cachep->cpu_cache;
  cachep->cpu_cache = cpu_cache;
  // Every array access runs with interrupts off: once each CPU took an interrupt, none is
  // still working on an old array.
  kick_all_cpus_sync();
  cachep->batchcount = (unsigned int)batchcount;
  cachep->limit = (unsigned int)limit;
  cachep->shared = (unsigned int)shared;
  if (prev) {
    struct kmem_cache_node *n = cachep->node;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
      LIST_HEAD(list);
      struct array_cache *ac = per_cpu_ptr(prev, cpu);
      spin_lock_irq(&n->list_lock);
      free_block(cachep, ac->entry, (int)ac->avail, &list);
      spin_unlock_irq(&n->list_lock);
      slabs_destroy(cachep, &list);
    }
    free_percpu(prev);
  }
  return setup_kmem_cache_node(cachep, gfp, true) ? -ENOMEM : 0;
}

int do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp) {
  int ret = __do_tune_cpucache(cachep, limit, batchcount, shared, gfp);
  if (slab_state < STATE_FULL || ret < 0 || !is_root_cache(cachep)) return ret;
  // A root cache's children follow it; their failures leave them as they were.
  struct list_head *head = &cachep->memcg_params.children;
  for (struct list_head *p = head->next; p != head; p = p->next)
    __do_tune_cpucache(container_of(p, struct kmem_cache, memcg_params.children), limit, batchcount, shared, gfp);
  return ret;
}

int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp) {
  int limit, shared, batchcount;
  if (!is_root_cache(cachep)) {
    struct kmem_cache *root = cachep->memcg_params.root_cache;
    if (root->limit && root->shared && root->batchcount) {
      limit = (int)root->limit;
      shared = (int)root->shared;
      batchcount = (int)root->batchcount;
      goto tune;
    }
  }
  // Big objects get short arrays: the arrays bound the memory a CPU holds back, and a big
  // object's allocation costs far more than the array saves.
  if (cachep->size > 131072)
    limit = 1;
  else if (cachep->size > PAGE_SIZE)
    limit = 8;
  else if (cachep->size > 1024)
    limit = 24;
  else if (cachep->size > 256)
    limit = 54;
  else
    limit = 120;
  // A shared array only pays off when objects move between CPUs.
  shared = cachep->size <= PAGE_SIZE && nr_cpu_ids > 1 ? 8 : 0;
  batchcount = (limit + 1) / 2;
tune:
  int err = do_tune_cpucache(cachep, limit, batchcount, shared, gfp);
  if (err) printk(KERN_ERR "enable_cpucache failed for %s, error %d\n", cachep->name, -err);
  return err;
}

void __kmem_cache_release(struct kmem_cache *cachep) {
  free_percpu(cachep->cpu_cache);
  cachep->cpu_cache = nullptr;
  if (struct kmem_cache_node *n = cachep->node) {
    struct array_cache *shared;
    {
      spin_guard_irqsave g(&n->list_lock);
      shared = n->shared;
      n->shared = nullptr;
    }
    kfree(shared);
    if (!is_boot_cache_node(n)) kfree(n);
    cachep->node = nullptr;
  }
}

// ---- draining ----

void drain_array_locked(struct kmem_cache *cachep, struct array_cache *ac, bool free_all, struct list_head *list) {
  if (!ac || !ac->avail) return;
  unsigned int tofree = free_all ? ac->avail : (ac->limit + 4) / 5;
  if (tofree > ac->avail) tofree = (ac->avail + 1) / 2;
  free_block(cachep, ac->entry, (int)tofree, list);
  ac->avail -= tofree;
  memmove(ac->entry, &ac->entry[tofree], sizeof(void *) * ac->avail);
}

// Trims an array that was not used since the last pass; a used one is only marked unused.
void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n, struct array_cache *ac) {
  if (!ac || !ac->avail) return;
  if (ac->touched) {
    ac->touched = 0;
    return;
  }
  LIST_HEAD(list);
  spin_lock_irq(&n->list_lock);
  drain_array_locked(cachep, ac, false, &list);
  spin_unlock_irq(&n->list_lock);
  slabs_destroy(cachep, &list);
}

int drain_freelist(struct kmem_cache *cachep, struct kmem_cache_node *n, int tofree) {
  int nr_freed = 0;
  while (nr_freed < tofree && !list_empty(&n->slabs_free)) {
    LIST_HEAD(list);
    spin_lock_irq(&n->list_lock);
    if (list_empty(&n->slabs_free)) {
      spin_unlock_irq(&n->list_lock);
      break;
    }
    list_move(n->slabs_free.prev, &list);
    n->free_objects -= cachep->num;
    spin_unlock_irq(&n->list_lock);
    slabs_destroy(cachep, &list);
    nr_freed++;
  }
  return nr_freed;
}

// Runs on every CPU with interrupts off: gives that CPU's whole array back.
static void do_drain(void *arg) {
  auto *cachep = static_cast<struct kmem_cache *>(arg);
  struct array_cache *ac = cpu_cache_get(cachep);
  struct kmem_cache_node *n = cachep->node;
  LIST_HEAD(list);
  spin_lock(&n->list_lock);
  free_block(cachep, ac->entry, (int)ac->avail, &list);
  spin_unlock(&n->list_lock);
  slabs_destroy(cachep, &list);
  ac->avail = 0;
}

int __kmem_cache_shrink(struct kmem_cache *cachep, bool) {
  struct kmem_cache_node *n = cachep->node;
  if (!n) return 0;
  on_each_cpu(do_drain, cachep, 1);
  LIST_HEAD(list);
  spin_lock_irq(&n->list_lock);
  drain_array_locked(cachep, n->shared, true, &list);
  spin_unlock_irq(&n->list_lock);
  slabs_destroy(cachep, &list);
  drain_freelist(cachep, n, 2147483647);
  return !list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial) ? 1 : 0;
}

int __kmem_cache_shutdown(struct kmem_cache *cachep) { return __kmem_cache_shrink(cachep, false); }

// ---- reaping ----

void cache_reap(struct work_struct *w) {
  struct delayed_work *work = to_delayed_work(w);
  // Creation, destruction or tuning in progress: try again next round rather than wait.
  if (mutex_trylock(&slab_mutex)) {
    for (struct list_head *p = slab_caches.next; p != &slab_caches; p = p->next) {
      struct kmem_cache *searchp = container_of(p, struct kmem_cache, list);
      struct kmem_cache_node *n = searchp->node;
      if (!n) continue;
      drain_array(searchp, n, cpu_cache_get(searchp));
      struct array_cache *shared;
      unsigned int free_limit;
      {
        // The shared array stays while slab_mutex is held; the node's lock is only for the look.
        spin_guard_irq g(&n->list_lock);
        if (time_after(n->next_reap, jiffies)) goto next;
        n->next_reap = jiffies + REAPTIMEOUT_NODE;
        shared = n->shared;
        free_limit = n->free_limit;
      }
      drain_array(searchp, n, shared);
      // Free slabs were wanted since the last pass: keep them this time.
      if (n->free_touched)
        n->free_touched = 0;
      else
        drain_freelist(searchp, n, (int)((free_limit + 5 * searchp->num - 1) / (5 * searchp->num)));
    next:
      _cond_resched();
    }
    mutex_unlock(&slab_mutex);
  }
  queue_delayed_work_on(smp_processor_id(), system_wq, work, round_jiffies_relative(REAPTIMEOUT_AC));
}

// Starts a CPU's reaping once the system workqueue exists, unless it already runs.
void start_cpu_timer(int cpu) {
  struct delayed_work *reap_work = &per_cpu(slab_reap_work, cpu);
  if (system_wq && !reap_work->work.func) {
    INIT_DEFERRABLE_WORK(reap_work, cache_reap);
    queue_delayed_work_on(cpu, system_wq, reap_work, __round_jiffies_relative(1000, cpu));
  }
}

static int __init cpucache_init() {
  unsigned int cpu;
  for_each_online_cpu(cpu) start_cpu_timer((int)cpu);
  slab_state = STATE_FULL;
  return 0;
}
device_initcall(cpucache_init);

// ---- CPU hotplug ----

static void cpuup_canceled(int cpu) {
  for (struct list_head *p = slab_caches.next; p != &slab_caches; p = p->next) {
    struct kmem_cache *cachep = container_of(p, struct kmem_cache, list);
    struct kmem_cache_node *n = cachep->node;
    if (!n) continue;
    LIST_HEAD(list);
    spin_lock_irq(&n->list_lock);
    n->free_limit -= cachep->batchcount;
    struct array_cache *nc = per_cpu_ptr(cachep->cpu_cache, cpu);
    free_block(cachep, nc->entry, (int)nc->avail, &list);
    nc->avail = 0;
    if (num_online_cpus()) {
      spin_unlock_irq(&n->list_lock);
    } else {
      // The node has no CPU left: nothing will take from the shared array.
      struct array_cache *shared = n->shared;
      if (shared) {
        free_block(cachep, shared->entry, (int)shared->avail, &list);
        n->shared = nullptr;
      }
      n->alien = nullptr;
      spin_unlock_irq(&n->list_lock);
      kfree(shared);
    }
    slabs_destroy(cachep, &list);
  }
  // The dead CPU's objects may have emptied slabs: give them all back.
  for (struct list_head *p = slab_caches.next; p != &slab_caches; p = p->next) {
    struct kmem_cache *cachep = container_of(p, struct kmem_cache, list);
    if (cachep->node) drain_freelist(cachep, cachep->node, 2147483647);
  }
}

static int cpuup_prepare(int cpu) {
  int err = 0;
  for (struct list_head *p = slab_caches.next; p != &slab_caches && !err; p = p->next)
    err = init_cache_node(container_of(p, struct kmem_cache, list), GFP_KERNEL);
  for (struct list_head *p = slab_caches.next; p != &slab_caches && !err; p = p->next)
    err = setup_kmem_cache_node(container_of(p, struct kmem_cache, list), GFP_KERNEL, false);
  if (!err) return 0;
  cpuup_canceled(cpu);
  return -ENOMEM;
}

int cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu) {
  int cpu = (int)(long)hcpu;
  int err = 0;
  switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
  case CPU_UP_PREPARE:
    mutex_lock(&slab_mutex);
    err = cpuup_prepare(cpu);
    mutex_unlock(&slab_mutex);
    break;
  case CPU_ONLINE:
  case CPU_DOWN_FAILED:
    start_cpu_timer(cpu);
    break;
  case CPU_DOWN_PREPARE:
    cancel_delayed_work_sync(&per_cpu(slab_reap_work, cpu));
    // Empty, so that start_cpu_timer can set it up again.
    per_cpu(slab_reap_work, cpu).work.func = nullptr;
    break;
  case CPU_DEAD:
  case CPU_UP_CANCELED:
    // The node record stays even when the node has no CPU left.
    mutex_lock(&slab_mutex);
    cpuup_canceled(cpu);
    mutex_unlock(&slab_mutex);
    break;
  default:
    break;
  }
  return notifier_from_errno(err);
}

struct notifier_block cpucache_notifier = {cpuup_callback, nullptr, 0};

// ---- /proc/slabinfo ----

void get_slabinfo(struct kmem_cache *cachep, struct slab_usage *sinfo) {
  unsigned long active_objs = 0, num_slabs = 0, active_slabs = 0, free_objects = 0, shared_avail = 0;
  const char *error = nullptr;
  if (struct kmem_cache_node *n = cachep->node) {
    spin_lock_irq(&n->list_lock);
    for (struct list_head *p = n->slabs_full.next; p != &n->slabs_full; p = p->next) {
      if (slab_nr_active(container_of(p, struct page, lru)) != cachep->num && !error)
        error = "slabs_full accounting error";
      active_objs += cachep->num;
      active_slabs++;
    }
    for (struct list_head *p = n->slabs_partial.next; p != &n->slabs_partial; p = p->next) {
      unsigned int active = slab_nr_active(container_of(p, struct page, lru));
      if ((active == cachep->num || !active) && !error) error = "slabs_partial accounting error";
      active_objs += active;
      active_slabs++;
    }
    for (struct list_head *p = n->slabs_free.next; p != &n->slabs_free; p = p->next) {
      if (slab_nr_active(container_of(p, struct page, lru)) && !error) error = "slabs_free accounting error";
      num_slabs++;
    }
    free_objects = n->free_objects;
    if (n->shared) shared_avail = n->shared->avail;
    spin_unlock_irq(&n->list_lock);
  }
  num_slabs += active_slabs;
  unsigned long num_objs = num_slabs * cachep->num;
  if (num_objs - active_objs != free_objects && !error) error = "free_objects accounting error";
  if (error) printk(KERN_ERR "slab: cache %s error: %s\n", cachep->name, error);
  sinfo->active_objs = active_objs;
  sinfo->num_objs = num_objs;
  sinfo->active_slabs = active_slabs;
  sinfo->num_slabs = num_slabs;
  sinfo->shared_avail = shared_avail;
  sinfo->limit = cachep->limit;
  sinfo->batchcount = cachep->batchcount;
  sinfo->shared = cachep->shared;
  sinfo->objects_per_slab = cachep->num;
  sinfo->cache_order = cachep->gfporder;
}

void slabinfo_show_stats(struct seq_file *, struct kmem_cache *) {}

// Would the arrays of this tuning fit their allocators? Sizes are worked out in 64 bits so that
// no product wraps.
static bool tunables_fit(int limit, int batchcount, int shared) {
  unsigned long long header = sizeof(struct array_cache), slot = sizeof(void *);
  if (header + slot * (unsigned long long)limit > PERCPU_ARRAY_MAX_BYTES) return false;
  return header + slot * (unsigned long long)shared * (unsigned long long)batchcount <= SHARED_ARRAY_MAX_BYTES;
}

// "name limit batchcount shared": retunes the named cache.
ssize_t slabinfo_write(struct file *, const char *buffer, size_t count, loff_t *) {
  // Zeroed: the text ends at the bytes written, not at whatever the stack held after them.
  char kbuf[MAX_SLABINFO_WRITE + 1] = {};
  int limit, batchcount, shared;
  if (count > MAX_SLABINFO_WRITE) return -EINVAL;
  if (copy_from_user(kbuf, buffer, count)) return -EFAULT;
  kbuf[MAX_SLABINFO_WRITE] = '\0';
  char *tmp = strchr(kbuf, ' ');
  if (!tmp) return -EINVAL;
  *tmp++ = '\0';
  if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3) return -EINVAL;

  int res = -EINVAL;
  mutex_lock(&slab_mutex);
  for (struct list_head *p = slab_caches.next; p != &slab_caches; p = p->next) {
    struct kmem_cache *cachep = container_of(p, struct kmem_cache, list);
    if (strcmp(cachep->name, kbuf)) continue;
    // Values that make no arrays, or arrays too big for their allocators, are refused.
    if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0 || !tunables_fit(limit, batchcount, shared))
      res = -EINVAL;
    else
      res = do_tune_cpucache(cachep, limit, batchcount, shared, GFP_KERNEL) ? -ENOMEM : 0;
    break;
  }
  mutex_unlock(&slab_mutex);
  return res < 0 ? res : (ssize_t)count;
}
