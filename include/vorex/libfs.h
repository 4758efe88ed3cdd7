// The simple file-system library: ready-made operations for file systems that keep their whole
// namespace in the dentry cache (the dentries are the directory), with cursor-based directory
// reading, permanently empty directories, pseudo file systems, super blocks filled from a table,
// pinned internal mounts, page-cache-only regular files, one-shot transaction files, single-value
// attribute files, buffer copies, file-handle decoding for 32-bit inode numbers and fsync.
// Included by <vorex/fs.h>; declares only what the library provides.
#pragma once

#include <vorex/types.h>

struct address_space;
struct delayed_call;
struct dentry;
struct dentry_operations;
struct dir_context;
struct file;
struct file_lock;
struct file_operations;
struct file_system_type;
struct iattr;
struct inode;
struct inode_operations;
struct kstat;
struct kstatfs;
struct page;
struct super_block;
struct super_operations;
struct vfsmount;

// ---- Operation tables ----
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct super_operations simple_super_operations;
extern const struct file_operations empty_dir_operations;
extern const struct inode_operations empty_dir_inode_operations;

// Single-purpose slots.
int always_delete_dentry(const struct dentry *dentry);  // 1: unused dentries are freed at once
ssize_t generic_read_dir(struct file *file, char *buf, size_t count, loff_t *pos);  // -EISDIR
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);         // 0
int simple_nosetlease(struct file *file, long arg, struct file_lock **flp, void **priv);  // -EINVAL
// Copies the inode's i_private (when set) into the file's private data; 0.
int simple_open(struct inode *inode, struct file *file);
// The inode's i_link; and the release of a link body a get_link slot allocated.
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void kfree_link(void *p);

// ---- Namespace operations (the caller holds the directory locks, as for any name operation) ----
// Adds a negative dentry: null, or -ENAMETOOLONG for a name over 255 bytes.
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
// 1 when no child of `dentry` is positive and hashed, else 0.
int simple_empty(struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
// Adjusts link counts and times only; the caller moves the dentries.
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry);
int simple_setattr(struct dentry *dentry, struct iattr *iattr);
int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);

// ---- Directory reading with a cursor dentry as the open directory's private data ----
int dcache_dir_open(struct inode *inode, struct file *file);  // 0 or -ENOMEM
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
// Emits "." and ".." from the context's position; false when the caller's buffer is full.
bool dir_emit_dots(struct file *file, struct dir_context *ctx);

// Permanently empty directories: "." and ".." only, nothing can be created in them.
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);

// ---- Pseudo file systems and simple super blocks ----
// The largest file size mount_pseudo sets: 2^43 - 1 (4096-byte pages, 32-bit page indexes).
#define PSEUDO_MAX_BYTES 0x7FFFFFFFFFFLL
static_assert(PSEUDO_MAX_BYTES == (1LL << 43) - 1);

// A one-root, never-user-mountable instance: the root with a reference and s_umount write-held,
// or an error pointer (-ENOMEM, or sget's error).
struct dentry *mount_pseudo(struct file_system_type *type, const char *name, const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic);

// An entry of simple_fill_super's table. The table ends at an entry whose name is ""; an entry
// with a null name is skipped but uses up its index (the inode number).
struct tree_descr {
  const char *name;
  const struct file_operations *ops;
  int mode;
};
static_assert(sizeof(void *) != 4 || (sizeof(struct tree_descr) == 12 && __builtin_offsetof(struct tree_descr, mode) == 8));
// A root directory (inode 1) and one regular file per entry: 0 or -ENOMEM (nothing left behind).
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files);

// Internal mounts shared by their users: the first pin mounts the type, each pin takes a mount
// reference and counts; the last release empties the slot. 0 or the mount's error. May sleep.
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);

// An inode of no directory (mode 0600 without a type, private, never written back), or
// ERR_PTR(-ENOMEM).
struct inode *alloc_anon_inode(struct super_block *sb);

// ---- Regular files kept only in the page cache ----
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata);

// ---- Buffers ----
// Copy from a kernel buffer of `available` bytes at *ppos to user memory: the bytes copied (the
// position advances by them), 0 at or past the end, -EINVAL for a negative position, -EFAULT when
// nothing could be copied.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
// The mirror image, from user memory into the kernel buffer.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from, size_t count);
// The same between kernel buffers.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);

// ---- Transaction files: one request written, one answer read back, per open ----
// The file's page: the answer's size (0 until set), then the data.
struct simple_transaction_argresp {
  u32 size;
  char data[];
};
#define SIMPLE_TRANSACTION_LIMIT (4096 - sizeof(struct simple_transaction_argresp))
static_assert(SIMPLE_TRANSACTION_LIMIT == 4092, "the answer may fill the page after the size word");
// The request copied into the file's page, for the file system to parse in place; or -EFBIG (over
// 4091 bytes), -ENOMEM, -EBUSY (a request was written already), -EFAULT (the page stays attached).
char *simple_transaction_get(struct file *file, const char *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

// ---- Attribute files: one number, read through `get` with `fmt`, written through `set` ----
// Either callback may be null (that direction answers -EACCES). The length of the text buffers:
#define SIMPLE_ATTR_BUF 24
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
// Parses the first 23 bytes (0x: hexadecimal, 0: octal, else decimal); reports the whole length.
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);

// ---- File handles of 32-bit inode numbers ----
// Handle types: inode number and generation; the same followed by the parent's.
#define FILEID_INO32_GEN 1
#define FILEID_INO32_GEN_PARENT 2
struct fid {
  union {
    struct {
      u32 ino;
      u32 gen;
      u32 parent_ino;
      u32 parent_gen;
    } i32;
    u32 raw[4];
  };
};
static_assert(sizeof(struct fid) == 16 && __builtin_offsetof(struct fid, i32.parent_ino) == 8);
typedef struct inode *(*fh_get_inode_t)(struct super_block *sb, u64 ino, u32 gen);
// The object's dentry: null for a handle too short, -ESTALE when no inode answers.
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode);
struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    fh_get_inode_t get_inode);

// ---- Fsync ----
// Writes and waits the range, the mapping's metadata buffers and the dirty inode; the first error.
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
// The same, then a cache flush of the super block's device (-ENXIO: a device without a queue).
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);

// 0 when `num_blocks` blocks of 2^blocksize_bits bytes are addressable by 64-bit sector numbers
// and 32-bit page indexes; -EFBIG when not; -EINVAL for a block size outside 512..4096.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);
