// In-kernel checks of the page cache on a test mapping, on both hardware threads: racing
// insertions, lookups racing with deletion and replacement, page-lock sleeps and wake-ups, the
// killable and timed waits, the fault path's lock-or-retry, and the whole-system LRU drain.
#include <asm/thread_info_offsets.h>
#include <vorex/completion.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/jiffies.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagevec.h>
#include <vorex/radix-tree.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/smp.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>

#include "cpu_thread.h"
#include "log_scan.h"
#include "task_scan.h"
#include "wait_until.h"

namespace {

// A mapping of a minimal inode of the test's own, whose operations count their calls.
struct test_file {
  struct inode inode;
  struct address_space mapping;
};
int g_releasepage_calls;
int g_freepage_calls;
int test_readpage(struct file *, struct page *page) {
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}
int test_releasepage(struct page *, gfp_t) {
  g_releasepage_calls++;
  return 1;
}
void test_freepage(struct page *) { __atomic_fetch_add(&g_freepage_calls, 1, __ATOMIC_SEQ_CST); }
const struct address_space_operations test_aops = {
    .readpage = test_readpage, .releasepage = test_releasepage, .freepage = test_freepage};

void init_test_file(struct test_file *f) {
  memset(f, 0, sizeof(*f));
  f->inode.i_mode = S_IFREG | 0644;
  f->inode.i_mapping = &f->mapping;
  f->mapping.host = &f->inode;
  INIT_RADIX_TREE(&f->mapping.page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
  spin_lock_init(&f->mapping.tree_lock);
  f->mapping.a_ops = &test_aops;
  mapping_set_gfp_mask(&f->mapping, GFP_KERNEL);
}

// Removes every page still cached (each holding only the cache's reference besides the test's).
void drop_all(struct address_space *mapping) {
  struct page *p;
  for (unsigned long i = 0; i < 16; i++) {
    if (!(p = find_get_entry(mapping, i)) || radix_tree_exceptional_entry(p)) continue;
    lock_page(p);
    delete_from_page_cache(p);
    unlock_page(p);
    put_page(p);
  }
}

// Every CPU's pending delta included: the global counter folds by threshold.
long file_pages() { return (long)node_page_state_snapshot(&contig_page_data, NR_FILE_PAGES); }

// ---- Two threads inserting at one index ----

struct insert_race {
  struct address_space *mapping;
  struct page *page[2];
  int result[2];
  atomic_t ready;
  struct completion done[2];
};

int insert_one(void *arg, int who) {
  auto *r = (struct insert_race *)arg;
  atomic_inc(&r->ready);
  while (atomic_read(&r->ready) < 2) barrier();
  __SetPageLocked(r->page[who]);
  r->result[who] = add_to_page_cache_locked(r->page[who], r->mapping, 3, GFP_KERNEL);
  unlock_page(r->page[who]);
  complete(&r->done[who]);
  return 0;
}
int insert_a(void *arg) { return insert_one(arg, 0); }
int insert_b(void *arg) { return insert_one(arg, 1); }

}  // namespace

KTEST_LATE(pagecache, racing_inserts_at_one_index) {
  static struct test_file f;
  for (int round = 0; round < 20; round++) {
    init_test_file(&f);
    long before = file_pages();
    struct insert_race r = {};
    r.mapping = &f.mapping;
    for (int i = 0; i < 2; i++) {
      r.page[i] = alloc_page(GFP_KERNEL);
      KASSERT_TRUE(r.page[i]);
      init_completion(&r.done[i]);
    }
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(0, insert_a, &r, "pc-insert-a")));
    KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(1, insert_b, &r, "pc-insert-b")));
    wait_for_completion(&r.done[0]);
    wait_for_completion(&r.done[1]);
    KEXPECT_EQ(-EEXIST, r.result[0] + r.result[1]);
    KEXPECT_TRUE(r.result[0] == 0 || r.result[1] == 0);
    int winner = r.result[0] == 0 ? 0 : 1;
    KEXPECT_EQ(2, page_count(r.page[winner]));
    KEXPECT_EQ(1, page_count(r.page[1 - winner]));
    KEXPECT_TRUE(r.page[1 - winner]->mapping == nullptr);
    KEXPECT_EQ(1ul, f.mapping.nrpages);
    KEXPECT_EQ(before + 1, file_pages());
    drop_all(&f.mapping);
    KEXPECT_EQ(before, file_pages());
    for (int i = 0; i < 2; i++) {
      KEXPECT_EQ(1, page_count(r.page[i]));
      put_page(r.page[i]);
    }
  }
}

