// Unbound pools shared by attributes, attribute changes, the unbound CPU mask, the workqueue
// bus's attribute handlers, the diagnostic dump, and the start-up of pools and system workqueues.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/device.h>
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/jhash.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/kthread.h>
#include <vorex/lock_assert.h>
#include <vorex/memblock.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/scanf.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <stdarg.h>

#include "workqueue_internal.h"

struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];

// The possible-CPU bits fill bits[0], the single word that parse_cpumask's assertion also relies
// on.
static struct cpumask possible_mask() {
  struct cpumask m;
  m.bits[0] = possible_cpu_bits();
  return m;
}

// The attributes come back zeroed, so nice is 0 and no_numa is false, and the mask starts as every
// possible CPU. Returns null if the allocation fails.
struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask) {
  auto *attrs = static_cast<struct workqueue_attrs *>(kzalloc(sizeof(struct workqueue_attrs), gfp_mask));
  if (attrs) attrs->cpumask = possible_mask();
  return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs) { kfree(attrs); }

// Copies field by field, so exactly nice, the mask and the no-NUMA mark are taken over.
void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from) {
  to->nice = from->nice;
  cpumask_copy(&to->cpumask, &from->cpumask);
  to->no_numa = from->no_numa;
}

// Chains two jhash passes, with the nice value seeding the hash of the mask words. no_numa is left
// out to agree with wqattrs_equal, so two attribute sets that compare equal always land in the
// same bucket.
static u32 wqattrs_hash(const struct workqueue_attrs *attrs) {
  u32 hash = jhash(&attrs->nice, sizeof(attrs->nice), 0);
  return jhash(attrs->cpumask.bits, sizeof(attrs->cpumask.bits), hash);
}

// Multiplies by a fixed constant and keeps the top UNBOUND_POOL_HASH_ORDER bits of the 32-bit
// product, so the index is always below 1 << UNBOUND_POOL_HASH_ORDER and fits unbound_pool_hash.
static unsigned int unbound_bucket(u32 hash) { return (hash * 0x61C88647u) >> (32 - UNBOUND_POOL_HASH_ORDER); }

// The no-NUMA mark does not count.
static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b) {
  return a->nice == b->nice && cpumask_equal(&a->cpumask, &b->cpumask);
}

// Ids come from [0, WORK_OFFQ_POOL_NONE), so a stored pool id never equals the none marker. On
// failure the negative error is returned and pool->id is not touched.
static int worker_pool_assign_id(struct worker_pool *pool) {
  int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
  if (ret >= 0) {
    pool->id = ret;
    return 0;
  }
  return ret;
}

// Runs after the sched-RCU grace period started in put_unbound_pool, so readers that found the
// pool under sched-RCU are done before the ida, attrs and pool are freed.
static void rcu_free_pool(struct rcu_head *rcu) {
  struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
  ida_destroy(&pool->worker_ida);
  free_workqueue_attrs(pool->attrs);
  kfree(pool);
}

// Drops a reference to an unbound pool; the last one destroys its workers and frees it after a
// grace period. wq_pool_mutex held.
void put_unbound_pool(struct worker_pool *pool) {
  // Any remaining holder keeps the pool alive; only the drop to zero goes on to tear it down.
  if (--pool->refcnt) return;
  // Returns early and leaves a per-CPU pool, or one with queued work, in place.
  if (WARN_ON(pool->cpu >= 0) || WARN_ON(!list_empty(&pool->worklist))) return;
  // Unpublishing first, from the id table and the hash bucket, keeps get_unbound_pool and id
  // lookups from handing out a pool that is being torn down.
  if (pool->id >= 0) idr_remove(&worker_pool_idr, pool->id);
  if (!hlist_unhashed(&pool->hash_node)) hlist_del_init(&pool->hash_node);

  // Holding the arbitration mutex keeps any worker from becoming manager and creating more.
  mutex_lock(&pool->manager_arb);
  // Only idle workers are destroyed under the pool lock; the warning that follows checks that no
  // worker is still counted.
  spin_lock_irq(&pool->lock);
  while (!list_empty(&pool->idle_list)) destroy_worker(pool, list_first_entry(&pool->idle_list, struct worker, entry));
  WARN_ON(pool->nr_workers || pool->nr_idle);
  spin_unlock_irq(&pool->lock);

  struct completion detach_completion;
  init_completion(&detach_completion);
  // detach_completion is set under attach_mutex only while workers remain attached, so they can
  // signal it as they detach. With no workers left, the wait below is skipped.
  mutex_lock(&pool->attach_mutex);
  if (!list_empty(&pool->workers)) pool->detach_completion = &detach_completion;
  mutex_unlock(&pool->attach_mutex);
  if (pool->detach_completion) wait_for_completion(pool->detach_completion);
  mutex_unlock(&pool->manager_arb);

  // Both timers are stopped synchronously before the free is scheduled, so no timer handler can
  // still be running when the memory goes.
  del_timer_sync(&pool->idle_timer);
  del_timer_sync(&pool->mayday_timer);
  call_rcu_sched(&pool->rcu, rcu_free_pool);
}

