// The page cache: a mapping's radix tree of pages by index.
//
// A slot holds a page (the tree owns one reference on it), a shadow entry left by reclaim (bit 1
// set; no reference, never tagged), or nothing. Writers change the tree under the mapping's
// tree_lock with interrupts off; readers walk it under RCU and take a speculative reference that
// they confirm by reading the slot again.
//
// Each bottom node's count word counts its pages in the low bits and adds 128 per shadow entry;
// a node holding shadow entries only is kept on workingset_shadow_nodes, where the shadow-node
// shrinker finds it.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/kernel.h>
#include <vorex/list_lru.h>
#include <vorex/memcontrol.h>
#include <vorex/mm.h>
#include <vorex/mm_types.h>
#include <vorex/mmdebug.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/pagevec.h>
#include <vorex/printk.h>
#include <vorex/radix-tree.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <vorex/swap.h>
#include <vorex/vmstat.h>
#include <vorex/writeback.h>

// Reclaim-behaviour bits a page-cache allocation passes on to the charge and the tree nodes.
#define GFP_RECLAIM_MASK 0x2493ee0u

static_assert(MAPPING_GFP_MASK == MAPPING_GFP_MASK_BITS && MAPPING_GFP_BITS == AS_EIO);

// The count word of a bottom node: pages below bit 7, shadow entries from bit 7 up (a node has
// 64 slots, so 7 bits hold its page count).
#define NODE_PAGES_MASK 0x7fu
#define NODE_SHADOW_UNIT 0x80u
static_assert(RADIX_TREE_MAP_SIZE < NODE_SHADOW_UNIT);

static unsigned int workingset_node_pages(const struct radix_tree_node *node) { return node->count & NODE_PAGES_MASK; }

// ---- The mapping's flags ----

void mapping_set_error(struct address_space *mapping, int error) {
  if (!error) return;
  __atomic_fetch_or(&mapping->flags, 1ul << (error == -ENOSPC ? AS_ENOSPC : AS_EIO), __ATOMIC_SEQ_CST);
}
void mapping_set_exiting(struct address_space *mapping) {
  __atomic_fetch_or(&mapping->flags, 1ul << AS_EXITING, __ATOMIC_SEQ_CST);
}
bool mapping_exiting(struct address_space *mapping) { return (__atomic_load_n(&mapping->flags, __ATOMIC_RELAXED) >> AS_EXITING) & 1; }
gfp_t mapping_gfp_mask(struct address_space *mapping) { return (gfp_t)(mapping->flags & MAPPING_GFP_MASK_BITS); }
void mapping_set_gfp_mask(struct address_space *mapping, gfp_t mask) {
  mapping->flags = (mapping->flags & ~(unsigned long)MAPPING_GFP_MASK_BITS) | (mask & MAPPING_GFP_MASK_BITS);
}

// The device the mapping's pages are written to: the host's super block's, a block device's own,
// the no-op device without a host.
static struct backing_dev_info *mapping_bdi(struct address_space *mapping) {
  struct inode *host = mapping->host;
  if (!host) return &noop_backing_dev_info;
  if (S_ISBLK(host->i_mode) && host->i_bdev) return blk_get_backing_dev_info(host->i_bdev);
  return host->i_sb && host->i_sb->s_bdi ? host->i_sb->s_bdi : &noop_backing_dev_info;
}

// ---- Insertion ----

static int page_cache_tree_insert(struct address_space *mapping, struct page *page, void **shadowp)
    VX_REQUIRES(mapping->tree_lock) {
  // A value with bit 0 set would read as a tree node to every lookup.
  BUG_ON((unsigned long)page & RADIX_TREE_INTERNAL_NODE);
  struct radix_tree_node *node;
  void **slot;
  int error = __radix_tree_create(&mapping->page_tree, (u32)page->index, 0, &node, &slot);
  if (error) return error;
  if (*slot) {
    void *p = radix_tree_deref_slot_protected(slot);
    if (!radix_tree_exceptional_entry(p)) return -EEXIST;
    mapping->nrexceptional--;
    if (shadowp) *shadowp = p;
    if (node) node->count -= NODE_SHADOW_UNIT;
  }
  // The page's mapping and index are set: a lookup that finds it may use them at once.
  smp_wmb();
  radix_tree_replace_slot(slot, page);
  mapping->nrpages++;
  if (node) {
    node->count++;
    // A node with a page in it is no longer reclaimable as a shadow node.
    if (!list_empty(&node->private_list)) list_lru_del(&workingset_shadow_nodes, &node->private_list);
  }
  return 0;
}

