// The lookups other code calls: whole names (kernel or user strings, relative to the working
// directory, a descriptor or a given root), parents of a last component, mount points, single
// names in a directory, and the moves across one mount.
#include "namei_internal.h"

#include <vorex/bug.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/mount.h>
#include <vorex/rwsem.h>
#include <vorex/sched.h>
#include <vorex/sysctl.h>

#include "mount.h"

// Every walk of a lookup gets the link budget the task had when the lookup started: links a
// failed lock-free pass followed are not counted twice.
void start_pass(struct nameidata *nd) { nd->total_link_count = nd->saved ? nd->saved->total_link_count : 0; }

namespace {

// The last component of a lookup: a trailing slash asks for a directory and follows a link.
int lookup_last(struct nameidata *nd) {
  // A trailing slash shows as a non-NUL byte just past the last component; it forces following a
  // final link and requires a directory.
  if (nd->last_type == COMP_NORMAL && nd->last.name[nd->last.len]) nd->flags |= LK_FOLLOW | LK_DIRECTORY;
  nd->flags &= ~LK_PARENT;
  int step = 0;
  // Without LK_FOLLOW step stays 0, so a final link is returned as itself rather than pushed.
  if (nd->flags & LK_FOLLOW) step = nd->depth ? STEP_FOLLOW | STEP_POP : STEP_FOLLOW;
  return walk_component(nd, step);
}

}  // namespace

int path_lookupat(struct nameidata *nd, unsigned flags, struct path *path) {
  const char *s = path_init(nd, flags);
  int err;
  // Each round walks all but the last component, then the last; a positive result means a trailing
  // link was pushed, and its body becomes the next text. "/a/l" with l pointing to "b/c" takes two
  // rounds.
  while (!(err = link_path_walk(s, nd)) && (err = lookup_last(nd)) > 0) {
    s = trailing_symlink(nd);
    if (IS_ERR(s)) {
      err = (int)PTR_ERR(s);
      break;
    }
  }
  if (!err) err = complete_walk(nd);
  // LK_DIRECTORY comes from the caller or from a trailing slash seen in lookup_last.
  if (!err && (nd->flags & LK_DIRECTORY) && !d_is_dir(nd->path.dentry)) err = -ENOTDIR;
  if (!err) {
    *path = nd->path;
    // Clearing nd->path hands its references to *path so terminate_walk does not drop them as
    // well.
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
  }
  terminate_walk(nd);
  return err;
}

namespace {

// The three passes of one lookup: lock-free, then with references when that could not finish,
// then once more revalidating everything when the answer was stale.
template <typename Walk>
int run_passes(struct nameidata *nd, unsigned flags, Walk walk) {
  // A lock-free pass that followed 3 links before -ECHILD does not leave the next pass 3 links
  // short.
  start_pass(nd);
  int retval = walk(flags | LK_RCU);
  if (retval == -ECHILD) {
    start_pass(nd);
    retval = walk(flags);
  }
  // -ESTALE from either earlier pass leads to one last pass with LK_REVAL, so at most three passes
  // run.
  if (retval == -ESTALE) {
    namei_stats.reval_passes++;
    start_pass(nd);
    retval = walk(flags | LK_REVAL);
  }
  return retval;
}


int path_parentat(struct nameidata *nd, unsigned flags, struct path *parent) {
  const char *s = path_init(nd, flags);
  // Only components before the last are walked; nd->last and nd->last_type stay for
  // filename_parentat to copy out.
  int err = link_path_walk(s, nd);
  if (!err) err = complete_walk(nd);
  if (!err) {
    *parent = nd->path;
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
  }
  terminate_walk(nd);
  return err;
}

// The last component of a mount-point walk, looked up without revalidation (an unmount must
// reach a place whose file system no longer answers).
int mountpoint_last(struct nameidata *nd) {
  // The lookups below take references, so the lock-free mode is left first; failing that, -ECHILD
  // makes run_passes retry with references.
  if (nd_in_rcu(nd) && unlazy_walk(nd, nullptr, 0)) return -ECHILD;
  nd->flags &= ~LK_PARENT;
  struct dentry *dir = nd->path.dentry;
  struct path path;
  if (nd->last_type != COMP_NORMAL) {
    if (nd->last_type == COMP_DOTDOT) {
      if (!nd->root.mnt) set_root(nd);
      int err = follow_dotdot(nd);
      if (err) return err;
    }
    path.dentry = dget(nd->path.dentry);
  } else {
    path.dentry = d_lookup(dir, &nd->last);
    if (!path.dentry) {
      path.dentry = lookup_slow(&nd->last, dir, nd->flags | LK_NO_REVAL);
      if (IS_ERR(path.dentry)) return (int)PTR_ERR(path.dentry);
    }
  }
  // A name that does not exist, cached or freshly looked up, gives -ENOENT.
  if (d_is_negative(path.dentry)) {
    dput(path.dentry);
    return -ENOENT;
  }
  path.mnt = nd->path.mnt;
  int step = nd->depth ? STEP_POP : 0;
  if (nd->flags & LK_FOLLOW) step |= STEP_FOLLOW;
  return step_into(nd, &path, step, path.dentry->d_inode, 0);
}

int path_mountpoint(struct nameidata *nd, unsigned flags, struct path *path) {
  const char *s = path_init(nd, flags);
  int err;
  while (!(err = link_path_walk(s, nd)) && (err = mountpoint_last(nd)) > 0) {
    s = trailing_symlink(nd);
    if (IS_ERR(s)) {
      err = (int)PTR_ERR(s);
      break;
    }
  }
  if (!err) {
    *path = nd->path;
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
    // The result is moved across whatever is mounted on the found place.
    follow_mount(path);
  }
  terminate_walk(nd);
  return err;
}

// The checks and hash shared by the single-name lookups.
int lookup_one_len_common(const char *name, struct dentry *base, int len, struct qstr *q) {
  // q is filled and hashed before the checks, so it holds the name even when it is rejected.
  q->name = (const unsigned char *)name;
  q->len = (u32)len;
  q->hash = full_name_hash(base, name, (unsigned)len);
  // Empty, ".", ".." and names containing a slash or NUL are refused: each must be a single
  // ordinary component.
  if (len <= 0) return -EACCES;
  if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) return -EACCES;
  for (int i = 0; i < len; i++)
    if (name[i] == '/' || name[i] == '\0') return -EACCES;
  // A file system with its own hash may recompute q->hash or reject the name.
  if (base->d_flags & DF_OP_HASH) {
    int err = base->d_op->d_hash(base, q);
    if (err < 0) return err;
  }
  return inode_permission(base->d_inode, MAY_EXEC);
}


}  // namespace

