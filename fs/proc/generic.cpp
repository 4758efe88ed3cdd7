// The /proc entry tree: creation, lookup, listing, attribute changes and removal of the entries
// that subsystems register. The tree is guarded by proc_subdir_lock; no creator's operation and
// no wait ever runs under it.
#include <vorex/bug.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/stat.h>
#include <vorex/string.h>

#include "internal.h"

// Readers (lookup, listing, and the name walk in creation) take this lock shared, while
// registration and removal take it exclusive to change a parent's subdir tree. Every holder drops
// it before allocating inodes, emitting names or waiting on a rundown.
DEFINE_RWLOCK(proc_subdir_lock);

namespace {

// Directories made by proc_mkdir_data list their children through proc_readdir, and their position
// is moved by the generic directory llseek.
constinit const struct file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readdir,
};

// Lookup walks the entry tree. setattr and getattr keep the entry and its inodes in step.
constinit const struct inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

// Regular files only need setattr, so a chmod or chown on them is written back into the entry by
// proc_notify_change.
constinit const struct inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

}  // namespace

// The root: inode 1, a directory 0555 with two links, its own parent.
struct proc_dir_entry proc_root = {
    .low_ino = PROC_ROOT_INO,
    .mode = S_IFDIR | 0555,
    .nlink = 2,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .parent = &proc_root,
    .subdir = RB_ROOT,
    .count = ATOMIC_INIT(1),
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
    .namelen = 5,
    .name = "/proc",
};
static_assert(PROC_ROOT_INO == 1);

// ---- Attributes --------------------------------------------------------------------------------

int proc_notify_change(struct dentry *dentry, struct iattr *iattr) {
  // Checks the change against the inode, applies it to the inode, then copies the resulting owner
  // and mode back into the entry.
  struct inode *inode = dentry->d_inode;
  struct proc_dir_entry *de = PDE(inode);
  // On an error neither the inode nor the entry has been touched.
  int error = inode_change_ok(inode, iattr);
  if (error) return error;
  setattr_copy(inode, iattr);
  mark_inode_dirty(inode);
  // The change lives in the entry, so every later inode of it shows it too.
  proc_set_user(de, inode->i_uid, inode->i_gid);
  de->mode = inode->i_mode;
  return 0;
}

int proc_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  struct proc_dir_entry *de = PDE(inode);
  // Only a nonzero entry link count overrides the inode's. A removed entry has nlink 0, so stat on
  // a still-open inode keeps the inode's own count.
  if (de && de->nlink) set_nlink(inode, de->nlink);
  generic_fillattr(inode, stat);
  return 0;
}

// Only inodes made later see the new size, and proc_get_inode copies it only when it is nonzero.
void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

// Like the size, the owner reaches only inodes made afterwards, and proc_get_inode copies it only
// when the entry's mode is nonzero.
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid) {
  de->uid = uid;
  de->gid = gid;
}

// For a symlink entry this pointer is the copied target string.
void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const struct inode *inode) { return PDE(inode)->parent->data; }

// ---- Lookup and listing ------------------------------------------------------------------------

struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry) {
  // The name is matched under the shared lock, and a reference is taken before unlocking, so the
  // entry cannot be freed between the search and proc_get_inode.
  read_lock(&proc_subdir_lock);
  de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
  if (!de) {
    read_unlock(&proc_subdir_lock);
    return ERR_PTR(-ENOENT);
  }
  pde_get(de);
  read_unlock(&proc_subdir_lock);
  // proc_get_inode takes over this reference. It drops it itself on failure; otherwise the inode
  // holds it until eviction.
  struct inode *inode = proc_get_inode(dir->i_sb, de);
  if (!inode) return ERR_PTR(-ENOMEM);
  d_set_d_op(dentry, &simple_dentry_operations);
  d_add(dentry, inode);
  // Null tells the VFS that the dentry passed in was filled.
  return nullptr;
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  return proc_lookup_de(PDE(dir), dir, dentry);
}

