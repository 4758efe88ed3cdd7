// Native implementations of kernel services for the unit tests.
#include "kernel_fixture.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <vorex/bug.h>
#include <vorex/percpu.h>
#include <vorex/preempt.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>

namespace {
// Empty log, appended to by printk, vprintk and the warn paths; cleared by clear_log and reset.
std::string g_log;
std::mutex g_log_mu;
int g_warnings;
// Allocations still allowed before failure; any negative value means no limit, and reset sets -1.
std::atomic<long> g_allocs_left{-1};
std::atomic<long> g_live{0};
std::vector<rcu_head *> g_rcu;
std::mutex g_rcu_mu;
bool g_in_irq;
unsigned int g_preempt;

bool alloc_allowed() {
  long left = g_allocs_left.load();
  // compare_exchange_weak reloads `left` on failure, so a concurrent decrement is seen on the next
  // pass. With fail_allocs_after(2), two calls succeed (2 to 1, 1 to 0) and the third returns
  // false.
  while (left >= 0) {
    if (left == 0) return false;
    if (g_allocs_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

void log_append(const char *fmt, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  const char *p = buf;
  while (p[0] == '\001' && p[1]) p += 2;
  std::lock_guard<std::mutex> g(g_log_mu);
  g_log += p;
}

// Allocations made inside a scope are on one list, so a suite can release what its test left
// behind; others are not linked, so the leak checker still sees them if they are lost.
// 64 bytes, so every allocation starts on a 64-byte boundary: kernel records that keep a lock on
// a cache line of its own are declared with that alignment.
struct alignas(64) alloc_hdr {
  alloc_hdr *prev, *next;
  size_t size;
  size_t scoped;  // made since begin_allocation_scope()
};
static_assert(sizeof(alloc_hdr) == 64, "allocations stay 64-byte aligned");
alloc_hdr g_allocs = {&g_allocs, &g_allocs, 0, 0};
std::mutex g_allocs_mu;
bool g_scope_open;
}  // namespace

namespace fixture {
const void *user_bad;
size_t user_bad_len;
std::string &log() { return g_log; }
void clear_log() { g_log.clear(); }
int warnings() { return g_warnings; }
void fail_allocs_after(long n) { g_allocs_left = n; }
long live_allocations() { return g_live.load(); }
// Callbacks queued from here on wait for the next call.
void rcu_grace_period() {
  std::vector<rcu_head *> run;
  {
    std::lock_guard<std::mutex> g(g_rcu_mu);
    // The queue is taken out under the lock but run outside it, so a callback can itself call
    // call_rcu without blocking on g_rcu_mu.
    run.swap(g_rcu);
  }
  for (rcu_head *h : run) h->func(h);
}
void set_in_interrupt(bool in) { g_in_irq = in; }
void begin_allocation_scope() {
  std::lock_guard<std::mutex> g(g_allocs_mu);
  g_scope_open = true;
}
void release_scoped_allocations() {
  std::lock_guard<std::mutex> g(g_allocs_mu);
  // Only scoped blocks are on this list; unscoped ones stay live and still count in
  // live_allocations.
  for (alloc_hdr *h = g_allocs.next, *next; h != &g_allocs; h = next) {
    next = h->next;
    g_live--;
    free(h);
  }
  // The list is left empty, so a later kfree of a freed block does not touch the sentinel's old
  // neighbours.
  g_allocs.next = g_allocs.prev = &g_allocs;
}
void reset() {
  clear_log();
  g_warnings = 0;
  g_allocs_left = -1;
  g_in_irq = false;
  g_preempt = 0;
  user_bad = nullptr;
  user_bad_len = 0;
  // Pending RCU callbacks run here, so one test's deferred frees do not carry into the next.
  rcu_grace_period();
}
}  // namespace fixture

// One CPU natively: both per-CPU copies are the variable itself.
unsigned long __per_cpu_offset[NR_CPUS];
int smp_processor_id() { return 0; }
// The nesting count plus 0x10000 while set_in_interrupt(true), so interrupt context reads as
// nonzero even with no preempt_disable.
unsigned int preempt_count() { return g_preempt + (g_in_irq ? 0x10000u : 0); }
void preempt_disable() { g_preempt++; }
void preempt_enable() { g_preempt--; }
void preempt_enable_no_resched() { g_preempt--; }

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_append(fmt, ap);
  va_end(ap);
  return 0;
}
int vprintk(const char *fmt, va_list ap) {
  log_append(fmt, ap);
  return 0;
}
void panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "Kernel panic - not syncing: ");
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  // Unlike warnings, a panic ends the test process.
  abort();
}
void vx_assert_fail(const char *file, int line, const char *expr) {
  fprintf(stderr, "assertion failed at %s:%d: %s\n", file, line, expr);
  abort();
}
void warn_slowpath_null(const char *file, int line) {
  g_warnings++;
  printk("WARNING: at %s:%d\n", file, line);
}
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  g_warnings++;
  printk("WARNING: at %s:%d\n", file, line);
  va_list ap;
  va_start(ap, fmt);
  log_append(fmt, ap);
  va_end(ap);
}

