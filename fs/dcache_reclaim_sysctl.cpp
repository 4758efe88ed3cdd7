// The dentry counters behind /proc/sys/fs/dentry-state and the /proc/sys/vm/drop_caches control,
// which empties the page cache of clean pages and the slab caches on request.
#include "internal.h"

#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/mm.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/sysctl.h>
#include <vorex/vmstat.h>

struct dentry_stat_t dentry_stat = {.age_limit = 45};

int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  dentry_stat.nr_dentry = (unsigned long)get_nr_dentry();
  dentry_stat.nr_unused = (unsigned long)get_nr_dentry_unused();
  return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

// ---- drop_caches ----

int sysctl_drop_caches;
// Set once a value with bit 0x4 was written: later writes are not logged. Any writer sets it;
// nothing else reads it.
static int stfu;

// The clean, unmapped pages of every inode of the super block. The reference on the inode being
// worked on keeps it on the list while the list lock is dropped; the previous one is let go only
// then, as its iput may sleep.
void drop_pagecache_sb(struct super_block *sb, void *) {
  struct inode *inode, *toput_inode = nullptr;
  spin_lock(&sb->s_inode_list_lock);
  list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
    spin_lock(&inode->i_lock);
    if ((inode->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW)) || inode->i_mapping->nrpages == 0) {
      spin_unlock(&inode->i_lock);
      continue;
    }
    __iget(inode);
    spin_unlock(&inode->i_lock);
    spin_unlock(&sb->s_inode_list_lock);
    invalidate_mapping_pages(inode->i_mapping, 0, ~0ul);
    iput(toput_inode);
    toput_inode = inode;
    spin_lock(&sb->s_inode_list_lock);
  }
  spin_unlock(&sb->s_inode_list_lock);
  iput(toput_inode);
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret || !write) return ret;
  if (sysctl_drop_caches & 1) {
    iterate_supers(drop_pagecache_sb, nullptr);
    count_vm_event(DROP_PAGECACHE);
  }
  if (sysctl_drop_caches & 2) {
    drop_slab();
    count_vm_event(DROP_SLAB);
  }
  if (!stfu) pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), sysctl_drop_caches);
  stfu |= sysctl_drop_caches & 4;
  return 0;
}

// The entries "fs/dentry-state" and "vm/drop_caches" are in the base sysctl tables.
