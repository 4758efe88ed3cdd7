// Symbolic links in a walk: the link stack, the link bodies and the rule for following links in
// sticky world-writable directories.
#include "namei_internal.h"

#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/mount.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/string.h>

int sysctl_protected_symlinks;

namespace {

constexpr u32 UNMAPPED_ID = (u32)-1;

// Grows the link stack from the two embedded entries to the full array, once per walk.
int nd_alloc_stack(struct nameidata *nd) {
  if (nd->depth != EMBEDDED_LEVELS || nd->stack != nd->internal) return 0;
  bool rcu = nd_in_rcu(nd);
  auto *p = static_cast<struct saved_link *>(kmalloc(MAXSYMLINKS * sizeof(struct saved_link), rcu ? GFP_ATOMIC : GFP_KERNEL));
  if (!p) return rcu ? -ECHILD : -ENOMEM;
  memcpy(p, nd->internal, sizeof(nd->internal));
  nd->stack = p;
  namei_stats.stack_allocs++;
  return 0;
}

// "protected_symlinks": 0 to follow, else -ECHILD (lock-free: the reference walk decides) or
// -EACCES.
int may_follow_link(struct nameidata *nd) {
  if (!READ_ONCE(sysctl_protected_symlinks)) return 0;
  const struct inode *link = nd->link_inode;
  if (uid_eq(current_cred()->fsuid, link->i_uid)) return 0;
  const struct inode *parent = nd->inode;  // the directory holding the link
  if ((parent->i_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002)) return 0;
  if (parent->i_uid.val != UNMAPPED_ID && uid_eq(parent->i_uid, link->i_uid)) return 0;
  return nd_in_rcu(nd) ? -ECHILD : -EACCES;
}

}  // namespace

// The body of the top link: the text to walk, null for an empty body, or an error pointer.
const char *get_link(struct nameidata *nd) {
  struct saved_link *last = nd->stack + nd->depth - 1;
  struct dentry *dentry = last->link.dentry;
  struct inode *inode = nd->link_inode;
  if (!nd_in_rcu(nd)) {
    touch_atime(&last->link);
    _cond_resched();
  } else if (atime_needs_update(&last->link, inode)) {
    // Writing the access time may sleep.
    if (unlazy_walk(nd, nullptr, 0)) return ERR_PTR(-ECHILD);
    touch_atime(&last->link);
  }
  nd->last_type = COMP_LINK;
  const char *res = inode->i_link;
  if (!res) {
    if (!inode->i_op || !inode->i_op->get_link) return ERR_PTR(-EINVAL);
    auto get = inode->i_op->get_link;
    if (nd_in_rcu(nd)) {
      res = get(nullptr, inode, &last->done);
      if (res == ERR_PTR(-ECHILD)) {
        if (unlazy_walk(nd, nullptr, 0)) return ERR_PTR(-ECHILD);
        res = get(dentry, inode, &last->done);
      }
    } else {
      res = get(dentry, inode, &last->done);
    }
    if (IS_ERR_OR_NULL(res)) return res;
  }
  if (*res == '/') {
    if (!nd->root.mnt) set_root(nd);
    if (nd_jump_root(nd)) return ERR_PTR(-ECHILD);
    while (*++res == '/') {
    }
  }
  if (!*res) res = nullptr;
  return res;
}

void put_link(struct nameidata *nd) {
  struct saved_link *last = nd->stack + --nd->depth;
  do_delayed_call(&last->done);
  clear_delayed_call(&last->done);
  if (!nd_in_rcu(nd)) path_put(&last->link);
}

int pick_link(struct nameidata *nd, struct path *link, struct inode *inode, unsigned seq) {
  if (nd->total_link_count++ >= MAXSYMLINKS) {
    path_to_nameidata(link, nd);
    return -ELOOP;
  }
  if (!nd_in_rcu(nd) && link->mnt == nd->path.mnt) mntget(link->mnt);  // the entry keeps its own
  int error = nd_alloc_stack(nd);
  if (error == -ECHILD) {
    // No memory without sleeping: take references on the link and try again with them.
    if (!legitimize_path(nd, link, seq)) {
      drop_links(nd);
      nd->depth = 0;
      nd->flags &= ~LK_RCU;
      nd->path.mnt = nullptr;
      nd->path.dentry = nullptr;
      if (!(nd->flags & LK_ROOT)) nd->root.mnt = nullptr;
      rcu_read_unlock();
    } else if (unlazy_walk(nd, nullptr, 0) == 0) {
      error = nd_alloc_stack(nd);
    }
  }
  if (error) {
    drop_path(link);
    return error;
  }
  struct saved_link *last = nd->stack + nd->depth++;
  last->link = *link;
  clear_delayed_call(&last->done);
  last->name = nullptr;
  last->seq = seq;
  nd->link_inode = inode;
  return 1;
}

const char *trailing_symlink(struct nameidata *nd) {
  int error = may_follow_link(nd);
  if (error) return ERR_PTR(error);
  nd->flags |= LK_PARENT;
  nd->stack[0].name = nullptr;
  const char *s = get_link(nd);
  return s ? s : "";
}
