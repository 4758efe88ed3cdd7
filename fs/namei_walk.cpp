// The path walk itself: starting points, component by component through the name cache, across
// mounts, "." and "..", symbolic links on a small stack, and the switch from the lock-free walk
// to the reference walk.
//
// The lock-free walk holds no reference: it runs in an RCU read section and checks every step
// against sequence counts (the dentries', mount_lock's, the fs_struct's). When a check fails or a
// step would sleep it either turns its position into references (unlazy_walk) and goes on, or
// answers -ECHILD and the caller walks again with references from the start.
//
// Mount crossing and ".." live in namei_mounts.cpp, the link stack in namei_links.cpp.
#include "namei_internal.h"

#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/mount.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/capability.h>

#include "mount.h"

struct namei_stats namei_stats;

namespace {

// The lock-free readers of the task's root and working directory: a consistent pair, with the
// dentry's sequence count sampled inside the same read.
void read_fs_path_rcu(struct fs_struct *fs, const struct path *which, struct path *out, unsigned *dseq)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *out = *which;
    *dseq = read_seqcount_begin(&out->dentry->d_seq);
  } while (read_seqcount_retry(&fs->seq, seq));
}

int d_revalidate(struct dentry *dentry, unsigned int flags) { return dentry->d_op->d_revalidate(dentry, flags); }

}  // namespace

// A path's references, either of which may be missing (a half-legitimised position).
void drop_path(struct path *p) {
  if (p->dentry) dput(p->dentry);
  if (p->mnt) mntput(p->mnt);
}

// Moves the walk to `path` (whose references, in the reference walk, the walk takes over; a
// shared mount keeps the walk's one reference).
void path_to_nameidata(const struct path *path, struct nameidata *nd) {
  if (!nd_in_rcu(nd)) {
    dput(nd->path.dentry);
    if (nd->path.mnt != path->mnt) mntput(nd->path.mnt);
  }
  nd->path.mnt = path->mnt;
  nd->path.dentry = path->dentry;
}

// Drops a looked-up path that is not going to become the position.
void path_put_conditional(struct path *path, struct nameidata *nd) {
  dput(path->dentry);
  if (path->mnt != nd->path.mnt) mntput(path->mnt);
}

