// Linking an area into its address space and its file, and taking every reverse-mapping lock of
// a space at once.
#include <vorex/vma.h>

#include <asm/bitops.h>
#include <vorex/bitops.h>
#include <vorex/bug.h>
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/mutex.h>
#include <vorex/pagemap.h>
#include <vorex/rmap.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/signal.h>

unsigned long vm_get_page_prot(unsigned long vm_flags) { return protection_map[vm_flags & 0xf]; }

void __vma_link_file(struct vm_area_struct *vma) {
  struct file *file = vma->vm_file;
  if (!file) return;
  struct address_space *mapping = file->f_mapping;
  // A "denywrite" mapping (a running executable) keeps the write count negative: opening the
  // file for writing fails with ETXTBSY while it is mapped.
  if (vma->vm_flags & VM_DENYWRITE) atomic_dec(&file_inode(file)->i_writecount);
  if (vma->vm_flags & VM_SHARED) atomic_inc(&mapping->i_mmap_writable);
  vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *file, struct address_space *mapping) {
  if (vma->vm_flags & VM_DENYWRITE) atomic_inc(&file_inode(file)->i_writecount);
  if (vma->vm_flags & VM_SHARED) atomic_dec(&mapping->i_mmap_writable);
  vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void unlink_file_vma(struct vm_area_struct *vma) {
  struct file *file = vma->vm_file;
  if (!file) return;
  struct address_space *mapping = file->f_mapping;
  down_write(&mapping->i_mmap_rwsem);
  __remove_shared_vm_struct(vma, file, mapping);
  up_write(&mapping->i_mmap_rwsem);
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent) {
  struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
  if (mapping) down_write(&mapping->i_mmap_rwsem);
  __vma_link_list(mm, vma, prev, rb_parent);
  __vma_link_rb(mm, vma, rb_link, rb_parent);
  __vma_link_file(vma);
  if (mapping) up_write(&mapping->i_mmap_rwsem);
  mm->map_count++;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma) {
  struct vm_area_struct *prev;
  struct rb_node **rb_link, *rb_parent;
  if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent)) return -ENOMEM;
  if (vma->vm_flags & VM_ACCOUNT) {
    const long pages = (long)((vma->vm_end - vma->vm_start) >> PAGE_SHIFT);
    if (__vm_enough_memory(mm, pages, cap_vm_enough_memory(mm, pages))) return -ENOMEM;
  }
  // A plain anonymous area's offset is its start page, so merging and reverse mapping see it as
  // one linear object. Areas with operations (special mappings) or a file keep their offset.
  if (!vma->vm_ops && !vma->vm_file) {
    VX_ASSERT(!vma->anon_vma);
    vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
  }
  vma_link(mm, vma, prev, rb_link, rb_parent);
  return 0;
}

// ---- Every lock at once ----
static DEFINE_MUTEX(mm_all_locks_mutex);

// The marker of a root anon_vma already locked: the low bit of its tree's top pointer (nodes
// are word aligned, and no walker can look at the tree while the rwsem is held).
static void vm_lock_anon_vma(struct anon_vma *anon_vma) {
  struct anon_vma *root = anon_vma->root;
  if ((uintptr_t)root->tree.rb_node & 1) return;
  down_write(&root->rwsem);
  VX_ASSERT(!((uintptr_t)root->tree.rb_node & 1));
  root->tree.rb_node = (struct rb_node *)((uintptr_t)root->tree.rb_node | 1);
}

// The mapping's flag word also carries error bits that others set atomically.
static u32 *mapping_flags(struct address_space *mapping) { return (u32 *)&mapping->flags; }

static void vm_lock_mapping(struct address_space *mapping) {
  if (mapping->flags & (1ul << AS_MM_ALL_LOCKS)) return;
  bool was_set = test_and_set_bit(AS_MM_ALL_LOCKS, mapping_flags(mapping));
  VX_ASSERT(!was_set);  // only this operation sets it, under mm_all_locks_mutex
  down_write(&mapping->i_mmap_rwsem);
}

static void vm_unlock_anon_vma(struct anon_vma *anon_vma) {
  struct anon_vma *root = anon_vma->root;
  if (!((uintptr_t)root->tree.rb_node & 1)) return;
  root->tree.rb_node = (struct rb_node *)((uintptr_t)root->tree.rb_node & ~(uintptr_t)1);
  up_write(&root->rwsem);
}

static void vm_unlock_mapping(struct address_space *mapping) {
  if (!(mapping->flags & (1ul << AS_MM_ALL_LOCKS))) return;
  up_write(&mapping->i_mmap_rwsem);
  clear_bit(AS_MM_ALL_LOCKS, mapping_flags(mapping));
}

int mm_take_all_locks(struct mm_struct *mm) {
  VX_ASSERT(rwsem_is_locked(&mm->mmap_sem));
  mutex_lock(&mm_all_locks_mutex);
  for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next)
    if (signal_pending(current)) goto out_unlock;
  for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
    if (signal_pending(current)) goto out_unlock;
    if (vma->vm_file && vma->vm_file->f_mapping) vm_lock_mapping(vma->vm_file->f_mapping);
  }
  for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
    if (signal_pending(current)) goto out_unlock;
    if (vma->anon_vma) {
      struct anon_vma_chain *avc;
      list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) vm_lock_anon_vma(avc->anon_vma);
    }
  }
  return 0;
out_unlock:
  mm_drop_all_locks(mm);
  return -EINTR;
}

void mm_drop_all_locks(struct mm_struct *mm) {
  VX_ASSERT(rwsem_is_locked(&mm->mmap_sem));
  for (struct vm_area_struct *vma = mm->vma_list; vma; vma = vma->vm_next) {
    if (vma->anon_vma) {
      struct anon_vma_chain *avc;
      list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) vm_unlock_anon_vma(avc->anon_vma);
    }
    if (vma->vm_file && vma->vm_file->f_mapping) vm_unlock_mapping(vma->vm_file->f_mapping);
  }
  mutex_unlock(&mm_all_locks_mutex);
}
