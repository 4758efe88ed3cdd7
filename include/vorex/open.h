// Opening files: the translated open request, the open pipeline and the kernel's own opens,
// the support routines file systems use in their open slots, and inode write access. The
// truncation, lease and mandatory-lock calls an open makes are declared here as well.
#pragma once

#include <vorex/atomic.h>
#include <vorex/errno.h>
#include <vorex/fs.h>

struct cred;
struct dentry;
struct file;
struct inode;
struct path;
struct vfsmount;

// ---- Opening files ----
//
// An open request once its flags are translated: the open flags as the file will carry them,
// the creation mode (type included), the permission mask (MAY_*), the walk intent (LK_OPEN,
// LK_CREATE, LK_EXCL) and the walk's lookup flags (LK_FOLLOW, LK_DIRECTORY).
struct open_intent {
  int open_flag;
  umode_t mode;
  int acc_mode;
  int intent;
  int lookup_flags;
};
// Progress of one open, shared with a file system's atomic_open: this open created the file;
// the file object is opened (release it with fput, not put_filp).
#define OPEN_CREATED 0x1
#define OPEN_DONE 0x2
static_assert(OPEN_CREATED == 0x1 && OPEN_DONE == 0x2);
struct filename;
// Translates open(2) flags and mode: 0, or -EINVAL for a malformed temporary-file request.
int build_open_intent(int flags, umode_t mode, struct open_intent *op);
// open(2) relative to `dfd`: the new descriptor or a negative errno.
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);
// The open pipeline: a file or an ERR_PTR. do_file_open_root walks `name` from (mnt, dentry).
struct file *do_filp_open(int dfd, struct filename *name, const struct open_intent *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_intent *op);
// Kernel opens: by copied name relative to the working directory, by kernel string, relative to
// a given root, of a known path (which must have a mount), and a second open of a file's path
// with its flags and credentials.
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags,
                            umode_t mode);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
struct file *filp_clone_open(struct file *oldfile);
// Binds the empty file `file` to `path` and runs the open: 0 or a negative errno (the file then
// holds nothing and is discarded with put_filp).
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
// For atomic_open: finish_open opens `file` on `dentry` (with `open`, or the operations' own)
// and sets OPEN_DONE in *opened; finish_no_open hands the lookup back (a null dentry: the one
// passed in) and answers 1.
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *), int *opened);
int finish_no_open(struct file *file, struct dentry *dentry);
// The checks of an open on `path`: 0 or a negative errno.
int may_open(const struct path *path, int acc_mode, int flag);
// Whether device nodes may be opened on the path's mount.
bool may_open_dev(const struct path *path);
// O_DIRECT needs a mapping with a direct_IO slot: 0 or -EINVAL.
int open_check_o_direct(struct file *file);
// An open slot for files that may hold more than 2 GB: -EOVERFLOW without O_LARGEFILE.
int generic_file_open(struct inode *inode, struct file *file);

