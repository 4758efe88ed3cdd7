// In-kernel checks of memory pools with real sleeping tasks, DMA pools over coherent memory and
// zsmalloc's per-CPU mapping buffer.
#include <vorex/completion.h>
#include <vorex/device.h>
#include <vorex/dmapool.h>
#include <vorex/errno.h>
#include <vorex/jiffies.h>
#include <vorex/ktest.h>
#include <vorex/mempool.h>
#include <vorex/pid.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/zsmalloc.h>

#include "../zsmalloc_internal.h"
#include "sysfs_file.h"

namespace {

// ---- Memory pools ----

bool allocator_works;
int element_store[8];
int next_element;

void *test_alloc(gfp_t, void *) {
  if (!allocator_works) return nullptr;
  return &element_store[next_element++ % 8];
}
void test_free(void *, void *) {}

struct sleeper {
  mempool_t *pool;
  void *got;
  unsigned long started, returned;
  struct completion done;
};

int sleeper_fn(void *arg) {
  struct sleeper *s = static_cast<struct sleeper *>(arg);
  s->started = jiffies;
  s->got = mempool_alloc(s->pool, GFP_KERNEL);
  s->returned = jiffies;
  complete(&s->done);
  ktest_park();
}

// Starts a task that allocates from the pool and lets it run until it sleeps in the pool.
struct task_struct *start_sleeper(struct sleeper *s) {
  init_completion(&s->done);
  s->got = nullptr;
  pid_t nr = kernel_thread(sleeper_fn, s, 0);
  if (nr < 0) return nullptr;
  struct task_struct *t = nullptr;
  for (int i = 0; i < 1000 && !(t && t->state == TASK_UNINTERRUPTIBLE && s->started); i++) {
    t = find_task_by_vpid(nr);
    schedule_timeout_uninterruptible(1);
  }
  return t;
}

}  // namespace

KTEST_LATE(mempool, sleeping_caller_wakes_on_free) {
  allocator_works = true;
  mempool_t *pool = mempool_create(1, test_alloc, test_free, nullptr);
  KASSERT_TRUE(pool != nullptr);
  allocator_works = false;
  void *held = mempool_alloc(pool, GFP_KERNEL);
  KASSERT_TRUE(held != nullptr);
  KEXPECT_TRUE(mempool_alloc(pool, GFP_ATOMIC) == nullptr);

  static struct sleeper s;
  s.pool = pool;
  struct task_struct *t = start_sleeper(&s);
  KASSERT_TRUE(t != nullptr);
  KEXPECT_EQ(TASK_UNINTERRUPTIBLE, t->state);
  KEXPECT_TRUE(s.got == nullptr);
  mempool_free(held, pool);
  wait_for_completion(&s.done);
  KEXPECT_TRUE(s.got == held);
  // Woken by the free, long before the time-out.
  KEXPECT_TRUE(s.returned - s.started < 1000);
  mempool_free(s.got, pool);
  mempool_destroy(pool);
}

KTEST_LATE(mempool, sleeping_caller_retries_after_five_seconds) {
  allocator_works = true;
  mempool_t *pool = mempool_create(1, test_alloc, test_free, nullptr);
  KASSERT_TRUE(pool != nullptr);
  allocator_works = false;
  void *held = mempool_alloc(pool, GFP_KERNEL);

  static struct sleeper s;
  s.pool = pool;
  struct task_struct *t = start_sleeper(&s);
  KASSERT_TRUE(t != nullptr);
  // Nothing is freed and nobody wakes it: the allocator's recovery is found by the time-out.
  allocator_works = true;
  wait_for_completion(&s.done);
  KEXPECT_TRUE(s.got != nullptr && s.got != held);
  // The timer wheel rounds a 5000-jiffy expiry up to its level's 512-jiffy granularity.
  KEXPECT_TRUE(s.returned - s.started >= 5000);
  KEXPECT_TRUE(s.returned - s.started <= 5000 + 512 + 10);
  mempool_free(held, pool);
  mempool_destroy(pool);
}

KTEST_LATE(mempool, ready_made_pools) {
  mempool_t *k = mempool_create_kmalloc_pool(2, 100);
  mempool_t *p = mempool_create_page_pool(2, 1);
  KASSERT_TRUE(k != nullptr && p != nullptr);
  void *e = mempool_alloc(k, GFP_KERNEL);
  KEXPECT_TRUE(ksize(e) >= 100);
  mempool_free(e, k);
  struct page *pg = static_cast<struct page *>(mempool_alloc(p, GFP_KERNEL));
  KEXPECT_TRUE(pg != nullptr);
  mempool_free(pg, p);
  mempool_destroy(k);
  mempool_destroy(p);
}

// ---- DMA pools ----

