// The VFS: start-up of its caches.
#pragma once

// Boot: the dentry and inode hash tables (early), then the caches and the later set-ups, in order:
// names and dentries, inodes, open files and their limit, mounts, block devices, character devices.
void vfs_caches_init_early();
void vfs_caches_init();
void buffer_init();
void files_init();
void files_maxfiles_init();
void mnt_init();
void bdev_cache_init();
void chrdev_init();

#include <vorex/atomic.h>
#include <vorex/backing-dev.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/list.h>
#include <vorex/list_bl.h>
#include <vorex/list_lru.h>
#include <vorex/llist.h>
#include <vorex/mount.h>
#include <vorex/pid.h>
#include <vorex/rwlock.h>
#include <vorex/mutex.h>
#include <vorex/percpu-rwsem.h>
#include <vorex/shrinker.h>
#include <vorex/wait.h>
#include <vorex/workqueue.h>
#include <vorex/path.h>
#include <vorex/radix-tree.h>
#include <vorex/rbtree.h>
#include <vorex/rcupdate.h>
#include <vorex/rwsem.h>
#include <vorex/seqlock.h>
#include <vorex/spinlock.h>
#include <vorex/time64.h>
#include <vorex/uidgid.h>
#include <vorex/types.h>

struct hd_struct;
struct gendisk;
struct iovec;
struct file;
struct inode;
struct module;
struct poll_table_struct;
struct fasync_struct;

// File modes (f_mode) of an open file.
typedef unsigned int fmode_t;
#define FM_READ 0x1u
#define FM_WRITE 0x2u
#define FM_LSEEK 0x4u
#define FM_PREAD 0x8u
#define FM_PWRITE 0x10u
#define FMODE_EXCL 0x80  // an exclusive claim on a block device (block-device opens only)
#define FM_RANDOM 0x1000u
#define FM_UNSIGNED_OFFSET 0x2000u
#define FM_PATH 0x4000u
#define FM_ATOMIC_POS 0x8000u
#define FM_WRITER 0x10000u
#define FM_CAN_READ 0x20000u
#define FM_CAN_WRITE 0x40000u
#define FM_NONOTIFY 0x4000000u
static_assert(FM_READ == 0x1 && FM_WRITE == 0x2 && FM_LSEEK == 0x4 && FM_PREAD == 0x8 && FM_PWRITE == 0x10);
static_assert(FM_RANDOM == 0x1000 && FM_UNSIGNED_OFFSET == 0x2000 && FM_PATH == 0x4000 && FM_ATOMIC_POS == 0x8000);
static_assert(FM_WRITER == 0x10000 && FM_CAN_READ == 0x20000 && FM_CAN_WRITE == 0x40000 && FM_NONOTIFY == 0x4000000);

struct kiocb;
struct iov_iter;
struct dir_context;
struct vm_area_struct;
struct file_lock;
struct page;
struct pipe_inode_info;
struct seq_file;

struct file_operations {
  struct module *owner;
  loff_t (*llseek)(struct file *file, loff_t offset, int whence);
  ssize_t (*read)(struct file *file, char *buf, size_t count, loff_t *pos);
  ssize_t (*write)(struct file *file, const char *buf, size_t count, loff_t *pos);
  ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *to);
  ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *from);
  int (*iterate)(struct file *file, struct dir_context *ctx);
  int (*iterate_shared)(struct file *file, struct dir_context *ctx);
  unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
  long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
  int (*mmap)(struct file *file, struct vm_area_struct *vma);
  int (*open)(struct inode *inode, struct file *file);
  int (*flush)(struct file *file, void *owner);
  int (*release)(struct inode *inode, struct file *file);
  int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
  int (*aio_fsync)(struct kiocb *iocb, int datasync);
  int (*fasync)(int fd, struct file *file, int on);
  int (*lock)(struct file *file, int cmd, struct file_lock *fl);
  ssize_t (*sendpage)(struct file *file, struct page *page, int offset, size_t size, loff_t *pos, int more);
  unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
  int (*check_flags)(int flags);
  int (*flock)(struct file *file, int cmd, struct file_lock *fl);
  ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *pos, size_t len,
                          unsigned int flags);
  ssize_t (*splice_read)(struct file *in, loff_t *pos, struct pipe_inode_info *pipe, size_t len,
                         unsigned int flags);
  int (*setlease)(struct file *file, long arg, struct file_lock **lease, void **priv);
  long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
  void (*show_fdinfo)(struct seq_file *m, struct file *file);
  ssize_t (*copy_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, size_t len,
                             unsigned int flags);
  int (*clone_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, u64 len);
  ssize_t (*dedupe_file_range)(struct file *src, u64 loff, u64 len, struct file *dst, u64 dst_loff);
};
// 31 slots, the owner word first: drivers' tables are laid out against this order.
static_assert(sizeof(struct file_operations) == 31 * sizeof(void *));
static_assert(__builtin_offsetof(struct file_operations, release) == 14 * sizeof(void *));
static_assert(__builtin_offsetof(struct file_operations, dedupe_file_range) == 30 * sizeof(void *));

// Directory reading: the actor is called once per entry (name, length, position, inode number,
// DT_ type) and answers 0 to go on or non-zero to stop; pos is the position of the next entry.
struct dir_context;
typedef int (*filldir_t)(struct dir_context *ctx, const char *name, int namelen, loff_t pos, u64 ino,
                         unsigned int type);
struct dir_context {
  filldir_t actor;
  loff_t pos;
};
#define DT_UNKNOWN 0
#define DT_DIR 4
// The DT_ type of a mode: its top four bits.
static inline unsigned int dt_type(umode_t mode) { return (mode >> 12) & 15; }
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned int type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
// Reads the directory `file` through its iterate_shared or iterate operation from the file's
// position on, which it then advances: the operation's result, -ENOTDIR for a file that is no
// directory, -ENOENT for a removed one. Takes the inode lock; may sleep.
int iterate_dir(struct file *file, struct dir_context *ctx);

struct cred;
struct pid;

// The signal owner of a file for asynchronous I/O (SIGIO): who is told, and with which signal.
struct fown_struct {
  rwlock_t lock;  // guards the fields below
  struct pid *pid;
  enum pid_type pid_type;
  kuid_t uid, euid;  // the credentials of the task that set the owner
  int signum;        // 0: SIGIO
};

// The read-ahead state of an open file (the page cache fills in its use).
struct file_ra_state {
  unsigned long start;  // where the current window starts
  unsigned int size;
  unsigned int async_size;  // read ahead again when this many pages of the window are left
  unsigned int ra_pages;    // the largest window
  unsigned int mmap_miss;   // page-cache misses of mappings
  loff_t prev_pos;          // where the last read ended
};

