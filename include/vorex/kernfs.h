// kernfs: in-memory hierarchies of named nodes (directories, files, links) that kernel code builds
// and tears down at run time, shown as file systems (sysfs is the main user). Every node has two
// counts: plain references keep the record, active references are held by whoever runs an
// owner's callback, and removal waits until the active ones are gone.
#pragma once

#include <vorex/atomic.h>
#include <vorex/compiler.h>
#include <vorex/list.h>
#include <vorex/mutex.h>
#include <vorex/rbtree.h>
#include <vorex/spinlock.h>
#include <vorex/types.h>
#include <vorex/wait.h>

struct dentry;
struct file;
struct file_system_type;
struct iattr;
struct inode;
struct kernfs_iattrs;
struct kernfs_open_node;
struct kernfs_root;
struct seq_file;
struct super_block;
struct vm_area_struct;
struct vm_operations_struct;
struct lock_class_key;
struct idr;

// Node types (the low four bits of the flags) and flag bits.
enum kernfs_node_type {
  KERNFS_DIR = 0x0001,
  KERNFS_FILE = 0x0002,
  KERNFS_LINK = 0x0004,
};
#define KERNFS_TYPE_MASK 0x000f
#define KERNFS_ACTIVATED 0x0010
#define KERNFS_NS 0x0020
#define KERNFS_HAS_SEQ_SHOW 0x0040
#define KERNFS_HAS_MMAP 0x0080
#define KERNFS_SUICIDAL 0x0400
#define KERNFS_SUICIDED 0x0800
#define KERNFS_EMPTY_DIR 0x1000
static_assert(KERNFS_DIR == 0x1 && KERNFS_FILE == 0x2 && KERNFS_LINK == 0x4);
static_assert(KERNFS_ACTIVATED == 0x10 && KERNFS_NS == 0x20 && KERNFS_HAS_SEQ_SHOW == 0x40 &&
              KERNFS_HAS_MMAP == 0x80 && KERNFS_SUICIDAL == 0x400 && KERNFS_SUICIDED == 0x800 &&
              KERNFS_EMPTY_DIR == 0x1000);

// Root flags: nodes are created deactivated (the user activates them); opens check the mode.
#define KERNFS_ROOT_CREATE_DEACTIVATED 0x0001
#define KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK 0x0002
static_assert(KERNFS_ROOT_CREATE_DEACTIVATED == 0x1 && KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK == 0x2);

// A removed (deactivated) node's active count sits at this bias: any value below 0 refuses new
// active references, and the count equals the bias exactly once the last user has left.
#define KN_DEACTIVATED_BIAS (-0x7fffffff)
static_assert(KN_DEACTIVATED_BIAS == (int)0x80000001);

// Directory positions that no name hash takes: ".", ".." and the end of the listing.
#define KERNFS_POS_DOT 0
#define KERNFS_POS_DOTDOT 1
#define KERNFS_POS_END 0x7fffffff
#define KERNFS_HASH_MULT 0x61C88647u
static_assert(KERNFS_POS_END == 0x7fffffff && KERNFS_HASH_MULT == 0x61C88647u);

// Largest read or write handed to an owner in one call, and the size of path buffers.
#define KERNFS_PAGE 4096
static_assert(KERNFS_PAGE == 4096);

struct kernfs_elem_dir {
  unsigned long subdirs;
  struct rb_root children;
  struct kernfs_root *root;  // the hierarchy, reached from any directory
};

struct kernfs_elem_symlink {
  struct kernfs_node *target_kn;  // holds a plain reference
};

struct kernfs_ops;
struct kernfs_elem_attr {
  const struct kernfs_ops *ops;
  struct kernfs_open_node *open;
  loff_t size;
  struct kernfs_node *notify_next;  // null: not queued for notification
};

struct kernfs_node {
  atomic_t count;
  atomic_t active;
  struct kernfs_node *parent;
  const char *name;
  struct rb_node rb;
  const void *ns;
  unsigned int hash;
  union {
    struct kernfs_elem_dir dir;
    struct kernfs_elem_symlink symlink;
    struct kernfs_elem_attr attr;
  };
  void *priv;
  unsigned short flags;
  umode_t mode;
  unsigned int ino;
  struct kernfs_iattrs *iattr;
};

// A hierarchy's directory callbacks (mkdir, rmdir and rename come from the VFS).
struct kernfs_syscall_ops {
  int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
  int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
  int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
  int (*rmdir)(struct kernfs_node *kn);
  int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
  int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_root *root);
};

struct kernfs_root {
  struct kernfs_node *kn;
  unsigned int flags;
  struct idr *ino_idr;
  struct kernfs_syscall_ops *syscall_ops;
  struct list_head supers;  // kernfs_super_info records, under kernfs_mutex
  wait_queue_head_t deactivate_waitq;
};

// One open file of a node, handed to the owner's callbacks.
struct kernfs_open_file {
  struct kernfs_node *kn;
  struct file *file;
  void *priv;
  struct mutex mutex;
  struct mutex prealloc_mutex;
  int event;
  struct list_head list;
  char *prealloc_buf;
  size_t atomic_write_len;
  bool mmapped;
  const struct vm_operations_struct *vm_ops;
};

struct kernfs_ops {
  int (*seq_show)(struct seq_file *sf, void *v);
  void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
  void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
  void (*seq_stop)(struct seq_file *sf, void *v);
  ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
  size_t atomic_write_len;
  bool prealloc;
  ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
  int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn) {
  return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}
static inline bool kernfs_ns_enabled(const struct kernfs_node *kn) { return kn->flags & KERNFS_NS; }
// Marks a directory whose children carry namespace tags.
static inline void kernfs_enable_ns(struct kernfs_node *kn) { kn->flags |= KERNFS_NS; }

// Start-up: the node cache (a failure stops the system).
void kernfs_init();

// The two global locks: every structural change and lookup, and names and parents for readers
// that cannot sleep.
extern struct mutex kernfs_mutex;
extern spinlock_t kernfs_rename_lock;

// References.
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);

// Hierarchies: the root or an error pointer.
struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
// The hierarchy of any node.
struct kernfs_root *kernfs_root(struct kernfs_node *kn);

// Creation: a node, or an error pointer.
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, unsigned flags);
int kernfs_add_one(struct kernfs_node *kn);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                         const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv, const void *ns,
                                         struct lock_class_key *key);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);
void kernfs_activate(struct kernfs_node *kn);

// Lookup: referenced results, or null.
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *parent, const char *name) {
  return kernfs_find_and_get_ns(parent, name, nullptr);
}

// Removal and renaming.
void kernfs_remove(struct kernfs_node *kn);
bool kernfs_remove_self(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns);

// Names and paths, from any context.
unsigned int kernfs_name_hash(const char *name, const void *ns);
int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);
size_t kernfs_path_len(struct kernfs_node *kn);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);
// The relative text of a link at `parent` to `target` into buf (KERNFS_PAGE bytes, zeroed):
// 0, -EINVAL for the hierarchy's root as target, -ENAMETOOLONG. Called with kernfs_mutex held.
int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *buf);

// Files.
void kernfs_notify(struct kernfs_node *kn);
void kernfs_unmap_bin_file(struct kernfs_node *kn);
extern const struct file_operations kernfs_file_fops;

// The file-system side.
struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
const void *kernfs_super_ns(struct super_block *sb);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