void *__kmalloc(size_t size, gfp_t flags) {
  if (!alloc_allowed()) return nullptr;
  // The header plus at least one byte, rounded up to 64: size 10 gives 64 + 10 + 63 = 137, masked
  // to 128; size 0 also gives 128. aligned_alloc needs a size that is a multiple of the alignment.
  size_t total = (sizeof(alloc_hdr) + (size ? size : 1) + 63) & ~(size_t)63;
  auto *h = static_cast<alloc_hdr *>(aligned_alloc(alignof(alloc_hdr), total));
  if (!h) return nullptr;
  h->size = size;
  // Only the caller's bytes are zeroed; the padding up to `total` is left as allocated.
  if (flags & __GFP_ZERO) memset(h + 1, 0, size);
  {
    std::lock_guard<std::mutex> g(g_allocs_mu);
    // Whether the block is scoped is fixed at allocation, so kfree and release_scoped_allocations
    // agree on whether it is linked.
    h->scoped = g_scope_open;
    h->prev = h->next = nullptr;
    if (h->scoped) {
      h->prev = &g_allocs;
      h->next = g_allocs.next;
      g_allocs.next->prev = h;
      g_allocs.next = h;
    }
  }
  g_live++;
  // The caller's pointer sits just past the header, on a 64-byte boundary; kfree and ksize step
  // back one header to find it.
  return h + 1;
}
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long) { return __kmalloc(size, flags); }
void kfree(const void *obj) {
  if (!obj) return;
  auto *h = const_cast<alloc_hdr *>(static_cast<const alloc_hdr *>(obj) - 1);
  {
    std::lock_guard<std::mutex> g(g_allocs_mu);
    if (h->scoped) {
      h->prev->next = h->next;
      h->next->prev = h->prev;
    }
  }
  g_live--;
  free(h);
}
size_t ksize(const void *obj) { return obj ? (static_cast<const alloc_hdr *>(obj) - 1)->size : 0; }
void *krealloc(const void *obj, size_t n, gfp_t flags) {
  void *p = __kmalloc(n, flags);
  // Copies the smaller of the old recorded size and `n`; a null `obj` makes this a plain
  // allocation.
  if (p && obj) memcpy(p, obj, ksize(obj) < n ? ksize(obj) : n);
  // The old block is freed only if the new one was obtained; on failure the caller keeps `obj`.
  if (p) kfree(obj);
  return p;
}
void *vmalloc(unsigned long size) { return __kmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return __kmalloc(size, GFP_KERNEL | __GFP_ZERO); }
void vfree(const void *p) { kfree(p); }
void kvfree(const void *p) { kfree(p); }

// Caches stay on a list until destroyed, as the slab keeps them (a set-up call run twice by a
// test makes a second cache; the first is not lost).
struct kmem_cache {
  size_t size;
  void (*ctor)(void *);
  kmem_cache *prev, *next;
};
static kmem_cache g_caches = {0, nullptr, &g_caches, &g_caches};
static std::mutex g_caches_mu;
// The name, alignment and flags are not used; only size and ctor shape the allocations.
kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*ctor)(void *)) {
  std::lock_guard<std::mutex> g(g_caches_mu);
  auto *c = new kmem_cache{size, ctor, &g_caches, g_caches.next};
  g_caches.next->prev = c;
  g_caches.next = c;
  return c;
}
void kmem_cache_destroy(kmem_cache *c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(g_caches_mu);
    c->prev->next = c->next;
    c->next->prev = c->prev;
  }
  delete c;
}
void *kmem_cache_alloc(kmem_cache *c, gfp_t flags) {
  void *p = __kmalloc(c->size, flags);
  // The constructor runs on every allocation from the cache, not once per object lifetime.
  if (p && c->ctor) c->ctor(p);
  return p;
}
void kmem_cache_free(kmem_cache *, void *p) { kfree(p); }

