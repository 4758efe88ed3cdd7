// Walks over every mapping of a page, and what reclaim and writeback build on them: harvesting
// accessed bits, write-protecting shared mappings before writeback, unmapping, and looking for
// an area that still locks the page.
#include <vorex/rmap.h>

#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mmzone.h>
#include <vorex/page-flags.h>
#include <vorex/pagemap.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// ---- Finding the entry that maps a page ----

pgd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address) {
  pgd_t *pgd = mm->pgd + pgd_index(address);
  // The shared empty table stands for "no table here".
  if (*pgd == (pgd_t)invalid_pte_table) return nullptr;
  return pgd;
}

// The table lock comes back through *ptlp only with an entry, which the analysis cannot follow.
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
                            int sync) VX_NO_THREAD_SAFETY_ANALYSIS {
  pgd_t *pmd = mm_find_pmd(mm, address);
  if (!pmd) return nullptr;
  pte_t *pte = (pte_t *)*pmd + pte_index(address);
  // Without sync a racing unmap does not matter to the caller: skip the lock for an empty entry.
  if (!sync && !(*pte & _PAGE_PRESENT)) return nullptr;
  spinlock_t *ptl = &mm->page_table_lock;
  spin_lock(ptl);
  if ((*pte & _PAGE_PRESENT) && (*pte >> _PFN_SHIFT) == page_to_pfn(page)) {
    *ptlp = ptl;
    return pte;
  }
  spin_unlock(ptl);
  return nullptr;
}

static unsigned long vma_address(struct page *page, struct vm_area_struct *vma) {
  return vma->vm_start + ((page->index - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma) {
  if (PageAnon(page)) {
    struct anon_vma *page_anon = page_anon_vma(page);
    // A page of another fork family cannot be mapped here.
    if (!vma->anon_vma || !page_anon || vma->anon_vma->root != page_anon->root) return (unsigned long)-EFAULT;
  } else if (page->mapping) {
    if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping) return (unsigned long)-EFAULT;
  } else {
    return (unsigned long)-EFAULT;
  }
  // Computed in page units first: an index below vm_pgoff must not wrap into the area.
  unsigned long pgoff = page->index;
  if (pgoff < vma->vm_pgoff || pgoff - vma->vm_pgoff >= (vma->vm_end - vma->vm_start) >> PAGE_SHIFT)
    return (unsigned long)-EFAULT;
  return vma_address(page, vma);
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma) VX_NO_THREAD_SAFETY_ANALYSIS {
  unsigned long pgoff = page->index;
  if (pgoff < vma->vm_pgoff || pgoff - vma->vm_pgoff >= (vma->vm_end - vma->vm_start) >> PAGE_SHIFT) return 0;
  spinlock_t *ptl;
  pte_t *pte = __page_check_address(page, vma->vm_mm, vma_address(page, vma), &ptl, 1);
  if (!pte) return 0;
  spin_unlock(ptl);
  return 1;
}

// ---- Locking an anonymous page's anon_vma ----

struct anon_vma *page_get_anon_vma(struct page *page) {
  struct anon_vma *anon_vma = nullptr;
  rcu_read_lock();
  unsigned long word = (unsigned long)READ_ONCE(page->mapping);
  if ((word & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON && page_mapped(page)) {
    anon_vma = (struct anon_vma *)(word - PAGE_MAPPING_ANON);
    if (!atomic_inc_not_zero(&anon_vma->refcount)) {
      anon_vma = nullptr;
    } else if (!page_mapped(page)) {
      // Unmapped after the check: the record may be on its way to another owner.
      rcu_read_unlock();
      put_anon_vma(anon_vma);
      return nullptr;
    }
  }
  rcu_read_unlock();
  return anon_vma;
}

struct anon_vma *page_lock_anon_vma_read(struct page *page) {
  struct anon_vma *anon_vma = nullptr;
  rcu_read_lock();
  unsigned long word = (unsigned long)READ_ONCE(page->mapping);
  if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !page_mapped(page)) goto out;
  {
    anon_vma = (struct anon_vma *)(word - PAGE_MAPPING_ANON);
    struct anon_vma *root = READ_ONCE(anon_vma->root);
    if (down_read_trylock(&root->rwsem)) {
      // A mapped page keeps its anon_vma alive; unmapped, the record may already be freed.
      if (!page_mapped(page)) {
        up_read(&root->rwsem);
        anon_vma = nullptr;
      }
      goto out;
    }
    // The lock is contended: pin the record so it survives while this thread sleeps.
    if (!atomic_inc_not_zero(&anon_vma->refcount)) {
      anon_vma = nullptr;
      goto out;
    }
    if (!page_mapped(page)) {
      rcu_read_unlock();
      put_anon_vma(anon_vma);
      return nullptr;
    }
    rcu_read_unlock();
    anon_vma_lock_read(anon_vma);
    if (atomic_dec_and_test(&anon_vma->refcount)) {
      // The last reference went while this thread waited: nobody maps the page any more.
      anon_vma_unlock_read(anon_vma);
      __put_anon_vma(anon_vma);
      return nullptr;
    }
    return anon_vma;
  }
out:
  rcu_read_unlock();
  return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma) { anon_vma_unlock_read(anon_vma); }

// ---- The walk ----

static struct anon_vma *rmap_walk_anon_lock(struct page *page, struct rmap_walk_control *rwc) {
  if (rwc->anon_lock) return rwc->anon_lock(page);
  struct anon_vma *anon_vma = page_anon_vma(page);
  if (!anon_vma) return nullptr;
  anon_vma_lock_read(anon_vma);
  return anon_vma;
}

static int rmap_walk_anon(struct page *page, struct rmap_walk_control *rwc, bool locked) {
  struct anon_vma *anon_vma = locked ? page_anon_vma(page) : rmap_walk_anon_lock(page, rwc);
  if (!anon_vma) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  unsigned long pgoff = page->index;
  struct anon_vma_chain *avc;
  anon_vma_interval_tree_foreach(avc, &anon_vma->tree, pgoff, pgoff) {
    struct vm_area_struct *vma = avc->vma;
    unsigned long address = vma_address(page, vma);
    _cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg)) continue;
    ret = rwc->rmap_one(page, vma, address, rwc->arg);
    if (ret != SWAP_AGAIN) break;
    if (rwc->done && rwc->done(page)) break;
  }
  if (!locked) anon_vma_unlock_read(anon_vma);
  return ret;
}