// An open file: one open instance of an inode, reference-counted by descriptors, mappings and
// I/O in flight; the last reference releases it (file_table.cpp).
struct file {
  // The deferred-release list and the final free after a grace period never overlap in time.
  union {
    struct llist_node fu_llist;
    struct rcu_head fu_rcuhead;
  } f_u;
  struct path f_path;
  struct inode *f_inode;
  const struct file_operations *f_op;
  spinlock_t f_lock;  // f_flags changes and the SIGIO list insertion
  atomic_long_t f_count;
  unsigned int f_flags;
  fmode_t f_mode;
  struct mutex f_pos_lock;
  loff_t f_pos;
  struct fown_struct f_owner;
  const struct cred *f_cred;  // the opener's credentials
  struct file_ra_state f_ra;
  u64 f_version;
  void *private_data;
  struct list_head f_ep_links;
  struct list_head f_tfile_llink;
  struct address_space *f_mapping;
};
static_assert(__builtin_offsetof(struct file, f_path) == 2 * sizeof(void *));
static_assert(sizeof(((struct file *)nullptr)->f_u) == 2 * sizeof(void *));

struct address_space_operations;
struct block_device;
struct cdev;
struct dentry;
struct dentry_operations;
struct delayed_call;
struct file_lock_context;
struct kstat;
struct kstatfs;
struct page;
struct pipe_inode_info;
struct posix_acl;
struct seq_file;
struct shrink_control;
struct super_block;
struct writeback_control;
struct fiemap_extent_info;
struct iattr;
struct dquot_operations;
struct quotactl_ops;
struct export_operations;
struct xattr_handler;
struct mtd_info;
struct user_namespace;
struct file_system_type;

// The page-cache mapping of a file. The page cache fills in the behaviour; the inode cache only
// initialises it and checks it is empty when the inode goes.
struct address_space {
  struct inode *host;
  struct radix_tree_root page_tree;  // cached pages
  spinlock_t tree_lock;              // taken with interrupts disabled
  atomic_t i_mmap_writable;          // shared writable mappings
  struct rb_root i_mmap;             // interval tree of the mappings
  struct rw_semaphore i_mmap_rwsem;
  unsigned long nrpages;
  unsigned long nrexceptional;  // shadow and other exceptional entries
  unsigned long writeback_index;
  const struct address_space_operations *a_ops;
  unsigned long flags;  // page allocation flags below bit 26, the mapping's state bits above
  spinlock_t private_lock;
  struct list_head private_list;
  void *private_data;
};

// Page allocation flags of the tree's nodes, and of the pages of a new inode's mapping.
#define MAPPING_TREE_GFP 0x2180020u
#define MAPPING_DEFAULT_GFP 0x24200cau
#define MAPPING_NOHIGHMEM_GFP 0x24200c0u
#define MAPPING_GFP_BITS 26
#define MAPPING_GFP_MASK ((1u << MAPPING_GFP_BITS) - 1)

// i_opflags: facts about i_op cached on first use.
#define IOP_FASTPERM 0x1
#define IOP_LOOKUP 0x2
#define IOP_NOFOLLOW 0x4

// i_flags.
#define S_SYNC 0x1
#define S_NOATIME 0x2
#define S_APPEND 0x4
#define S_IMMUTABLE 0x8
#define S_DEAD 0x10
#define S_DIRSYNC 0x40
#define S_NOCMTIME 0x80
#define S_SWAPFILE 0x100  // an active swap file: its size and blocks are fixed
#define S_PRIVATE 0x200
#define S_AUTOMOUNT 0x800
#define S_NOSEC 0x1000
#define S_SWAPFILE 0x100  // in use as swap: its name cannot go

// File types and mode bits of i_mode.
#define S_IFMT 0xf000
#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFDIR 0x4000
#define S_IFBLK 0x6000
#define S_IFREG 0x8000
#define S_IFLNK 0xa000
#define S_IFSOCK 0xc000
#define S_ISUID 0x800
#define S_ISGID 0x400
#define S_ISVTX 0x200
#define S_IXGRP 0x8
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

// ACL pointers of an inode: this value means "not cached"; any value with bit 0 set is a marker.
#define ACL_NOT_CACHED ((struct posix_acl *)-1)
static inline bool is_uncached_acl(const struct posix_acl *acl) { return (unsigned long)acl & 1; }

// i_state. IST_NEW's bit also carries the waits for inodes being freed; IST_DIO_WAKEUP's bit
// carries inode_dio_wait.
#define IST_DIRTY_SYNC 0x1
#define IST_DIRTY_DATASYNC 0x2
#define IST_DIRTY_PAGES 0x4
#define __IST_NEW 3
#define IST_NEW (1 << __IST_NEW)
#define IST_WILL_FREE 0x10
#define IST_FREEING 0x20
#define IST_CLEAR 0x40
#define IST_SYNC 0x80
#define IST_REFERENCED 0x100
#define __IST_DIO_WAKEUP 9
#define IST_DIO_WAKEUP (1 << __IST_DIO_WAKEUP)
#define IST_LINKABLE 0x400
#define IST_DIRTY_TIME 0x800
#define IST_DIRTY_TIME_EXPIRED 0x1000
#define IST_DIRTY_INODE (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC)
#define IST_DIRTY_ALL (IST_DIRTY_INODE | IST_DIRTY_PAGES | IST_DIRTY_TIME)
static_assert(IST_NEW == 0x8 && IST_DIO_WAKEUP == 0x200 && IST_DIRTY_ALL == 0x807);

// Which times update_time is asked to change.
#define S_ATIME 0x1
#define S_MTIME 0x2
#define S_CTIME 0x4
#define S_VERSION 0x8

struct inode_operations {
  struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
  const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
  int (*permission)(struct inode *inode, int mask);
  struct posix_acl *(*get_acl)(struct inode *inode, int type);
  int (*readlink)(struct dentry *dentry, char *buf, int buflen);
  int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
  int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
  int (*unlink)(struct inode *dir, struct dentry *dentry);
  int (*symlink)(struct inode *dir, struct dentry *dentry, const char *target);
  int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
  int (*rmdir)(struct inode *dir, struct dentry *dentry);
  int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
  int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);
  int (*rename2)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
                 unsigned int flags);
  int (*setattr)(struct dentry *dentry, struct iattr *attr);
  int (*getattr)(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
  int (*setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
  ssize_t (*getxattr)(struct dentry *dentry, const char *name, void *buffer, size_t size);
  ssize_t (*listxattr)(struct dentry *dentry, char *buffer, size_t size);
  int (*removexattr)(struct dentry *dentry, const char *name);
  int (*fiemap)(struct inode *inode, struct fiemap_extent_info *info, u64 start, u64 len);
  int (*update_time)(struct inode *inode, struct timespec *time, int flags);
  int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file, unsigned open_flag,
                     umode_t create_mode, int *opened);
  int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
  int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
};

