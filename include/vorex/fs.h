// The VFS: start-up of its caches.
#pragma once

void vfs_caches_init_early();
void vfs_caches_init();
void buffer_init();

#include <vorex/atomic.h>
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

// An inode. The records here hold only the fields used so far, in their final order.
struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  kuid_t i_uid;
  kgid_t i_gid;
  dev_t i_rdev;
  struct timespec i_atime;
  struct timespec i_mtime;
};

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

// Files showing one number: open binds the getter and setter (either may be null) and the
// format; reads print the getter's value, writes parse one number for the setter.
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
// Reads count bytes at offset of file into the kernel buffer addr: the bytes read or a negative
// errno.
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
