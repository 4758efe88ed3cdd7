// Path names of dentries: every builder writes from the end of the caller's buffer towards its
// start, one name at a time while it climbs to a root, and returns a pointer to the first byte.
// The climb takes no locks: rename_lock's (and for mounts mount_lock's) sequence tells when a
// rename or mount change may have torn the result, and the pass is then repeated holding the
// lock. Names are freed only after a grace period, so a stale name pointer is still readable.
#include "d_path.h"

#include "mount.h"
#include "seqretry.h"

#include <stdarg.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/path.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

int prepend(char **buffer, int *buflen, const char *str, int len) {
  *buflen -= len;
  if (*buflen < 0) return -ENAMETOOLONG;
  *buffer -= len;
  memcpy(*buffer, str, (size_t)len);
  return 0;
}

// "/" and the name. The pointer and the length are read once each; a rename between the two
// reads may pair them wrongly, so the copy stops at a NUL and the caller's sequence check makes
// it start over.
static int prepend_name(char **buffer, int *buflen, const struct qstr *name) {
  const char *dname = reinterpret_cast<const char *>(READ_ONCE(name->name));
  u32 dlen = READ_ONCE(name->len);
  smp_rmb();
  *buflen -= (int)dlen + 1;
  if (*buflen < 0) return -ENAMETOOLONG;
  char *p = *buffer -= dlen + 1;
  *p++ = '/';
  while (dlen--) {
    char c = *dname++;
    if (!c) break;
    *p++ = c;
  }
  return 0;
}

int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen) {
  char *bptr;
  int blen;
  int error;
  unsigned int seq, m_seq = 0;

  rcu_read_lock();
restart_mnt:
  read_seqbegin_or_lock(&mount_lock, &m_seq);
  seq = 0;
restart:
  bptr = *buffer;
  blen = *buflen;
  error = 0;
  {
    struct dentry *dentry = path->dentry;
    struct vfsmount *vfsmnt = path->mnt;
    struct mount *mnt = real_mount(vfsmnt);
    read_seqbegin_or_lock(&rename_lock, &seq);
    while (dentry != root->dentry || vfsmnt != root->mnt) {
      if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
        struct mount *parent = READ_ONCE(mnt->mnt_parent);
        if (dentry != vfsmnt->mnt_root) {
          // A root that is not its mount's: disconnected from the tree, so no path at all.
          bptr = *buffer;
          blen = *buflen;
          error = 3;
          break;
        }
        if (mnt != parent) {
          // Cross to the mount below.
          dentry = READ_ONCE(mnt->mnt_mountpoint);
          mnt = parent;
          vfsmnt = &mnt->mnt;
          continue;
        }
        error = is_mounted(vfsmnt) ? 1 : 2;
        break;
      }
      struct dentry *parent = dentry->d_parent;
      error = prepend_name(&bptr, &blen, &dentry->d_name);
      if (error) break;
      dentry = parent;
    }
  }
  if (need_seqretry(&rename_lock, seq)) {
    seq = 1;
    goto restart;
  }
  done_seqretry(&rename_lock, seq);
  if (need_seqretry(&mount_lock, m_seq)) {
    m_seq = 1;
    goto restart_mnt;
  }
  done_seqretry(&mount_lock, m_seq);
  rcu_read_unlock();

  if (error >= 0 && bptr == *buffer) {
    if (--blen < 0)
      error = -ENAMETOOLONG;
    else
      *--bptr = '/';
  }
  *buffer = bptr;
  *buflen = blen;
  return error;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen) {
  char *res = buf + buflen;
  prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(path, root, &res, &buflen);
  if (error < 0) return ERR_PTR(error);
  if (error > 0) return nullptr;
  return res;
}

char *d_absolute_path(const struct path *path, char *buf, int buflen) {
  struct path root = {};
  char *res = buf + buflen;
  prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(path, &root, &res, &buflen);
  if (error > 1) error = -EINVAL;
  if (error < 0) return ERR_PTR(error);
  return res;
}