static int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long offset,
                                      gfp_t gfp_mask, void **shadowp) {
  VX_ASSERT(PageLocked(page));
  struct mem_cgroup *memcg = nullptr;
  struct task_struct *task = current;
  int error = mem_cgroup_try_charge(page, task ? task->mm : nullptr, gfp_mask & GFP_RECLAIM_MASK, &memcg, false);
  if (error) return error;

  error = radix_tree_maybe_preload(gfp_mask & ~__GFP_HIGHMEM);
  if (error) {
    mem_cgroup_cancel_charge(page, memcg, false);
    return error;
  }

  get_page(page);
  page->mapping = mapping;
  page->index = offset;

  spin_lock_irq(&mapping->tree_lock);
  error = page_cache_tree_insert(mapping, page, shadowp);
  radix_tree_preload_end();
  if (error) {
    // The index stays: truncation tells a page that was never cached by it.
    page->mapping = nullptr;
    spin_unlock_irq(&mapping->tree_lock);
    mem_cgroup_cancel_charge(page, memcg, false);
    put_page(page);
    return error;
  }
  __inc_node_page_state(page, NR_FILE_PAGES);
  spin_unlock_irq(&mapping->tree_lock);
  mem_cgroup_commit_charge(page, memcg, false, false);
  return 0;
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, unsigned long offset, gfp_t gfp_mask) {
  return __add_to_page_cache_locked(page, mapping, offset, gfp_mask, nullptr);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long offset, gfp_t gfp_mask) {
  void *shadow = nullptr;
  // Nobody else can see the page yet.
  __SetPageLocked(page);
  int ret = __add_to_page_cache_locked(page, mapping, offset, gfp_mask, &shadow);
  if (ret) {
    __ClearPageLocked(page);
    return ret;
  }
  // A page read back soon after its eviction goes straight to the active list; one created
  // for writing says nothing about reads and is never activated that way.
  if (!(gfp_mask & __GFP_WRITE) && shadow && workingset_refault(shadow)) {
    SetPageActive(page);
    workingset_activation(page);
  } else {
    ClearPageActive(page);
  }
  lru_cache_add(page);
  return 0;
}

// ---- Removal ----

static int page_mapcount_of(struct page *page) {
  if (PageCompound(page)) return __page_mapcount(page);
  return atomic_read(&page->page_map_count) + 1;
}

static void page_cache_tree_delete(struct address_space *mapping, struct page *page, void *shadow)
    VX_REQUIRES(mapping->tree_lock) {
  if (shadow) {
    mapping->nrexceptional++;
    // Final truncation checks nrpages and then nrexceptional without the lock: it must never
    // see both at zero while a shadow entry is still in the tree.
    smp_wmb();
  }
  mapping->nrpages--;

  struct radix_tree_node *node = radix_tree_replace_clear_tags(&mapping->page_tree, (u32)page->index, shadow);
  if (!node) return;
  node->count--;
  if (shadow) {
    node->count += NODE_SHADOW_UNIT;
  } else if (__radix_tree_delete_node(&mapping->page_tree, node)) {
    return;
  }
  // Only nodes of shadow entries alone are tracked for the shrinker.
  if (!workingset_node_pages(node) && list_empty(&node->private_list)) {
    node->private_data = mapping;
    list_lru_add(&workingset_shadow_nodes, &node->private_list);
  }
}