namespace {

void pool_test_dev_release(struct device *dev) { kfree(dev); }

// A registered device at /sys/devices/pooltest<N> for the case, removed at its end.
struct pool_test_dev {
  struct device *dev;
  pool_test_dev() {
    static int nr;
    dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    device_initialize(dev);
    dev->release = pool_test_dev_release;
    dev_set_name(dev, "pooltest%d", nr++);
    if (device_add(dev)) {
      put_device(dev);
      dev = nullptr;
    }
  }
  ~pool_test_dev() {
    if (dev) device_unregister(dev);
  }
};

// The device's "pools" text read through sysfs, or "" when it has no such file.
const char *pools_text(struct device *dev) {
  static char buf[4096];
  char path[64];
  snprintf(path, sizeof(path), "devices/%s/pools", dev_name(dev));
  if (sysfs_file_read(path, buf, sizeof(buf)) < 0) buf[0] = '\0';
  return buf;
}

}  // namespace

KTEST_LATE(dmapool, default_boundary_skips_the_last_block) {
  pool_test_dev holder;
  struct device *dev = holder.dev;
  KASSERT_TRUE(dev != nullptr);
  struct dma_pool *pool = dma_pool_create("ktest64", dev, 64, 0, 0);
  KASSERT_TRUE(pool != nullptr);
  dma_addr_t first, dma;
  char *base = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &first));
  KASSERT_TRUE(base != nullptr);
  KEXPECT_EQ(0u, first % 4096);
  for (int i = 1; i < 63; i++) {
    char *v = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &dma));
    KEXPECT_EQ(first + (dma_addr_t)(i * 64), dma);
    KEXPECT_TRUE(v == base + i * 64);
  }
  // The 64th block comes from a second page: offset 4032 is never handed out.
  char *v = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL | __GFP_ZERO, &dma));
  KEXPECT_TRUE(first / 4096 != dma / 4096);
  KEXPECT_EQ(0, (int)v[0] | (int)v[63]);

  char want[256];
  snprintf(want, sizeof(want), "poolinfo - 0.1\n%-16s %4u %4zu %4zu %2u\n", "ktest64", 64u, (size_t)128, (size_t)64, 2u);
  KEXPECT_EQ(0, strcmp(want, pools_text(dev)));

  // A freed block comes back first from its page.
  dma_addr_t again;
  dma_pool_free(pool, v, dma);
  KEXPECT_TRUE(dma_pool_alloc(pool, GFP_ATOMIC, &again) == v);
  KEXPECT_EQ(dma, again);
  dma_pool_destroy(pool);
  // The last pool of the device takes its file along.
  KEXPECT_EQ(0, strcmp("", pools_text(dev)));
}

KTEST_LATE(dmapool, boundaries_and_sizes) {
  pool_test_dev holder;
  struct device *dev = holder.dev;
  KASSERT_TRUE(dev != nullptr);
  struct dma_pool *pool = dma_pool_create("ktest96", dev, 96, 0, 1024);
  KASSERT_TRUE(pool != nullptr);
  dma_addr_t first, dma;
  dma_pool_alloc(pool, GFP_KERNEL, &first);
  for (int i = 1; i < 40; i++) {
    dma_pool_alloc(pool, GFP_KERNEL, &dma);
    unsigned want = (unsigned)(i / 10 * 1024 + i % 10 * 96);
    KEXPECT_EQ(want, (unsigned)(dma - first));
  }
  dma_pool_alloc(pool, GFP_KERNEL, &dma);
  KEXPECT_TRUE(first / 4096 != dma / 4096);

  struct dma_pool *small = dma_pool_create("ktest3", dev, 3, 8, 0);
  KASSERT_TRUE(small != nullptr);
  KEXPECT_EQ(8u, small->size);
  dma_pool_alloc(small, GFP_KERNEL, &first);
  dma_pool_alloc(small, GFP_KERNEL, &dma);
  KEXPECT_EQ(8u, (unsigned)(dma - first));
  // Newest pool first in the text.
  KEXPECT_TRUE(strstr(pools_text(dev), "ktest3") < strstr(pools_text(dev), "ktest96"));

  KEXPECT_TRUE(dma_pool_create("bad", dev, 64, 3, 0) == nullptr);
  KEXPECT_TRUE(dma_pool_create("bad", dev, 0, 0, 0) == nullptr);
  KEXPECT_TRUE(dma_pool_create("bad", dev, 64, 0, 32) == nullptr);
  KEXPECT_TRUE(dma_pool_create("bad", dev, 64, 0, 100) == nullptr);
  // A boundary beyond the allocation: blocks follow each other until the page is used up, and
  // none runs past its page (3936 is the last that ends before 4096 by the usual rule).
  struct dma_pool *wide = dma_pool_create("ktestwide", dev, 96, 0, 8192);
  KASSERT_TRUE(wide != nullptr);
  dma_pool_alloc(wide, GFP_KERNEL, &first);
  KEXPECT_EQ(0u, first % 4096);
  int on_first_page = 1;
  for (int i = 1; i < 100; i++) {
    dma_pool_alloc(wide, GFP_KERNEL, &dma);
    KEXPECT_TRUE(dma % 4096 + 96 <= 4096);
    if (dma / 4096 != first / 4096) break;
    KEXPECT_EQ((unsigned)i * 96, (unsigned)(dma - first));
    on_first_page++;
  }
  KEXPECT_TRUE(first / 4096 != dma / 4096);
  KEXPECT_EQ(42, on_first_page);
  dma_pool_destroy(wide);
  dma_pool_destroy(small);
  dma_pool_destroy(pool);
  dma_pool_destroy(nullptr);
}

