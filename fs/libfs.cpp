// The simple file-system library, namespace half: the operation tables, name operations that
// only adjust link counts and times, directory reading with a cursor dentry, empty directories.
// Such file systems keep their whole namespace in the dentry cache: a positive, hashed child is
// an entry, and the tree holds one reference on it (dropped by unlink).
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/mm.h>
#include <vorex/slab.h>
#include <vorex/stat.h>
#include <vorex/statfs.h>

// Supplies the operation tables and helpers that in-memory file systems attach to their inodes,
// dentries and open directories. Name operations change only link counts, timestamps and the
// dentry reference that makes an entry exist: lookup adds a negative dentry, link takes the
// reference and unlink drops it. Directory reading emits the two dots, then walks the parent's
// children from a per-open cursor dentry, with next_positive skipping non-entries and move_cursor
// repositioning the cursor under the parent's d_lock and i_dir_seq. Empty-directory tables refuse
// lookups, attribute changes and xattrs. NAME_MAX caps lookup names and is what statfs reports.
#define NAME_MAX 255

// A nonzero d_delete tells the dentry cache not to keep this dentry once its last reference goes.
int always_delete_dentry(const struct dentry *) { return 1; }
ssize_t generic_read_dir(struct file *, char *, size_t, loff_t *) { return -EISDIR; }
int noop_fsync(struct file *, loff_t, loff_t, int) { return 0; }
// Lease requests on these files are always refused with EINVAL.
int simple_nosetlease(struct file *, long, struct file_lock **, void **) { return -EINVAL; }

int simple_open(struct inode *inode, struct file *file) {
  // Only a non-null i_private replaces private_data; otherwise the file keeps what it already
  // held.
  if (inode->i_private) file->private_data = inode->i_private;
  return 0;
}

const char *simple_get_link(struct dentry *, struct inode *inode, struct delayed_call *) { return inode->i_link; }
void kfree_link(void *p) { kfree(p); }

constinit const struct dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

// Names over 255 bytes fail with ENAMETOOLONG. The dentry is added negative, so any name that is
// not already a cached entry does not exist; returning null tells the caller to use the dentry it
// passed.
struct dentry *simple_lookup(struct inode *, struct dentry *dentry, unsigned int) {
  if (dentry->d_name.len > NAME_MAX) return ERR_PTR(-ENAMETOOLONG);
  if (!dentry->d_sb->s_d_op) d_set_d_op(dentry, &simple_dentry_operations);
  d_add(dentry, nullptr);
  return nullptr;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) {
  struct inode *inode = old_dentry->d_inode;
  // One timestamp serves the inode's ctime and the directory's ctime and mtime.
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
  inc_nlink(inode);
  // The inode reference handed to the new dentry by d_instantiate.
  ihold(inode);
  dget(dentry);  // the tree's reference
  d_instantiate(dentry, inode);
  return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
  // The dentry keeps its inode; only the link count and the tree's dentry reference change.
  drop_nlink(inode);
  dput(dentry);  // the tree's reference; the caller still holds its own
  return 0;
}

// A child is an entry when it is positive and still hashed.
static bool simple_positive(const struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

// Returns 1 when no child is positive and hashed, so negative lookups and unhashed children do not
// count. The parent's d_lock is taken before each child's.
int simple_empty(struct dentry *dentry) {
  int ret = 1;
  spin_lock(&dentry->d_lock);
  struct dentry *child;
  list_for_each_entry(child, &dentry->d_subdirs, d_child) {
    spin_lock(&child->d_lock);
    bool positive = simple_positive(child);
    spin_unlock(&child->d_lock);
    if (positive) {
      ret = 0;
      break;
    }
  }
  spin_unlock(&dentry->d_lock);
  return ret;
}

// Two links leave the removed directory (one here, one in simple_unlink) and one leaves the parent
// for the child's "..": an empty directory goes from 2 to 0 and a parent from 3 to 2.
int simple_rmdir(struct inode *dir, struct dentry *dentry) {
  if (!simple_empty(dentry)) return -ENOTEMPTY;
  drop_nlink(dentry->d_inode);
  simple_unlink(dir, dentry);
  drop_nlink(dir);
  return 0;
}

static bool d_is_dir(const struct dentry *dentry) {
  unsigned int type = dentry->d_flags & DF_TYPE;
  return type == DF_DIRECTORY_TYPE || type == DF_AUTODIR_TYPE;
}

// Only counts and times change; the dentries are not moved here. they_are_dirs is read before any
// unlink can touch the old dentry.
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry) {
  struct inode *inode = old_dentry->d_inode;
  bool they_are_dirs = d_is_dir(old_dentry);
  // A negative or non-directory target has no entry children, so this refuses only a populated
  // directory.
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (new_dentry->d_inode) {
    struct inode *target = new_dentry->d_inode;
    simple_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      // With simple_unlink's drop this takes a replaced empty directory from 2 to 0. old_dir loses
      // the moved directory's ".." link; new_dir's count stays, trading the target's ".." for the
      // moved one's.
      drop_nlink(target);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    // Moving a directory without replacement shifts its ".." link from old_dir to new_dir.
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  struct timespec now = current_fs_time(old_dir->i_sb);
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = now;
  return 0;
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr) {
  struct inode *inode = dentry->d_inode;
  // On a refused change nothing is modified; the size is applied before the other attributes are
  // copied.
  int error = inode_change_ok(inode, iattr);
  if (error) return error;
  if (iattr->ia_valid & ATTR_SIZE) truncate_setsize(inode, iattr->ia_size);
  setattr_copy(inode, iattr);
  mark_inode_dirty(inode);
  return 0;
}

int simple_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  generic_fillattr(inode, stat);
  // Blocks are counted in 512-byte units: with PAGE_SHIFT 12, 3 cached pages give 3 << 3 = 24.
  stat->blocks = (u64)inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
  return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf) {
  // Only type, block size and name length are filled; other fields keep whatever the caller put
  // there.
  buf->f_type = (long)dentry->d_sb->s_magic;
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = NAME_MAX;
  return 0;
}

