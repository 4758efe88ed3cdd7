// The allocator-independent half of the object allocator: the registry of caches, creation
// (or sharing of a compatible cache), destruction and shrinking, the boot of the kmalloc size
// classes, the resize and zeroing helpers built on kmalloc, the generic bulk routines and the
// text of /proc/slabinfo.
#include <vorex/bug.h>
#include <vorex/cpu.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/proc_fs.h>
#include <vorex/kernel.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>

#include "slab_internal.h"

// Boot progress of the allocator: create_kmalloc_caches raises it to STATE_UP, which is what makes
// slab_is_available return true.
enum slab_state slab_state;
// Guards slab_caches and every cache's refcount. Creation and destruction take get_online_cpus
// before it and release in the reverse order.
DEFINE_MUTEX(slab_mutex);
// The cache that every struct kmem_cache record is allocated from and freed back to.
struct kmem_cache *kmem_cache;

bool slab_is_available() { return slab_state >= STATE_UP; }

// "slab_nomerge": every cache gets its own slabs.
static int __init setup_slab_nomerge(char *) {
  // With this set, find_mergeable returns nullptr and slab_unmergeable returns 1, so no request is
  // matched to an existing cache. Returning 1 tells __setup the option was consumed.
  slab_nomerge = true;
  return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);

// Reports the requested object size, not s->size, which may carry alignment padding.
unsigned int kmem_cache_size(struct kmem_cache *s) { return (unsigned int)s->object_size; }

// ---- creation ----

static struct kmem_cache *create_cache(const char *name, size_t object_size, size_t size, size_t align,
                                       unsigned long flags, void (*ctor)(void *)) {
  int err = -ENOMEM;
  // Zeroed, so fields this function does not set (cpu_cache, node and the rest) start as 0 or null
  // for __kmem_cache_create.
  struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_KERNEL));
  if (!s) return static_cast<struct kmem_cache *>(ERR_PTR(err));
  s->name = name;
  s->object_size = (int)object_size;
  s->size = (unsigned int)size;
  s->align = (int)align;
  s->ctor = ctor;
  s->memcg_params.is_root_cache = true;
  INIT_LIST_HEAD(&s->memcg_params.children);
  // Kernel-memory accounting is off: no memory-cgroup cache ids exist, so no child array.
  s->memcg_params.memcg_caches = nullptr;
  // On failure only the record is freed. The name stays owned by the caller, which is why
  // kmem_cache_create frees cache_name itself.
  err = __kmem_cache_create(s, flags);
  if (err) {
    kmem_cache_free(kmem_cache, s);
    return static_cast<struct kmem_cache *>(ERR_PTR(err));
  }
  // The refcount and registration happen only after success. list_add puts the cache at the head,
  // so slab_caches runs newest first, and find_mergeable walks it backwards to try the oldest
  // first.
  s->refcount = 1;
  list_add(&s->list, &slab_caches);
  return s;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *)) {
  struct kmem_cache *s = nullptr;
  const char *cache_name;
  int err = 0;
  get_online_cpus();
  mutex_lock(&slab_mutex);
  // Flags outside SLAB_CACHE_CREATE_MASK are dropped without error.
  flags &= SLAB_CACHE_CREATE_MASK;
  // A compatible existing cache is returned as is, with err still 0.
  s = __kmem_cache_alias(name, size, align, flags, ctor);
  if (s) goto out_unlock;
  // The name is copied so the caller's string need not outlive the cache. kfree_const releases it
  // in slab_kmem_cache_release.
  cache_name = kstrdup_const(name, GFP_KERNEL);
  if (!cache_name) {
    err = -ENOMEM;
    goto out_unlock;
  }
  // Alignment example: size 20 with SLAB_CACHELINE_ALIGN narrows 64 to 32 (20 <= 32, but not 20 <=
  // 16), giving align 32. Without that flag the result is 8.
  s = create_cache(cache_name, size, size, calculate_alignment(flags, align, size), flags, ctor);
  if (IS_ERR(s)) {
    err = (int)PTR_ERR(s);
    kfree_const(cache_name);
    s = nullptr;
  }
// The locks are dropped before any panic or warning is printed.
out_unlock:
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  if (err) {
    // Callers see nullptr, never an ERR_PTR, unless SLAB_PANIC_ON_FAILURE turns the failure into a
    // panic.
    if (flags & SLAB_PANIC_ON_FAILURE) panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
    printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d\n", name, err);
    dump_stack();
    return nullptr;
  }
  return s;
}

