// In-kernel checks of the SLAB caches' tuning, reaping, shrinking, CPU-hotplug handling and the
// /proc/slabinfo counts and writes, on the running two-CPU system.
#include <vorex/cpu.h>
#include <vorex/cpumask.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/notifier.h>
#include <vorex/percpu.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/smp.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/uaccess.h>
#include <vorex/workqueue.h>

#include "../slab_internal.h"
#include "seq_text.h"

namespace {

// The node's guarded fields, read and set under its lock as the kernel does.
struct array_cache *node_shared(struct kmem_cache *c) {
  spin_guard_irqsave g(&c->node->list_lock);
  return c->node->shared;
}
unsigned int node_free_limit(struct kmem_cache *c) {
  spin_guard_irqsave g(&c->node->list_lock);
  return c->node->free_limit;
}
unsigned long node_next_reap(struct kmem_cache_node *n) {
  spin_guard_irqsave g(&n->list_lock);
  return n->next_reap;
}
void set_next_reap(struct kmem_cache_node *n, unsigned long when) {
  spin_guard_irqsave g(&n->list_lock);
  n->next_reap = when;
}

// A cache of its own (never merged) with `size`-byte objects, destroyed at scope end.
struct test_cache {
  struct kmem_cache *c;
  test_cache(const char *name, size_t size) : c(kmem_cache_create(name, size, 0, SLAB_NO_LEAK_TRACE, nullptr)) {}
  ~test_cache() {
    if (c) kmem_cache_destroy(c);
  }
};

// Holds the other CPU in a function-call interrupt, spinning with interrupts off, so that its
// per-CPU arrays can be handled as if it were gone.
struct park_other_cpu {
  static volatile int parked, release;
  static void spin(void *) {
    parked = 1;
    while (!release) barrier();
    parked = 0;
  }
  int cpu;
  explicit park_other_cpu(int other) : cpu(other) {
    parked = 0;
    release = 0;
    smp_call_function_single(cpu, spin, nullptr, 0);
    while (!parked) barrier();
  }
  ~park_other_cpu() {
    release = 1;
    while (parked) barrier();
  }
};
volatile int park_other_cpu::parked, park_other_cpu::release;

// Allocates and frees `n` objects of a cache on the CPU that runs it (a function-call interrupt),
// leaving them in that CPU's array.
struct remote_churn {
  struct kmem_cache *c;
  int n;
};
void churn(void *arg) {
  auto *r = static_cast<struct remote_churn *>(arg);
  void *objs[16];
  for (int i = 0; i < r->n; i++) objs[i] = kmem_cache_alloc(r->c, GFP_ATOMIC);
  for (int i = 0; i < r->n; i++)
    if (objs[i]) kmem_cache_free(r->c, objs[i]);
}

unsigned long count_list(struct list_head *head) {
  unsigned long n = 0;
  for (struct list_head *p = head->next; p != head; p = p->next) n++;
  return n;
}

// Runs one reaping pass on this CPU, as a CPU's delayed work would, and takes back the new round
// it queues.
void reap_here() {
  static struct delayed_work w;
  if (!w.work.func) INIT_DEFERRABLE_WORK(&w, cache_reap);
  cache_reap(&w.work);
  cancel_delayed_work_sync(&w);
}

// Holds both CPUs' own reaping off for the scope, so that only the test's passes run.
struct pause_reaping {
  pause_reaping() {
    for (long cpu = 0; cpu < (long)nr_cpu_ids; cpu++) cpuup_callback(&cpucache_notifier, CPU_DOWN_PREPARE, (void *)cpu);
  }
  ~pause_reaping() {
    for (long cpu = 0; cpu < (long)nr_cpu_ids; cpu++) cpuup_callback(&cpucache_notifier, CPU_DOWN_FAILED, (void *)cpu);
  }
};

int write_text(const char *text) { return (int)slabinfo_write(nullptr, text, strlen(text), nullptr); }

}  // namespace