// The page cache's operations on a mapping, in slot order; a null slot is an operation the
// mapping does not support (writepages, set_page_dirty and releasepage have defaults).
struct writeback_control;
struct kiocb;
struct iov_iter;
struct swap_info_struct;
struct address_space_operations {
  int (*writepage)(struct page *page, struct writeback_control *wbc);
  int (*readpage)(struct file *file, struct page *page);
  int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
  int (*set_page_dirty)(struct page *page);
  int (*readpages)(struct file *filp, struct address_space *mapping, struct list_head *pages, unsigned nr_pages);
  int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata);
  int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page *page, void *fsdata);
  sector_t (*bmap)(struct address_space *mapping, sector_t block);
  void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
  int (*releasepage)(struct page *page, gfp_t gfp);
  void (*freepage)(struct page *page);
  ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
  void *unused[3];  // no instance fills these
  int (*launder_page)(struct page *page);
  int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
  void (*is_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
  int (*error_remove_page)(struct address_space *mapping, struct page *page);
  int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
  void (*swap_deactivate)(struct file *file);
};
#if !defined(VOREX_NATIVE)
static_assert(__builtin_offsetof(struct address_space_operations, bmap) == 28 &&
              __builtin_offsetof(struct address_space_operations, direct_IO) == 44 &&
              __builtin_offsetof(struct address_space_operations, launder_page) == 60 &&
              sizeof(struct address_space_operations) == 84,
              "slot order, with three unfilled words after direct_IO");
#endif

// An inode. The records here hold only the fields used so far, in their final order.
struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
  unsigned int i_flags;
  struct posix_acl *i_acl;
  struct posix_acl *i_default_acl;
  const struct inode_operations *i_op;
  struct super_block *i_sb;
  struct address_space *i_mapping;
  unsigned long i_ino;
  unsigned int i_nlink;  // changed only through the link-count calls
  dev_t i_rdev;
  loff_t i_size;
  struct timespec i_atime;
  struct timespec i_mtime;
  struct timespec i_ctime;
  spinlock_t i_lock;  // i_state, i_blocks, i_bytes, the alias list, the hash link, i_version
  unsigned short i_bytes VX_GUARDED_BY(i_lock);
  unsigned int i_blkbits;
  u64 i_blocks VX_GUARDED_BY(i_lock);
  seqcount_t i_size_seqcount;
  unsigned long i_state;  // not marked guarded: an inode being freed is its evicter's alone, read and set without i_lock
  struct rw_semaphore i_rwsem;
  unsigned long dirtied_when;
  unsigned long dirtied_time_when;
  struct hlist_node i_hash;  // pprev null: unhashed; pprev == &i_hash.next: hashed on no chain
  struct list_head i_io_list;
  struct list_head i_lru;  // the super block's inode LRU, or a private dispose list
  struct list_head i_sb_list;
  struct list_head i_wb_list;
  union {
    struct hlist_head i_dentry;  // alias dentries while in use
    struct rcu_head i_rcu;       // the free after a grace period
  };
  u64 i_version VX_GUARDED_BY(i_lock);
  atomic_t i_count;
  atomic_t i_dio_count;
  atomic_t i_writecount;
  const struct file_operations *i_fop;
  struct file_lock_context *i_flctx;
  struct address_space i_data;
  struct list_head i_devices;
  union {
    struct pipe_inode_info *i_pipe;
    struct block_device *i_bdev;
    struct cdev *i_cdev;
    char *i_link;
    unsigned int i_dir_seq;
  };
  u32 i_generation;
  u32 i_fsnotify_mask;
  struct hlist_head i_fsnotify_marks;
  void *i_private;
};
static_assert(sizeof(((struct inode *)nullptr)->i_dir_seq) == 4);

struct super_operations {
  struct inode *(*alloc_inode)(struct super_block *sb);
  void (*destroy_inode)(struct inode *inode);
  void (*dirty_inode)(struct inode *inode, int flags);
  int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
  int (*drop_inode)(struct inode *inode);
  void (*evict_inode)(struct inode *inode);
  void (*put_super)(struct super_block *sb);
  int (*sync_fs)(struct super_block *sb, int wait);
  int (*freeze_super)(struct super_block *sb);
  int (*freeze_fs)(struct super_block *sb);
  int (*thaw_super)(struct super_block *sb);
  int (*unfreeze_fs)(struct super_block *sb);
  int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
  int (*remount_fs)(struct super_block *sb, int *flags, char *data);
  void (*umount_begin)(struct super_block *sb);
  int (*show_options)(struct seq_file *m, struct dentry *root);
  int (*show_devname)(struct seq_file *m, struct dentry *root);
  int (*show_path)(struct seq_file *m, struct dentry *root);
  int (*show_stats)(struct seq_file *m, struct dentry *root);
  int (*bdev_try_to_free_page)(struct super_block *sb, struct page *page, gfp_t gfp);
  long (*nr_cached_objects)(struct super_block *sb, struct shrink_control *sc);
  long (*free_cached_objects)(struct super_block *sb, struct shrink_control *sc);
};
static_assert(sizeof(struct super_operations) == 22 * sizeof(void *) &&
              __builtin_offsetof(struct super_operations, put_super) == 6 * sizeof(void *) &&
              __builtin_offsetof(struct super_operations, statfs) == 12 * sizeof(void *) &&
              __builtin_offsetof(struct super_operations, free_cached_objects) == 21 * sizeof(void *));

// Super-block flags: the mount(2) values, in <vorex/mount.h>.
// Internal super-block flags (s_iflags): device nodes are not honoured (a foreign user namespace).
#define SB_I_NODEV 0x4
// s_iflags: no program execution; a mount a user namespace may see when deciding new mounts.
#define SB_I_NOEXEC 0x2
#define SB_I_USERNS_VISIBLE 0x10
static_assert(SB_I_NOEXEC == 0x2 && SB_I_USERNS_VISIBLE == 0x10);