// The unbound pool with these attributes, shared (+1 reference) or new. wq_pool_mutex held.
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs) {
  // The hash covers nice and the mask only, the same fields wqattrs_equal compares.
  u32 hash = wqattrs_hash(attrs);
  struct worker_pool *pool;
  hlist_for_each_entry(pool, &unbound_pool_hash[unbound_bucket(hash)], hash_node) {
    // A bucket can hold pools with different attributes, so each candidate is compared in full.
    // The first equal one is shared and gains a reference.
    if (wqattrs_equal(pool->attrs, attrs)) {
      pool->refcnt++;
      return pool;
    }
  }
  pool = static_cast<struct worker_pool *>(kzalloc(sizeof(struct worker_pool), GFP_KERNEL));
  if (!pool) return nullptr;
  if (init_worker_pool(pool) < 0) goto fail;
  copy_workqueue_attrs(pool->attrs, attrs);
  // The pool's own copy drops the no-NUMA mark, since pools are shared whatever that mark says.
  pool->attrs->no_numa = false;
  if (worker_pool_assign_id(pool) < 0) goto fail;
  // The pool is hashed only after it has an id and a first worker, so lookups never find it half
  // built. Each failure hands it to put_unbound_pool to undo what was done.
  if (!create_worker(pool)) goto fail;
  hlist_add_head(&pool->hash_node, &unbound_pool_hash[unbound_bucket(hash)]);
  return pool;
fail:
  put_unbound_pool(pool);
  return nullptr;
}

static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs) {
  // Takes one pool reference, which the new pool workqueue keeps. If the pwq allocation fails,
  // that reference is dropped again.
  struct worker_pool *pool = get_unbound_pool(attrs);
  if (!pool) return nullptr;
  auto *pwq = static_cast<struct pool_workqueue *>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
  if (!pwq) {
    put_unbound_pool(pool);
    return nullptr;
  }
  init_pwq(pwq, wq, pool);
  return pwq;
}

// What apply_workqueue_attrs prepares before it commits.
struct apply_wqattrs_ctx {
  // The workqueue the prepared change is committed to.
  struct workqueue_struct *wq;
  // The attributes stored into the workqueue on commit: the request restricted to possible CPUs,
  // not to the unbound mask.
  struct workqueue_attrs *attrs;
  // Chains contexts when workqueue_set_unbound_cpumask prepares many before committing any.
  struct list_head list;
  // The default pool workqueue built for the new attributes. After commit it holds the replaced
  // one, so cleanup drops that instead.
  struct pool_workqueue *dfl_pwq;
  // A single slot for node 0. It starts as a second reference to dfl_pwq and, after commit, holds
  // the old numa_pwq_tbl[0].
  struct pool_workqueue *pwq_tbl[1];
};

// Accepts a null context. Otherwise it puts both pool workqueues it holds, which after a commit
// are the ones swapped out of the workqueue.
static void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx) {
  if (!ctx) return;
  put_pwq_unlocked(ctx->pwq_tbl[0]);
  put_pwq_unlocked(ctx->dfl_pwq);
  free_workqueue_attrs(ctx->attrs);
  kfree(ctx);
}

// Builds everything a change needs without touching the workqueue, so a null return leaves the
// workqueue exactly as it was.
static struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq, const struct workqueue_attrs *attrs) {
  auto *ctx = static_cast<struct apply_wqattrs_ctx *>(kzalloc(sizeof(struct apply_wqattrs_ctx), GFP_KERNEL));
  struct workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (!ctx || !new_attrs) goto out_free;

  // The pool serves the requested CPUs that unbound work may use, or all of those.
  copy_workqueue_attrs(new_attrs, attrs);
  // Example: a request for CPUs {0,1,2} with unbound mask {2,3} gives a pool on {2}. A request for
  // {0,1} leaves nothing, so the pool uses all of {2,3}.
  cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, &wq_unbound_cpumask);
  if (unlikely(cpumask_empty(&new_attrs->cpumask))) cpumask_copy(&new_attrs->cpumask, &wq_unbound_cpumask);
  ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
  if (!ctx->dfl_pwq) goto out_free;
  ctx->pwq_tbl[0] = ctx->dfl_pwq;
  // The extra reference lets pwq_tbl[0] and dfl_pwq each be put on their own by cleanup. It is
  // taken under the pool lock.
  spin_lock_irq(&ctx->dfl_pwq->pool->lock);
  get_pwq(ctx->dfl_pwq);
  spin_unlock_irq(&ctx->dfl_pwq->pool->lock);

  // The workqueue remembers what was asked for, restricted only to possible CPUs.
  copy_workqueue_attrs(new_attrs, attrs);
  {
    struct cpumask possible = possible_mask();
    // Unlike the pool mask, this copy keeps CPUs outside the unbound mask. A later change of that
    // mask can then rebuild the pool from the full stored request.
    cpumask_and(&new_attrs->cpumask, &new_attrs->cpumask, &possible);
  }
  ctx->attrs = new_attrs;
  ctx->wq = wq;
  return ctx;
