// Reverse mapping: from a page to every page-table entry that maps it. A page-cache page is found
// through its mapping's interval tree of areas; an anonymous page through its anon_vma, whose
// interval tree holds one anon_vma_chain link per area that may map a copy of the page.
#pragma once

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/mm_types.h>
#include <vorex/rbtree.h>
#include <vorex/rwsem.h>
#include <vorex/types.h>

struct mem_cgroup;
struct address_space;

// One family of anonymous pages: the area where they were created and its copies made at fork.
struct anon_vma {
  struct anon_vma *root;   // the family's root (itself for a root); its rwsem locks the family
  struct rw_semaphore rwsem;  // meaningful in the root only
  // Pins: 1 from creation, 1 per child's pin on its root, 1 per sleeping walker. Freed at 0.
  atomic_t refcount;
  // Areas using this as their own anon_vma plus child anon_vmas whose parent it is.
  unsigned int degree;
  struct anon_vma *parent;  // the parent area's anon_vma at fork; itself for a root
  struct rb_root tree;      // interval tree of the anon_vma_chain links
};

// Links one area to one anon_vma.
struct anon_vma_chain {
  struct vm_area_struct *vma;
  struct anon_vma *anon_vma;
  struct list_head same_vma;  // in vma->anon_vma_chain, newest first
  struct rb_node rb;
  unsigned long rb_subtree_last;
};

#if !defined(VOREX_NATIVE)
static_assert(__builtin_offsetof(struct anon_vma, rwsem) == 4);
static_assert(__builtin_offsetof(struct anon_vma_chain, same_vma) == 8 &&
              __builtin_offsetof(struct anon_vma_chain, rb) == 16 &&
              __builtin_offsetof(struct anon_vma_chain, rb_subtree_last) == 28);
#endif

// ---- The interval trees (the caller holds the tree's lock for writing, or reading for walks) ----
// The file mapping's tree of areas by page range [vm_pgoff, vm_pgoff + pages - 1].
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev, struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
// The first area overlapping [first, last], in ascending start order, and the next one.
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long first, unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long first,
                                                   unsigned long last);
#define vma_interval_tree_foreach(vma, root, start, last)                    \
  for (vma = vma_interval_tree_iter_first(root, start, last); vma;        \
       vma = vma_interval_tree_iter_next(vma, start, last))

// The anon_vma's tree of chain links by the page range of the link's area.
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long first,
                                                         unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long first,
                                                        unsigned long last);
#define anon_vma_interval_tree_foreach(avc, root, start, last)                 \
  for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;     \
       avc = anon_vma_interval_tree_iter_next(avc, start, last))

// Around a change of vm_start or vm_pgoff of an area with anonymous links (stack growth, a
// split): its links leave their trees before the change and return after it, so every tree is
// keyed by the area's new range. The root anon_vma's lock is held for writing.
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma);

// ---- anon_vma life cycle ----
static inline void anon_vma_lock_write(struct anon_vma *anon_vma) { down_write(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_write(struct anon_vma *anon_vma) { up_write(&anon_vma->root->rwsem); }
static inline void anon_vma_lock_read(struct anon_vma *anon_vma) { down_read(&anon_vma->root->rwsem); }
static inline void anon_vma_unlock_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

// Gives vma its anon_vma before its first anonymous page: 0 or -ENOMEM. mmap_sem held (read).
int anon_vma_prepare(struct vm_area_struct *vma);
// Links dst to every anon_vma of src (split, copy, merge, fork): 0 or -ENOMEM (dst then has none).
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
// At fork: the child area shares the parent's anon_vmas and gets its own: 0 or -ENOMEM.
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
// Removes every link of vma, freeing anon_vmas that become unused.
void unlink_anon_vmas(struct vm_area_struct *vma);
// Frees an anon_vma whose refcount reached 0, and its root when that drops to 0.
void __put_anon_vma(struct anon_vma *anon_vma);
static inline void put_anon_vma(struct anon_vma *anon_vma) {
  if (atomic_dec_and_test(&anon_vma->refcount)) __put_anon_vma(anon_vma);
}
// An adjacent area's anon_vma that vma may share, or null.
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);

// ---- Map counts ----
#define RMAP_EXCLUSIVE 0x01
#define RMAP_COMPOUND 0x02
// One more mapping of an anonymous page at address of vma. The page is locked.
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int flags);
// The first mapping of a newly allocated anonymous page (vma must have its anon_vma).
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, bool compound);
// One more mapping of a file page.
void page_add_file_rmap(struct page *page, bool compound);
// One mapping fewer.
void page_remove_rmap(struct page *page, bool compound);
// A copy-on-write page now exclusive to vma becomes part of vma's own anon_vma.
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma);

// ---- Walks ----
// Walk codes.
#define SWAP_SUCCESS 0
#define SWAP_AGAIN 1
#define SWAP_FAIL 2
#define SWAP_MLOCK 3
#define SWAP_LZFREE 4

// try_to_unmap flags.
#define TTU_UNMAP 0x0
#define TTU_MIGRATION 0x2
#define TTU_MUNLOCK 0x4
#define TTU_LZFREE 0x8
#define TTU_SPLIT_HUGE_PMD 0x10
#define TTU_IGNORE_MLOCK 0x100
#define TTU_IGNORE_ACCESS 0x200
#define TTU_RMAP_LOCKED 0x1000

struct rmap_walk_control {
  void *arg;
  int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg);
  bool (*done)(struct page *page);
  struct anon_vma *(*anon_lock)(struct page *page);
  bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

// Calls rwc->rmap_one for every area that may map the page: the walk code. The page is locked
// (anonymous pages, file pages); the _locked form is for a caller holding the reverse-map lock.
int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
int rmap_walk_locked(struct page *page, struct rmap_walk_control *rwc);
// Harvests and clears the accessed bits: the number of referencing mappings; *vm_flags gets the
// flags of the referencing areas.
int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags);
// Write-protects and cleans every shared mapping of a locked page: the number cleaned.
int page_mkclean(struct page *page);
// Removes every mapping of a locked page: a walk code (SWAP_*).
int try_to_unmap(struct page *page, int flags);
// Looks for an area that still locks the page: SWAP_MLOCK when found.
int try_to_munlock(struct page *page);
// The read-locked anon_vma of a mapped anonymous page, or null; released with the unlock call.
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);
// Pins the anon_vma of a mapped anonymous page without locking it, or null.
struct anon_vma *page_get_anon_vma(struct page *page);
// Where the page would be mapped in vma, or -EFAULT.
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
// 1 when the page is mapped in vma right now, else 0.
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
// The directory entry for address, or null when no page table is there.
pgd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
// The entry of address mapping the page, returned with *ptlp (page_table_lock) held, or null.
// Without sync a non-present entry is answered without taking the lock.
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
                            int sync);
// A stack the program loader is still setting up.
static inline bool is_vma_temporary_stack(struct vm_area_struct *vma) {
  return (vma->vm_flags & VM_GROWSDOWN) && (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) == (VM_SEQ_READ | VM_RAND_READ);
}