constinit const struct super_operations simple_super_operations = {.statfs = simple_statfs};

// ---- Directory reading with cursors ----
//
// An open directory's cursor dentry sits in the children list just after the last child
// reported. Readers walk the list without the directory's d_lock, so a cursor move marks itself
// in the directory inode's i_dir_seq (odd while moving): a walk that skipped a non-entry (which
// may have been a cursor in motion) and then sees the sequence changed walks again.

// The n-th entry after `from` in `parent`'s children, or null (n = 0 never matches).
static struct dentry *next_positive(struct dentry *parent, struct list_head *from, int n) {
  // With n = 2 the second positive, hashed child after `from` is returned. A walk is repeated only
  // when it skipped a non-entry and i_dir_seq then differs from its start value.
  unsigned int *seq = &parent->d_inode->i_dir_seq;
  struct dentry *res;
  for (;;) {
    // Masking the low bit means a walk begun during a move (seq 5, start 4) always sees a change,
    // both while the move runs (5) and after it (6).
    unsigned int start = __atomic_load_n(seq, __ATOMIC_ACQUIRE) & ~1u;
    bool skipped = false;
    int i = n;
    res = nullptr;
    rcu_read_lock();
    for (struct list_head *p = READ_ONCE(from->next); p != &parent->d_subdirs; p = READ_ONCE(p->next)) {
      struct dentry *d = list_entry(p, struct dentry, d_child);
      if (!simple_positive(d)) {
        skipped = true;
      } else if (!--i) {
        res = d;
        break;
      }
    }
    rcu_read_unlock();
    // No non-entry was passed, so no cursor in motion could have bent the walk.
    if (!skipped) break;
    // Orders the list reads above before the sequence is read again.
    smp_rmb();
    if (READ_ONCE(*seq) == start) break;
  }
  return res;
}

// Puts the cursor after `after` (null: at the tail of the children).
static void move_cursor(struct dentry *cursor, struct list_head *after) {
  struct dentry *parent = cursor->d_parent;
  unsigned int *seq = &parent->d_inode->i_dir_seq;
  spin_lock(&parent->d_lock);
  unsigned int n;
  for (;;) {
    n = READ_ONCE(*seq);
    // Waits for an even sequence, then makes it odd: 4 becomes 5 for the move, and the release
    // store below makes it 6.
    if (!(n & 1) && __atomic_compare_exchange_n(seq, &n, n + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) break;
  }
  __list_del(cursor->d_child.prev, cursor->d_child.next);
  if (after)
    list_add(&cursor->d_child, after);
  else
    list_add_tail(&cursor->d_child, &parent->d_subdirs);
  // The release store publishes the new links before readers can see an even sequence again.
  __atomic_store_n(seq, n + 2, __ATOMIC_RELEASE);
  spin_unlock(&parent->d_lock);
}

int dcache_dir_open(struct inode *, struct file *file) {
  // One cursor per open file, stored in private_data; if none is allocated, the open fails with
  // ENOMEM.
  file->private_data = d_alloc_cursor(file->f_path.dentry);
  return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *, struct file *file) {
  dput(static_cast<struct dentry *>(file->private_data));
  return 0;
}

// Only whence 0 (set) and 1 (current) are accepted. Positions 0 and 1 are the dots; position k >=
// 2 puts the cursor after the (k-2)-th entry. Offset 5 places it after the third entry, so reading
// resumes at the fourth. Offset 2 finds nothing (n = 0) and parks the cursor at the tail, which is
// harmless because readdir restarts from the list head at position 2.
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence) {
  struct dentry *dentry = file->f_path.dentry;
  if (whence == 1)
    offset += file->f_pos;
  else if (whence != 0)
    return -EINVAL;
  if (offset < 0) return -EINVAL;
  if (offset != file->f_pos) {
    file->f_pos = offset;
    if (offset >= 2) {
      struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
      down_read(&dentry->d_inode->i_rwsem);
      struct dentry *to = next_positive(dentry, &dentry->d_subdirs, (int)(offset - 2));
      move_cursor(cursor, to ? &to->d_child : nullptr);
      up_read(&dentry->d_inode->i_rwsem);
    }
  }
  return offset;
}