int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root) {
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  struct nameidata nd;
  // LK_ROOT marks nd.root as supplied by the caller.
  if (root) {
    nd.root = *root;
    flags |= LK_ROOT;
  }
  set_nameidata(&nd, dfd, name);
  int retval = run_passes(&nd, flags, [&](unsigned f) { return path_lookupat(&nd, f, path); });
  restore_nameidata();
  // The name is freed on every path past the error check.
  putname(name);
  return retval;
}

int kern_path(const char *name, unsigned flags, struct path *path) {
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, nullptr);
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned flags,
                    struct path *path) {
  struct path root = {mnt, dentry};
  return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, &root);
}

int user_path_at_empty(int dfd, const char *user_name, unsigned flags, struct path *path, int *empty) {
  return filename_lookup(dfd, getname_flags(user_name, (int)flags, empty), flags, path, nullptr);
}

struct filename *filename_parentat(int dfd, struct filename *name, unsigned flags, struct path *parent,
                                   struct qstr *last, int *type) {
  // On success the name comes back still held, since *last points into its text; on failure it is
  // freed and the error returned as a pointer.
  if (IS_ERR(name)) return name;
  struct nameidata nd;
  set_nameidata(&nd, dfd, name);
  int retval = run_passes(&nd, flags, [&](unsigned f) { return path_parentat(&nd, f, parent); });
  if (!retval) {
    *last = nd.last;
    *type = nd.last_type;
  } else {
    putname(name);
    name = ERR_PTR(retval);
  }
  restore_nameidata();
  return name;
}

struct dentry *kern_path_locked(const char *name, struct path *path) {
  struct qstr last;
  int type;
  struct filename *filename = filename_parentat(AT_FDCWD, getname_kernel(name), 0, path, &last, &type);
  if (IS_ERR(filename)) return ERR_CAST<struct dentry>(filename);
  // A last component such as ".." names no child to lock, so the parent and name are dropped.
  if (type != COMP_NORMAL) {
    path_put(path);
    putname(filename);
    return ERR_PTR(-EINVAL);
  }
  // On success the parent stays locked and *path held; the caller releases both.
  inode_lock(path->dentry->d_inode);
  struct dentry *d = __lookup_hash(&last, path->dentry, 0);
  if (IS_ERR(d)) {
    inode_unlock(path->dentry->d_inode);
    path_put(path);
  }
  putname(filename);
  return d;
}

int filename_mountpoint(int dfd, struct filename *name, unsigned flags, struct path *path) {
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  struct nameidata nd;
  set_nameidata(&nd, dfd, name);
  int retval = run_passes(&nd, flags, [&](unsigned f) { return path_mountpoint(&nd, f, path); });
  restore_nameidata();
  putname(name);
  return retval;
}