static int rmap_walk_file(struct page *page, struct rmap_walk_control *rwc, bool locked) {
  struct address_space *mapping = page_mapping(page);
  if (!mapping) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  unsigned long pgoff = page->index;
  if (!locked) down_read(&mapping->i_mmap_rwsem);
  struct vm_area_struct *vma;
  vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff) {
    unsigned long address = vma_address(page, vma);
    _cond_resched();
    if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg)) continue;
    ret = rwc->rmap_one(page, vma, address, rwc->arg);
    if (ret != SWAP_AGAIN) break;
    if (rwc->done && rwc->done(page)) break;
  }
  if (!locked) up_read(&mapping->i_mmap_rwsem);
  return ret;
}

int rmap_walk(struct page *page, struct rmap_walk_control *rwc) {
  return PageAnon(page) ? rmap_walk_anon(page, rwc, false) : rmap_walk_file(page, rwc, false);
}

int rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc) {
  return PageAnon(page) ? rmap_walk_anon(page, rwc, true) : rmap_walk_file(page, rwc, true);
}

// ---- Accessed bits ----

namespace {
struct page_referenced_arg {
  int mapcount;
  int referenced;
  unsigned long vm_flags;
};
}  // namespace

static int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
                               void *arg) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct page_referenced_arg *pra = (struct page_referenced_arg *)arg;
  spinlock_t *ptl;
  pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 0);
  if (!pte) return SWAP_AGAIN;
  if (vma->vm_flags & VM_LOCKED) {
    spin_unlock(ptl);
    pra->vm_flags |= VM_LOCKED;
    return SWAP_FAIL;  // reclaim keeps a locked page anyway
  }
  int referenced = 0;
  // Sequential readers touch each page once: their accesses do not make the page hot, but the
  // bit is still cleared so a later access counts afresh.
  if (ptep_clear_flush_young(vma, address, pte) && !(vma->vm_flags & VM_SEQ_READ)) referenced++;
  spin_unlock(ptl);
  if (referenced) {
    pra->referenced++;
    pra->vm_flags |= vma->vm_flags;
  }
  if (!--pra->mapcount) return SWAP_SUCCESS;  // every mapping seen
  return SWAP_AGAIN;
}

static int total_mapcount(struct page *page) { return atomic_read(&page->page_map_count) + 1; }

int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags) {
  // The memory controller is disabled: no caller can name a group to filter by.
  (void)memcg;
  struct page_referenced_arg pra = {total_mapcount(page), 0, 0};
  *vm_flags = 0;
  if (!page_mapped(page) || !page_rmapping(page)) return 0;
  bool we_locked = false;
  if (!is_locked && !PageAnon(page)) {
    if (!trylock_page(page)) return 1;
    we_locked = true;
  }
  struct rmap_walk_control rwc = {};
  rwc.arg = &pra;
  rwc.rmap_one = page_referenced_one;
  rwc.anon_lock = page_lock_anon_vma_read;
  rmap_walk(page, &rwc);
  *vm_flags = pra.vm_flags;
  if (we_locked) unlock_page(page);
  return pra.referenced;
}

// ---- Write-protection for writeback ----

static int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
                            void *arg) VX_NO_THREAD_SAFETY_ANALYSIS {
  int *cleaned = (int *)arg;
  spinlock_t *ptl;
  pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
  if (!pte) return SWAP_AGAIN;
  if (*pte & (_PAGE_WRITE | _PAGE_MODIFIED)) {
    flush_cache_page(vma, address, *pte >> _PFN_SHIFT);
    pte_t entry = ptep_clear_flush(vma, address, pte);
    // Write-protected and clean: the next write faults and dirties the page again.
    *pte = entry & ~(_PAGE_WRITE | _PAGE_MODIFIED | _PAGE_DIRTY);
    (*cleaned)++;
  }
  spin_unlock(ptl);
  return SWAP_AGAIN;
}

