// tmpfs: its inode and per-mount records, the page lookup modes, and the calls the rest of the
// kernel makes into it. File data lives only in the page cache; a page pushed out to swap leaves
// its swap entry in the page-cache slot.
//
// Two files hold the implementation: the page layer and file data (mm/shmem.cpp and
// mm/shmem_*.cpp for pages, accounting and file operations) and the file-system face (mount,
// names, seals, memfd). The declarations below are grouped by which side defines them.
#pragma once

#include <vorex/fs.h>
#include <vorex/list.h>
#include <vorex/percpu_counter.h>
#include <vorex/spinlock.h>
#include <vorex/compiler.h>
#include <vorex/wait.h>
#include <vorex/types.h>
#include <vorex/xattr.h>
#include <vorex/mm_types.h>
#include <vorex/radix-tree.h>
#include <asm/pgtable.h>

struct kiocb;
struct iov_iter;
struct page;
struct pipe_inode_info;
struct user_struct;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;
struct mutex;

// Super-block magic and statfs type.
#define TMPFS_MAGIC 0x01021994
// The largest file: 2^43 - 1 bytes, so the largest page index is 2^31 - 1.
#define SHMEM_MAX_BYTES ((loff_t)((1ull << 43) - 1))
#define SHMEM_MAX_INDEX ((unsigned long)((1ul << 31) - 1))
static_assert(SHMEM_MAX_INDEX == (unsigned long)(SHMEM_MAX_BYTES >> 12), "largest index is that of the largest offset");

// File seals (the seal commands of fcntl).
#define F_SEAL_SEAL 0x0001    // no more seals
#define F_SEAL_SHRINK 0x0002  // the size may not decrease
#define F_SEAL_GROW 0x0004    // the size may not increase
#define F_SEAL_WRITE 0x0008   // no writes, no writable mappings, no hole punching

// The two bits of shmem_inode::flags (the same values as the area flags they come from).
#define SHMEM_LOCKED VM_LOCKED        // a System V segment locked in memory
#define SHMEM_NORESERVE VM_NORESERVE  // committed memory charged per page, not for the whole size
static_assert(SHMEM_LOCKED == 0x2000 && SHMEM_NORESERVE == 0x200000);

// One per tmpfs inode (slab cache "shmem_inode_cache"); the generic inode is the last field and
// the record is found from it by a fixed offset.
struct shmem_inode {
  spinlock_t lock;  // allocated and swapped
  unsigned int seals;
  unsigned long flags;
  unsigned long allocated VX_GUARDED_BY(lock);  // data pages owned: in the page cache or on swap
  unsigned long swapped VX_GUARDED_BY(lock);    // of those, on swap
  struct list_head swaplist;                    // on shmem_swaplist once a page went to swap
  struct simple_xattrs xattrs;
  struct inode vfs_inode;
};
static_assert(offsetof(struct shmem_inode, vfs_inode) + sizeof(struct inode) == sizeof(struct shmem_inode),
              "the generic inode is the last field");

static inline struct shmem_inode *SHMEM_I(struct inode *inode) {
  return container_of(inode, struct shmem_inode, vfs_inode);
}

// Per mount, in the super block's s_fs_info; allocated zeroed, at least one cache line.
struct shmem_sb {
  unsigned long max_blocks;          // pages; 0: unlimited
  struct percpu_counter used_blocks; // kept only when max_blocks is not 0
  unsigned long max_inodes;          // 0: unlimited
  unsigned long free_inodes VX_GUARDED_BY(stat_lock);  // kept only when max_inodes is not 0
  spinlock_t stat_lock;              // the inode counts and remount
  umode_t mode;                      // of the root directory (01777 by default)
  kuid_t uid;
  kgid_t gid;
};
#define SHMEM_SB_ALLOC_SIZE (sizeof(struct shmem_sb) > 64 ? sizeof(struct shmem_sb) : 64)

static inline struct shmem_sb *SHMEM_SB(struct super_block *sb) { return (struct shmem_sb *)sb->s_fs_info; }

// A running fallocate, published in inode->i_private under the shmem_inode lock. A hole punch
// sets `waitq` (faults in [start, next) sleep on it); an allocation leaves it null and tells
// writepage which pages are new.
struct shmem_falloc_state {
  wait_queue_head_t *waitq;
  unsigned long start;
  unsigned long next;
  unsigned long nr_falloced;   // pages newly allocated
  unsigned long nr_unswapped;  // pages reclaim tried to write to swap meanwhile
};

// Page lookup modes of shmem_getpage_gfp; ordered, and compared as such.
enum sgp_type : int {
  SGP_READ = 0,    // never allocate: a hole or a preallocated page gives no page
  SGP_CACHE = 1,   // allocate when missing, not beyond the end of file
  SGP_WRITE = 2,   // allocate also beyond the end of file; the caller fills the page
  SGP_FALLOC = 3,  // allocate and leave a new page not up to date
};