// Position 0 emits ".", position 1 emits "..". A refused dot leaves the position on it, so the
// next call retries it, and false stops the caller.
bool dir_emit_dots(struct file *file, struct dir_context *ctx) {
  struct dentry *dentry = file->f_path.dentry;
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    // d_parent is read under d_lock, since a rename can change it.
    spin_lock(&dentry->d_lock);
    unsigned long parent_ino = dentry->d_parent->d_inode->i_ino;
    spin_unlock(&dentry->d_lock);
    if (!dir_emit(ctx, "..", 2, parent_ino, DT_DIR)) return false;
    ctx->pos = 2;
  }
  return true;
}

int dcache_readdir(struct file *file, struct dir_context *ctx) {
  struct dentry *dentry = file->f_path.dentry;
  struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
  if (!dir_emit_dots(file, ctx)) return 0;
  // Position 2 starts from the head of the children; any later position resumes just after the
  // cursor.
  struct list_head *p = ctx->pos == 2 ? &dentry->d_subdirs : &cursor->d_child;
  bool moved = false;
  struct dentry *next;
  while ((next = next_positive(dentry, p, 1)) != nullptr) {
    // Read without the child's lock; next_positive found it positive a moment before.
    struct inode *inode = READ_ONCE(next->d_inode);
    if (!dir_emit(ctx, (const char *)next->d_name.name, (int)next->d_name.len, inode->i_ino,
                  dt_type(inode->i_mode)))
      break;
    moved = true;
    p = &next->d_child;
    ctx->pos++;
  }
  // The cursor moves only when something was emitted; an entry the actor refused is not counted,
  // so the next call emits it again.
  if (moved) move_cursor(cursor, p);
  return 0;
}

constinit const struct file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

constinit const struct inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

constinit const struct inode_operations simple_symlink_inode_operations = {
    .get_link = simple_get_link,
    .readlink = generic_readlink,
};

// ---- Permanently empty directories ----

static struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR(-ENOENT); }
// Attribute changes are refused with EPERM, while getattr reports the inode as it is.
static int empty_dir_setattr(struct dentry *, struct iattr *) { return -EPERM; }
static int empty_dir_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  generic_fillattr(dentry->d_inode, stat);
  return 0;
}
// Every xattr operation on an empty directory fails with EOPNOTSUPP.
static int empty_dir_setxattr(struct dentry *, const char *, const void *, size_t, int) { return -EOPNOTSUPP; }
static ssize_t empty_dir_getxattr(struct dentry *, const char *, void *, size_t) { return -EOPNOTSUPP; }
static ssize_t empty_dir_listxattr(struct dentry *, char *, size_t) { return -EOPNOTSUPP; }
static int empty_dir_removexattr(struct dentry *, const char *) { return -EOPNOTSUPP; }

constinit const struct inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .setxattr = empty_dir_setxattr,
    .getxattr = empty_dir_getxattr,
    .listxattr = empty_dir_listxattr,
    .removexattr = empty_dir_removexattr,
};

// The generic bounded seek with both the maximum and the end at 2: only the two dots exist.
static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence) {
  switch (whence) {
    case 0: break;
    case 1: offset += file->f_pos; break;
    // The end is 2, so whence 2 with offset -1 gives 1, while whence 1 with +3 from 0 gives 3 and
    // fails with EINVAL, leaving f_pos unchanged.
    case 2: offset += 2; break;
    default: return -EINVAL;
  }
  if (offset < 0 || offset > 2) return -EINVAL;
  file->f_pos = offset;
  return offset;
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx) {
  // A dot the actor refuses keeps its position and is retried on the next call; the result is 0
  // either way.
  dir_emit_dots(file, ctx);
  return 0;
}

constinit const struct file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate_shared = empty_dir_readdir,
    .fsync = noop_fsync,
};

// Link count 2 (its "." and its name), read-and-search only, owned by id 0, size 0. Installing
// both tables is what is_empty_dir_inode checks.
void make_empty_dir_inode(struct inode *inode) {
  set_nlink(inode, 2);
  inode->i_mode = S_IFDIR | 0555;
  inode->i_uid = kuid_t{0};
  inode->i_gid = kgid_t{0};
  inode->i_rdev = 0;
  inode->i_size = 0;
  inode->i_blkbits = PAGE_SHIFT;
  spin_lock(&inode->i_lock);
  inode->i_blocks = 0;
  spin_unlock(&inode->i_lock);
  inode->i_op = &empty_dir_inode_operations;
  inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode) {
  // Both tables must match; an inode whose operations were changed in either place is not
  // reported.
  return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}