// Turns a path seen by the lock-free walk into references: the mount against the walk's mount
// sample, the dentry unless it is dead, then its sequence count against `seq`. On failure what
// was taken stays in *path for the caller to drop (a field that holds nothing is cleared).
bool legitimize_path(struct nameidata *nd, struct path *path, unsigned seq) {
  int res = __legitimize_mnt(path->mnt, nd->m_seq);
  if (res) {
    if (res > 0) path->mnt = nullptr;
    path->dentry = nullptr;
    return false;
  }
  if (!lockref_get_not_dead(&path->dentry->d_lockref)) {
    path->dentry = nullptr;
    return false;
  }
  return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

// Runs the release callbacks of every stacked link (once).
void drop_links(struct nameidata *nd) {
  for (unsigned i = nd->depth; i-- > 0;) {
    struct saved_link *last = nd->stack + i;
    do_delayed_call(&last->done);
    clear_delayed_call(&last->done);
  }
}

namespace {

bool legitimize_links(struct nameidata *nd) {
  for (unsigned i = 0; i < nd->depth; i++) {
    struct saved_link *last = nd->stack + i;
    if (!legitimize_path(nd, &last->link, last->seq)) {
      drop_links(nd);
      nd->depth = i + 1;  // entries above i hold nothing
      return false;
    }
  }
  return true;
}

// The reference-walk half of unlazy_walk; complete_walk uses it directly, since finishing a
// lock-free walk is no fall-back.
int leave_rcu(struct nameidata *nd, struct dentry *dentry, unsigned seq) {
  struct dentry *parent = nd->path.dentry;
  VX_ASSERT(nd->flags & LK_RCU);
  nd->flags &= ~LK_RCU;
  if (!legitimize_links(nd)) {
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
    goto out;
  }
  {
    int res = __legitimize_mnt(nd->path.mnt, nd->m_seq);
    if (res) {
      if (res > 0) nd->path.mnt = nullptr;  // else the reference is dropped with the walk
      nd->path.dentry = nullptr;
      goto out;
    }
  }
  if (!lockref_get_not_dead(&parent->d_lockref)) {
    nd->path.dentry = nullptr;
    goto out;
  }
  if (!dentry) {
    if (read_seqcount_retry(&parent->d_seq, nd->seq)) goto out;
    if (nd->inode != parent->d_inode) goto out;
  } else {
    if (!lockref_get_not_dead(&dentry->d_lockref)) goto out;
    if (read_seqcount_retry(&dentry->d_seq, seq)) {
      rcu_read_unlock();
      dput(dentry);
      goto out_unlocked;
    }
  }
  if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
    if (!legitimize_path(nd, &nd->root, nd->root_seq)) {
      rcu_read_unlock();
      if (dentry) dput(dentry);
      drop_path(&nd->root);
      nd->root.mnt = nullptr;
      return -ECHILD;
    }
  }
  rcu_read_unlock();
  return 0;
out:
  rcu_read_unlock();
out_unlocked:
  if (!(nd->flags & LK_ROOT)) nd->root.mnt = nullptr;
  return -ECHILD;
}

// Search permission on the current directory; the lock-free form asks not to sleep and, when the
// check cannot decide that way, leaves the lock-free walk and asks again.
int may_lookup(struct nameidata *nd) {
  if (nd_in_rcu(nd)) {
    int err = inode_permission(nd->inode, MAY_EXEC | MAY_NOT_BLOCK);
    if (err != -ECHILD) return err;
    if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
  }
  return inode_permission(nd->inode, MAY_EXEC);
}

// Hash and length of the component at `name`, up to the next '/' or the end, in one pass.
u64 hash_name(const void *salt, const char *name) {
  unsigned long hash = init_name_hash(salt);
  u32 len = 0;
  unsigned char c = (unsigned char)name[0];
  do {
    len++;
    hash = partial_name_hash(c, hash);
    c = (unsigned char)name[len];
  } while (c && c != '/');
  return hashlen_create(end_name_hash(hash), len);
}

}  // namespace

// Takes the looked-up `path` as the new position, or pushes it when it is a link to follow.
int step_into(struct nameidata *nd, struct path *path, int flags, struct inode *inode, unsigned seq) {
  if (flags & STEP_POP) put_link(nd);
  if (d_is_symlink(path->dentry) && (flags & STEP_FOLLOW)) {
    if (nd_in_rcu(nd) && read_seqcount_retry(&path->dentry->d_seq, seq)) return -ECHILD;
    return pick_link(nd, path, inode, seq);
  }
  path_to_nameidata(path, nd);
  nd->inode = inode;
  nd->seq = seq;
  return 0;
}

// ---- The walk state in the task ----

void set_nameidata(struct nameidata *nd, int dfd, struct filename *name) {
  struct nameidata *old = current->nameidata;
  nd->stack = nd->internal;
  nd->depth = 0;
  nd->dfd = dfd;
  nd->name = name;
  nd->total_link_count = old ? old->total_link_count : 0;
  nd->saved = old;
  current->nameidata = nd;
}

void restore_nameidata() {
  struct nameidata *now = current->nameidata, *old = now->saved;
  current->nameidata = old;
  if (old) old->total_link_count = now->total_link_count;
  if (now->stack != now->internal) kfree(now->stack);
}

// ---- Leaving the lock-free walk ----

int unlazy_walk(struct nameidata *nd, struct dentry *dentry, unsigned seq) {
  namei_stats.rcu_fallbacks++;
  return leave_rcu(nd, dentry, seq);
}