out_free:
  free_workqueue_attrs(new_attrs);
  apply_wqattrs_cleanup(ctx);
  return nullptr;
}

// Under wq->mutex, stores the new attributes and swaps in the prepared pool workqueues. The old
// ones are left in ctx, so cleanup releases them after the mutex is dropped.
static void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx) {
  struct workqueue_struct *wq = ctx->wq;
  mutex_lock(&wq->mutex);
  copy_workqueue_attrs(wq->unbound_attrs, ctx->attrs);
  link_pwq(ctx->pwq_tbl[0]);
  struct pool_workqueue *old = wq->numa_pwq_tbl[0];
  // WRITE_ONCE publishes the slot in a single store, for readers that do not take wq->mutex.
  WRITE_ONCE(wq->numa_pwq_tbl[0], ctx->pwq_tbl[0]);
  ctx->pwq_tbl[0] = old;
  link_pwq(ctx->dfl_pwq);
  old = wq->dfl_pwq;
  wq->dfl_pwq = ctx->dfl_pwq;
  ctx->dfl_pwq = old;
  mutex_unlock(&wq->mutex);
}

int apply_workqueue_attrs_locked(struct workqueue_struct *wq, const struct workqueue_attrs *attrs) {
  // Only unbound workqueues accept attributes, and an ordered one only before it has any pool
  // workqueue; both other cases give -EINVAL.
  if (WARN_ON(!(wq->flags & WQ_UNBOUND))) return -EINVAL;
  if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs))) return -EINVAL;
  struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs);
  if (!ctx) return -ENOMEM;
  // Commit has no failure path, so after a successful prepare the change always lands.
  apply_wqattrs_commit(ctx);
  apply_wqattrs_cleanup(ctx);
  return 0;
}

// Holds off CPU hotplug first, then takes wq_pool_mutex, around the locked variant.
int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs) {
  get_online_cpus();
  mutex_lock(&wq_pool_mutex);
  int ret = apply_workqueue_attrs_locked(wq, attrs);
  mutex_unlock(&wq_pool_mutex);
  put_online_cpus();
  return ret;
}

// The caller's mask is narrowed in place to possible CPUs. An empty result, such as bits set only
// for impossible CPUs, is refused with -EINVAL before any lock is taken.
int workqueue_set_unbound_cpumask(struct cpumask *cpumask) {
  struct cpumask possible = possible_mask();
  cpumask_and(cpumask, cpumask, &possible);
  if (cpumask_empty(cpumask)) return -EINVAL;

  int ret = 0;
  LIST_HEAD(ctxs);
  get_online_cpus();
  mutex_lock(&wq_pool_mutex);
  struct cpumask saved = wq_unbound_cpumask;
  // The new mask goes live before preparing, because apply_wqattrs_prepare reads
  // wq_unbound_cpumask to build each pool.
  cpumask_copy(&wq_unbound_cpumask, cpumask);
  struct workqueue_struct *wq;
  list_for_each_entry(wq, &workqueues, list) {
    // Per-CPU and ordered workqueues keep their pools; only the other unbound ones are rebuilt.
    if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED)) continue;
    // Each workqueue's stored request is reapplied, so its pool follows the new unbound mask.
    struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
    if (!ctx) {
      ret = -ENOMEM;
      break;
    }
    list_add_tail(&ctx->list, &ctxs);
  }
  struct apply_wqattrs_ctx *ctx, *n;
  // All or nothing: the contexts are committed only if every prepare succeeded, and each one is
  // cleaned up either way.
  list_for_each_entry_safe(ctx, n, &ctxs, list) {
    if (!ret) apply_wqattrs_commit(ctx);
    apply_wqattrs_cleanup(ctx);
  }
  // On failure the previous mask is restored, so the global mask matches the pools that stayed in
  // place.
  if (ret < 0) cpumask_copy(&wq_unbound_cpumask, &saved);
  mutex_unlock(&wq_pool_mutex);
  put_online_cpus();
  return ret;
}