// ---- Lookups racing with deletion and replacement ----

namespace {

constexpr int kPool = 6;
constexpr int kRounds = 1000;

struct lookup_race {
  struct address_space *mapping;
  struct page *pool[kPool];
  volatile bool stop;
  int hits, bad_count, foreign;
  struct completion done;
};

bool in_pool(struct lookup_race *r, struct page *p) {
  for (auto *q : r->pool)
    if (q == p) return true;
  return false;
}

int lookup_loop(void *arg) {
  auto *r = (struct lookup_race *)arg;
  while (!r->stop) {
    struct page *p = find_get_entry(r->mapping, 0);
    if (!p) continue;
    r->hits++;
    // The pool's own reference and this lookup's: a page freed under the lookup would show less.
    if (page_count(p) < 2) r->bad_count++;
    if (!in_pool(r, p)) r->foreign++;
    put_page(p);
  }
  complete(&r->done);
  return 0;
}

}  // namespace

KTEST_LATE(pagecache, lookup_races_delete_and_replace) {
  static struct test_file f;
  init_test_file(&f);
  static struct lookup_race r;
  memset(&r, 0, sizeof(r));
  r.mapping = &f.mapping;
  init_completion(&r.done);
  for (auto &p : r.pool) {
    p = alloc_page(GFP_KERNEL);
    KASSERT_TRUE(p);
  }
  long before = file_pages();
  int freed_before = g_freepage_calls;
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), lookup_loop, &r, "pc-lookup")));

  u32 seed = 0x5eed58;
  struct page *cur = nullptr;
  int deletions = 0;
  for (int round = 0; round < kRounds; round++) {
    seed = seed * 1103515245u + 12345u;
    struct page *next = r.pool[(seed >> 16) % kPool];
    if (next == cur) continue;
    if (!cur) {
      __SetPageLocked(next);
      KEXPECT_EQ(0, add_to_page_cache_locked(next, &f.mapping, 0, GFP_KERNEL));
      unlock_page(next);
      cur = next;
    } else if ((seed >> 8) & 1) {
      KASSERT_TRUE(trylock_page(cur));
      __SetPageLocked(next);
      KEXPECT_EQ(0, replace_page_cache_page(cur, next, GFP_KERNEL));
      unlock_page(next);
      unlock_page(cur);
      cur = next;
      deletions++;
    } else {
      KASSERT_TRUE(trylock_page(cur));
      delete_from_page_cache(cur);
      unlock_page(cur);
      cur = nullptr;
      deletions++;
    }
    if (round % 64 == 0) schedule_timeout_uninterruptible(1);
  }
  if (cur) {
    lock_page(cur);
    delete_from_page_cache(cur);
    unlock_page(cur);
    deletions++;
  }
  r.stop = true;
  wait_for_completion(&r.done);
  KEXPECT_TRUE(r.hits > 0);
  KEXPECT_EQ(0, r.bad_count);
  KEXPECT_EQ(0, r.foreign);
  KEXPECT_EQ(deletions, g_freepage_calls - freed_before);
  KEXPECT_EQ(0ul, f.mapping.nrpages);
  KEXPECT_EQ(before, file_pages());
  // Nothing leaked: only the pool's own reference is left on each page.
  for (auto *p : r.pool) {
    KEXPECT_EQ(1, page_count(p));
    put_page(p);
  }
}

// ---- Page locks and waits ----

namespace {

struct lock_waiter {
  struct page *page;
  volatile int state;  // 0 not started, 1 about to lock, 2 got the lock
  struct completion done;
};

int lock_then_unlock(void *arg) {
  auto *w = (struct lock_waiter *)arg;
  w->state = 1;
  lock_page(w->page);
  w->state = 2;
  unlock_page(w->page);
  complete(&w->done);
  return 0;
}

struct task_struct *g_waiter_task;

void set_fatal_signal(bool on) {
  volatile u32 *ti_flags = (volatile u32 *)((char *)current->stack + TI_FLAGS);
  if (on) {
    current->pending.signal.sig[0] |= 1ul << (9 - 1);  // SIGKILL
    *ti_flags = *ti_flags | (1u << TIF_SIGPENDING);
  } else {
    current->pending.signal.sig[0] &= ~(1ul << (9 - 1));
    *ti_flags = *ti_flags & ~(1u << TIF_SIGPENDING);
  }
}

int unlock_later(void *arg) {
  schedule_timeout_uninterruptible(3);
  unlock_page((struct page *)arg);
  return 0;
}

}  // namespace