// Table sizes at creation (two CPUs possible) and those kmem_cache_init_late gave the boot caches.
KTEST_LATE(slab_tune, table_sizes) {
  KASSERT_TRUE(nr_cpu_ids == 2);
  static const struct {
    size_t size;
    unsigned int limit, batchcount, shared;
  } cases[] = {{200, 120, 60, 8}, {300, 54, 27, 8}, {2000, 24, 12, 8}, {5000, 8, 4, 0}, {200000, 1, 1, 0}};
  for (const auto &row : cases) {
    test_cache t("ktest-tune-size", row.size);
    KASSERT_TRUE(t.c != nullptr);
    KEXPECT_EQ(row.limit, t.c->limit);
    KEXPECT_EQ(row.batchcount, t.c->batchcount);
    KEXPECT_EQ(row.shared, t.c->shared);
    KEXPECT_EQ(row.limit, this_cpu_ptr(t.c->cpu_cache)->limit);
    KEXPECT_EQ(row.shared * row.batchcount, node_shared(t.c) ? node_shared(t.c)->limit : 0u);
  }
  KEXPECT_EQ(120u, kmalloc_caches[KMALLOC_SHIFT_LOW]->limit);
  KEXPECT_EQ(8u, kmalloc_caches[KMALLOC_SHIFT_LOW]->shared);
  KEXPECT_EQ(SHARED_ARRAY_MARK, node_shared(kmalloc_caches[KMALLOC_SHIFT_LOW])->batchcount);
  KEXPECT_EQ(8u, kmalloc_caches[13]->limit);   // kmalloc-8192
  KEXPECT_EQ(1u, kmalloc_caches[18]->limit);   // kmalloc-262144
  KEXPECT_EQ(0u, kmalloc_caches[18]->shared);
}

// free_limit follows the online CPUs; a dead CPU's array goes back to the slabs; bringing it up
// again restores the limit.
KTEST_LATE(slab_tune, hotplug_callback) {
  KASSERT_TRUE(num_online_cpus() == 2);
  pause_reaping paused;
  test_cache t("ktest-tune-hp", 200);
  KASSERT_TRUE(t.c != nullptr);
  KASSERT_EQ(20u, t.c->num);
  KEXPECT_EQ(200u, node_free_limit(t.c));
  int self = smp_processor_id(), other = 1 - self;
  struct remote_churn r = {t.c, 10};
  KASSERT_EQ(0, smp_call_function_single(other, churn, &r, 1));
  struct array_cache *remote = per_cpu_ptr(t.c->cpu_cache, other);
  KEXPECT_TRUE(remote->avail > 0);
  {
    park_other_cpu parked(other);
    KEXPECT_EQ(NOTIFY_OK, cpuup_callback(&cpucache_notifier, CPU_DEAD, (void *)(long)other));
    KEXPECT_EQ(140u, node_free_limit(t.c));
    KEXPECT_EQ(0u, remote->avail);
    // Nothing of the cache is in use: every free slab went back.
    struct slab_usage u = {};
    get_slabinfo(t.c, &u);
    KEXPECT_EQ(0ul, u.active_objs);
    KEXPECT_EQ(0ul, u.num_slabs);
    KEXPECT_EQ(NOTIFY_OK, cpuup_callback(&cpucache_notifier, CPU_UP_PREPARE | CPU_TASKS_FROZEN, (void *)(long)other));
    KEXPECT_EQ(200u, node_free_limit(t.c));
    KEXPECT_TRUE(node_shared(t.c) != nullptr);
  }
  // Events the cache does not care about are answered OK.
  KEXPECT_EQ(NOTIFY_OK, cpuup_callback(&cpucache_notifier, 0x0009, (void *)(long)other));
}

