// The VFS's own state shared between its files (and read by its in-kernel tests).
#pragma once

#include <vorex/dcache.h>
#include <vorex/fs.h>
#include <vorex/percpu.h>
#include <vorex/spinlock.h>

// The inode hash: 2^i_hash_shift chains under one lock.
extern struct hlist_head *inode_hashtable;
extern unsigned int i_hash_shift;
extern unsigned int i_hash_mask;
extern spinlock_t inode_hash_lock;
extern struct kmem_cache *inode_cachep;
extern unsigned long ihash_entries;

// Allocated inodes and inodes on LRUs, per CPU (a CPU's count may go negative).
DECLARE_PER_CPU(long, nr_inodes);
DECLARE_PER_CPU(long, nr_unused);
// The unsigned-long table behind "inode-nr" and "inode-state".
extern unsigned long inodes_stat[7];

// get_next_ino's batches: the shared counter and each CPU's last number.
extern atomic_t shared_last_ino;
DECLARE_PER_CPU(unsigned int, last_ino);
// iunique's counter, shared by every super block.
extern unsigned long iunique_counter;

// Handler of "ihash_entries=": the chain count with automatic base; 1, or 0 without a value.
int set_ihash_entries(char *str);
// Waits while the inode is new (bit IST_NEW of i_state).
void wait_on_inode(struct inode *inode);

// ---- Dentries ----

static inline bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }
static inline struct external_name *external_name(const struct dentry *dentry) {
  return container_of(const_cast<unsigned char *>(dentry->d_name.name), struct external_name, name[0]);
}
// Takes the inode away from a dentry whose d_lock and inode i_lock the caller holds, then releases
// both, reports the inode's own deletion when it has no links left, and drops the dentry's inode
// reference.
void dentry_unlink_inode(struct dentry *dentry) VX_RELEASE(dentry->d_lock);
// Kills a dentry whose d_lock, inode i_lock and parent d_lock the caller holds; all three are
// released here.
void __dentry_kill(struct dentry *dentry) VX_RELEASE(dentry->d_lock);
// The dentry LRU's bookkeeping (d_lock held): on and off the super block's LRU, with the count of
// unused dentries.
void d_lru_add(struct dentry *dentry) VX_REQUIRES(dentry->d_lock);
void d_lru_del(struct dentry *dentry) VX_REQUIRES(dentry->d_lock);
// Onto and off a private shrink list (d_lock held; the list is the caller's).
void d_shrink_add(struct dentry *dentry, struct list_head *list) VX_REQUIRES(dentry->d_lock);
void d_shrink_del(struct dentry *dentry) VX_REQUIRES(dentry->d_lock);
// With the dentry's d_lock held, also takes its parent's: the parent, or null for a root or a
// killed dentry (the dentry's own lock is held either way).
struct dentry *lock_parent(struct dentry *dentry);
// Frees a killed dentry (after a grace period when lock-free readers may still see it).
void dentry_free(struct dentry *dentry);
// Super blocks: every instance, and the anonymous-device allocator's hint (every minor below it
// is in use).
extern struct list_head super_blocks;
extern spinlock_t unnamed_dev_lock;
extern int unnamed_dev_start VX_GUARDED_BY(unnamed_dev_lock);
// Drops a passive reference (s_count); the last unlists and frees the record.
void __put_super(struct super_block *s) VX_REQUIRES(sb_lock);