KTEST_LATE(dmapool, bad_frees_change_nothing) {
  pool_test_dev holder;
  struct device *dev = holder.dev;
  KASSERT_TRUE(dev != nullptr);
  struct dma_pool *pool = dma_pool_create("ktbad", dev, 32, 0, 0);
  KASSERT_TRUE(pool != nullptr);
  dma_addr_t d0, d1, d2;
  char *v0 = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &d0));
  char *v1 = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &d1));
  char *v2 = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &d2));
  KASSERT_TRUE(v0 && v1 && v2);
  // A bus address outside every page.
  dma_pool_free(pool, reinterpret_cast<void *>(0x1234), 0x1000);
  // A CPU address of another block, one inside a block, and one outside the page.
  dma_pool_free(pool, v2, d1);
  dma_pool_free(pool, v1 + 4, d1 + 4);
  dma_pool_free(pool, v1 + 4096, d1);
  char line[64];
  snprintf(line, sizeof(line), "%-16s %4u ", "ktbad", 3u);
  KEXPECT_TRUE(strstr(pools_text(dev), line) != nullptr);
  // Each remaining block is still handed out exactly once.
  dma_addr_t seen[126];
  int n = 0;
  for (; n < 126; n++) {
    char *v = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &seen[n]));
    if (!v || seen[n] - d0 >= 4096) break;
    KEXPECT_TRUE(v == v0 + (seen[n] - d0));
    KEXPECT_TRUE(seen[n] != d0 && seen[n] != d1 && seen[n] != d2);
    for (int j = 0; j < n; j++) KEXPECT_TRUE(seen[j] != seen[n]);
  }
  KEXPECT_EQ(124, n);  // 127 blocks of 32 bytes fit before the boundary rule stops the page
  dma_pool_destroy(pool);
}

KTEST_LATE(dmapool, busy_pages_stay_and_managed_pools_go) {
  pool_test_dev holder;
  struct device *dev = holder.dev;
  KASSERT_TRUE(dev != nullptr);
  struct dma_pool *busy = dma_pool_create("ktbusy", dev, 128, 0, 0);
  KASSERT_TRUE(busy != nullptr);
  dma_addr_t dma;
  char *v = static_cast<char *>(dma_pool_alloc(busy, GFP_KERNEL, &dma));
  memset(v, 0x77, 128);
  dma_pool_destroy(busy);
  // The busy page is reported and left allocated: the device may still be using it.
  KEXPECT_EQ(0x77, v[127]);

  struct dma_pool *m = dmam_pool_create("ktmanaged", dev, 16, 0, 0);
  KASSERT_TRUE(m != nullptr);
  KEXPECT_TRUE(strstr(pools_text(dev), "ktmanaged") != nullptr);
  dmam_pool_destroy(m);
  KEXPECT_EQ(0, strcmp("", pools_text(dev)));
  m = dmam_pool_create("ktmanaged", dev, 16, 0, 0);
  KASSERT_TRUE(m != nullptr);
  devres_release_all(dev);  // the driver detaches
  KEXPECT_EQ(0, strcmp("", pools_text(dev)));
}

// ---- zsmalloc ----

KTEST_LATE(zsmalloc, straddling_object_uses_this_cpus_buffer) {
  struct zs_pool *pool = zs_create_pool("ktest");
  KASSERT_TRUE(pool != nullptr);
  unsigned long h[43];
  for (auto &x : h) x = zs_malloc(pool, 92, GFP_KERNEL);
  KEXPECT_EQ(3u, zs_get_total_pages(pool));
  char *p = static_cast<char *>(zs_map_object(pool, h[42], ZS_MM_WO));
  // Not a direct-map address: the buffer of this CPU.
  for (int i = 0; i < 92; i++) p[i] = (char)(0x40 + i);
  zs_unmap_object(pool, h[42]);
  p = static_cast<char *>(zs_map_object(pool, h[42], ZS_MM_RO));
  bool same = true;
  for (int i = 0; i < 92; i++) same &= p[i] == (char)(0x40 + i);
  p[0] = 0;
  zs_unmap_object(pool, h[42]);
  KEXPECT_TRUE(same);
  p = static_cast<char *>(zs_map_object(pool, h[42], ZS_MM_RO));
  KEXPECT_EQ(0x40, (int)p[0]);
  zs_unmap_object(pool, h[42]);
  char *q = static_cast<char *>(zs_map_object(pool, h[0], ZS_MM_RO));
  zs_unmap_object(pool, h[0]);
  KEXPECT_TRUE(p != q + 42 * 96);
  for (auto x : h) zs_free(pool, x);
  KEXPECT_EQ(0u, zs_get_total_pages(pool));
  zs_destroy_pool(pool);
}