static bool invalid_mkclean_vma(struct vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }

int page_mkclean(struct page *page) {
  VX_ASSERT(PageLocked(page));
  if (!page_mapped(page)) return 0;
  if (!page_mapping(page)) return 0;
  int cleaned = 0;
  struct rmap_walk_control rwc = {};
  rwc.arg = &cleaned;
  rwc.rmap_one = page_mkclean_one;
  rwc.invalid_vma = invalid_mkclean_vma;
  rmap_walk(page, &rwc);
  return cleaned;
}

// ---- Unmapping ----

namespace {
struct unmap_arg {
  int flags;
  bool lazyfreed;
};
}  // namespace

static void update_hiwater_rss(struct mm_struct *mm) {
  unsigned long rss = 0;
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (i != MM_SWAPENTS) rss += (unsigned long)atomic_long_read(&mm->rss_stat[i]);
  if (mm->hiwater_rss < rss) mm->hiwater_rss = rss;
}

static int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address,
                            void *arg) VX_NO_THREAD_SAFETY_ANALYSIS {
  struct unmap_arg *ua = (struct unmap_arg *)arg;
  int flags = ua->flags;
  struct mm_struct *mm = vma->vm_mm;
  if ((flags & TTU_MUNLOCK) && !(vma->vm_flags & VM_LOCKED)) return SWAP_AGAIN;
  if ((flags & TTU_SPLIT_HUGE_PMD) && !page_mapped(page)) return SWAP_AGAIN;
  spinlock_t *ptl;
  pte_t *pte = __page_check_address(page, mm, address, &ptl, 0);
  if (!pte) return SWAP_AGAIN;
  int ret = SWAP_AGAIN;
  if (!(flags & TTU_IGNORE_MLOCK)) {
    if (vma->vm_flags & VM_LOCKED) {
      // The page belongs on the unevictable list, not to reclaim.
      mlock_vma_page(page);
      ret = SWAP_MLOCK;
      goto out_unmap;
    }
    if (flags & TTU_MUNLOCK) goto out_unmap;
  }
  if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, pte)) {
    ret = SWAP_FAIL;  // recently used: keep it
    goto out_unmap;
  }
  {
    flush_cache_page(vma, address, page_to_pfn(page));
    pte_t pteval = ptep_clear_flush(vma, address, pte);
    if (pteval & _PAGE_MODIFIED) set_page_dirty(page);
    update_hiwater_rss(mm);
    if (!PageAnon(page)) {
      atomic_long_add(-1, &mm->rss_stat[PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES]);
    } else if (!PageDirty(page) && (flags & TTU_LZFREE)) {
      // A clean page the program said it no longer needs is simply dropped.
      atomic_long_add(-1, &mm->rss_stat[MM_ANONPAGES]);
      ua->lazyfreed = true;
    } else {
      // VX_STANDIN(mm): swap entries arrive with swap; until then no page has a swap slot, so
      // an anonymous page cannot leave memory: the entry is put back.
      *pte = pteval;
      ret = SWAP_FAIL;
      goto out_unmap;
    }
    page_remove_rmap(page, false);
    put_page(page);
  }
out_unmap:
  spin_unlock(ptl);
  return ret;
}

static bool invalid_migration_vma(struct vm_area_struct *vma, void *) { return is_vma_temporary_stack(vma); }
static bool page_not_mapped(struct page *page) { return !page_mapped(page); }

int try_to_unmap(struct page *page, int flags) {
  struct unmap_arg ua = {flags, false};
  struct rmap_walk_control rwc = {};
  rwc.arg = &ua;
  rwc.rmap_one = try_to_unmap_one;
  rwc.done = page_not_mapped;
  rwc.anon_lock = page_lock_anon_vma_read;
  if ((flags & TTU_MIGRATION) && PageAnon(page)) rwc.invalid_vma = invalid_migration_vma;
  int ret = (flags & TTU_RMAP_LOCKED) ? rmap_walk_locked(page, &rwc) : rmap_walk(page, &rwc);
  if (ret != SWAP_MLOCK && !page_mapped(page)) {
    ret = SWAP_SUCCESS;
    if (ua.lazyfreed && !PageDirty(page)) ret = SWAP_LZFREE;
  }
  return ret;
}

int try_to_munlock(struct page *page) {
  struct unmap_arg ua = {TTU_MUNLOCK, false};
  struct rmap_walk_control rwc = {};
  rwc.arg = &ua;
  rwc.rmap_one = try_to_unmap_one;
  rwc.done = page_not_mapped;
  rwc.anon_lock = page_lock_anon_vma_read;
  return rmap_walk(page, &rwc);
}