// Reaping stops at once going down and can start again after.
KTEST_LATE(slab_tune, hotplug_reaping) {
  KASSERT_TRUE(num_online_cpus() == 2);
  int other = 1 - smp_processor_id();
  struct delayed_work *w = per_cpu_ptr(&slab_reap_work, other);
  KEXPECT_EQ(NOTIFY_OK, cpuup_callback(&cpucache_notifier, CPU_DOWN_PREPARE, (void *)(long)other));
  KEXPECT_TRUE(w->work.func == nullptr);
  KEXPECT_EQ(NOTIFY_OK, cpuup_callback(&cpucache_notifier, CPU_DOWN_FAILED, (void *)(long)other));
  // Reaping runs only once the system workqueue exists.
  KEXPECT_TRUE(w->work.func == (system_wq ? cache_reap : nullptr));
}

// A used array is only marked unused; an unused one loses about a fifth of its limit; a node's
// free slabs go at most every 4 s, and not when they were wanted since the last pass.
KTEST_LATE(slab_tune, reaping) {
  pause_reaping paused;
  test_cache t("ktest-tune-reap", 200);
  KASSERT_TRUE(t.c != nullptr);
  KASSERT_EQ(20u, t.c->num);
  int cpu = smp_processor_id();
  struct kmem_cache_node *n = t.c->node;
  set_next_reap(n, jiffies + 100000);
  void *objs[100];
  for (auto &o : objs) {
    o = kmem_cache_alloc(t.c, GFP_KERNEL);
    KASSERT_TRUE(o != nullptr);
  }
  for (auto &o : objs) kmem_cache_free(t.c, o);
  struct array_cache *ac = this_cpu_ptr(t.c->cpu_cache);
  unsigned int avail = ac->avail;
  KASSERT_TRUE(avail >= 30 && ac->touched);
  reap_here();
  KEXPECT_EQ(avail, ac->avail);
  KEXPECT_EQ(0u, ac->touched);
  reap_here();
  KEXPECT_EQ(avail - 24, ac->avail);  // (120 + 4) / 5
  // Fewer than a fifth of the limit left: half of them go.
  {
    LIST_HEAD(list);
    spin_lock_irq(&n->list_lock);
    free_block(t.c, ac->entry, (int)ac->avail - 5, &list);
    memmove(ac->entry, &ac->entry[ac->avail - 5], 5 * sizeof(void *));
    ac->avail = 5;
    spin_unlock_irq(&n->list_lock);
    slabs_destroy(t.c, &list);
  }
  reap_here();
  KEXPECT_EQ(2u, ac->avail);

  // Every object back in its slab: all slabs are free, fewer than free_limit objects.
  {
    LIST_HEAD(list);
    spin_lock_irq(&n->list_lock);
    drain_array_locked(t.c, ac, true, &list);
    drain_array_locked(t.c, n->shared, true, &list);
    spin_unlock_irq(&n->list_lock);
    KEXPECT_TRUE(list_empty(&list));
    slabs_destroy(t.c, &list);
  }
  KEXPECT_EQ(0u, ac->avail);
  unsigned long free_slabs = count_list(&n->slabs_free);
  KASSERT_TRUE(free_slabs >= 3);
  reap_here();  // next_reap still ahead
  KEXPECT_EQ(free_slabs, count_list(&n->slabs_free));
  set_next_reap(n, jiffies - 1);
  n->free_touched = 1;
  reap_here();
  KEXPECT_EQ(free_slabs, count_list(&n->slabs_free));
  KEXPECT_EQ(0, n->free_touched);
  KEXPECT_TRUE(time_after(node_next_reap(n), jiffies + 3000));
  set_next_reap(n, jiffies - 1);
  reap_here();
  KEXPECT_EQ(free_slabs - 2, count_list(&n->slabs_free));  // ceil(200 / (5 * 20))
  KEXPECT_EQ(cpu, smp_processor_id());
  struct slab_usage u = {};
  get_slabinfo(t.c, &u);
  KEXPECT_EQ(u.num_objs - u.active_objs, n->free_objects);
}