// The task's root, consistent with itself: a concurrent chroot bumps the sequence.
static void get_fs_root_rcu(struct fs_struct *fs, struct path *root) VX_NO_THREAD_SAFETY_ANALYSIS {
  unsigned int seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
  } while (read_seqcount_retry(&fs->seq, seq));
}

char *d_path(const struct path *path, char *buf, int buflen) {
  struct dentry *dentry = path->dentry;
  // Pseudo files name themselves, unless the dentry is the root of the path's mount.
  if (dentry->d_op && dentry->d_op->d_dname && (!IS_ROOT(dentry) || dentry != path->mnt->mnt_root))
    return dentry->d_op->d_dname(dentry, buf, buflen);

  char *res = buf + buflen;
  struct path root;
  int error;
  rcu_read_lock();
  get_fs_root_rcu(current->fs, &root);
  prepend(&res, &buflen, "\0", 1);
  error = d_unlinked(dentry) ? prepend(&res, &buflen, " (deleted)", 10) : 0;
  // A path outside the task's root (results 1 to 3) still reads from the top mount reached.
  if (!error) error = prepend_path(path, &root, &res, &buflen);
  rcu_read_unlock();
  if (error < 0) return ERR_PTR(error);
  return res;
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen) {
  char *end = buffer + buflen;
  if (prepend(&end, &buflen, " (deleted)", 11) ||
      prepend(&end, &buflen, reinterpret_cast<const char *>(dentry->d_name.name), (int)dentry->d_name.len) ||
      prepend(&end, &buflen, "/", 1))
    return ERR_PTR(-ENAMETOOLONG);
  return end;
}

char *dynamic_dname(struct dentry *, char *buffer, int buflen, const char *fmt, ...) {
  char temp[64];
  va_list args;
  va_start(args, fmt);
  int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
  va_end(args);
  if (sz > (int)sizeof(temp) || sz > buflen) return ERR_PTR(-ENAMETOOLONG);
  buffer += buflen - sz;
  memcpy(buffer, temp, (size_t)sz);
  return buffer;
}

// The path from the file system's root. The "/" written before the NUL is what a root yields;
// the first name overwrites it.
char *dentry_path_raw(struct dentry *d, char *buf, int buflen) {
  if (buflen < 2) return ERR_PTR(-ENAMETOOLONG);
  char *end, *retval;
  int len, error;
  unsigned int seq = 0;
  rcu_read_lock();
restart:
  end = buf + buflen;
  len = buflen;
  error = 0;
  prepend(&end, &len, "\0", 1);
  retval = end - 1;
  *retval = '/';
  read_seqbegin_or_lock(&rename_lock, &seq);
  for (struct dentry *dentry = d; !IS_ROOT(dentry);) {
    struct dentry *parent = dentry->d_parent;
    error = prepend_name(&end, &len, &dentry->d_name);
    if (error) break;
    retval = end;
    dentry = parent;
  }
  if (need_seqretry(&rename_lock, seq)) {
    seq = 1;
    goto restart;
  }
  done_seqretry(&rename_lock, seq);
  rcu_read_unlock();
  if (error) return ERR_PTR(-ENAMETOOLONG);
  return retval;
}

// An unlinked dentry: "//deleted" and its NUL take the last 10 bytes, the path is built before
// them, and the path's own NUL, which lands on the first "/", is turned back into it.
char *dentry_path(struct dentry *dentry, char *buf, int buflen) {
  char *p = nullptr;
  if (d_unlinked(dentry)) {
    p = buf + buflen;
    if (prepend(&p, &buflen, "//deleted", 10) != 0) return ERR_PTR(-ENAMETOOLONG);
    buflen++;
  }
  char *retval = dentry_path_raw(dentry, buf, buflen);
  if (!IS_ERR(retval) && p) *p = '/';
  return retval;
}