// Locks spin for real, so tests that use threads see mutual exclusion.
void _raw_spin_lock(raw_spinlock_t *l) {
  u32 expect = 0;
  // A failed compare-exchange writes the lock's current value into `expect`, so it is reset to 0
  // before the next try.
  while (!__atomic_compare_exchange_n(&l->lock, &expect, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    expect = 0;
}
void _raw_spin_unlock(raw_spinlock_t *l) { __atomic_store_n(&l->lock, 0, __ATOMIC_RELEASE); }
int _raw_spin_trylock(raw_spinlock_t *l) {
  u32 expect = 0;
  return __atomic_compare_exchange_n(&l->lock, &expect, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
void _raw_spin_lock_irq(raw_spinlock_t *l) { _raw_spin_lock(l); }
void _raw_spin_unlock_irq(raw_spinlock_t *l) { _raw_spin_unlock(l); }
// No interrupt state exists natively, so the saved flags are always 0 and the restore ignores
// them.
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l) { _raw_spin_lock(l); return 0; }
void _raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long) { _raw_spin_unlock(l); }
void _raw_spin_lock_bh(raw_spinlock_t *l) { _raw_spin_lock(l); }
void _raw_spin_unlock_bh(raw_spinlock_t *l) { _raw_spin_unlock(l); }
bool raw_spin_is_locked(raw_spinlock_t *l) { return __atomic_load_n(&l->lock, __ATOMIC_RELAXED) != 0; }

void call_rcu(rcu_head *h, rcu_callback_t f) {
  h->func = f;
  std::lock_guard<std::mutex> g(g_rcu_mu);
  g_rcu.push_back(h);
}
void call_rcu_sched(rcu_head *h, rcu_callback_t f) { call_rcu(h, f); }
// Every synchronize and barrier call runs the queued callbacks at once instead of waiting.
void synchronize_rcu() { fixture::rcu_grace_period(); }
void synchronize_sched() { fixture::rcu_grace_period(); }
void rcu_barrier() { fixture::rcu_grace_period(); }

namespace {
// How many of the n bytes at `user` can be reached before the faulting range.
unsigned long user_ok_prefix(const void *user, unsigned long n) {
  const char *p = static_cast<const char *>(user), *bad = static_cast<const char *>(fixture::user_bad);
  // With bad = 1000 and user_bad_len = 10, a range at 995 of 8 bytes returns 5; with user_bad null
  // the whole `n` is returned.
  for (unsigned long i = 0; i < n; i++)
    if (bad && p + i >= bad && p + i < bad + fixture::user_bad_len) return i;
  return n;
}
}  // namespace

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  unsigned long ok = user_ok_prefix(to, n);
  memcpy(to, from, ok);
  // Returns the bytes not copied, 0 on full success, as the kernel interface does.
  return n - ok;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  unsigned long ok = user_ok_prefix(from, n);
  memcpy(to, from, ok);
  // Bytes past the fault are zeroed, so the destination never keeps stale data.
  memset(static_cast<char *>(to) + ok, 0, n - ok);
  return n - ok;
}
unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n) {
  unsigned long ok = user_ok_prefix(from, n);
  memcpy(to, from, ok);
  return n - ok;
}
long strnlen_user(const char *s, long n) {
  for (long i = 0; i < n; i++) {
    // A fault returns 0; otherwise the result counts the terminator, and n + 1 means none was
    // found within n bytes.
    if (user_ok_prefix(s + i, 1) == 0) return 0;
    if (!s[i]) return i + 1;
  }
  return n + 1;
}
long strncpy_from_user(char *dst, const char *src, long n) {
  for (long i = 0; i < n; i++) {
    if (user_ok_prefix(src + i, 1) == 0) return -14;  // EFAULT
    dst[i] = src[i];
    // Returns the length without the terminator; n means the buffer filled with no terminator
    // copied.
    if (!src[i]) return i;
  }
  return n;
}
unsigned long clear_user(void *to, unsigned long n) {
  unsigned long ok = user_ok_prefix(to, n);
  memset(to, 0, ok);
  return n - ok;
}