// Shrinking drains both CPUs' arrays and the shared array and frees every free slab.
KTEST_LATE(slab_tune, shrink) {
  KASSERT_TRUE(num_online_cpus() == 2);
  test_cache t("ktest-tune-shrink", 200);
  KASSERT_TRUE(t.c != nullptr);
  struct remote_churn r = {t.c, 16};
  KASSERT_EQ(0, smp_call_function_single(1 - smp_processor_id(), churn, &r, 1));
  void *objs[200];
  for (auto &o : objs) {
    o = kmem_cache_alloc(t.c, GFP_KERNEL);
    KASSERT_TRUE(o != nullptr);
  }
  // Overflowing this CPU's array fills the shared one.
  for (auto &o : objs) kmem_cache_free(t.c, o);
  KEXPECT_TRUE(node_shared(t.c)->avail > 0);
  void *live = kmem_cache_alloc(t.c, GFP_KERNEL);
  KEXPECT_EQ(1, kmem_cache_shrink(t.c));
  kmem_cache_free(t.c, live);
  KEXPECT_EQ(0, kmem_cache_shrink(t.c));
  struct kmem_cache_node *n = t.c->node;
  KEXPECT_TRUE(list_empty(&n->slabs_full) && list_empty(&n->slabs_partial) && list_empty(&n->slabs_free));
  KEXPECT_EQ(0ul, n->free_objects);
  KEXPECT_EQ(0u, node_shared(t.c)->avail);
  KEXPECT_EQ(0u, per_cpu_ptr(t.c->cpu_cache, 0)->avail);
  KEXPECT_EQ(0u, per_cpu_ptr(t.c->cpu_cache, 1)->avail);
}

// A write retunes the cache: new arrays (the old ones' objects back in their slabs), a shared
// array of shared x batchcount entries, and the tunables columns.
KTEST_LATE(slab_tune, slabinfo_write_tunes) {
  test_cache t("ktest-tune-write", 200);
  KASSERT_TRUE(t.c != nullptr);
  void *objs[30];
  for (auto &o : objs) {
    o = kmem_cache_alloc(t.c, GFP_KERNEL);
    KASSERT_TRUE(o != nullptr);
  }
  for (int i = 0; i < 20; i++) kmem_cache_free(t.c, objs[i]);
  KEXPECT_EQ(24, write_text("ktest-tune-write 32 16 4"));
  KEXPECT_EQ(32u, t.c->limit);
  KEXPECT_EQ(16u, t.c->batchcount);
  KEXPECT_EQ(4u, t.c->shared);
  KEXPECT_EQ(32u, this_cpu_ptr(t.c->cpu_cache)->limit);
  KEXPECT_EQ(0u, this_cpu_ptr(t.c->cpu_cache)->avail);
  KASSERT_TRUE(node_shared(t.c) != nullptr);
  KEXPECT_EQ(64u, node_shared(t.c)->limit);
  struct slab_usage u = {};
  get_slabinfo(t.c, &u);
  KEXPECT_EQ(10ul, u.active_objs);  // the ten still held; the arrays were emptied
  KEXPECT_EQ(u.num_objs - u.active_objs, t.c->node->free_objects);
  for (int i = 20; i < 30; i++) kmem_cache_free(t.c, objs[i]);

  static char buf[16384];
  KASSERT_TRUE(seq_text(&slabinfo_op, nullptr, 4096, buf, sizeof(buf)) > 0);
  const char *line = strstr(buf, "\nktest-tune-write ");
  KASSERT_TRUE(line != nullptr);
  const char *tun = strstr(line, " : tunables");
  KASSERT_TRUE(tun != nullptr);
  KEXPECT_EQ(0, strncmp(tun, " : tunables   32   16    4 : slabdata", 37));
}