int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx) {
  struct dentry *dentry = file->f_path.dentry;
  // Positions 0 and 1 are "." and "..", and children start at 2. So pos - 2 children are skipped:
  // pos 5 skips three and resumes at the fourth child.
  if (ctx->pos == 0) {
    // pos is not advanced when the buffer is full, so the next call retries the same name.
    if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, dentry->d_parent->d_inode->i_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  read_lock(&proc_subdir_lock);
  de = pde_subdir_first(de);
  for (loff_t i = ctx->pos - 2; de && i > 0; i--) de = pde_subdir_next(de);
  if (!de) {
    read_unlock(&proc_subdir_lock);
    return 0;
  }
  do {
    // The reference keeps the entry (and so our place in the tree's order) while unlocked.
    pde_get(de);
    read_unlock(&proc_subdir_lock);
    // Emitted unlocked. mode >> 12 turns the S_IFMT bits into the DT_ type: S_IFDIR (040000) gives
    // 4, which is DT_DIR.
    if (!dir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
      pde_put(de);
      return 0;
    }
    read_lock(&proc_subdir_lock);
    // pos advances only after a successful emit. The next sibling is found under the lock before
    // this entry's reference is dropped.
    ctx->pos++;
    struct proc_dir_entry *next = pde_subdir_next(de);
    pde_put(de);
    de = next;
  } while (de);
  read_unlock(&proc_subdir_lock);
  return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx) {
  return proc_readdir_de(PDE(file_inode(file)), file, ctx);
}

// ---- Creation ----------------------------------------------------------------------------------

namespace {

// The inode number is taken outside the lock, so an allocation failure has nothing to undo. On a
// duplicate name the number is given back and -EEXIST is returned.
int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp) {
  int ret = proc_alloc_inum(&dp->low_ino);
  if (ret) return ret;
  write_lock(&proc_subdir_lock);
  dp->parent = dir;
  if (!pde_subdir_insert(dir, dp)) {
    write_unlock(&proc_subdir_lock);
    WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
    proc_free_inum(dp->low_ino);
    return -EEXIST;
  }
  write_unlock(&proc_subdir_lock);
  return 0;
}

// On success, *parent is replaced by the directory the walk of name ended in, and callers register
// under that directory. The insertion happens later in proc_register, so a duplicate created in
// between is caught there.
struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name, umode_t mode,
                                     unsigned int nlink) {
  const char *fn;
  read_lock(&proc_subdir_lock);
  int err = xlate_proc_name(name, parent, &fn);
  read_unlock(&proc_subdir_lock);
  if (err) return nullptr;
  size_t qlen = strlen(fn);
  if (proc_check_new_name(*parent, fn, (unsigned int)qlen)) return nullptr;

  // One zeroed block holds the record and the name with its NUL; "meminfo" needs sizeof plus 8
  // bytes. Zeroing leaves data, size, owner, in_use and the operation pointers zero or null.
  auto *ent = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(struct proc_dir_entry) + qlen + 1, GFP_KERNEL));
  if (!ent) return nullptr;
  memcpy(ent->inline_name, fn, qlen + 1);
  ent->name = ent->inline_name;
  // proc_check_new_name has already checked the length before it is narrowed to u8.
  ent->namelen = (u8)qlen;
  ent->mode = mode;
  ent->nlink = nlink;
  ent->subdir = RB_ROOT;
  // This single reference is the registration's, and removal drops it.
  atomic_set(&ent->count, 1);
  spin_lock_init(&ent->pde_unload_lock);
  INIT_LIST_HEAD(&ent->pde_openers);
  return ent;
}

// Registers a directory entry, counting it in the parent's links for as long as it is there.
struct proc_dir_entry *register_dir(struct proc_dir_entry *parent, struct proc_dir_entry *ent) {
  // The parent gains a link for this child before registering, and loses it again on failure.
  // Removal takes it back for directories.
  parent->nlink++;
  if (proc_register(parent, ent) < 0) {
    // A failed entry was never visible and its inode number was already returned, so a plain kfree
    // suffices.
    kfree(ent);
    parent->nlink--;
    return nullptr;
  }
  return ent;
}

}  // namespace

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest) {
  // The target is copied, so the caller's string need not outlive the call. pde_put frees the copy
  // because the entry is a link.
  struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | 0777, 1);
  if (!ent) return nullptr;
  ent->data = kstrdup(dest, GFP_KERNEL);
  if (!ent->data) {
    kfree(ent);
    return nullptr;
  }
  // The size is the target's length: "../self" gives 7.
  ent->size = (loff_t)strlen(dest);
  ent->proc_iops = &proc_link_inode_operations;
  if (proc_register(parent, ent) < 0) {
    kfree(ent->data);
    kfree(ent);
    return nullptr;
  }
  return ent;
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data) {
  // A zero mode means 0555. Any other mode is used as given, with S_IFDIR added.
  if (mode == 0) mode = 0555;
  struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
  if (!ent) return nullptr;
  ent->data = data;
  ent->proc_fops = &proc_dir_operations;
  ent->proc_iops = &proc_dir_inode_operations;
  // The new directory starts with two links, and register_dir counts it in the parent.
  return register_dir(parent, ent);
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent) {
  return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) {
  return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name) {
  struct proc_dir_entry *parent = nullptr;
  // proc_iops stays null, so is_empty_pde holds. Its inodes become empty directories, and
  // proc_check_new_name refuses names under it.
  struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | 0555, 2);
  if (!ent) return nullptr;
  // No operations at all: a permanently empty directory.
  return register_dir(parent, ent);
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data) {
  // A mode with no type gets S_IFREG, and any other type is refused. With no permission bits it
  // becomes 0444, so 0 gives S_IFREG|0444 and 0600 stays S_IFREG|0600.
  if ((mode & S_IFMT) == 0) mode |= S_IFREG;
  if (!S_ISREG(mode)) {
    WARN_ON(1);  // not a regular file
    return nullptr;
  }
  // Regular files are reached only through the proxy, which forwards to these operations.
  BUG_ON(proc_fops == nullptr);
  if ((mode & 07777) == 0) mode |= 0444;
  struct proc_dir_entry *pde = __proc_create(&parent, name, mode, 1);
  if (!pde) return nullptr;
  pde->proc_fops = proc_fops;
  pde->data = data;
  pde->proc_iops = &proc_file_inode_operations;
  // On failure only the entry is freed; data stays the caller's.
  if (proc_register(parent, pde) < 0) {
    kfree(pde);
    return nullptr;
  }
  return pde;
}

