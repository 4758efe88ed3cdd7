// In-kernel checks of page-list reclaim on a test mapping whose operations count writepage,
// releasepage and freepage calls, and whose writepage can answer an error or the activate
// answer: what each kind of page becomes, what reclaim tells the mapping, and the moves between
// the evictable lists and the unevictable list.
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/ktest.h>
#include <vorex/list.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/radix-tree.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>

#include "../lru.h"
#include "../vmscan.h"

namespace {

struct test_file {
  struct inode inode;
  struct address_space mapping;
};

int g_writepages, g_releasepages, g_freepages;
int g_write_result;          // what writepage answers
unsigned int g_write_flags;  // the control's flags of the last writepage

int test_writepage(struct page *page, struct writeback_control *wbc) {
  g_writepages++;
  g_write_flags = wbc->flags;
  // The activate answer leaves the page locked, as a file system that refuses does.
  if (g_write_result == AOP_WRITEPAGE_ACTIVATE) return g_write_result;
  unlock_page(page);  // written synchronously, or failed
  return g_write_result;
}
int test_releasepage(struct page *page, gfp_t) {
  g_releasepages++;
  ClearPagePrivate(page);
  return 1;
}
void test_freepage(struct page *) { g_freepages++; }

const struct address_space_operations counting_aops = {
    .writepage = test_writepage, .releasepage = test_releasepage, .freepage = test_freepage};

void init_test_file(struct test_file *f) {
  memset(f, 0, sizeof(*f));
  f->inode.i_mode = S_IFREG | 0644;
  f->inode.i_mapping = &f->mapping;
  f->inode.i_blkbits = PAGE_SHIFT;
  f->inode.i_size = 16 * PAGE_SIZE;
  f->mapping.host = &f->inode;
  INIT_RADIX_TREE(&f->mapping.page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
  spin_lock_init(&f->mapping.tree_lock);
  init_rwsem(&f->mapping.i_mmap_rwsem);
  f->mapping.a_ops = &counting_aops;
  mapping_set_gfp_mask(&f->mapping, GFP_KERNEL);
  g_writepages = g_releasepages = g_freepages = 0;
  g_write_result = 0;
  g_write_flags = 0;
}

// Caches page `index`, up to date and unlocked, and takes it off its LRU list as reclaim does:
// the cache and the isolation hold the references.
struct page *cached_isolated_page(struct test_file *f, unsigned long index) {
  struct page *p = alloc_page(GFP_KERNEL);
  if (!p) return nullptr;
  if (add_to_page_cache_lru(p, &f->mapping, index, GFP_KERNEL)) {
    put_page(p);
    return nullptr;
  }
  SetPageUptodate(p);
  unlock_page(p);
  lru_add_drain();
  int err = isolate_lru_page(p);
  put_page(p);
  return err ? nullptr : p;
}

// Reclaim's request: direct reclaim of a normal allocation.
struct scan_control direct_request() {
  struct scan_control sc = {};
  sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
  sc.gfp_mask = GFP_KERNEL;
  sc.priority = DEF_PRIORITY;
  sc.reclaim_idx = MAX_NR_ZONES - 1;
  sc.may_writepage = 1;
  sc.may_unmap = 1;
  sc.may_swap = 1;
  return sc;
}

struct outcome {
  unsigned long freed;
  unsigned long dirty, unqueued_dirty, congested, writeback, immediate;
  bool kept;  // back on the caller's list
};

outcome reclaim_one(struct page *p, struct scan_control *sc) {
  LIST_HEAD(list);
  list_add(&p->lru, &list);
  outcome o = {};
  o.freed = shrink_page_list(&list, &contig_page_data, sc, RECLAIM_TTU_UNMAP, &o.dirty, &o.unqueued_dirty,
                             &o.congested, &o.writeback, &o.immediate, false);
  o.kept = !list_empty(&list);
  if (o.kept) list_del_init(&p->lru);
  return o;
}

unsigned long vm_event(enum vm_event_item item) {
  static unsigned long events[NR_VM_EVENT_ITEMS];
  all_vm_events(events);
  return events[item];
}
unsigned long node_stat(enum node_stat_item item) { return node_page_state_snapshot(&contig_page_data, item); }

// Empties the mapping: what reclaim kept goes back to the lists, then truncation drops it all.
void release(struct test_file *f, struct page *kept) {
  if (kept) putback_lru_page(kept);
  lru_add_drain();
  truncate_inode_pages(&f->mapping, 0);
}

}  // namespace

KTEST_LATE(reclaim_list, clean_page_leaves_a_shadow_unless_somebody_else_holds_it) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = cached_isolated_page(&f, 0);
  KASSERT_TRUE(p != nullptr);
  struct scan_control sc = direct_request();
  outcome o = reclaim_one(p, &sc);
  KEXPECT_EQ(1ul, o.freed);
  KEXPECT_TRUE(!o.kept);
  KEXPECT_EQ(1, g_freepages);
  void *entry = find_get_entry(&f.mapping, 0);
  KEXPECT_TRUE(entry && radix_tree_exceptional_entry(entry));