// Refused writes change nothing: malformed text, an unknown cache, values that make no arrays,
// and values whose arrays their allocators could not serve.
KTEST_LATE(slab_tune, slabinfo_write_refusals) {
  test_cache t("ktest-tune-bad", 200);
  KASSERT_TRUE(t.c != nullptr);
  static char long_text[130];
  memset(long_text, 'x', 129);
  long_text[16] = ' ';
  static const struct {
    const char *text;
    int err;
  } cases[] = {
      {"ktest-tune-bad", -EINVAL},                 // no blank
      {"ktest-tune-bad 1 1", -EINVAL},             // two numbers
      {"ktest-tune-nosuch 8 4 0", -EINVAL},        // no such cache
      {long_text, -EINVAL},                        // 129 bytes
      {"ktest-tune-bad 0 1 0", -EINVAL},           // limit below 1
      {"ktest-tune-bad 8 0 0", -EINVAL},           // batchcount below 1
      {"ktest-tune-bad 8 16 0", -EINVAL},          // batchcount above limit
      {"ktest-tune-bad 8 4 -1", -EINVAL},          // shared below 0
      {"ktest-tune-bad 8189 4 0", -EINVAL},        // per-CPU array above 32768 bytes
      {"ktest-tune-bad 1073741825 4 0", -EINVAL},  // wraps 32 bits
      {"ktest-tune-bad 8 4 262144", -EINVAL},      // shared array above 4 MB
      {"ktest-tune-bad 16 16 67108864", -EINVAL},  // shared x batchcount wraps 32 bits
  };
  for (const auto &row : cases) {
    KEXPECT_EQ(row.err, write_text(row.text));
    KEXPECT_EQ(120u, t.c->limit);
    KEXPECT_EQ(60u, t.c->batchcount);
    KEXPECT_EQ(8u, t.c->shared);
  }
  // A user buffer that cannot be read.
  {
    register unsigned long gp __asm__("$28");
    unsigned long *limit = (unsigned long *)(gp + TI_ADDR_LIMIT);
    unsigned long saved = *limit;
    *limit = 0x80000000ul;
    int ret = write_text("ktest-tune-bad 8 4 0");
    *limit = saved;
    KEXPECT_EQ(-EFAULT, ret);
  }
  // The largest per-CPU array that fits is taken (or fails for memory, never for its size).
  int ret = write_text("ktest-tune-bad 8188 1 0");
  KEXPECT_TRUE(ret == 23 || ret == -ENOMEM);
}

// A short write after a longer one from the same frame: the text ends at the bytes written, so
// the stack's leftovers of the first never complete the second.
KTEST_LATE(slab_tune, slabinfo_write_short_after_long) {
  test_cache t("ktest-tune-short", 200);
  KASSERT_TRUE(t.c != nullptr);
  static const char text[] = "ktest-tune-short 8 4 99";
  static const size_t lengths[] = {sizeof(text) - 1, sizeof(text) - 3};  // the second drops "99"
  int results[2];
  for (int i = 0; i < 2; i++) results[i] = (int)slabinfo_write(nullptr, text, lengths[i], nullptr);
  KEXPECT_EQ((int)sizeof(text) - 1, results[0]);
  KEXPECT_EQ(-EINVAL, results[1]);
  KEXPECT_EQ(8u, t.c->limit);
  KEXPECT_EQ(99u, t.c->shared);
}

// Counts that do not add up are reported (the harness reads the message) and printed anyway.
KTEST_LATE(slab_tune, accounting_error) {
  test_cache t("ktest-tune-acct", 200);
  KASSERT_TRUE(t.c != nullptr);
  void *o = kmem_cache_alloc(t.c, GFP_KERNEL);
  KASSERT_TRUE(o != nullptr);
  struct kmem_cache_node *n = t.c->node;
  spin_lock_irq(&n->list_lock);
  n->free_objects += 3;
  spin_unlock_irq(&n->list_lock);
  struct slab_usage u = {};
  get_slabinfo(t.c, &u);
  spin_lock_irq(&n->list_lock);
  n->free_objects -= 3;
  spin_unlock_irq(&n->list_lock);
  KEXPECT_EQ(20ul, u.num_objs);
  KEXPECT_EQ(1ul, u.num_slabs);
  KEXPECT_EQ(1ul, u.active_slabs);
  KEXPECT_EQ(120u, u.limit);
  kmem_cache_free(t.c, o);
}
