// The VFS: start-up of its caches.
#pragma once

// Boot: the dentry and inode hash tables (early), then the caches and the later set-ups, in order:
// names and dentries, inodes, open files and their limit, mounts, block devices, character devices.
void vfs_caches_init_early();
void vfs_caches_init();
void buffer_init();
void inode_init_early();
void inode_init();
void files_init();
void files_maxfiles_init();
void mnt_init();
void bdev_cache_init();
void chrdev_init();

#include <vorex/atomic.h>
#include <vorex/list.h>
#include <vorex/list_bl.h>
#include <vorex/list_lru.h>
#include <vorex/path.h>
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

// File modes (f_mode).
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2

struct file_operations {
  struct module *owner;
  loff_t (*llseek)(struct file *file, loff_t offset, int whence);
  ssize_t (*read)(struct file *file, char *buf, size_t count, loff_t *pos);
  ssize_t (*write)(struct file *file, const char *buf, size_t count, loff_t *pos);
  unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
  long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
  int (*open)(struct inode *inode, struct file *file);
  int (*release)(struct inode *inode, struct file *file);
  int (*fasync)(int fd, struct file *file, int on);
};

struct dentry;
struct delayed_call;
struct super_block;

// Inode operations, slots in order (only those used so far).
struct inode_operations {
  struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
  const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
};

// i_opflags: facts about i_op cached on first use.
#define IOP_FASTPERM 0x1   // no permission operation
#define IOP_LOOKUP 0x2     // has lookup
#define IOP_NOFOLLOW 0x4   // no get_link

// i_flags.
#define S_AUTOMOUNT 0x800

// File types in the top four bits of i_mode.
#define S_IFMT 0xf000
#define S_IFDIR 0x4000
#define S_IFREG 0x8000
#define S_IFLNK 0xa000
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)

// An inode. The records here hold only the fields used so far, in their final order.
struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
  unsigned int i_flags;
  const struct inode_operations *i_op;
  struct super_block *i_sb;
  unsigned int i_nlink;
  dev_t i_rdev;
  struct timespec i_atime;
  struct timespec i_mtime;
  spinlock_t i_lock;
  struct hlist_head i_dentry;  // the alias list, under i_lock
  atomic_t i_count;
  u32 i_dir_seq;               // directories: in-lookup completion sequence
};

// A mounted instance of a file system. Only the fields used so far, in their final order.
struct super_block {
  unsigned long s_flags;
  struct hlist_bl_head s_anon;                 // disconnected roots, hashed here
  const struct dentry_operations *s_d_op;      // default operations of new dentries
  struct list_lru s_dentry_lru;
};
#define MS_ACTIVE 0x40000000

// Drops an inode reference; the last one decides whether the inode stays cached. May sleep.
void iput(struct inode *inode);

struct cred;

// An open file. The records here hold only the fields used so far, in their final order.
struct file {
  struct path f_path;
  struct inode *f_inode;
  const struct file_operations *f_op;
  spinlock_t f_lock;
  atomic_long_t f_count;
  unsigned int f_flags;
  unsigned int f_mode;
  loff_t f_pos;
  void *private_data;
  const struct cred *f_cred;  // the opener's credentials
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline unsigned int iminor(const struct inode *inode) { return inode->i_rdev & ((1u << 20) - 1); }
static inline unsigned int imajor(const struct inode *inode) { return inode->i_rdev >> 20; }

// A reference on an open file; fput drops it (the last one releases the file).
static inline struct file *get_file(struct file *f) {
  atomic_long_add(1, &f->f_count);
  return f;
}
void fput(struct file *file);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);

// Marks a file as one that cannot seek; always 0.
int nonseekable_open(struct inode *inode, struct file *file);
loff_t no_llseek(struct file *file, loff_t offset, int whence);

// Character-device numbers: reserving a range (dynamic major when asked) and releasing it.
int register_chrdev_region(dev_t from, unsigned count, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);

// SIGIO subscribers of a file.
int fasync_helper(int fd, struct file *file, int on, struct fasync_struct **fapp);

struct block_device {
  struct hd_struct *bd_part;
  struct gendisk *bd_disk;
};

// The file's path in buf (the text ends at the buffer's end); an error pointer when it does not fit.
char *file_path(struct file *file, char *buf, int buflen);

// Copies and checks a user iovec array: the total byte count or a negative errno; *ret_pointer
// is set to the array used (fast_pointer or an allocated one) in every case.
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);

// Pages cached for block devices (the "buffers" figure of sysinfo).
unsigned long nr_blockdev_pages();