// The caller holds page->mapping->tree_lock: the analysis cannot name a lock reached through
// the page, so the contract is the header's.
void __delete_from_page_cache(struct page *page, void *shadow) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct address_space *mapping = page->mapping;

  if (page_mapped(page)) {
    struct task_struct *task = current;
    pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", task ? task->comm : "", page_to_pfn(page));
    dump_page(page, "still mapped when deleted");
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    // During final truncation every page table is gone already: the map count only keeps
    // references that nobody will drop, and the page would leak.
    int mapcount = page_mapcount_of(page);
    if (mapping_exiting(mapping) && page_count(page) >= mapcount + 2) {
      page_mapcount_reset(page);
      atomic_sub(mapcount, &page->_refcount);
    }
  }

  page_cache_tree_delete(mapping, page, shadow);
  page->mapping = nullptr;
  // The index stays: truncation recognises a page removed under it.

  __dec_node_page_state(page, NR_FILE_PAGES);
  if (PageSwapBacked(page)) __dec_node_page_state(page, NR_SHMEM);

  // A dirty page should have been cleaned or written first; keep the dirty counts right anyway.
  if (WARN_ON_ONCE(PageDirty(page))) account_page_cleaned(page, mapping, mapping_bdi(mapping));
}

void delete_from_page_cache(struct page *page) {
  struct address_space *mapping = page_mapping(page);
  BUG_ON(!PageLocked(page));
  void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;

  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  __delete_from_page_cache(page, nullptr);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);

  if (freepage) freepage(page);
  put_page(page);
}

int replace_page_cache_page(struct page *old, struct page *newpage, gfp_t gfp_mask) {
  BUG_ON(!PageLocked(old));
  BUG_ON(!PageLocked(newpage));
  BUG_ON(newpage->mapping);

  int error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
  if (error) return error;

  struct address_space *mapping = old->mapping;
  void (*freepage)(struct page *) = mapping->a_ops ? mapping->a_ops->freepage : nullptr;
  unsigned long offset = old->index;

  get_page(newpage);
  newpage->mapping = mapping;
  newpage->index = offset;

  unsigned long flags;
  spin_lock_irqsave(&mapping->tree_lock, flags);
  __delete_from_page_cache(old, nullptr);
  error = page_cache_tree_insert(mapping, newpage, nullptr);
  BUG_ON(error);
  __inc_node_page_state(newpage, NR_FILE_PAGES);
  if (PageSwapBacked(newpage)) __inc_node_page_state(newpage, NR_SHMEM);
  spin_unlock_irqrestore(&mapping->tree_lock, flags);
  radix_tree_preload_end();

  mem_cgroup_migrate(old, newpage);
  if (freepage) freepage(old);
  put_page(old);
  return 0;
}

int try_to_release_page(struct page *page, gfp_t gfp_mask) {
  BUG_ON(!PageLocked(page));
  if (PageWriteback(page)) return 0;
  struct address_space *mapping = page->mapping;
  if (mapping && mapping->a_ops && mapping->a_ops->releasepage) return mapping->a_ops->releasepage(page, gfp_mask);
  return try_to_free_buffers(page);
}

// ---- Lock-free lookups ----

// A reference unless the count is already zero (the page is being freed).
static bool page_cache_get_speculative(struct page *page) { return atomic_inc_not_zero(&page->_refcount); }

struct page *find_get_entry(struct address_space *mapping, unsigned long offset) {
  struct page *page;
  rcu_read_lock();
repeat:
  page = nullptr;
  {
    void **pagep = radix_tree_lookup_slot(&mapping->page_tree, (u32)offset);
    if (pagep) {
      page = (struct page *)radix_tree_deref_slot(pagep);
      if (!page) goto out;
      if (radix_tree_exception(page)) {
        if (radix_tree_deref_retry(page)) goto repeat;
        // A shadow or swap entry: the caller decides what it means.
        goto out;
      }
      struct page *head = compound_head(page);
      if (!page_cache_get_speculative(head)) goto repeat;
      // The page may have been split or reused, or the slot changed, since the reads above.
      if (compound_head(page) != head || page != *pagep) {
        put_page(head);
        goto repeat;
      }
    }
  }
out:
  rcu_read_unlock();
  return page;
}