// ---- destruction ----

static void slab_kmem_cache_release(struct kmem_cache *s) {
  __kmem_cache_release(s);
  kfree_const(s->name);
  kmem_cache_free(kmem_cache, s);
}

static int shutdown_cache(struct kmem_cache *s, struct list_head *release, bool *need_rcu_barrier) {
  // A nonzero result means full or partial slabs remain, so the cache keeps its record.
  if (__kmem_cache_shutdown(s) != 0) return -EBUSY;
  if (s->flags & SLAB_RCU_PAGES) *need_rcu_barrier = true;
  // Moved to the caller's list so that freeing happens after slab_mutex is dropped.
  list_move(&s->list, release);
  return 0;
}

void kmem_cache_destroy(struct kmem_cache *s) {
  LIST_HEAD(release);
  bool need_rcu_barrier = false;
  int err;
  // A null cache is a no-op.
  if (!s) return;
  get_online_cpus();
  mutex_lock(&slab_mutex);
  // A cache shared through aliasing is shut down only when its last creator destroys it.
  s->refcount--;
  if (s->refcount) goto out_unlock;
  // No child caches exist while kernel-memory accounting is off.
  err = list_empty(&s->memcg_params.children) ? shutdown_cache(s, &release, &need_rcu_barrier) : -EBUSY;
  if (err) {
    printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
    dump_stack();
  }
out_unlock:
  mutex_unlock(&slab_mutex);
  put_online_cpus();
  // Slab pages still waiting for a grace period must find their cache.
  if (need_rcu_barrier) rcu_barrier();
  // Every released record goes only after the locks are dropped and any RCU barrier has completed.
  while (!list_empty(&release)) {
    struct kmem_cache *c = container_of(release.next, struct kmem_cache, list);
    list_del(&c->list);
    slab_kmem_cache_release(c);
  }
}

int kmem_cache_shrink(struct kmem_cache *cachep) {
  // Holding CPUs steady keeps the set of per-CPU arrays that the shrink drains fixed. The result
  // is 1 when objects remain and 0 otherwise.
  get_online_cpus();
  int ret = __kmem_cache_shrink(cachep, false);
  put_online_cpus();
  return ret;
}

// ---- boot of the kmalloc classes ----

void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags) {
  s->name = name;
  s->size = (unsigned int)size;
  s->object_size = (int)size;
  // Boot caches align to at least KMALLOC_MIN_SIZE. For example, size 256 with no flags gives
  // max(128, 8) = 128.
  s->align = (int)max((unsigned long)KMALLOC_MIN_SIZE, calculate_alignment(flags, 0, size));
  s->memcg_params.is_root_cache = true;
  INIT_LIST_HEAD(&s->memcg_params.children);
  int err = __kmem_cache_create(s, flags);
  if (err) panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
  // A refcount of -1 makes slab_unmergeable refuse this cache. create_kmalloc_cache overwrites it
  // with 1 afterwards.
  s->refcount = -1;
}

struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags) {
  // GFP_NOWAIT is used because this runs during boot.
  struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_NOWAIT));
  if (!s) panic("Out of memory when creating slab %s\n", name);
  create_boot_cache(s, name, size, flags);
  list_add(&s->list, &slab_caches);
  s->refcount = 1;
  return s;
}

void create_kmalloc_caches(unsigned long flags) {
  // Classes 7 to 22 cover 128 bytes to 4 MiB in powers of two. Slots already filled are kept, and
  // the 96- and 192-byte entries are never built here.
  for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++)
    if (!kmalloc_caches[i]) kmalloc_caches[i] = create_kmalloc_cache(kmalloc_info[i].name, kmalloc_info[i].size, flags);
  slab_state = STATE_UP;
}

// ---- kmalloc helpers ----

void *kmalloc_order(size_t, gfp_t flags, unsigned int order) {
  // The size argument is unused; the caller's order alone sets the block, for example order 2
  // gives four pages as one compound page.
  struct page *page = alloc_pages(flags | __GFP_COMP, order);
  return page ? page_address(page) : nullptr;
}