// Freeze levels: what a freezer holding level L keeps out.
enum {
  SB_UNFROZEN = 0,
  SB_FREEZE_WRITE = 1,      // writes from system calls
  SB_FREEZE_PAGEFAULT = 2,  // page faults that dirty pages
  SB_FREEZE_FS = 3,         // the file system's own transactions
  SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

// A super block's freeze state: one per-CPU semaphore per level, read by those inside the level.
struct sb_writers {
  int frozen;
  wait_queue_head_t wait_unfrozen;
  struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

// No disk quotas are built; the record keeps only its two mutexes.
struct quota_info {
  struct mutex dqio_mutex;
  struct mutex dqonoff_mutex;
};

// Frees the buffer heads of a page so it can leave the cache; non-zero when they were freed.
int try_to_free_buffers(struct page *page);

// A mounted file-system instance. The record holds only the fields used so far, in their final order.
struct super_block {
  struct list_head s_list;  // on super_blocks, under sb_lock
  dev_t s_dev;
  unsigned char s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;
  struct file_system_type *s_type;
  const struct super_operations *s_op;
  const struct dquot_operations *dq_op;
  const struct quotactl_ops *s_qcop;
  const struct export_operations *s_export_op;
  unsigned long s_flags;
  unsigned long s_iflags;
  unsigned long s_magic;
  struct dentry *s_root;
  struct rw_semaphore s_umount;
  int s_count;       // passive references: the record itself, under sb_lock
  atomic_t s_active;  // active references: the file system
  const struct xattr_handler **s_xattr;
  struct hlist_bl_head s_anon;  // disconnected roots, hashed here
  struct list_head s_mounts;    // the mounts of this instance
  struct block_device *s_bdev;
  struct backing_dev_info *s_bdi;
  struct mtd_info *s_mtd;
  struct hlist_node s_instances;  // on the type's list, under sb_lock; unhashed once shut down
  struct quota_info s_dquot;
  struct sb_writers s_writers;
  char s_id[32];
  u8 s_uuid[16];
  void *s_fs_info;
  unsigned int s_max_links;
  fmode_t s_mode;  // how the block device was opened
  u32 s_time_gran;  // time granularity in nanoseconds
  struct mutex s_vfs_rename_mutex;  // cross-directory renames
  char *s_subtype;
  char *s_options;
  const struct dentry_operations *s_d_op;  // default operations of new dentries
  int cleancache_poolid;
  struct shrinker s_shrink;
  atomic_long_t s_remove_count;  // files unlinked but still open
  int s_readonly_remount;
  struct workqueue_struct *s_dio_done_wq;
  struct hlist_head s_pins;
  struct user_namespace *s_user_ns;
  struct list_lru s_dentry_lru __aligned(64);
  struct list_lru s_inode_lru __aligned(64);
  struct rcu_head rcu;
  struct work_struct destroy_work;
  struct mutex s_sync_lock;
  spinlock_t s_inode_list_lock __aligned(64);
  struct list_head s_inodes VX_GUARDED_BY(s_inode_list_lock);  // every inode of the instance
  spinlock_t s_inode_wblist_lock;
  struct list_head s_inodes_wb VX_GUARDED_BY(s_inode_wblist_lock);  // inodes under writeback
};
static_assert(sizeof(((struct super_block *)nullptr)->s_id) == 32);
static_assert(sizeof(((struct super_block *)nullptr)->s_uuid) == 16);

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline unsigned int iminor(const struct inode *inode) { return inode->i_rdev & ((1u << 20) - 1); }
static inline unsigned int imajor(const struct inode *inode) { return inode->i_rdev >> 20; }

// The 64-bit size of an inode, read and written as one value on a 32-bit CPU: readers retry
// around a writer; writers are serialised by the caller (the inode lock, as a rule).
static inline loff_t i_size_read(const struct inode *inode) {
  loff_t size;
  u32 seq;
  do {
    seq = read_seqcount_begin(&inode->i_size_seqcount);
    size = inode->i_size;
  } while (read_seqcount_retry(&inode->i_size_seqcount, seq));
  return size;
}
static inline void i_size_write(struct inode *inode, loff_t size) {
  write_seqcount_begin(&inode->i_size_seqcount);
  inode->i_size = size;
  write_seqcount_end(&inode->i_size_seqcount);
}

// A reference on an open file; fput drops it (the last one releases the file).
static inline struct file *get_file(struct file *f) {
  atomic_long_add(1, &f->f_count);
  return f;
}
void fput(struct file *file);
// Closes `file` for `owner` (a descriptor table): the flush slot's result. Drops the caller's
// reference.
int filp_close(struct file *file, void *owner);
// File locks held through `file`: all of them when it is released, the POSIX ones of `owner`
// when one of its descriptors closes.
void locks_remove_file(struct file *file);
void locks_remove_posix(struct file *file, void *owner);

// ---- Reading, writing and seeking (read_write*.cpp) ---------------------------------------------

// One synchronous or queued transfer through a file's iterator slots: where it works, and how.
struct kiocb {
  struct file *ki_filp;
  loff_t ki_pos;
  void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);  // null: the caller waits
  void *private_data;
  int ki_flags;
};
#define IOCB_APPEND 0x2
#define IOCB_DIRECT 0x4
#define IOCB_HIPRI 0x8
#define IOCB_DSYNC 0x10
#define IOCB_SYNC 0x20
static_assert(IOCB_APPEND == 2 && IOCB_DIRECT == 4 && IOCB_HIPRI == 8 && IOCB_DSYNC == 0x10 && IOCB_SYNC == 0x20);
static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return kiocb->ki_complete == nullptr; }
// A synchronous kiocb at the file's own flags (append, direct, data-sync, sync); the caller sets
// ki_pos.
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);

// The per-call flags of preadv2 and pwritev2.
#define RWF_HIPRI 0x1
#define RWF_DSYNC 0x2
#define RWF_SYNC 0x4
#define RWF_SUPPORTED (RWF_HIPRI | RWF_DSYNC | RWF_SYNC)
static_assert(RWF_HIPRI == 1 && RWF_DSYNC == 2 && RWF_SYNC == 4);

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE
static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2 && SEEK_DATA == 3 && SEEK_HOLE == 4);

// The largest file offset: no seek or transfer goes past it.
#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)

// May `count` bytes at *ppos of `file` be transferred (read_write 0 read, 1 write)? 0, -EINVAL for
// a negative count or a position that overflows, -EOVERFLOW for a negative (unsigned-offset)
// position the transfer would wrap, or the mandatory-lock check's error.
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
// The transfers of user buffers: the bytes moved or a negative errno. The __ forms only pick the
// file's slot; vfs_read/vfs_write check the file's mode, the buffer and the range first, and
// tell the file's watchers. vfs_write holds the super block's write-freeze level for a regular file.
ssize_t __vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
// A write from kernel memory, for kernel callers: no FM_WRITE check and no freeze protection.
ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos);
// Transfers through the file's iterator slots only (-EINVAL without one).
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);
// Transfers of a user I/O vector with the RWF_ flags.
ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos, int flags);
ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos, int flags);
// How many of the `nr_segs` segments carry the first `to` bytes; the last one kept is cut to fit.
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to);

// Seeking: the new position or a negative errno. vfs_llseek goes through the file's slot (or
// no_llseek); the rest are slot implementations for file systems and drivers.
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
// Sets the position to `offset` (clearing f_version on a change): the offset, or -EINVAL for a
// negative one (unless FM_UNSIGNED_OFFSET) or one above `maxsize`.
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);

// Marks a file as one that cannot seek; always 0.
int nonseekable_open(struct inode *inode, struct file *file);

// Copies between two files of one super block: the bytes copied or a negative errno.
ssize_t vfs_copy_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
                            size_t len, unsigned int flags);
// Shares a range of `file_in` into `file_out` through the file system's slot: 0 or an errno.
int vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out, u64 len);
// sendfile's core: the bytes moved from descriptor in_fd to out_fd, or a negative errno. ppos
// (null: in_fd's own position) is where reading starts and is advanced; max 0 means the smaller
// of the two super blocks' largest file sizes.
ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max);
// Moves data between two files through the splice machinery: the bytes moved or an errno.
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags);