struct page *find_lock_entry(struct address_space *mapping, unsigned long offset) {
  struct page *page;
repeat:
  page = find_get_entry(mapping, offset);
  if (page && !radix_tree_exception(page)) {
    lock_page(page);
    // Truncated while this task slept on the lock?
    if (page_mapping(page) != mapping) {
      unlock_page(page);
      put_page(page);
      goto repeat;
    }
  }
  return page;
}

struct page *pagecache_get_page(struct address_space *mapping, unsigned long offset, int fgp_flags, gfp_t gfp_mask) {
  struct page *page;
repeat:
  page = find_get_entry(mapping, offset);
  if (radix_tree_exceptional_entry(page)) page = nullptr;
  if (page) {
    if (fgp_flags & FGP_LOCK) {
      if (fgp_flags & FGP_NOWAIT) {
        if (!trylock_page(page)) {
          put_page(page);
          return nullptr;
        }
      } else {
        lock_page(page);
      }
      if (page->mapping != mapping) {
        unlock_page(page);
        put_page(page);
        goto repeat;
      }
    }
    if (fgp_flags & FGP_ACCESSED) mark_page_accessed(page);
    return page;
  }
  if (!(fgp_flags & FGP_CREAT)) return nullptr;

  if ((fgp_flags & FGP_WRITE) && !(mapping_bdi(mapping)->capabilities & BDI_CAP_NO_ACCT_DIRTY)) gfp_mask |= __GFP_WRITE;
  if (fgp_flags & FGP_NOFS) gfp_mask &= ~__GFP_FS;

  page = alloc_pages(gfp_mask, 0);
  if (!page) return nullptr;

  // A new page is always returned locked: it is not up to date yet.
  if (WARN_ON_ONCE(!(fgp_flags & FGP_LOCK))) fgp_flags |= FGP_LOCK;
  // Private yet: the flag can be set without atomics.
  if (fgp_flags & FGP_ACCESSED) __SetPageReferenced(page);

  int err = add_to_page_cache_lru(page, mapping, offset, gfp_mask & GFP_RECLAIM_MASK);
  if (err) {
    put_page(page);
    if (err == -EEXIST) goto repeat;
    return nullptr;
  }
  return page;
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index, unsigned int flags) {
  int fgp_flags = FGP_LOCK | FGP_WRITE | FGP_CREAT;
  if (flags & AOP_FLAG_NOFS) fgp_flags |= FGP_NOFS;
  struct page *page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
  if (page) wait_for_stable_page(page);
  return page;
}

// One step of a gang lookup at `slot`: a page with a confirmed reference, a retry marker (the
// walk restarts the chunk), or an exceptional entry or emptied slot in *out (null for the latter).
enum gang_step { GANG_PAGE, GANG_RETRY, GANG_EXCEPTIONAL };

static enum gang_step gang_get(void **slot, struct page **out) {
  for (;;) {
    struct page *page = (struct page *)radix_tree_deref_slot(slot);
    *out = page;
    if (!page) return GANG_EXCEPTIONAL;  // a slot emptied under the walk reads like a hole
    if (radix_tree_exception(page)) {
      if (radix_tree_deref_retry(page)) return GANG_RETRY;
      return GANG_EXCEPTIONAL;
    }
    struct page *head = compound_head(page);
    if (!page_cache_get_speculative(head)) continue;
    if (compound_head(page) != head || page != *slot) {
      put_page(head);
      continue;
    }
    return GANG_PAGE;
  }
}

unsigned int find_get_entries(struct address_space *mapping, unsigned long start, unsigned int nr_entries,
                              struct page **entries, unsigned long *indices) {
  if (!nr_entries) return 0;
  unsigned int ret = 0;
  struct radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, (u32)start) {
    struct page *page;
    enum gang_step step = gang_get(slot, &page);
    if (step == GANG_RETRY) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (!page) continue;
    indices[ret] = iter.index;
    entries[ret] = page;
    if (++ret == nr_entries) break;
  }
  rcu_read_unlock();
  return ret;
}