// ---- the workqueue bus ----

struct wq_device {
  // The workqueue behind the device. dev_to_wq and wq_device_release get back to the wrapper from
  // dev with container_of.
  struct workqueue_struct *wq;
  struct device dev;
};

static struct workqueue_struct *dev_to_wq(struct device *dev) { return container_of(dev, struct wq_device, dev)->wq; }

#define SYSFS_PAGE 4096

// Prints 1 for a per-CPU workqueue and 0 for an unbound one.
static ssize_t per_cpu_show(struct device *dev, struct device_attribute *, char *buf) {
  return scnprintf(buf, SYSFS_PAGE, "%d\n", (int)!(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

static ssize_t max_active_show(struct device *dev, struct device_attribute *, char *buf) {
  return scnprintf(buf, SYSFS_PAGE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

static ssize_t max_active_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  int val;
  // Input that does not parse, or a value of zero or less, is refused. For example, "0" and "abc"
  // give -EINVAL, while "16" is passed on.
  if (sscanf(buf, "%d", &val) != 1 || val <= 0) return -EINVAL;
  workqueue_set_max_active(dev_to_wq(dev), val);
  return (ssize_t)count;
}

static ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *, char *buf) {
  struct workqueue_struct *wq = dev_to_wq(dev);
  unsigned long flags;
  // Interrupts stay off while the node-0 pool workqueue is looked up and its pool id is read.
  // Without one the output is "0:-1".
  local_irq_save(flags);
  struct pool_workqueue *pwq = unbound_pwq_by_node(wq, 0);
  int written = scnprintf(buf, SYSFS_PAGE, "%s%d:%d", "", 0, pwq ? pwq->pool->id : -1);
  local_irq_restore(flags);
  // The newline is appended after interrupts are back on, into the rest of the page.
  written += scnprintf(buf + written, SYSFS_PAGE - (size_t)written, "\n");
  return written;
}

static ssize_t wq_nice_show(struct device *dev, struct device_attribute *, char *buf) {
  struct workqueue_struct *wq = dev_to_wq(dev);
  mutex_lock(&wq->mutex);
  int written = scnprintf(buf, SYSFS_PAGE, "%d\n", wq->unbound_attrs->nice);
  mutex_unlock(&wq->mutex);
  return written;
}

// A copy of the workqueue's attributes to change, or null. wq_pool_mutex held.
static struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq) {
  // Works on a fresh copy, so a failed parse or apply leaves wq->unbound_attrs as it was.
  struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
  if (attrs) copy_workqueue_attrs(attrs, wq->unbound_attrs);
  return attrs;
}

// Uses the same order as apply_workqueue_attrs, hotplug first and then wq_pool_mutex; the unlock
// helper releases them in reverse.
static void apply_wqattrs_lock() {
  get_online_cpus();
  mutex_lock(&wq_pool_mutex);
}
static void apply_wqattrs_unlock() {
  mutex_unlock(&wq_pool_mutex);
  put_online_cpus();
}

static ssize_t wq_nice_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  struct workqueue_struct *wq = dev_to_wq(dev);
  // The error stays -ENOMEM only when the copy could not be allocated.
  int ret = -ENOMEM;
  apply_wqattrs_lock();
  struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
  if (attrs) {
    // sscanf writes straight into the copy. Input that does not parse, or a value outside -20..19
    // such as 20, gives -EINVAL and nothing is applied.
    if (sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= -20 && attrs->nice <= 19)
      ret = apply_workqueue_attrs_locked(wq, attrs);
    else
      ret = -EINVAL;
  }
  apply_wqattrs_unlock();
  // The copy is freed after the locks are released; the workqueue holds its own copy from commit.
  free_workqueue_attrs(attrs);
  // Errors are returned as they are; success reports the whole input as consumed.
  return ret ? ret : (ssize_t)count;
}

static ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *, char *buf) {
  struct workqueue_struct *wq = dev_to_wq(dev);
  mutex_lock(&wq->mutex);
  // Read under wq->mutex, the lock apply_wqattrs_commit holds while it writes unbound_attrs.
  int written = scnprintf(buf, SYSFS_PAGE, "%*pb\n", nr_cpumask_bits, wq->unbound_attrs->cpumask.bits);
  mutex_unlock(&wq->mutex);
  return written;
}

// A hexadecimal CPU mask up to the first newline. Bits of CPUs this kernel cannot have are
// accepted here and dropped by the restriction to possible CPUs.
static int parse_cpumask(const char *buf, struct cpumask *mask) {
  // Example: "f\n" is parsed as the single character "f", which sets bits 0 to 3.
  const char *nl = strchr(buf, '\n');
  unsigned int len = nl ? (unsigned int)(nl - buf) : (unsigned int)strlen(buf);
  // bitmap_parse is told the mask is 32 bits wide, and the assertion ties that width to the size
  // of bits.
  static_assert(sizeof(mask->bits) == sizeof(u32));
  return bitmap_parse(buf, len, mask->bits, 32);
}

static ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  struct workqueue_struct *wq = dev_to_wq(dev);
  int ret = -ENOMEM;
  apply_wqattrs_lock();
  struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
  if (attrs) {
    ret = parse_cpumask(buf, &attrs->cpumask);
    // A parse error is returned unchanged and the apply is skipped.
    if (!ret) ret = apply_workqueue_attrs_locked(wq, attrs);
  }
  apply_wqattrs_unlock();
  free_workqueue_attrs(attrs);
  return ret ? ret : (ssize_t)count;
}

static ssize_t wq_numa_show(struct device *dev, struct device_attribute *, char *buf) {
  struct workqueue_struct *wq = dev_to_wq(dev);
  mutex_lock(&wq->mutex);
  // Shows 1 when NUMA is allowed, that is, when no_numa is false.
  int written = scnprintf(buf, SYSFS_PAGE, "%d\n", (int)!wq->unbound_attrs->no_numa);
  mutex_unlock(&wq->mutex);
  return written;
}

static ssize_t wq_numa_store(struct device *dev, struct device_attribute *, const char *buf, size_t count) {
  struct workqueue_struct *wq = dev_to_wq(dev);
  int ret = -ENOMEM;
  apply_wqattrs_lock();
  struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
  if (attrs) {
    int v;
    ret = -EINVAL;
    if (sscanf(buf, "%d", &v) == 1) {
      // Any nonzero number allows NUMA: "5" sets no_numa to false, and "0" sets it to true.
      attrs->no_numa = !v;
      ret = apply_workqueue_attrs_locked(wq, attrs);
    }
  }
  apply_wqattrs_unlock();
  free_workqueue_attrs(attrs);
  return ret ? ret : (ssize_t)count;
}

// The files of every workqueue device, then those of unbound ones.
const struct device_attribute wq_sysfs_attrs[2] = {
    {{"per_cpu", 0444}, per_cpu_show, nullptr},
    {{"max_active", 0644}, max_active_show, max_active_store},
};
// Created only for WQ_UNBOUND workqueues, after the common pair of files.
const struct device_attribute wq_sysfs_unbound_attrs[4] = {
    {{"pool_ids", 0444}, wq_pool_ids_show, nullptr},
    {{"nice", 0644}, wq_nice_show, wq_nice_store},
    {{"cpumask", 0644}, wq_cpumask_show, wq_cpumask_store},
    {{"numa", 0644}, wq_numa_show, wq_numa_store},
};

// Read under wq_pool_mutex, the lock workqueue_set_unbound_cpumask holds while it changes the
// mask.
static ssize_t wq_unbound_cpumask_show(struct device *, struct device_attribute *, char *buf) {
  mutex_lock(&wq_pool_mutex);
  int written = scnprintf(buf, SYSFS_PAGE, "%*pb\n", nr_cpumask_bits, wq_unbound_cpumask.bits);
  mutex_unlock(&wq_pool_mutex);
  return written;
}

static ssize_t wq_unbound_cpumask_store(struct device *, struct device_attribute *, const char *buf, size_t count) {
  struct cpumask cpumask;
  // Takes no lock here; workqueue_set_unbound_cpumask holds off hotplug and takes wq_pool_mutex
  // itself.
  int ret = parse_cpumask(buf, &cpumask);
  if (!ret) ret = workqueue_set_unbound_cpumask(&cpumask);
  return ret ? ret : (ssize_t)count;
}

const struct device_attribute wq_sysfs_cpumask_attr = {{"cpumask", 0644}, wq_unbound_cpumask_show,
                                                       wq_unbound_cpumask_store};

// The bus every workqueue device joins. Its root device carries the global cpumask file.
struct bus_type wq_subsys = {"workqueue", "workqueue", nullptr};

static int __init wq_sysfs_init() {
  // The bus is registered before the global cpumask file is added to its root device; a
  // registration error stops there.
  int err = subsys_virtual_register(&wq_subsys, nullptr);
  if (err) return err;
  return device_create_file(wq_subsys.dev_root, &wq_sysfs_cpumask_attr);
}
core_initcall(wq_sysfs_init);

// Frees the wrapper once the last device reference is gone. This covers both unregistering and a
// failed device_register.
static void wq_device_release(struct device *dev) { kfree(container_of(dev, struct wq_device, dev)); }