KTEST_LATE(pagecache, lock_sleeps_until_unlock) {
  struct page *p = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(p);
  lock_page(p);
  struct lock_waiter w = {p, 0, {}};
  init_completion(&w.done);
  g_waiter_task = ktest_cpu::start_on(ktest_cpu::other_cpu(), lock_then_unlock, &w, "pc-locker");
  KASSERT_TRUE(!IS_ERR(g_waiter_task));
  KASSERT_WITHIN(100, w.state == 1 && waitqueue_active(page_waitqueue(p)));
  // Still asleep a while later: nothing but the unlock may wake it.
  schedule_timeout_uninterruptible(5);
  KEXPECT_EQ(1, (int)w.state);
  unlock_page(p);
  KEXPECT_WITHIN(100, w.state == 2);
  wait_for_completion(&w.done);
  KEXPECT_TRUE(!PageLocked(p));
  put_page(p);
}

KTEST_LATE(pagecache, killable_and_timed_waits) {
  struct page *p = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(p);
  lock_page(p);
  set_fatal_signal(true);
  KEXPECT_EQ(-EINTR, __lock_page_killable(p));
  KEXPECT_EQ(-EINTR, wait_on_page_bit_killable(p, PG_locked));
  set_fatal_signal(false);
  KEXPECT_TRUE(PageLocked(p));
  unlock_page(p);

  // A flag that stays set past the deadline.
  SetPageWriteback(p);
  unsigned long start = jiffies;
  KEXPECT_EQ(-EAGAIN, wait_on_page_bit_killable_timeout(p, PG_writeback, 3));
  KEXPECT_TRUE(jiffies - start >= 3);
  ClearPageWriteback(p);
  KEXPECT_EQ(0, wait_on_page_bit_killable_timeout(p, PG_writeback, 3));
  put_page(p);
}

KTEST_LATE(pagecache, lock_or_retry_and_the_mmap_lock) {
  static struct mm_struct mm;
  init_rwsem(&mm.mmap_sem);
  struct page *p = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(p);

  lock_page(p);
  down_read(&mm.mmap_sem);
  KEXPECT_EQ(0, __lock_page_or_retry(p, &mm, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT));
  KEXPECT_EQ(0, down_write_trylock(&mm.mmap_sem));
  up_read(&mm.mmap_sem);

  // Retry allowed: the mmap lock goes, the wait lasts until the page is unlocked.
  down_read(&mm.mmap_sem);
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(ktest_cpu::other_cpu(), unlock_later, p, "pc-unlocker")));
  KEXPECT_EQ(0, __lock_page_or_retry(p, &mm, FAULT_FLAG_ALLOW_RETRY));
  KEXPECT_TRUE(!PageLocked(p));
  KEXPECT_EQ(1, down_write_trylock(&mm.mmap_sem));
  up_write(&mm.mmap_sem);

  // Without retry the page is locked and the mmap lock kept.
  down_read(&mm.mmap_sem);
  KEXPECT_EQ(1, __lock_page_or_retry(p, &mm, 0));
  KEXPECT_TRUE(PageLocked(p));
  KEXPECT_EQ(0, down_write_trylock(&mm.mmap_sem));
  up_read(&mm.mmap_sem);
  unlock_page(p);
  put_page(p);
}

KTEST_LATE(pagecache, release_and_free_hooks) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(p);
  KASSERT_EQ(0, add_to_page_cache_lru(p, &f.mapping, 2, GFP_KERNEL));
  int released = g_releasepage_calls, freed = g_freepage_calls;
  SetPageWriteback(p);
  KEXPECT_EQ(0, try_to_release_page(p, GFP_KERNEL));
  KEXPECT_EQ(released, g_releasepage_calls);  // a page under writeback is never released
  ClearPageWriteback(p);
  KEXPECT_EQ(1, try_to_release_page(p, GFP_KERNEL));
  KEXPECT_EQ(released + 1, g_releasepage_calls);
  delete_from_page_cache(p);
  KEXPECT_EQ(freed + 1, g_freepage_calls);
  unlock_page(p);
  put_page(p);
}

// ---- The whole-system drain ----