// The FIDEDUPERANGE request: a header and `dest_count` entries, in user-memory layout.
struct file_dedupe_range_info {
  s64 dest_fd;
  u64 dest_offset;
  u64 bytes_deduped;  // out
  s32 status;         // out: FILE_DEDUPE_RANGE_SAME, _DIFFERS or a negative errno
  u32 reserved;
};
struct file_dedupe_range {
  u64 src_offset;
  u64 src_length;
  u16 dest_count;
  u16 reserved1;
  u32 reserved2;
  struct file_dedupe_range_info info[];
};
#define FILE_DEDUPE_RANGE_SAME 0
#define FILE_DEDUPE_RANGE_DIFFERS 1
static_assert(sizeof(struct file_dedupe_range) == 24 && __builtin_offsetof(struct file_dedupe_range, dest_count) == 16);
static_assert(sizeof(struct file_dedupe_range_info) == 32 &&
              __builtin_offsetof(struct file_dedupe_range_info, bytes_deduped) == 16 &&
              __builtin_offsetof(struct file_dedupe_range_info, status) == 24);
// Deduplicates the source range of `file` into each entry's file: 0 once the source passes its
// checks (each entry's own failure goes into its status), or the source's error.
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);

// Mandatory locking: 0 when no lock of another owner conflicts with [start, end] for `type`
// (F_RDLCK 0 reading, F_WRLCK 1 writing), else -EAGAIN or another errno.
// Does some task hold a mandatory lock on the file's inode? (mmap refuses shared maps then)
int locks_mandatory_locked(struct file *file);
// May programs be executed from the path's mount (not "noexec")?
bool path_noexec(const struct path *path);
int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end, unsigned char type);
#define F_RDLCK 0
#define F_WRLCK 1

// ---- Character devices (char_dev*.cpp) ------------------------------------------------------------

// Character-device numbers: reserving a range (dynamic major when asked) and releasing it.
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
// A range with its own dynamic character device serving `fops`: 0 for a fixed major, the major
// for a dynamic one (major 0), or a negative errno.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);
static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops) {
  return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name) { __unregister_chrdev(major, 0, 256, name); }
// The open of every character-device inode: finds the device of i_rdev and hands over to it.
int chrdev_open(struct inode *inode, struct file *filp);
// One line "%3d %s\n" per claimed range on chain `offset` (0..254), for /proc/devices.
void chrdev_show(struct seq_file *f, off_t offset);
// The same for the block majors ("%3d %s\n" per registered major on chain `offset`).
void blkdev_show(struct seq_file *seqf, off_t offset);
#define CHRDEV_MAJOR_HASH_SIZE 255

// A block device. The record holds only the fields used so far (its final order comes with the
// block-device code).
struct block_device {
  struct hd_struct *bd_part;
  struct gendisk *bd_disk;
  dev_t bd_dev;
  struct super_block *bd_super;  // the instance mounted on it
  unsigned int bd_block_size;
  int bd_fsfreeze_count;         // freezes through the block layer
  struct mutex bd_fsfreeze_mutex;
};

// Opening block devices (mode: FM_READ, FM_WRITE, FMODE_EXCL with `holder` as the claimant):
// the device, or an error pointer. blkdev_put closes with the mode it was opened with.
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
// Writes the device's dirty cached pages and waits: 0 or an I/O error.
int sync_blockdev(struct block_device *bdev);
// As sync_blockdev with wait 1; with wait 0 only starts the writing (a null device: 0).
int __sync_blockdev(struct block_device *bdev, int wait);
// Calls `f` for every block device with pages in its cache.
void iterate_bdevs(void (*f)(struct block_device *, void *), void *arg);
// Waits for the device's cached pages under writeback, keeping errors for a later fsync.
void bdev_fdatawait_keep_errors(struct block_device *bdev);
// Whether the device refuses writes (a null device does not); dropping its clean cached pages.
int bdev_read_only(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
// The backing device of the device's request queue.
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);

// The file's path in buf (the text ends at the buffer's end); an error pointer when it does not fit.
char *file_path(struct file *file, char *buf, int buflen);

// Copies and checks a user iovec array: the total byte count or a negative errno; *ret_pointer
// is set to the array used (fast_pointer or an allocated one) in every case.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);

// Pages cached for block devices (the "buffers" figure of sysinfo).
unsigned long nr_blockdev_pages();

// ---- The inode cache ---------------------------------------------------------------------------
// Inodes are looked up through one global hash of (super block, number); each super block keeps
// a list of all its inodes and an LRU of the unused clean ones. The inode's own state words are
// under its i_lock; the hash under inode_hash_lock, taken before any i_lock.

extern const struct inode_operations empty_iops;
extern const struct address_space_operations empty_aops;
extern const struct file_operations no_open_fops;

// Boot: the hash table (from boot memory), then the "inode_cache" slab cache.
void inode_init_early();
void inode_init();

// An initialised inode of `sb` with one reference, from the super block's alloc_inode or the
// slab cache; NULL when out of memory. May sleep.
struct inode *alloc_inode(struct super_block *sb);
// Re-initialises every per-use field of an inode; 0. For file systems with their own caches.
int inode_init_always(struct super_block *sb, struct inode *inode);
// One-time set-up of a slab object (constructor); for file systems' own caches too.
void inode_init_once(void *obj);
void address_space_init_once(struct address_space *mapping);
// An inode with state 0, not on the super block's list (new_inode_pseudo) or on it (new_inode).
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);

void __insert_inode_hash(struct inode *inode, unsigned long hashval);
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
void __remove_inode_hash(struct inode *inode);
static inline void remove_inode_hash(struct inode *inode) {
  if (!hlist_unhashed(&inode->i_hash)) __remove_inode_hash(inode);
}
// Marks an inode hashed without putting it on a chain (lookups never find it).
static inline void inode_fake_hash(struct inode *inode) { inode->i_hash.pprev = &inode->i_hash.next; }
static inline bool inode_unhashed(const struct inode *inode) { return hlist_unhashed(&inode->i_hash); }

// The cached inode with a reference (waited for while new), or a new hashed inode with IST_NEW
// for the caller to fill and unlock_new_inode; NULL when out of memory or `set` failed. May sleep.
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data);
// Cached inodes only: with a reference (ilookup, ilookup5 wait while new; the _nowait form does not).
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                              void *data);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *), void *data);
// The inode `match` chose (1) in the chain, no reference taken; `match` runs under the hash lock.
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
                                int (*match)(struct inode *, unsigned long, void *), void *data);
// Hashes a new inode with IST_NEW: 0, or -EBUSY when a live inode of the same identity is hashed.
[[nodiscard]] int insert_inode_locked(struct inode *inode);
[[nodiscard]] int insert_inode_locked4(struct inode *inode, unsigned long hashval,
                                       int (*test)(struct inode *, void *), void *data);