// Adds the files of `wq`'s device, all or none: 0 or the first error.
static int wq_device_add_files(struct device *dev, const struct device_attribute *attrs, size_t n) {
  // If creation fails at index i, files 0..i-1 are removed in reverse; failing at 2, for example,
  // removes 1 and then 0.
  for (size_t i = 0; i < n; i++) {
    int ret = device_create_file(dev, &attrs[i]);
    if (ret) {
      while (i--) device_remove_file(dev, &attrs[i]);
      return ret;
    }
  }
  return 0;
}

int workqueue_sysfs_register(struct workqueue_struct *wq) {
  // Ordered workqueues must keep max_active 1 and one pool: nothing may be tuned.
  if (WARN_ON(wq->flags & __WQ_ORDERED)) return -EINVAL;
  // The wrapper is fully set up before device_register, since release must already be in place for
  // the put_device path.
  auto *wq_dev = static_cast<struct wq_device *>(kzalloc(sizeof(struct wq_device), GFP_KERNEL));
  if (!wq_dev) return -ENOMEM;
  wq_dev->wq = wq;
  wq_dev->dev.bus = &wq_subsys;
  wq_dev->dev.init_name = wq->name;
  wq_dev->dev.release = wq_device_release;
  // User space hears of the device only once its files exist.
  wq_dev->dev.kobj.uevent_suppress = 1;
  int ret = device_register(&wq_dev->dev);
  if (ret) {
    // After a failed register, put_device drops the reference, so wq_device_release frees the
    // wrapper.
    put_device(&wq_dev->dev);
    return ret;
  }
  ret = wq_device_add_files(&wq_dev->dev, wq_sysfs_attrs, ARRAY_SIZE(wq_sysfs_attrs));
  // Unbound workqueues also get the attribute files. If either set fails, the device is
  // unregistered, which releases the wrapper.
  if (!ret && (wq->flags & WQ_UNBOUND))
    ret = wq_device_add_files(&wq_dev->dev, wq_sysfs_unbound_attrs, ARRAY_SIZE(wq_sysfs_unbound_attrs));
  if (ret) {
    device_unregister(&wq_dev->dev);
    return ret;
  }
  // The device is announced only now, with all its files in place.
  wq_dev->dev.kobj.uevent_suppress = 0;
  kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
  // Stored last, so workqueue_device and unregister only ever see a fully set-up device.
  wq->wq_dev = wq_dev;
  return 0;
}

void workqueue_sysfs_unregister(struct workqueue_struct *wq) {
  struct wq_device *wq_dev = wq->wq_dev;
  if (!wq_dev) return;
  // The pointer is cleared before unregistering, so workqueue_device stops returning the device
  // first, and a second call finds null and returns.
  wq->wq_dev = nullptr;
  device_unregister(&wq_dev->dev);
}

// The device of a workqueue registered on the bus, or null (for the attribute handlers' users).
struct device *workqueue_device(struct workqueue_struct *wq) { return wq->wq_dev ? &wq->wq_dev->dev : nullptr; }

// ---- diagnostics ----