int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned flags) {
  return filename_mountpoint(dfd, getname_kernel(name), flags, path);
}

int user_path_mountpoint_at(int dfd, const char *user_name, unsigned flags, struct path *path) {
  return filename_mountpoint(dfd, getname(user_name), flags, path);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len) {
  // Callers hold the directory's lock; one that does not races the name operations.
  if (!rwsem_is_locked(&base->d_inode->i_rwsem)) {
    // The static flag limits the warning to one per boot; the lookup proceeds regardless.
    static bool warned;
    if (!warned) {
      warned = true;
      warn_slowpath_null("fs/namei", 2432);
    }
  }
  struct qstr q;
  int err = lookup_one_len_common(name, base, len, &q);
  if (err) return ERR_PTR(err);
  return __lookup_hash(&q, base, 0);
}

struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len) {
  struct qstr q;
  int err = lookup_one_len_common(name, base, len, &q);
  if (err) return ERR_PTR(err);
  struct dentry *ret = lookup_dcache(&q, base, 0);
  // lookup_slow is reached only when the cache has no entry.
  if (!ret) ret = lookup_slow(&q, base, 0);
  return ret;
}

int path_pts(struct path *path) {
  // The parent must be reachable inside this mount.
  if (path->dentry == path->mnt->mnt_root) return -ENOENT;
  struct dentry *parent = dget_parent(path->dentry);
  struct path up = {path->mnt, parent};
  struct vfsmount *mnt = path->mnt;
  // When the mount shows only a subtree, a parent outside mnt_root is refused.
  if (mnt->mnt_root != mnt->mnt_sb->s_root && !is_subdir(up.dentry, mnt->mnt_root)) {
    dput(parent);
    return -ENOENT;
  }
  struct qstr q = QSTR_INIT("pts", 3);
  struct dentry *child = d_hash_and_lookup(parent, &q);
  dput(parent);
  // Only the cache is consulted: an uncached, failed or negative "pts" all give -ENOENT.
  if (IS_ERR_OR_NULL(child)) return -ENOENT;
  if (d_is_negative(child)) {
    dput(child);
    return -ENOENT;
  }
  // The mount reference is kept; only the dentry reference is swapped for the one on "pts".
  dput(path->dentry);
  path->dentry = child;
  follow_mount(path);
  return 0;
}

void nd_jump_link(struct path *path) {
  // Acts on the running task's innermost walk, taking over the caller's references in *path and
  // dropping those of the old position.
  struct nameidata *nd = current->nameidata;
  path_put(&nd->path);
  nd->path = *path;
  nd->inode = nd->path.dentry->d_inode;
  nd->flags |= LK_JUMPED;
}

int follow_up(struct path *path) {
  struct mount *mnt = real_mount(path->mnt);
  // The lock alone, without a new sequence: lock-free walkers need not start over for a reader.
  spin_lock(&mount_lock.lock);
  struct mount *parent = mnt->mnt_parent;
  // A mount that is its own parent is the top of its tree: 0, path unchanged.
  if (parent == mnt) {
    spin_unlock(&mount_lock.lock);
    return 0;
  }
  // New references are taken under the lock; the old ones are dropped after it is released.
  mntget(&parent->mnt);
  struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
  spin_unlock(&mount_lock.lock);
  dput(path->dentry);
  path->dentry = mountpoint;
  mntput(path->mnt);
  path->mnt = &parent->mnt;
  return 1;
}

int follow_down_one(struct path *path) {
  struct vfsmount *mounted = lookup_mnt(path);
  if (!mounted) return 0;
  dput(path->dentry);
  mntput(path->mnt);
  path->mnt = mounted;
  path->dentry = dget(mounted->mnt_root);
  return 1;
}

int follow_down(struct path *path) {
  unsigned managed;
  // Repeats while the dentry is mounted on or managed, descending through stacked mounts one at a
  // time.
  while ((managed = READ_ONCE(path->dentry->d_flags) & (DF_MOUNTED | DF_NEED_AUTOMOUNT | DF_MANAGE_TRANSIT)) != 0) {
    if (managed & DF_MANAGE_TRANSIT) {
      int ret = path->dentry->d_op->d_manage(path->dentry, false);
      // -EISDIR from d_manage means stop here without error.
      if (ret < 0) return ret == -EISDIR ? 0 : ret;
    }
    if (managed & DF_MOUNTED) {
      if (!follow_down_one(path)) break;
      continue;
    }
    // A dentry that only needs an automount ends the loop; none is triggered here.
    break;
  }
  return 0;
}

void path_get(const struct path *path) {
  mntget(path->mnt);
  dget(path->dentry);
}

void path_put(const struct path *path) {
  dput(path->dentry);
  mntput(path->mnt);
}