int complete_walk(struct nameidata *nd) {
  if (nd_in_rcu(nd)) {
    if (!(nd->flags & LK_ROOT)) nd->root.mnt = nullptr;
    if (leave_rcu(nd, nullptr, 0)) return -ECHILD;
  }
  if (!(nd->flags & LK_JUMPED)) return 0;
  struct dentry *dentry = nd->path.dentry;
  if (!(dentry->d_flags & DF_OP_WEAK_REVALIDATE)) return 0;
  int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
  if (status > 0) return 0;
  return status ? status : -ESTALE;
}

void terminate_walk(struct nameidata *nd) {
  drop_links(nd);
  if (!nd_in_rcu(nd)) {
    drop_path(&nd->path);
    for (unsigned i = 0; i < nd->depth; i++) drop_path(&nd->stack[i].link);
    if (nd->root.mnt && !(nd->flags & LK_ROOT)) {
      drop_path(&nd->root);
      nd->root.mnt = nullptr;
    }
  } else {
    nd->flags &= ~LK_RCU;
    if (!(nd->flags & LK_ROOT)) nd->root.mnt = nullptr;
    rcu_read_unlock();
  }
  nd->path.mnt = nullptr;
  nd->path.dentry = nullptr;
  nd->depth = 0;
}

// ---- Starting points ----

void set_root(struct nameidata *nd) {
  struct fs_struct *fs = current->fs;
  if (nd_in_rcu(nd))
    read_fs_path_rcu(fs, &fs->root, &nd->root, &nd->root_seq);
  else
    get_fs_root(fs, &nd->root);
}

int nd_jump_root(struct nameidata *nd) {
  if (nd_in_rcu(nd)) {
    nd->path = nd->root;
    struct dentry *d = nd->path.dentry;
    nd->inode = d->d_inode;
    nd->seq = nd->root_seq;
    if (read_seqcount_retry(&d->d_seq, nd->seq)) return -ECHILD;
  } else {
    drop_path(&nd->path);
    nd->path = nd->root;
    path_get(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
  }
  nd->flags |= LK_JUMPED;
  return 0;
}

const char *path_init(struct nameidata *nd, unsigned flags) {
  const char *s = nd->name->name;
  nd->last_type = COMP_ROOT;
  nd->flags = flags | LK_JUMPED | LK_PARENT;
  nd->depth = 0;
  nd->path.mnt = nullptr;  // nothing to drop if the start fails
  nd->path.dentry = nullptr;
  if (flags & LK_RCU) rcu_read_lock();

  if (flags & LK_ROOT) {
    struct dentry *root = nd->root.dentry;
    struct inode *inode = root->d_inode;
    if (*s) {
      if (!d_can_lookup(root)) return ERR_PTR(-ENOTDIR);
      int err = inode_permission(inode, MAY_EXEC);
      if (err) return ERR_PTR(err);
    }
    nd->path = nd->root;
    nd->inode = inode;
    if (flags & LK_RCU) {
      nd->seq = nd->root_seq = read_seqcount_begin(&nd->path.dentry->d_seq);
      nd->m_seq = read_seqbegin(&mount_lock);
    } else {
      path_get(&nd->path);
    }
    return s;
  }

  nd->root.mnt = nullptr;
  nd->m_seq = read_seqbegin(&mount_lock);
  if (*s == '/') {
    set_root(nd);
    if (!nd_jump_root(nd)) return s;
    nd->root.mnt = nullptr;
    return ERR_PTR(-ECHILD);
  }
  if (nd->dfd == AT_FDCWD) {
    struct fs_struct *fs = current->fs;
    if (flags & LK_RCU)
      read_fs_path_rcu(fs, &fs->pwd, &nd->path, &nd->seq);
    else
      get_fs_pwd(fs, &nd->path);
    nd->inode = nd->path.dentry->d_inode;
    return s;
  }
  // Relative to a descriptor.
  struct fd f = fdget_raw(nd->dfd);
  if (!f.file) return ERR_PTR(-EBADF);
  struct dentry *dentry = f.file->f_path.dentry;
  if (*s && !d_can_lookup(dentry)) {
    fdput(f);
    return ERR_PTR(-ENOTDIR);
  }
  nd->path = f.file->f_path;
  if (flags & LK_RCU)
    nd->seq = read_seqcount_begin(&dentry->d_seq);
  else
    path_get(&nd->path);
  nd->inode = dentry->d_inode;
  fdput(f);
  return s;
}

// ---- Steps ----

struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags) {
  struct dentry *dentry = d_lookup(dir, name);
  if (dentry && (dentry->d_flags & DF_OP_REVALIDATE)) {
    int error = d_revalidate(dentry, flags);
    if (error <= 0) {
      if (!error) d_invalidate(dentry);
      dput(dentry);
      if (error) return ERR_PTR(error);
      return nullptr;
    }
  }
  return dentry;
}

struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base, unsigned int flags) {
  struct dentry *dentry = lookup_dcache(name, base, flags);
  if (dentry) return dentry;
  struct inode *dir = base->d_inode;
  if (dir->i_flags & S_DEAD) return ERR_PTR(-ENOENT);
  dentry = d_alloc(base, name);
  if (!dentry) return ERR_PTR(-ENOMEM);
  struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
  if (old) {
    dput(dentry);
    dentry = old;
  }
  return dentry;
}

struct dentry *lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags) {
  struct inode *inode = dir->d_inode;
  struct dentry *dentry;
  wait_queue_head_t wq;
  init_waitqueue_head(&wq);
  down_read(&inode->i_rwsem);
  if (inode->i_flags & S_DEAD) {
    dentry = ERR_PTR(-ENOENT);
    goto out;
  }
again:
  dentry = d_alloc_parallel(dir, name, &wq);
  if (IS_ERR(dentry)) goto out;
  if (!d_in_lookup(dentry)) {
    // Someone else's lookup of the name finished first.
    if ((dentry->d_flags & DF_OP_REVALIDATE) && !(flags & LK_NO_REVAL)) {
      int error = d_revalidate(dentry, flags);
      if (error <= 0) {
        if (!error) {
          d_invalidate(dentry);
          dput(dentry);
          goto again;
        }
        dput(dentry);
        dentry = ERR_PTR(error);
      }
    }
  } else {
    struct dentry *old = inode->i_op->lookup(inode, dentry, flags);
    d_lookup_done(dentry);
    if (old) {
      dput(dentry);
      dentry = old;
    }
  }
out:
  up_read(&inode->i_rwsem);
  return dentry;
}

int lookup_fast(struct nameidata *nd, struct path *path, struct inode **inode, unsigned *seqp) {
  struct vfsmount *mnt = nd->path.mnt;
  struct dentry *dentry, *parent = nd->path.dentry;
  int status = 1;

  if (nd_in_rcu(nd)) {
    unsigned seq;
    dentry = __d_lookup_rcu(parent, &nd->last, &seq);
    if (!dentry) {
      if (unlazy_walk(nd, nullptr, 0)) return -ECHILD;
      return 0;
    }
    // Read what we need, then make sure the dentry and its parent did not change meanwhile: the
    // child first, so that a rename between the two samples shows in the parent.
    *inode = dentry->d_inode;
    bool negative = d_is_negative(dentry);
    if (read_seqcount_retry(&dentry->d_seq, seq)) return -ECHILD;
    if (read_seqcount_retry(&parent->d_seq, nd->seq)) return -ECHILD;
    *seqp = seq;
    if (dentry->d_flags & DF_OP_REVALIDATE) status = d_revalidate(dentry, nd->flags);
    if (status > 0) {
      if (negative) return -ENOENT;
      path->mnt = mnt;
      path->dentry = dentry;
      if (follow_mount_rcu(nd, path, inode, seqp)) return 1;
    }
    if (unlazy_walk(nd, dentry, seq)) return -ECHILD;
    if (status == -ECHILD) status = d_revalidate(dentry, nd->flags);
  } else {
    dentry = __d_lookup(parent, &nd->last);
    if (!dentry) return 0;
    if (dentry->d_flags & DF_OP_REVALIDATE) status = d_revalidate(dentry, nd->flags);
  }
  if (status <= 0) {
    if (!status) d_invalidate(dentry);
    dput(dentry);
    return status;
  }
  if (d_is_negative(dentry)) {
    dput(dentry);
    return -ENOENT;
  }
  path->mnt = mnt;
  path->dentry = dentry;
  *seqp = 0;
  int err = follow_managed(path, nd);
  if (err > 0) *inode = path->dentry->d_inode;
  return err;
}