// A swap entry kept in a page-cache slot: the entry shifted left by 2, with bit 1 set.
static inline void *swp_to_radix_entry(swp_entry_t entry) {
  return (void *)((entry.val << RADIX_TREE_EXCEPTIONAL_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}
static inline swp_entry_t radix_to_swp_entry(void *arg) {
  swp_entry_t entry;
  entry.val = (unsigned long)arg >> RADIX_TREE_EXCEPTIONAL_SHIFT;
  return entry;
}

// ---- Pages, swap and accounting ----
// The page at `index`, locked and referenced (*pagep null for a hole in SGP_READ): 0, -EFBIG,
// -EINVAL (beyond the end of file in SGP_READ/SGP_CACHE), -ENOSPC, -ENOMEM or -EIO. `fault_mm`
// and `fault_type` are given by the fault path (VM_FAULT_MAJOR is added for a swap-in).
int shmem_getpage_gfp(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
                      struct mm_struct *fault_mm, int *fault_type);
// The same with the mapping's allocation flags.
int shmem_getpage(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp);
// The page at `index` of a tmpfs mapping in SGP_CACHE, unlocked and referenced, or an error pointer.
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
struct page *shmem_read_mapping_page(struct address_space *mapping, unsigned long index);
// Page locked and swapbacked: into the cache at `index`, in place of `expected` when given. 0,
// -EEXIST, or -ENOENT when the slot no longer holds `expected`.
int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, unsigned long index, void *expected);
// Gives back the pages counted as allocated but no longer in the cache or on swap.
void shmem_recalc_inode(struct inode *inode) VX_REQUIRES(SHMEM_I(inode)->lock);
// Pages added to or removed from the mapping outside shmem_getpage_gfp.
bool shmem_charge(struct inode *inode, long pages);
void shmem_uncharge(struct inode *inode, long pages);
// Committed memory of an inode without SHMEM_NORESERVE, charged for its size: 0 or -ENOMEM.
int shmem_acct_size(unsigned long flags, loff_t size);
void shmem_unacct_size(unsigned long flags, loff_t size);
// The address_space writepage of tmpfs (reclaim only): 0, or AOP_WRITEPAGE_ACTIVATE.
int shmem_writepage(struct page *page, struct writeback_control *wbc);
// swapoff met the locked swap-cache page of `entry`: back into its tmpfs file. 0 or -ENOMEM.
int shmem_unuse(swp_entry_t entry, struct page *page);
// Locks (or unlocks) a System V segment in memory, charged to `user`: 0 or -ENOMEM.
int shmem_lock(struct file *file, int lock, struct user_struct *user);
void shmem_unlock_mapping(struct address_space *mapping);
// Bytes of the area's file range, or of [start, end) of the mapping, that are on swap.
unsigned long shmem_swap_usage(struct vm_area_struct *vma);
unsigned long shmem_partial_swap_usage(struct address_space *mapping, unsigned long start, unsigned long end);
// Inodes that may have pages on swap, for swapoff.
extern struct list_head shmem_swaplist;
extern struct mutex shmem_swaplist_mutex;

// ---- File data ----
// Every tmpfs inode's mapping uses shmem_aops (shmem_get_inode sets it): that is what marks a
// mapping as tmpfs.
bool shmem_mapping(struct address_space *mapping);
extern const struct file_operations shmem_file_operations;
extern const struct address_space_operations shmem_aops;
extern const struct vm_operations_struct shmem_vm_ops;
int shmem_mmap(struct file *file, struct vm_area_struct *vma);
int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to);
int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, void **fsdata);
int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *fsdata);
ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                               unsigned int flags);
loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence);
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
// Removes the bytes [lstart, lend] (lend -1: to the end): pages and swap entries; sets the
// change and modify times.
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
// The removal worker; `unfalloc` removes only pages still not up to date and keeps swap entries.
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
// The size change of a regular file for setattr (inode lock held): seals, committed memory,
// unmapping and truncation. 0 or a negative errno.
int shmem_setsize(struct inode *inode, loff_t newsize);
// The super block's evict_inode.
void shmem_evict_inode(struct inode *inode);

// ---- Mount, names, seals and memfd (the file-system face) ----
// The mount whose super block backs every unlinked tmpfs file (an error pointer if it failed).
extern struct vfsmount *shm_mnt;
extern const struct super_operations shmem_ops;
// A new inode on `sb` (dir the parent or null); `flags` carries SHMEM_NORESERVE. Null when the
// inode limit is reached or memory runs out.
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
                              unsigned long flags);
// An inode of the mount goes away: back to the free inode count.
void shmem_free_inode(struct super_block *sb);
// Unlinked tmpfs files: a `file` or an error pointer.
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
// shmem_zero_setup, shmem_get_unmapped_area, shmem_init and shmem_fill_super: <vorex/mm.h>;
// shmem_fcntl: <vorex/fcntl.h>.
// The seals of a tmpfs file, or -EINVAL for any other file.
int shmem_get_seals(struct file *file);

// mount, names, seals and memfd
struct export_operations;
struct seq_file;
struct xattr_handler;
// Mode of a new instance's root directory.
#define SHMEM_DEFAULT_MODE 01777
// The limits of an instance mounted without options: half the RAM, in pages and in inodes.
unsigned long shmem_default_max_blocks();
unsigned long shmem_default_max_inodes();
// Parses a mount's option text (cut up in place) into `sbinfo`: 0, or 1 after logging why it was
// refused. A remount takes only the limits.
int shmem_parse_options(char *options, struct shmem_sb *sbinfo, bool remount);
int shmem_show_options(struct seq_file *seq, struct dentry *root);
extern const struct export_operations shmem_export_ops;
extern const struct xattr_handler *shmem_xattr_handlers[];
// Flags of memfd_create.
#define MFD_CLOEXEC 0x1u        // the descriptor is closed by execve
#define MFD_ALLOW_SEALING 0x2u  // seals may be added
static_assert(MFD_CLOEXEC == 1 && MFD_ALLOW_SEALING == 2);
// Adds `seals` to a tmpfs file open for writing: 0, -EINVAL, -EPERM or -EBUSY.
int shmem_add_seals(struct file *file, unsigned int seals);