  // The same page with a third holder stays.
  p = cached_isolated_page(&f, 1);
  KASSERT_TRUE(p != nullptr);
  get_page(p);
  o = reclaim_one(p, &sc);
  KEXPECT_EQ(0ul, o.freed);
  KEXPECT_TRUE(o.kept);
  KEXPECT_EQ(3, page_count(p));
  KEXPECT_TRUE(!PageLocked(p));
  KEXPECT_EQ(1, g_freepages);
  put_page(p);
  release(&f, p);
}

KTEST_LATE(reclaim_list, direct_reclaim_marks_a_dirty_page_and_never_writes_it) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = cached_isolated_page(&f, 0);
  KASSERT_TRUE(p != nullptr);
  SetPageDirty(p);
  unsigned long immediate = node_stat(NR_VMSCAN_IMMEDIATE);
  struct scan_control sc = direct_request();
  outcome o = reclaim_one(p, &sc);
  KEXPECT_TRUE(o.kept);
  KEXPECT_TRUE(PageReclaim(p));
  KEXPECT_TRUE(PageDirty(p));
  KEXPECT_EQ(immediate + 1, node_stat(NR_VMSCAN_IMMEDIATE));
  KEXPECT_EQ(0, g_writepages);
  KEXPECT_EQ(1ul, o.dirty);
  KEXPECT_EQ(1ul, o.unqueued_dirty);
  ClearPageReclaim(p);
  ClearPageDirty(p);
  release(&f, p);
}

// kswapd writes dirty file pages itself once the node's dirty bit says the flushers lag behind;
// what writepage answers decides the page's fate.
KTEST_LATE(reclaim_list, kswapd_writes_dirty_pages_and_obeys_the_answer) {
  static struct test_file f;
  init_test_file(&f);
  unsigned int saved_flags = current_flags();
  current_flags_set(PF_KSWAPD | PF_SWAPWRITE);
  pgdat_flag_set(&contig_page_data, PGDAT_DIRTY);
  struct scan_control sc = direct_request();

  // Written synchronously: the page is freed at once and counted as a reclaim write.
  struct page *p = cached_isolated_page(&f, 0);
  KASSERT_TRUE(p != nullptr);
  SetPageDirty(p);
  unsigned long writes = node_stat(NR_VMSCAN_WRITE);
  outcome o = reclaim_one(p, &sc);
  KEXPECT_EQ(1, g_writepages);
  KEXPECT_TRUE(g_write_flags & WBC_FOR_RECLAIM);
  KEXPECT_EQ(writes + 1, node_stat(NR_VMSCAN_WRITE));
  KEXPECT_EQ(1ul, o.freed);

  // The activate answer: to the active list, the reclaim mark gone.
  p = cached_isolated_page(&f, 1);
  KASSERT_TRUE(p != nullptr);
  SetPageDirty(p);
  g_write_result = AOP_WRITEPAGE_ACTIVATE;
  unsigned long activations = vm_event(PGACTIVATE);
  o = reclaim_one(p, &sc);
  KEXPECT_TRUE(o.kept);
  KEXPECT_TRUE(PageActive(p));
  KEXPECT_TRUE(!PageReclaim(p));
  KEXPECT_TRUE(!PageLocked(p));
  KEXPECT_EQ(activations + 1, vm_event(PGACTIVATE));
  putback_lru_page(p);

  // A failed write: the mapping reports it once, to the next caller that asks.
  p = cached_isolated_page(&f, 2);
  KASSERT_TRUE(p != nullptr);
  SetPageDirty(p);
  g_write_result = -ENOSPC;
  o = reclaim_one(p, &sc);
  KEXPECT_EQ(3, g_writepages);
  KEXPECT_EQ(-ENOSPC, filemap_check_errors(&f.mapping));
  KEXPECT_EQ(0, filemap_check_errors(&f.mapping));
  if (o.kept) putback_lru_page(p);

  pgdat_flag_clear(&contig_page_data, PGDAT_DIRTY);
  current_flags_clear((PF_KSWAPD | PF_SWAPWRITE) & ~saved_flags);
  release(&f, nullptr);
}