static void *__do_krealloc(const void *p, size_t new_size, gfp_t flags) {
  // ksize is the usable size, which can exceed what was asked for. A 100-byte kmalloc sits in the
  // 128 class, so growing it to 120 returns the same pointer.
  size_t ks = p ? ksize(p) : 0;
  if (ks >= new_size) return const_cast<void *>(p);
  void *ret = __kmalloc_track_caller(new_size, flags, 0);
  // Only the old usable bytes are copied; the new block is larger.
  if (ret && p) memcpy(ret, p, ks);
  return ret;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags) {
  // Unlike krealloc, p is never freed here.
  if (!new_size) return ZERO_SIZE_MARKER;
  return __do_krealloc(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags) {
  if (!new_size) {
    kfree(p);
    return ZERO_SIZE_MARKER;
  }
  void *ret = __do_krealloc(p, new_size, flags);
  // The old block is freed only when the data moved. On failure nullptr is returned and p stays
  // valid.
  if (ret && p != ret) kfree(p);
  return ret;
}

void kzfree(const void *p) {
  // Null and ZERO_SIZE_MARKER (any value up to 16) have no block behind them.
  if (ZERO_OR_NULL_PTR(p)) return;
  // Zeroes the whole usable size, including slack the caller never asked for.
  memset(const_cast<void *>(p), 0, ksize(p));
  kfree(p);
}

// ---- generic bulk routines ----

void __kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p) {
  for (size_t i = 0; i < nr; i++) {
    if (s)
      kmem_cache_free(s, p[i]);
    else
      kfree(p[i]);
  }
}

int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t nr, void **p) {
  for (size_t i = 0; i < nr; i++) {
    void *x = p[i] = kmem_cache_alloc(s, flags);
    if (!x) {
      // p[i] is null; the i objects already taken are given back, so the call is all or nothing.
      __kmem_cache_free_bulk(s, i, p);
      return 0;
    }
  }
  return (int)nr;
}

// ---- /proc/slabinfo ----

static void print_slabinfo_header(struct seq_file *m) {
  seq_puts(m, "slabinfo - version: 2.1\n");
  seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
  seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
  seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
  seq_putc(m, '\n');
}

static void cache_show(struct kmem_cache *s, struct seq_file *m) {
  struct slab_usage sinfo;
  // Zeroed so that fields get_slabinfo leaves alone print as 0.
  memset(&sinfo, 0, sizeof(sinfo));
  get_slabinfo(s, &sinfo);
  seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs, s->size,
             sinfo.objects_per_slab, 1 << sinfo.cache_order);
  seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
  seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
  slabinfo_show_stats(m, s);
  seq_putc(m, '\n');
}

static void *slab_start(struct seq_file *m, loff_t *pos) {
  // Held until slab_stop, which seq_file calls after every slab_start, including one that returned
  // null.
  mutex_lock(&slab_mutex);
  loff_t n = *pos;
  for (struct list_head *p = slab_caches.next; p != &slab_caches; p = p->next)
    if (!n--) return p;
  (void)m;
  return nullptr;
}
static void *slab_next(struct seq_file *, void *p, loff_t *pos) {
  // The advanced position lets a later slab_start walk back to the same entry.
  ++*pos;
  struct list_head *next = static_cast<struct list_head *>(p)->next;
  return next == &slab_caches ? nullptr : next;
}
static void slab_stop(struct seq_file *, void *) { mutex_unlock(&slab_mutex); }
static int slab_show(struct seq_file *m, void *p) {
  struct kmem_cache *s = container_of(static_cast<struct list_head *>(p), struct kmem_cache, list);
  // The header is printed once, before the first cache in the list.
  if (p == slab_caches.next) print_slabinfo_header(m);
  if (is_root_cache(s)) cache_show(s, m);
  return 0;
}

// Positional initialisers, so the order must match the fields of seq_operations.
const struct seq_operations slabinfo_op = {slab_start, slab_stop, slab_next, slab_show};

// /proc/slabinfo: root reads the caches and writes a cache's limits.
static int slabinfo_open(struct inode *, struct file *file) { return seq_open(file, &slabinfo_op); }

static constinit const struct file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = slabinfo_write,
    .open = slabinfo_open,
    .release = seq_release,
};

static int __init slab_proc_init() {
  // Mode 0600, so only root can read or write the file. A failure of proc_create is not reported.
  proc_create("slabinfo", 0600, nullptr, &proc_slabinfo_operations);
  return 0;
}
module_init(slab_proc_init);
