// Path names: copied file names, the walk flags, the permission mask bits, and the lookups that
// turn a name into a place in the tree (a mount and a dentry).
#pragma once

#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/limits.h>
#include <vorex/path.h>
#include <vorex/types.h>

struct inode;
struct vfsmount;

// Walk flags. Callers in other parts of the VFS pass these values.
#define LK_FOLLOW 0x1
#define LK_DIRECTORY 0x2
#define LK_AUTOMOUNT 0x4
#define LK_PARENT 0x10
#define LK_REVAL 0x20
#define LK_RCU 0x40
#define LK_NO_REVAL 0x80
#define LK_OPEN 0x100
#define LK_CREATE 0x200
#define LK_EXCL 0x400
#define LK_RENAME_TARGET 0x800
#define LK_JUMPED 0x1000
#define LK_ROOT 0x2000
#define LK_EMPTY 0x4000
static_assert(LK_FOLLOW == 0x1 && LK_DIRECTORY == 0x2 && LK_AUTOMOUNT == 0x4 && LK_PARENT == 0x10 &&
              LK_REVAL == 0x20 && LK_RCU == 0x40 && LK_NO_REVAL == 0x80 && LK_OPEN == 0x100 &&
              LK_CREATE == 0x200 && LK_EXCL == 0x400 && LK_RENAME_TARGET == 0x800 && LK_JUMPED == 0x1000 &&
              LK_ROOT == 0x2000 && LK_EMPTY == 0x4000);

// Component types.
enum { COMP_NORMAL = 0, COMP_ROOT = 1, COMP_DOT = 2, COMP_DOTDOT = 3, COMP_LINK = 4 };
static_assert(COMP_NORMAL == 0 && COMP_ROOT == 1 && COMP_DOT == 2 && COMP_DOTDOT == 3 && COMP_LINK == 4);

// Permission mask bits.
#define MAY_EXEC 0x1
#define MAY_WRITE 0x2
#define MAY_READ 0x4
#define MAY_APPEND 0x8
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20
#define MAY_CHDIR 0x40
#define MAY_NOT_BLOCK 0x80  // the caller is in the lock-free walk and cannot sleep
static_assert(MAY_EXEC == 0x1 && MAY_WRITE == 0x2 && MAY_READ == 0x4 && MAY_APPEND == 0x8 && MAY_ACCESS == 0x10 &&
              MAY_OPEN == 0x20 && MAY_CHDIR == 0x40 && MAY_NOT_BLOCK == 0x80);

#define AT_FDCWD -100
static_assert(AT_FDCWD == -100 && ELOOP == 90 && ENAMETOOLONG == 78 && ESTALE == 151 && EREMOTE == 66 && ECHILD == 10);

// At most this many symbolic links (and automount triggers) per walk, nested walks included.
#define MAXSYMLINKS 40

// A file name copied into the kernel. Short names live in the record's own buffer (one 4096-byte
// names-cache object); a longer one takes the whole buffer and the header moves to a small
// allocation of its own.
struct filename {
  const char *name;       // the NUL-terminated name
  const char *uptr;       // where it came from in user memory; null for a kernel name
  int refcnt;
  int reserved;           // keeps the inline bytes at 16
  const char iname[];
};
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct filename, iname) == 16);
#define EMBEDDED_NAME_MAX (PATH_MAX - __builtin_offsetof(struct filename, iname))
static_assert(sizeof(void *) != 4 || EMBEDDED_NAME_MAX == 4080);

// Names. getname_flags: the copy, or ERR_PTR(-ENOMEM/-EFAULT/-ENAMETOOLONG), or -ENOENT for an
// empty name unless LK_EMPTY is in flags; *empty (if given) is set to 1 for an empty name.
struct filename *getname_flags(const char *user_name, int flags, int *empty);
struct filename *getname(const char *user_name);
// A kernel string (an empty one is accepted): the copy or ERR_PTR(-ENOMEM/-ENAMETOOLONG).
struct filename *getname_kernel(const char *name);
void putname(struct filename *name);

// Lookups: 0 or a negative errno; on success the caller owns the references of *path.
// filename_lookup consumes `name` (an error pointer is passed through).
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root);
int kern_path(const char *name, unsigned flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned flags,
                    struct path *path);
int user_path_at_empty(int dfd, const char *user_name, unsigned flags, struct path *path, int *empty);
static inline int user_path_at(int dfd, const char *user_name, unsigned flags, struct path *path) {
  return user_path_at_empty(dfd, user_name, flags, path, nullptr);
}
// The parent of the last component: returns `name` (kept, since *last points into it) with
// *parent referenced, or an error pointer (the name then released).
struct filename *filename_parentat(int dfd, struct filename *name, unsigned flags, struct path *parent,
                                   struct qstr *last, int *type);
// The last component of `name` under its parent, whose inode stays locked (exclusive) on success;
// *path holds the parent. The dentry (negative when the name is missing) or an error pointer
// (-EINVAL when the last component is ".", ".." or the name ends at a root).
struct dentry *kern_path_locked(const char *name, struct path *path);
// The top mount stacked on the named place (for unmount).
int filename_mountpoint(int dfd, struct filename *name, unsigned flags, struct path *path);
int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned flags);
int user_path_mountpoint_at(int dfd, const char *user_name, unsigned flags, struct path *path);
// One name in `base`: the referenced dentry (possibly negative) or an error pointer (-EACCES for
// an empty name, ".", ".." or one holding '/' or NUL). lookup_one_len wants base's inode lock held.
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
// Moves *path to the sibling "pts" of its dentry and down through what is mounted there.
int path_pts(struct path *path);
// For a get_link operation: the running task's innermost walk continues at *path (its references
// handed over).
void nd_jump_link(struct path *path);
// Across one mount: 1 when *path moved, else 0. follow_down goes through managed dentries for an
// automount daemon: 0 or the manage operation's error.
int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path);

// Permissions: 0 or -EACCES/-EPERM/-EROFS/the file system's error.
int inode_permission(struct inode *inode, int mask);
int __inode_permission(struct inode *inode, int mask);
// generic_permission is declared in <vorex/fs.h> with the other library calls.
// Whether the sticky rule forbids the caller to remove or rename `inode` in `dir`; the caller
// tests dir's sticky bit first.
bool __check_sticky(struct inode *dir, struct inode *inode);

// "protected_symlinks" (/proc/sys/fs): 1 refuses links in sticky world-writable directories
// to everyone but the link's owner and the directory's.
extern int sysctl_protected_symlinks;

// Creation by path: a negative dentry for the last component, with the parent's inode locked
// and write access to the mount held; *path holds the parent. Errors: the walk's, -EEXIST for a
// taken name or a last component ".", ".." or none, -ENOENT for a trailing slash without
// LK_DIRECTORY, then -EROFS. filename_create consumes `name`. done_path_create undoes it all.
struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned int lookup_flags);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
// Locks the two parents of a rename (the super block's rename mutex first when they differ):
// the child of one on the way to the other when one is an ancestor of the other, else null.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// "protected_hardlinks" (/proc/sys/fs): 1 lets only a file's owner (or a holder of CAP_FOWNER)
// link to it, unless it is a plain file the caller may read and write.
extern int sysctl_protected_hardlinks;