unsigned int find_get_pages(struct address_space *mapping, unsigned long start, unsigned int nr_pages,
                            struct page **pages) {
  if (!nr_pages) return 0;
  unsigned int ret = 0;
  struct radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, (u32)start) {
    struct page *page;
    enum gang_step step = gang_get(slot, &page);
    if (step == GANG_RETRY) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (step != GANG_PAGE) continue;
    pages[ret] = page;
    if (++ret == nr_pages) break;
  }
  rcu_read_unlock();
  return ret;
}

unsigned int find_get_pages_contig(struct address_space *mapping, unsigned long index, unsigned int nr_pages,
                                   struct page **pages) {
  if (!nr_pages) return 0;
  unsigned int ret = 0;
  struct radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_contig(slot, &mapping->page_tree, &iter, (u32)index) {
    struct page *page;
    enum gang_step step = gang_get(slot, &page);
    if (step == GANG_RETRY) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    // A hole or a shadow entry ends the run.
    if (step != GANG_PAGE) break;
    // Truncated or reused since the lookup: the run ends here too.
    if (page->mapping == nullptr || page->index != iter.index) {
      put_page(page);
      break;
    }
    pages[ret] = page;
    if (++ret == nr_pages) break;
  }
  rcu_read_unlock();
  return ret;
}

unsigned int find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag, unsigned int nr_pages,
                                struct page **pages) {
  if (!nr_pages) return 0;
  unsigned int ret = 0;
  struct radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, (u32)*index, (unsigned int)tag) {
    struct page *page;
    enum gang_step step = gang_get(slot, &page);
    if (step == GANG_RETRY) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    // Reclaim may have put a shadow entry where a tagged page was.
    if (step != GANG_PAGE) continue;
    pages[ret] = page;
    if (++ret == nr_pages) break;
  }
  rcu_read_unlock();
  if (ret) *index = pages[ret - 1]->index + 1;
  return ret;
}

unsigned int find_get_entries_tag(struct address_space *mapping, unsigned long start, int tag,
                                  unsigned int nr_entries, struct page **entries, unsigned long *indices) {
  if (!nr_entries) return 0;
  unsigned int ret = 0;
  struct radix_tree_iter iter;
  void **slot;
  rcu_read_lock();
  radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, (u32)start, (unsigned int)tag) {
    struct page *page;
    enum gang_step step = gang_get(slot, &page);
    if (step == GANG_RETRY) {
      slot = radix_tree_iter_retry(&iter);
      continue;
    }
    if (!page) continue;
    indices[ret] = iter.index;
    entries[ret] = page;
    if (++ret == nr_entries) break;
  }
  rcu_read_unlock();
  return ret;
}

static bool is_hole(void *entry) { return !entry || radix_tree_exceptional_entry(entry); }

unsigned long page_cache_next_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    if (is_hole(radix_tree_lookup(&mapping->page_tree, (u32)index))) break;
    index = (u32)(index + 1);
    if (index == 0) break;  // wrapped
  }
  return index;
}

unsigned long page_cache_prev_hole(struct address_space *mapping, unsigned long index, unsigned long max_scan) {
  for (unsigned long i = 0; i < max_scan; i++) {
    if (is_hole(radix_tree_lookup(&mapping->page_tree, (u32)index))) break;
    // Walking past 0 gives all ones.
    if (index-- == 0) break;
  }
  return index;
}

bool mapping_tagged(struct address_space *mapping, int tag) {
  return radix_tree_tagged(&mapping->page_tree, (unsigned int)tag);
}

// ---- Vectors filled by the gang lookups ----

unsigned int pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                            unsigned int nr_pages) {
  pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

unsigned int pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index, int tag,
                                unsigned int nr_pages) {
  pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
  return pagevec_count(pvec);
}

unsigned int pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                                    unsigned int nr_entries, unsigned long *indices) {
  pvec->nr = find_get_entries(mapping, start, nr_entries, pvec->pages, indices);
  return pagevec_count(pvec);
}
