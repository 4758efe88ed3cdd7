// What the name operations (creating, linking, removing and renaming) share: the creation and
// deletion checks, delegation breaks, the marks a removed name leaves, and the notifications.
#pragma once

#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/fcntl.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/namei.h>

#include "mount.h"

// An id that maps to nothing (-1): an inode or caller with one may not create or remove names.
static inline bool id_invalid(u32 id) { return id == (u32)-1; }

static inline bool dentry_is_dir(const struct dentry *d) {
  unsigned t = READ_ONCE(d->d_flags) & DF_TYPE;
  return t == DF_DIRECTORY_TYPE || t == DF_AUTODIR_TYPE;
}

// The creation check on the negative `child` of `dir`: 0, -EEXIST, -ENOENT (dead directory),
// -EOVERFLOW (caller without a valid id), or the permission error (-EACCES, -EROFS...).
int may_create(struct inode *dir, struct dentry *child);
// The deletion check of unlink, rmdir and rename (isdir: the victim must be a directory).
int may_delete(struct inode *dir, struct dentry *victim, bool isdir);

// A stale answer gets one more try, revalidating every component.
static inline bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LK_REVAL); }

// A removed name: nothing may be mounted on it any more, and what is mounted goes.
static inline void dont_mount(struct dentry *dentry) {
  spin_lock(&dentry->d_lock);
  dentry->d_flags |= DF_CANT_MOUNT;
  spin_unlock(&dentry->d_lock);
}
static inline void detach_mounts(struct dentry *dentry) {
  if (d_mountpoint(dentry)) __detach_mounts(dentry);
}

// Notifications of the name operations.
static inline void fsnotify_link_count(struct inode *inode) {
  fsnotify(inode, FS_ATTRIB, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
}
static inline void fsnotify_create(struct inode *dir, struct dentry *dentry, u32 isdir = 0) {
  fsnotify(dir, FS_CREATE | isdir, dentry->d_inode, FSNOTIFY_EVENT_INODE, dentry->d_name.name, 0);
}

struct ctl_table;
// The "protected_hardlinks" entry of /proc/sys/fs.
extern struct ctl_table *protected_hardlinks_sysctl;