KTEST_LATE(reclaim_list, removal_refuses_a_held_or_redirtied_page) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = cached_isolated_page(&f, 0);
  KASSERT_TRUE(p != nullptr);
  lock_page(p);
  // Dirty when the count is frozen: the count comes back, the page stays.
  SetPageDirty(p);
  KEXPECT_EQ(0, __remove_mapping(&f.mapping, p, true));
  KEXPECT_EQ(2, page_count(p));
  KEXPECT_TRUE(find_get_entry(&f.mapping, 0) == p);
  put_page(p);  // the lookup's
  ClearPageDirty(p);
  // A third holder: not frozen at all.
  get_page(p);
  KEXPECT_EQ(0, __remove_mapping(&f.mapping, p, true));
  KEXPECT_EQ(3, page_count(p));
  put_page(p);
  // Invalidation's form: detached, the caller's reference the last, no shadow.
  KEXPECT_EQ(1, remove_mapping(&f.mapping, p));
  KEXPECT_EQ(1, page_count(p));
  KEXPECT_TRUE(find_get_entry(&f.mapping, 0) == nullptr);
  KEXPECT_EQ(1, g_freepages);
  unlock_page(p);
  put_page(p);
  release(&f, nullptr);
}

KTEST_LATE(reclaim_list, unevictable_mapping_culls_and_unlock_rescues) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = cached_isolated_page(&f, 0);
  KASSERT_TRUE(p != nullptr);
  mapping_set_unevictable(&f.mapping);
  unsigned long culled = vm_event(UNEVICTABLE_PGCULLED), rescued = vm_event(UNEVICTABLE_PGRESCUED);
  struct scan_control sc = direct_request();
  outcome o = reclaim_one(p, &sc);
  KEXPECT_TRUE(o.kept);
  KEXPECT_EQ(0ul, o.freed);
  putback_lru_page(p);
  KEXPECT_TRUE(PageUnevictable(p) && PageLRU(p));
  KEXPECT_EQ(culled + 1, vm_event(UNEVICTABLE_PGCULLED));

  // Not taken by isolation that does not allow unevictable pages.
  spin_lock_irq(&contig_page_data.lru_lock);
  KEXPECT_EQ(-EINVAL, __isolate_lru_page(p, ISOLATE_CLEAN));
  spin_unlock_irq(&contig_page_data.lru_lock);

  mapping_clear_unevictable(&f.mapping);
  unsigned long inactive_file = node_stat(NR_INACTIVE_FILE);
  check_move_unevictable_pages(&p, 1);
  KEXPECT_TRUE(!PageUnevictable(p) && PageLRU(p) && !PageActive(p));
  KEXPECT_EQ(inactive_file + 1, node_stat(NR_INACTIVE_FILE));
  KEXPECT_EQ(rescued + 1, vm_event(UNEVICTABLE_PGRESCUED));
  release(&f, nullptr);
}

KTEST_LATE(reclaim_list, isolation_refuses_by_mode) {
  static struct test_file f;
  init_test_file(&f);
  struct page *p = cached_isolated_page(&f, 0);
  KASSERT_TRUE(p != nullptr);
  // Off every list.
  KEXPECT_EQ(-EINVAL, __isolate_lru_page(p, 0));
  KEXPECT_EQ(-EBUSY, isolate_lru_page(p));
  putback_lru_page(p);
  lru_add_drain();
  KASSERT_TRUE(PageLRU(p));

  spin_lock_irq(&contig_page_data.lru_lock);
  SetPageDirty(p);
  KEXPECT_EQ(-EBUSY, __isolate_lru_page(p, ISOLATE_CLEAN));
  KEXPECT_EQ(-EBUSY, __isolate_lru_page(p, ISOLATE_ASYNC_MIGRATE));  // no migrate operation
  ClearPageDirty(p);
  SetPageWriteback(p);
  KEXPECT_EQ(-EBUSY, __isolate_lru_page(p, ISOLATE_ASYNC_MIGRATE));
  ClearPageWriteback(p);
  spin_unlock_irq(&contig_page_data.lru_lock);
  KEXPECT_TRUE(PageLRU(p));
  release(&f, nullptr);
}