namespace {
struct add_on_cpu {
  struct page *page;
  struct completion added, go;
};
int add_and_wait(void *arg) {
  auto *a = (struct add_on_cpu *)arg;
  lru_cache_add(a->page);
  complete(&a->added);
  wait_for_completion(&a->go);
  return 0;
}
}  // namespace

KTEST_LATE(pagecache, drain_all_empties_both_cpus) {
  struct page *mine = alloc_page(GFP_KERNEL);
  static struct add_on_cpu other;
  other.page = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(mine && other.page);
  init_completion(&other.added);
  init_completion(&other.go);
  // Start from empty vectors: one that earlier work left nearly full would drain on the add.
  lru_add_drain_all();
  int me = get_cpu();
  put_cpu();
  KASSERT_TRUE(!IS_ERR(ktest_cpu::start_on(1 - me, add_and_wait, &other, "pc-adder")));
  wait_for_completion(&other.added);
  lru_cache_add(mine);
  KEXPECT_TRUE(lru_vectors_pending(0) && lru_vectors_pending(1));
  lru_add_drain_all();
  KEXPECT_TRUE(!lru_vectors_pending(0));
  KEXPECT_TRUE(!lru_vectors_pending(1));
  KEXPECT_TRUE(PageLRU(mine) && PageLRU(other.page));
  complete(&other.go);
  put_page(mine);
  put_page(other.page);
}

// ---- A still-mapped page deleted: a bug report (run alone) ----

KTEST_ALONE(pagecache_bad, mapped_page_deleted) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(p);
  KASSERT_EQ(0, add_to_page_cache_lru(p, &f.mapping, 1, GFP_KERNEL));
  atomic_set(&p->page_map_count, 0);
  u64 from = log_seq_now();
  delete_from_page_cache(p);
  char line[96];
  snprintf(line, sizeof(line), "BUG: Bad page cache in process %s  pfn:%05lx", current->comm, page_to_pfn(p));
  KEXPECT_TRUE(log_has(from, line));
  KEXPECT_TRUE(log_has(from, "still mapped when deleted"));
  KEXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
  // The mapping was not exiting: the map count stays for its owner to take down.
  KEXPECT_TRUE(page_mapped(p));
  atomic_set(&p->page_map_count, -1);
  unlock_page(p);
  put_page(p);
}

// ---- Start-up ----

KTEST_LATE(pagecache, boot_hooks) {
  // Both workqueues serve memory reclaim: each keeps a rescuer thread of its name.
  KEXPECT_TRUE(lru_add_drain_wq != nullptr);
  KEXPECT_TRUE(thread_named("lru-add-drain"));
  KEXPECT_TRUE(thread_named("vmstat"));
  // The default board has far more than 16 MB.
  KEXPECT_EQ(3, page_cluster);
  KEXPECT_EQ(32ul, ratelimit_pages);
}

KTEST_LATE(pagecache, endio_completes_reads_and_writes) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = alloc_page(GFP_KERNEL);
  KASSERT_TRUE(p);
  KASSERT_EQ(0, add_to_page_cache_lru(p, &f.mapping, 4, GFP_KERNEL));
  // A read that ended well: up to date and unlocked.
  page_endio(p, false, 0);
  KEXPECT_TRUE(PageUptodate(p) && !PageLocked(p) && !PageError(p));
  // A failed read: not up to date, error flag, unlocked.
  lock_page(p);
  page_endio(p, false, -EIO);
  KEXPECT_TRUE(!PageUptodate(p) && PageError(p) && !PageLocked(p));
  ClearPageError(p);
  // Failed writes record their kind on the mapping and end writeback.
  const struct {
    int err;
    int bit;
  } writes[] = {{-ENOSPC, AS_ENOSPC}, {-EIO, AS_EIO}};
  for (const auto &w : writes) {
    f.mapping.flags &= ~(1ul << AS_EIO | 1ul << AS_ENOSPC);
    SetPageWriteback(p);
    page_endio(p, true, w.err);
    KEXPECT_TRUE(!PageWriteback(p) && PageError(p));
    KEXPECT_EQ(1ul << w.bit, f.mapping.flags & (1ul << AS_EIO | 1ul << AS_ENOSPC));
    ClearPageError(p);
  }
  // Reclaim's mark is taken off when writeback ends.
  SetPageWriteback(p);
  SetPageReclaim(p);
  end_page_writeback(p);
  KEXPECT_TRUE(!PageReclaim(p) && !PageWriteback(p));
  lru_add_drain();
  lock_page(p);
  delete_from_page_cache(p);
  unlock_page(p);
  put_page(p);
}