void unlock_new_inode(struct inode *inode);

// A number above max_reserved that no hashed inode of `sb` uses.
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
// A nonzero number for an inode that no one looks up by number.
unsigned int get_next_ino();

// References: __iget with i_lock or a reference held; igrab refuses an inode being freed (NULL).
void __iget(struct inode *inode);
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
// Drops a reference; the last one keeps the inode cached or evicts it. NULL does nothing. May sleep.
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void inode_add_lru(struct inode *inode);
void __destroy_inode(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);

// The super block's caches: reclaim's inode half, and unmount's eviction of the unused inodes.
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
void evict_inodes(struct super_block *sb);
// Evicts the unused inodes; 1 when some inode was busy (in use, or dirty unless kill_dirty).
int invalidate_inodes(struct super_block *sb, bool kill_dirty);

long get_nr_dirty_inodes();
struct ctl_table;
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

bool inode_needs_sync(struct inode *inode);
void inode_nohighmem(struct inode *inode);
sector_t bmap(struct inode *inode, sector_t block);
// Sleeps until no direct I/O request of the inode is in flight.
void inode_dio_wait(struct inode *inode);
// Ends a direct I/O request: the last one wakes inode_dio_wait.
void inode_dio_end(struct inode *inode);
static inline void inode_dio_begin(struct inode *inode) { atomic_inc(&inode->i_dio_count); }

// Writeback of inodes: marking dirty, synchronous writing, waiting, leaving the writeback lists.
void __mark_inode_dirty(struct inode *inode, int flags);
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, IST_DIRTY_SYNC); }
int write_inode_now(struct inode *inode, int sync);
void inode_wait_for_writeback(struct inode *inode);
void inode_io_list_del(struct inode *inode);
// Waits for the mapping's pages under writeback, leaving its recorded error for a later fsync
// (filemap_fdatawait, in <vorex/pagemap.h>, reports and clears it).
void filemap_fdatawait_keep_errors(struct address_space *mapping);

// Buffer heads and block devices of an inode.
bool inode_has_buffers(struct inode *inode);
// Releases the inode's buffer heads: 1, or 0 when some are still in use.
int remove_inode_buffers(struct inode *inode);
void bd_forget(struct inode *inode);
// File locks: frees the inode's lock context.
void locks_free_lock_context(struct inode *inode);

// Reads count bytes at offset of file into the kernel buffer addr: the bytes read or a negative
// errno.
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);

// ---- Inode attributes ---------------------------------------------------------------------------

static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }

// Link counts. A count's moves between 0 and not 0 keep the super block's s_remove_count (inodes
// with no name left that still exist) in step.
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);

// Owner, group and mode of a new inode in `dir` (may be null), from the caller's file-system ids.
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(const struct inode *inode);

// An attribute change request (notify_change, setattr).
struct iattr {
  unsigned int ia_valid;
  umode_t ia_mode;
  kuid_t ia_uid;
  kgid_t ia_gid;
  loff_t ia_size;
  struct timespec ia_atime;
  struct timespec ia_mtime;
  struct timespec ia_ctime;
  struct file *ia_file;
};
#define ATTR_MODE 0x1
#define ATTR_UID 0x2
#define ATTR_GID 0x4
#define ATTR_SIZE 0x8
#define ATTR_ATIME 0x10
#define ATTR_MTIME 0x20
#define ATTR_CTIME 0x40
#define ATTR_ATIME_SET 0x80   // ia_atime is given (else the current time)
#define ATTR_MTIME_SET 0x100  // ia_mtime is given
#define ATTR_FORCE 0x200      // skip the permission checks of inode_change_ok
#define ATTR_KILL_SUID 0x800
#define ATTR_KILL_SGID 0x1000
#define ATTR_FILE 0x2000      // ia_file is valid
#define ATTR_KILL_PRIV 0x4000
#define ATTR_OPEN 0x8000      // a truncation by an open with O_TRUNC
#define ATTR_TIMES_SET 0x10000  // explicit times from utimes: the owner check applies
static_assert(ATTR_MODE == 0x1 && ATTR_UID == 0x2 && ATTR_GID == 0x4 && ATTR_SIZE == 0x8 && ATTR_ATIME == 0x10 &&
              ATTR_MTIME == 0x20 && ATTR_CTIME == 0x40 && ATTR_ATIME_SET == 0x80 && ATTR_MTIME_SET == 0x100 &&
              ATTR_FORCE == 0x200 && ATTR_KILL_SUID == 0x800 && ATTR_KILL_SGID == 0x1000 && ATTR_FILE == 0x2000 &&
              ATTR_KILL_PRIV == 0x4000 && ATTR_OPEN == 0x8000 && ATTR_TIMES_SET == 0x10000);
// Applies an attribute change; the caller holds the inode's lock. 0 or a negative errno; -EAGAIN
// with *delegated_inode set (referenced) when a delegation must be broken first.
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
// Whether the inode may take `offset` as its size (SIGXFSZ and -EFBIG past the file-size limit,
// -EFBIG past the super block's maximum, -ETXTBSY for shrinking a swap file): 0 or the error.
int inode_newsize_ok(const struct inode *inode, loff_t offset);
// Space an inode holds: 512-byte blocks plus a remainder below 512, under i_lock (the __ forms
// for callers that hold it; inode_set_bytes for an inode nobody else sees yet).
void __inode_add_bytes(struct inode *inode, loff_t bytes) VX_REQUIRES(inode->i_lock);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes) VX_REQUIRES(inode->i_lock);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);
// Truncates the file at `dentry` to `length` (extra: more ATTR_ bits; filp: the file it comes
// through, or null): 0 or a negative errno.
int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp);
int vfs_truncate(const struct path *path, loff_t length);
#define FALLOC_FL_KEEP_SIZE 0x1
#define FALLOC_FL_PUNCH_HOLE 0x2
#define FALLOC_FL_NO_HIDE_STALE 0x4
#define FALLOC_FL_COLLAPSE_RANGE 0x8
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20
#define FALLOC_FL_SUPPORTED_MASK                                                                   \
  (FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE | \
   FALLOC_FL_INSERT_RANGE)