void pr_cont_pool_info(struct worker_pool *pool) VX_REQUIRES(pool->lock) {
  // Lists the CPUs as ranges, adds the node only when one is set, then prints flags and nice.
  pr_cont(" cpus=%*pbl", nr_cpumask_bits, pool->attrs->cpumask.bits);
  if (pool->node != NUMA_NO_NODE) pr_cont(" node=%d", pool->node);
  pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_work(bool comma, struct work_struct *work) {
  // A barrier item shows as BAR with the pid of the task waiting on it; any other item shows its
  // function.
  if (work->func == wq_barrier_func) {
    struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
    pr_cont("%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
  } else {
    pr_cont("%s %pf", comma ? "," : "", (void *)work->func);
  }
}

// Prints one pool workqueue as a header followed by in-flight, pending and delayed sections. The
// in-flight and pending sections first scan to decide whether to print their heading, then scan
// again to print the entries.
static void show_pwq(struct pool_workqueue *pwq) VX_REQUIRES(pwq->pool->lock) {
  struct worker_pool *pool = pwq->pool;
  VX_ASSERT_HELD(&pool->lock);
  printk(KERN_INFO "  pwq %d:", pool->id);
  pr_cont_pool_info(pool);
  pr_cont(" active=%d/%d%s\n", pwq->nr_active, pwq->max_active, !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

  struct worker *worker;
  bool has_in_flight = false;
  // busy_hash holds the pool's busy workers; only those running an item of this pwq count.
  for (auto &b : pool->busy_hash)
    hlist_for_each_entry(worker, &b, hentry) if (worker->current_pwq == pwq) has_in_flight = true;
  if (has_in_flight) {
    bool comma = false;
    printk(KERN_INFO "    in-flight:");
    for (auto &b : pool->busy_hash) {
      hlist_for_each_entry(worker, &b, hentry) {
        if (worker->current_pwq != pwq) continue;
        // Each matching worker shows its pid, a RESCUER tag if it is the workqueue's rescuer, and
        // its current function, followed by any barriers scheduled on that worker.
        pr_cont("%s %d%s:%pf", comma ? "," : "", task_pid_nr(worker->task), worker == pwq->wq->rescuer ? "(RESCUER)" : "",
                (void *)worker->current_func);
        struct work_struct *work;
        list_for_each_entry(work, &worker->scheduled, entry) if (work->func == wq_barrier_func) pr_cont_work(false, work);
        comma = true;
      }
    }
    pr_cont("\n");
  }

  struct work_struct *work;
  bool has_pending = false;
  list_for_each_entry(work, &pool->worklist, entry) if (get_work_pwq(work) == pwq) has_pending = true;
  if (has_pending) {
    bool comma = false;
    printk(KERN_INFO "    pending:");
    list_for_each_entry(work, &pool->worklist, entry) {
      if (get_work_pwq(work) != pwq) continue;
      pr_cont_work(comma, work);
      // The item after a LINKED one is printed without a leading comma, so a target and the
      // barrier behind it read as one group.
      comma = !(work->data & WORK_STRUCT_LINKED);
    }
    pr_cont("\n");
  }
  if (!list_empty(&pwq->delayed_works)) {
    bool comma = false;
    printk(KERN_INFO "    delayed:");
    list_for_each_entry(work, &pwq->delayed_works, entry) {
      pr_cont_work(comma, work);
      comma = !(work->data & WORK_STRUCT_LINKED);
    }
    pr_cont("\n");
  }
}

// The idr_for_each callback. It prints only pools with at least one non-idle worker, and returning
// 0 keeps the walk going.
static int show_pool(int, void *p, void *) {
  auto *pool = (struct worker_pool *)p;
  unsigned long flags;
  spin_lock_irqsave(&pool->lock, flags);
  if (pool->nr_workers != pool->nr_idle) {
    printk(KERN_INFO "pool %d:", pool->id);
    pr_cont_pool_info(pool);
    // Shows whole seconds since the watchdog timestamp, rounded down; 2500 ms, for example, prints
    // hung=2s.
    pr_cont(" hung=%us workers=%d", (unsigned int)(jiffies_to_msecs(jiffies - pool->watchdog_ts) / 1000),
            pool->nr_workers);
    if (pool->manager) pr_cont(" manager: %d", task_pid_nr(pool->manager->task));
    bool first = true;
    struct worker *worker;
    list_for_each_entry(worker, &pool->idle_list, entry) {
      // The first idle pid carries the "idle: " prefix, and the rest follow separated by spaces.
      pr_cont(" %s%d", first ? "idle: " : "", task_pid_nr(worker->task));
      first = false;
    }
    pr_cont("\n");
  }
  spin_unlock_irqrestore(&pool->lock, flags);
  return 0;
}

// A pool workqueue has work if anything is active or delayed.
static bool pwq_has_work(struct pool_workqueue *pwq) VX_REQUIRES(pwq->pool->lock) {
  return pwq->nr_active || !list_empty(&pwq->delayed_works);
}

void show_workqueue_state() {
  printk(KERN_INFO "Showing busy workqueues and worker pools:\n");
  struct workqueue_struct *wq;
  // The first pass only decides whether the workqueue is busy. The guard releases the pool lock on
  // every exit from the loop body, the break included.
  list_for_each_entry(wq, &workqueues, list) {
    struct pool_workqueue *pwq;
    bool idle = true;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
      spin_guard_irqsave guard(&pwq->pool->lock);
      if (pwq_has_work(pwq)) {
        idle = false;
        break;
      }
    }
    if (idle) continue;
    printk(KERN_INFO "workqueue %s: flags=0x%x\n", wq->name, wq->flags);
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) {
      unsigned long flags;
      spin_lock_irqsave(&pwq->pool->lock, flags);
      if (pwq_has_work(pwq)) show_pwq(pwq);
      spin_unlock_irqrestore(&pwq->pool->lock, flags);
    }
  }
  // After the workqueues, each pool registered in worker_pool_idr is passed to show_pool.
  idr_for_each(&worker_pool_idr, show_pool, nullptr);
}

void set_worker_desc(const char *fmt, ...) {
  // Does nothing when the caller is not a workqueue worker.
  struct worker *worker = current_wq_worker();
  if (!worker) return;
  va_list args;
  va_start(args, fmt);
  // vsnprintf truncates to the size of desc and ends it with 0. desc_valid is set only afterwards,
  // so readers see a complete string.
  vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
  va_end(args);
  worker->desc_valid = true;
}

// The task may be exiting: everything is read through its kthread record without locks, and a
// worker that is gone reads as nothing to print.
void print_worker_info(const char *log_lvl, struct task_struct *task) {
  // Only tasks flagged as workqueue workers are examined.
  if (!(task->flags & TF_WQ_WORKER)) return;
  // The task may be exiting and its worker freed: every read goes through the fault-safe copy,
  // and what cannot be read stays empty.
  auto *worker = (struct worker *)probe_kthread_data(task);
  if (!worker) return;
  work_func_t fn = nullptr;
  struct pool_workqueue *pwq = nullptr;
  struct workqueue_struct *wq = nullptr;
  unsigned char desc_valid = 0;  // a byte of unknown memory is no bool yet
  char name[WQ_NAME_LEN] = {};
  char desc[WORKER_DESC_LEN] = {};
  // Each field is copied on its own, and a failed read clears only that field.
  if (probe_kernel_read(&fn, &worker->current_func, sizeof(fn))) fn = nullptr;
  if (probe_kernel_read(&pwq, &worker->current_pwq, sizeof(pwq))) pwq = nullptr;
  if (pwq && probe_kernel_read(&wq, &pwq->wq, sizeof(wq))) wq = nullptr;
  // The last byte stays 0 whatever was read.
  if (wq && probe_kernel_read(name, wq->name, sizeof(name) - 1)) name[0] = 0;
  if (probe_kernel_read(&desc_valid, &worker->desc_valid, sizeof(desc_valid))) desc_valid = 0;
  if (desc_valid && probe_kernel_read(desc, worker->desc, sizeof(desc) - 1)) desc[0] = 0;
  // Nothing is printed when the function, name and description all came back empty.
  if (fn || name[0] || desc[0]) {
    printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
    if (desc[0]) pr_cont(" (%s)", desc);
    pr_cont("\n");
  }
}

// ---- start-up ----

static int __init init_workqueues() {
  // In the loop below, the first pool of each CPU gets nice 0 and the second gets -20, in the
  // iteration order of cpu_worker_pools.
  static const int std_nice[NR_STD_WORKER_POOLS] = {0, -20};
  // Unbound work starts out allowed on every possible CPU.
  wq_unbound_cpumask = possible_mask();
  pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), 256, SLAB_PANIC, nullptr);

  // Pools are set up for every possible CPU, each bound to that CPU alone, with ids assigned under
  // wq_pool_mutex.
  for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
    if (!(possible_cpu_bits() & (1u << cpu))) continue;
    int i = 0;
    for (auto &pool : cpu_worker_pools[cpu]) {
      BUG_ON(init_worker_pool(&pool));
      pool.cpu = (int)cpu;
      cpumask_copy(&pool.attrs->cpumask, cpumask_of(cpu));
      pool.attrs->nice = std_nice[i++];
      pool.node = 0;
      mutex_lock(&wq_pool_mutex);
      BUG_ON(worker_pool_assign_id(&pool));
      mutex_unlock(&wq_pool_mutex);
    }
  }
  unsigned int cpu;
  // Only online CPUs get their pools marked as associated and given a first worker; any failure
  // halts with BUG_ON.
  for_each_online_cpu(cpu) {
    for (auto &pool : cpu_worker_pools[cpu]) {
      spin_lock_irq(&pool.lock);
      pool.flags &= ~POOL_DISASSOCIATED;
      spin_unlock_irq(&pool.lock);
      BUG_ON(!create_worker(&pool));
    }
  }
  // Default unbound attributes for each priority: one set with NUMA allowed, and an ordered set
  // marked no_numa.
  for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    BUG_ON(!attrs);
    attrs->nice = std_nice[i];
    unbound_std_wq_attrs[i] = attrs;
    // An ordered workqueue must use a single pool workqueue for all nodes.
    attrs = alloc_workqueue_attrs(GFP_KERNEL);
    BUG_ON(!attrs);
    attrs->nice = std_nice[i];
    attrs->no_numa = true;
    ordered_wq_attrs[i] = attrs;
  }
  system_wq = alloc_workqueue("events", 0, 0);
  system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
  system_long_wq = alloc_workqueue("events_long", 0, 0);
  // Example: with nr_cpu_ids of 8 the limit is 32, unless WQ_MAX_ACTIVE is larger.
  system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, max(WQ_MAX_ACTIVE, 4 * (int)nr_cpu_ids));
  system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
  system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
  system_freezable_power_efficient_wq =
      alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
  // Start-up cannot continue if any of the system workqueues is missing.
  BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
         !system_power_efficient_wq || !system_freezable_power_efficient_wq);
  return 0;
}
early_initcall(init_workqueues);
