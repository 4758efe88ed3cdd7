// tmpfs's space accounting: committed memory (for the whole size, or page by page for
// no-reserve inodes), the mount's block limit, and each inode's allocated pages and block count.
//
// An inode counts `allocated` pages: those in its page cache, those on swap, and those freed by
// truncation or reclaim that nobody has noticed yet. shmem_recalc_inode settles the last kind, so
// freeing a page never has to reach back into tmpfs.
#include <vorex/capability.h>
#include <vorex/fs.h>
#include <vorex/mm.h>
#include <vorex/percpu_counter.h>
#include <vorex/sched.h>
#include <vorex/shmem_fs.h>
#include <vorex/spinlock.h>

#include "shmem_internal.h"

static int shmem_vm_enough(long pages) {
  struct task_struct *task = current;
  struct mm_struct *mm = task ? task->mm : nullptr;
  return __vm_enough_memory(mm, pages, cap_vm_enough_memory(mm, pages));
}

int shmem_acct_size(unsigned long flags, loff_t size) {
  if (flags & SHMEM_NORESERVE) return 0;
  return shmem_vm_enough(shmem_size_pages(size));
}

void shmem_unacct_size(unsigned long flags, loff_t size) {
  if (!(flags & SHMEM_NORESERVE)) vm_unacct_memory(shmem_size_pages(size));
}

int shmem_reacct_size(unsigned long flags, loff_t oldsize, loff_t newsize) {
  if (flags & SHMEM_NORESERVE) return 0;
  long oldpages = shmem_size_pages(oldsize), newpages = shmem_size_pages(newsize);
  if (newpages > oldpages) return shmem_vm_enough(newpages - oldpages);
  if (newpages < oldpages) vm_unacct_memory(oldpages - newpages);
  return 0;
}

int shmem_acct_block(unsigned long flags, long pages) {
  if (!(flags & SHMEM_NORESERVE)) return 0;
  return shmem_vm_enough(pages);
}

void shmem_unacct_blocks(unsigned long flags, long pages) {
  if (flags & SHMEM_NORESERVE) vm_unacct_memory(pages);
}

void shmem_inode_add_pages(struct inode *inode, long pages) {
  spin_lock(&inode->i_lock);
  inode->i_blocks += (u64)((s64)pages * (s64)(PAGE_SIZE / 512));
  spin_unlock(&inode->i_lock);
}

void shmem_recalc(struct shmem_inode *info) {
  struct inode *inode = &info->vfs_inode;
  long freed = (long)(info->allocated - info->swapped - inode->i_mapping->nrpages);
  if (freed <= 0) return;
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  if (sbinfo->max_blocks) percpu_counter_add(&sbinfo->used_blocks, -freed);
  info->allocated -= freed;
  shmem_inode_add_pages(inode, -freed);
  shmem_unacct_blocks(info->flags, freed);
}

void shmem_recalc_inode(struct inode *inode) { shmem_recalc(SHMEM_I(inode)); }

bool shmem_charge(struct inode *inode, long pages) {
  struct shmem_inode *info = SHMEM_I(inode);
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  if (shmem_acct_block(info->flags, pages)) return false;

  unsigned long flags;
  spin_lock_irqsave(&info->lock, flags);
  info->allocated += pages;
  shmem_inode_add_pages(inode, pages);
  // The mapping counts the new pages before the recalculation looks: else it would take them
  // for pages freed meanwhile and give their blocks straight back.
  inode->i_mapping->nrpages += pages;
  shmem_recalc(info);
  spin_unlock_irqrestore(&info->lock, flags);

  if (!sbinfo->max_blocks) return true;
  if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks - pages) > 0) {
    spin_lock_irqsave(&info->lock, flags);
    inode->i_mapping->nrpages -= pages;
    info->allocated -= pages;
    shmem_inode_add_pages(inode, -pages);
    shmem_recalc(info);
    spin_unlock_irqrestore(&info->lock, flags);
    shmem_unacct_blocks(info->flags, pages);
    return false;
  }
  percpu_counter_add(&sbinfo->used_blocks, pages);
  return true;
}

void shmem_uncharge(struct inode *inode, long pages) {
  struct shmem_inode *info = SHMEM_I(inode);
  struct shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
  unsigned long flags;
  spin_lock_irqsave(&info->lock, flags);
  info->allocated -= pages;
  shmem_inode_add_pages(inode, -pages);
  shmem_recalc(info);
  spin_unlock_irqrestore(&info->lock, flags);
  if (sbinfo->max_blocks) percpu_counter_sub(&sbinfo->used_blocks, pages);
  shmem_unacct_blocks(info->flags, pages);
}