// ---- References and removal --------------------------------------------------------------------

void pde_put(struct proc_dir_entry *pde) {
  // The last reference returns the inode number and, for links, the copied target. Other entries'
  // data belongs to their creators.
  if (atomic_dec_return(&pde->count) != 0) return;
  proc_free_inum(pde->low_ino);
  if (S_ISLNK(pde->mode)) kfree(pde->data);
  kfree(pde);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {
  const char *fn = name;
  struct proc_dir_entry *de = nullptr;
  // Unlinking under the exclusive lock stops new lookups and listings from reaching the entry.
  // Waiting for its users happens after unlocking.
  write_lock(&proc_subdir_lock);
  if (xlate_proc_name(name, &parent, &fn) != 0) {
    write_unlock(&proc_subdir_lock);
    return;
  }
  size_t len = strlen(fn);
  de = pde_subdir_find(parent, fn, (unsigned int)len);
  if (de) rb_erase(&de->subdir_node, &parent->subdir);
  write_unlock(&proc_subdir_lock);
  if (!de) {
    WARN(1, "name '%s'\n", name);
    return;
  }

  // Rundown waits for callers inside the proxy and runs the releases it still owes, before the
  // registration reference goes.
  proc_entry_rundown(de);
  if (S_ISDIR(de->mode)) parent->nlink--;
  // With nlink 0, proc_getattr stops overriding the link count of inodes still open on the entry.
  de->nlink = 0;
  // Children are not removed here; the warning names the first one still attached.
  struct proc_dir_entry *child = pde_subdir_first(de);
  WARN(child, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__, de->parent->name,
       de->name, child ? child->name : "");
  pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent) {
  const char *fn = name;
  // Returns -ENOENT when the path does not resolve. The root is detached first, so nothing below
  // it can be reached by name.
  write_lock(&proc_subdir_lock);
  if (xlate_proc_name(name, &parent, &fn) != 0) {
    write_unlock(&proc_subdir_lock);
    return -ENOENT;
  }
  struct proc_dir_entry *root = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
  if (!root) {
    write_unlock(&proc_subdir_lock);
    return -ENOENT;
  }
  rb_erase(&root->subdir_node, &parent->subdir);

  struct proc_dir_entry *de = root;
  // Walks depth first, detaching each first child while descending until it reaches a leaf. Each
  // leaf is run down unlocked, and the walk then steps back to its parent. For a/{b,c} the order
  // is: detach b, run b down; back at a, detach c, run c down; back at a, run a down and stop.
  for (;;) {
    struct proc_dir_entry *next = pde_subdir_first(de);
    if (next) {
      rb_erase(&next->subdir_node, &de->subdir);
      de = next;
      continue;
    }
    // The lock is dropped because rundown may wait.
    write_unlock(&proc_subdir_lock);

    proc_entry_rundown(de);
    next = de->parent;
    if (S_ISDIR(de->mode)) next->nlink--;
    de->nlink = 0;
    // The root leaves the loop unlocked, with its parent's link count already settled. Its
    // reference is dropped after the loop.
    if (de == root) break;
    pde_put(de);

    write_lock(&proc_subdir_lock);
    de = next;
  }
  pde_put(root);
  return 0;
}

void proc_remove(struct proc_dir_entry *de) {
  // A null entry is ignored. Otherwise the entry and all below it are removed by its name under
  // its own parent.
  if (de) remove_proc_subtree(de->name, de->parent);
}