static_assert(FALLOC_FL_SUPPORTED_MASK == 0x3b);
// Allocates (or punches, collapses...) a range of an open file through its fallocate slot.
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
// The utime family's common body (name may be null with a real dfd): 0 or a negative errno.
long do_utimes(int dfd, const char *filename, struct timespec *times, int flags);
// Writers of an inode: positive counts writers, negative counts denials (a running program).
static inline int get_write_access(struct inode *inode) {
  int v = atomic_read(&inode->i_writecount);
  for (;;) {
    if (v < 0) return -26;  // ETXTBSY
    int seen = atomic_cmpxchg(&inode->i_writecount, v, v + 1);
    if (seen == v) return 0;
    v = seen;
  }
}
static inline void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }
// A program being run (or a file read whole by the kernel) keeps writers away: 0, or -ETXTBSY
// while the file is open for writing.
static inline int deny_write_access(struct file *file) {
  struct inode *inode = file->f_inode;
  int v = atomic_read(&inode->i_writecount);
  for (;;) {
    if (v > 0) return -26;  // ETXTBSY
    int seen = atomic_cmpxchg(&inode->i_writecount, v, v - 1);
    if (seen == v) return 0;
    v = seen;
  }
}
static inline void allow_write_access(struct file *file) {
  if (file) atomic_inc(&file->f_inode->i_writecount);
}
// Lease and delegation breaks (file locks): -EWOULDBLOCK from try_break_deleg hands the inode back
// in *delegated (referenced) to wait on with break_deleg_wait once the inode lock is dropped.
// Mandatory locking applies: the super block allows it and the mode is set-gid without group execute.
static inline bool mandatory_lock(const struct inode *inode) {
  return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// Privileges a write must strip: the ATTR_KILL_ bits, or 0.
int should_remove_suid(struct dentry *dentry);
int dentry_needs_remove_privs(struct dentry *dentry);
// Strips them before a write through `file`: 0 or the error of notify_change.
int file_remove_privs(struct file *file);

// The current time truncated to `sb`'s granularity.
struct timespec current_fs_time(struct super_block *sb);

// Access times: whether a read should write one, and the update itself (skipped silently on a
// frozen super block or a read-only mount).
bool atime_needs_update(const struct path *path, struct inode *inode);
void touch_atime(const struct path *path);
// A read of the file: its access time, unless it was opened with O_NOATIME.
static inline void file_accessed(struct file *file) {
  if (!(file->f_flags & O_NOATIME)) touch_atime(&file->f_path);
}
// Some process maps the file writably: its stores may sit in a cache colour the kernel's alias
// does not see, so a page is flushed before the kernel copies it.
static inline bool mapping_writably_mapped(struct address_space *mapping) {
  return atomic_read(&mapping->i_mmap_writable) > 0;
}
// Modification and change times (and i_version) before a write: 0 or the update's error.
int file_update_time(struct file *file);


// Syncs [start, end] of the file through its fsync slot (datasync: data only): 0, -EINVAL
// without the slot, or its error. A full sync writes an inode whose only dirt is its times.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
// The same over the whole file.
int vfs_fsync(struct file *file, int datasync);
// sync_file_range's steps: wait for writeback under way, start writing, wait for it.
#define SYNC_FILE_RANGE_WAIT_BEFORE 0x1
#define SYNC_FILE_RANGE_WRITE 0x2
#define SYNC_FILE_RANGE_WAIT_AFTER 0x4
static_assert(SYNC_FILE_RANGE_WAIT_BEFORE == 0x1 && SYNC_FILE_RANGE_WRITE == 0x2 && SYNC_FILE_RANGE_WAIT_AFTER == 0x4);
// How far the page cache reaches: 2^32 page indexes of 4 KB.
#define SYNC_FILE_RANGE_REACH (1ll << 44)
static_assert(SYNC_FILE_RANGE_REACH == 0x100000000000ll);
// The page-dirtying slot of mappings whose pages may carry buffers (the default): dirties the
// buffers and the page, tags it and marks the inode's pages dirty; 1 when the page became dirty.
int __set_page_dirty_buffers(struct page *page);
// Stores `time` in the fields `flags` (S_ATIME...) names and marks the inode dirty; 0.
int generic_update_time(struct inode *inode, struct timespec *time, int flags);

// Device, FIFO and socket inodes: the mode, and the operations and number of their kind.
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
extern const struct file_operations def_chr_fops;
extern const struct file_operations def_blk_fops;
extern const struct file_operations pipefifo_fops;

// Replaces the bits of `mask` in i_flags with `flags`, in one atomic step.
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);

// Locks the inode lock of each non-directory given (either may be null), lower address first.
void lock_two_nondirectories(struct inode *inode1, struct inode *inode2);
void unlock_two_nondirectories(struct inode *inode1, struct inode *inode2);

// Bad inodes: every operation fails with -EIO.
extern const struct inode_operations bad_inode_ops;
extern const struct file_operations bad_file_ops;
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
// For a new inode from iget_locked whose read failed: made bad, unlocked and dropped.
void iget_failed(struct inode *inode);

// Stacked file systems: the size and block count, or every attribute, of the lower inode.
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);

// ---- File-system types and super blocks --------------------------------------------------------

// Type flags.
#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_RENAME_DOES_D_MOVE 0x8000
static_assert(FS_REQUIRES_DEV == 0x1 && FS_BINARY_MOUNTDATA == 0x2 && FS_HAS_SUBTYPE == 0x4 &&
              FS_USERNS_MOUNT == 0x8 && FS_RENAME_DOES_D_MOVE == 0x8000);

// One kind of file system. The name never holds a dot (a dot separates a type from its subtype).
struct file_system_type {
  const char *name;
  int fs_flags;
  struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name, void *data);
  void (*kill_sb)(struct super_block *sb);
  struct module *owner;
  struct file_system_type *next;  // in the registry; null at its end and while unregistered
  struct hlist_head fs_supers;    // the instances, under sb_lock
  // (The lock-class keys of the instances' locks carry no run-time data: the lock checker is not built.)
};

// The registry. register_filesystem: 0, or -EBUSY when the record is registered or its name
// taken; unregister_filesystem: 0 or -EINVAL, and returns only once lock-free users are done.
[[nodiscard]] int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
// The type named `name` ("type" or "type.subtype"), loading its module if needed, with a module
// reference; null when there is none. __get_fs_type looks only at what is registered.
struct file_system_type *get_fs_type(const char *name);
struct file_system_type *__get_fs_type(const char *name, int len);
struct file_system_type *get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
// The /proc/filesystems lines, as far as they fit below 4016 bytes of the page; the length.
int get_filesystem_list(char *buf);
int filesystems_proc_show(struct seq_file *m, void *v);
extern "C" long sys_sysfs(int option, unsigned long arg1, unsigned long arg2);

// Instances. sget/sget_userns: the instance test() matched, or a new one set() accepted, with
// s_umount held for writing and an active reference; an error pointer otherwise. May sleep.
struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data);
struct super_block *sget_userns(struct file_system_type *type, int (*test)(struct super_block *, void *),
                                int (*set)(struct super_block *, void *), int flags, struct user_namespace *user_ns,
                                void *data);
// The common mount routines of types: the root dentry with a reference, or an error pointer.
typedef int (*fill_super_t)(struct super_block *sb, void *data, int silent);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data, fill_super_t fill_super);
struct dentry *mount_single(struct file_system_type *type, int flags, void *data, fill_super_t fill_super);
struct dentry *mount_ns(struct file_system_type *type, int flags, void *data, void *ns,
                        struct user_namespace *user_ns, fill_super_t fill_super);
