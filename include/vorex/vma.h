// The areas of an address space: the ascending list, the address tree augmented with the largest
// free gap, the per-thread lookup cache, and linking an area into its space and its file.
// Everything here runs with mm->mmap_sem held (for writing when the set of areas changes).
#pragma once

#include <vorex/mm_types.h>
#include <vorex/rbtree.h>
#include <vorex/types.h>

struct address_space;
struct file;

// ---- Lookups (find_vma itself is declared in <vorex/mm.h>) ----
// Like find_vma; *pprev is the result's vm_prev, or the highest area when nothing lies above addr
// (null for an empty space).
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
// The insertion search for a new area [addr, end): -ENOMEM when it overlaps an area, else 0 with
// the previous area (or null), the tree slot and its parent.
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end, struct vm_area_struct **pprev,
                   struct rb_node ***rb_link, struct rb_node **rb_parent);

// ---- The address tree and list ----
// Recomputes rb_subtree_gap of vma and of its ancestors until a value does not change.
void vma_gap_update(struct vm_area_struct *vma);
// Links vma into the tree at the slot find_vma_links gave, keeping the gaps and highest_vm_end.
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *rb_parent);
// Inserts vma into the list after prev (at the head when prev is null).
void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                     struct rb_node *rb_parent);
// Removes vma from the address tree, keeping the gap values of the others.
void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root);
// Links a new area into the list, the address tree and its file's tree; map_count + 1. Takes the
// file's i_mmap_rwsem.
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent);
// Finds the place of a new area and links it there: 0, or -ENOMEM when it overlaps an area.
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
// Removes an area from the list and the tree (fixing the gap after it or highest_vm_end and
// invalidating the lookup caches); map_count - 1. The file tree is left to unlink_file_vma.
void vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma);

// ---- The file's tree of areas ----
// Takes the "denywrite" and "shared" counts and inserts a file area into i_mmap (i_mmap_rwsem
// held for writing).
void __vma_link_file(struct vm_area_struct *vma);
// Gives the counts back and removes the area from i_mmap (i_mmap_rwsem held for writing).
void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *file, struct address_space *mapping);
// The same under i_mmap_rwsem; nothing for an area without a file.
void unlink_file_vma(struct vm_area_struct *vma);

// The page-table protection of a flag word: protection_map[flags & 0xf].
unsigned long vm_get_page_prot(unsigned long vm_flags);

// Takes every file and anon_vma lock reachable from mm (mmap_sem held for writing): 0, or -EINTR
// with nothing held when a signal is pending. mm_drop_all_locks releases them.
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);

// ---- The per-thread lookup cache: 4 slots by page number ----
#define VMACACHE_SIZE 4
#define VMACACHE_HASH(addr) (((addr) >> 12) & (VMACACHE_SIZE - 1))
// The cached area containing addr, or null.
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *newvma);
// Clears the caches of every thread using mm (the sequence number wrapped).
void vmacache_flush_all(struct mm_struct *mm);
// Makes every cached area of mm stale: called whenever an area leaves the tree.
static inline void vmacache_invalidate(struct mm_struct *mm) {
  mm->vmacache_seqnum++;
  if (__builtin_expect(mm->vmacache_seqnum == 0, 0)) vmacache_flush_all(mm);
}