int walk_component(struct nameidata *nd, int flags) {
  if (nd->last_type != COMP_NORMAL) {
    int err = 0;
    if (nd->last_type == COMP_DOTDOT) {
      if (!nd->root.mnt) set_root(nd);
      err = nd_in_rcu(nd) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
    }
    if (flags & STEP_POP) put_link(nd);
    return err;
  }
  struct path path;
  struct inode *inode = nullptr;
  unsigned seq = 0;
  int err = lookup_fast(nd, &path, &inode, &seq);
  if (err <= 0) {
    if (err < 0) return err;
    path.dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
    if (IS_ERR(path.dentry)) return (int)PTR_ERR(path.dentry);
    path.mnt = nd->path.mnt;
    err = follow_managed(&path, nd);
    if (err < 0) return err;
    if (d_is_negative(path.dentry)) {
      path_to_nameidata(&path, nd);
      return -ENOENT;
    }
    seq = 0;
    inode = path.dentry->d_inode;
  }
  return step_into(nd, &path, flags, inode, seq);
}

int link_path_walk(const char *name, struct nameidata *nd) {
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  while (*name == '/') name++;
  if (!*name) return 0;

  for (;;) {
    int err = may_lookup(nd);
    if (err) return err;

    u64 hash_len = hash_name(nd->path.dentry, name);
    int type = COMP_NORMAL;
    if (name[0] == '.') {
      if (hashlen_len(hash_len) == 1) {
        type = COMP_DOT;
      } else if (hashlen_len(hash_len) == 2 && name[1] == '.') {
        type = COMP_DOTDOT;
        nd->flags |= LK_JUMPED;
      }
    }
    if (type == COMP_NORMAL) {
      struct dentry *parent = nd->path.dentry;
      nd->flags &= ~LK_JUMPED;
      if (parent->d_flags & DF_OP_HASH) {
        struct qstr q;
        q.hash_len = hash_len;
        q.name = (const unsigned char *)name;
        err = parent->d_op->d_hash(parent, &q);
        if (err < 0) return err;
        hash_len = q.hash_len;
        name = (const char *)q.name;
      }
    }
    nd->last.hash_len = hash_len;
    nd->last.name = (const unsigned char *)name;
    nd->last_type = type;

    name += hashlen_len(hash_len);
    bool at_end = !*name;
    if (!at_end) {
      do name++;
      while (*name == '/');
      at_end = !*name;  // only slashes followed
    }
    if (at_end) {
      if (!nd->depth) return 0;
      name = nd->stack[nd->depth - 1].name;
      if (!name) return 0;  // the body of a trailing link: its last component is the caller's
      // The last component of a nested link's body; the walk then resumes after the link.
      err = walk_component(nd, STEP_FOLLOW | STEP_POP);
    } else {
      err = walk_component(nd, STEP_FOLLOW);
    }
    if (err < 0) return err;
    if (err > 0) {
      const char *s = get_link(nd);
      if (IS_ERR(s)) return (int)PTR_ERR(s);
      if (!s) {
        put_link(nd);
      } else {
        nd->stack[nd->depth - 1].name = name;
        name = s;
        continue;
      }
    }
    if (!d_can_lookup(nd->path.dentry)) {
      if (nd_in_rcu(nd) && unlazy_walk(nd, nullptr, 0)) return -ECHILD;
      return -ENOTDIR;
    }
  }
}