struct dentry *mount_bdev(struct file_system_type *type, int flags, const char *dev_name, void *data,
                          fill_super_t fill_super);
// Mounts through the type's callback and marks the instance born; s_umount released.
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);

// Anonymous device numbers (major 0): 0 or -EMFILE/-EAGAIN/-ENOMEM.
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int set_anon_super(struct super_block *s, void *data);
// Kill callbacks of types, and the shutdown they share (entered with s_umount write-held).
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
void kill_block_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);

// References: active ones keep the file system, passive ones (s_count) the record.
void deactivate_super(struct super_block *s);
void deactivate_locked_super(struct super_block *s);
// Over super_blocks, the types' instance lists and the passive counts; never held while sleeping.
extern spinlock_t sb_lock;
// Entered with sb_lock held, which it drops: 1 with s_umount write-held and an active reference.
int grab_super(struct super_block *sb) VX_RELEASE(sb_lock);
void drop_super(struct super_block *sb);
struct super_block *get_super(struct block_device *bdev);
struct super_block *get_super_thawed(struct block_device *bdev);
struct super_block *get_active_super(struct block_device *bdev);
struct super_block *user_get_super(dev_t dev);
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *), void *arg);

// The shrinker's callbacks, and the cache pressure they scale by (percent, default 100).
unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc);
unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc);
extern int sysctl_vfs_cache_pressure;

// Freeze levels: 1 when the level was entered, 0 when not waiting and a freezer holds it.
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline int sb_start_write_trylock(struct super_block *sb) { return __sb_start_write(sb, SB_FREEZE_WRITE, false); }
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS, true); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

// Services of later VFS pieces that the super-block code calls.
void shrink_dcache_for_umount(struct super_block *sb);
void d_genocide(struct dentry *parent);
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
// Writes the instance's dirty inodes and its device's cache, then waits for them (the caller
// holds s_umount; a read-only instance is skipped): 0 or the first error.
int sync_filesystem(struct super_block *sb);
// Queues a sync of every writable instance on the system workqueue; it logs when done. Safe in
// any context (nothing happens without memory).
void emergency_sync();

// Mount tables. show_type: the type name and ".subtype"; generic_show_options: "," and the saved
// option text (for show_options slots); save_mount_options: keeps a copy of the text as given at
// mount; replace_mount_options: takes `options` over and frees the old text after a grace period.
struct seq_file;
void show_type(struct seq_file *m, struct super_block *sb);
int generic_show_options(struct seq_file *m, struct dentry *root);
void save_mount_options(struct super_block *sb, char *options);
void replace_mount_options(struct super_block *sb, char *options);

// Freezing and remounting super blocks
// freeze_super: 0, or -EBUSY when frozen already, or the file system's refusal (all levels undone).
// thaw_super: 0, -EINVAL when not frozen, or the file system's refusal (stays frozen).
// do_remount_sb (caller holds s_umount for writing): changes the flags of the remount mask;
// 0, -EBUSY (frozen, or writers on a read-only transition), -EACCES (writable on a read-only
// device) or the file system's refusal, which `force` only warns about.
// emergency_remount: queues the read-only remount of every writable block-device file system.
int freeze_super(struct super_block *sb);
int thaw_super(struct super_block *sb);
int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
void emergency_remount();

// ---- Services of other VFS pieces that the simple file-system library calls ----
// The generic permission check of the path walk: 0 or -EACCES/-EPERM.
int generic_permission(struct inode *inode, int mask);
// readlink through the inode's get_link: the length copied or an error.
int generic_readlink(struct dentry *dentry, char *buffer, int buflen);

// ---- Creating, removing and renaming names ----
// The checks and operations behind the name calls. Each returns 0 or a negative errno; the caller
// holds the directory's inode lock (for vfs_rename the locks of lock_rename). A delegation found
// on the way comes back in *delegated_inode (when given) with a reference and -EWOULDBLOCK: the
// caller drops its locks, waits for the break and starts again.
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_whiteout(struct inode *dir, struct dentry *dentry);
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated_inode);
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rmdir(struct inode *dir, struct dentry *dentry);
#define RENAME_NOREPLACE 0x1
#define RENAME_EXCHANGE 0x2
#define RENAME_WHITEOUT 0x4
static_assert(RENAME_NOREPLACE == 1 && RENAME_EXCHANGE == 2 && RENAME_WHITEOUT == 4);
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               struct inode **delegated_inode, unsigned int flags);

// Leases and delegations: breaks the leases of `type` (FL_DELEG: delegations only) that conflict
// with an access of `mode` (O_WRONLY, O_NONBLOCK: do not wait): 0, or -EWOULDBLOCK when a
// non-blocking break has to wait.
#define FL_DELEG 4
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
#define FL_LEASE 0x20
// Only an inode with a lock context can carry leases or delegations.
static inline int break_lease(struct inode *inode, unsigned int mode) {
  if (inode->i_flctx) return __break_lease(inode, mode, FL_LEASE);
  return 0;
}
static inline int break_deleg(struct inode *inode, unsigned int mode) {
  if (inode->i_flctx) return __break_lease(inode, mode, FL_DELEG);
  return 0;
}
// 0, or -EWOULDBLOCK with a new reference on `inode` in *delegated_inode (when given).
static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode) {
  int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
  if (ret == -EWOULDBLOCK && delegated_inode) {
    *delegated_inode = inode;
    ihold(inode);
  }
  return ret;
}
// Waits for the break the caller was handed, drops that reference and answers the break's result.
static inline int break_deleg_wait(struct inode **delegated_inode) {
  int ret = break_deleg(*delegated_inode, O_WRONLY);
  iput(*delegated_inode);
  *delegated_inode = nullptr;
  return ret;
}

// Link bodies kept in page 0 of the inode's page cache. page_get_link: the body (terminated at
// i_size or at byte 4095) with page_put_link registered in *done; without a dentry (lock-free
// walk) only a cached, up-to-date page is used, else -ECHILD.
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void page_put_link(void *page);
// Stores `len` - 1 bytes of `symname` (len counts the terminator): 0 or an error.
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
int page_symlink(struct inode *inode, const char *symname, int len);
// Copies at most `buflen` bytes of `link` (no terminator) to the user buffer: the count, -EFAULT,
// or the error `link` encodes.
int readlink_copy(char *buffer, int buflen, const char *link);
int page_readlink(struct dentry *dentry, char *buffer, int buflen);
// The status record from the inode alone.
void generic_fillattr(struct inode *inode, struct kstat *stat);
// The permission checks of a setattr operation (0 or an error), and the copy of the change.
int inode_change_ok(const struct inode *inode, struct iattr *attr);
void setattr_copy(struct inode *inode, const struct iattr *attr);
// Writes the buffers a mapping tracks for its inode's metadata: 0 or the first I/O error.
int sync_mapping_buffers(struct address_space *mapping);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, IST_DIRTY_ALL & ~IST_DIRTY_TIME); }

#include <vorex/libfs.h>
