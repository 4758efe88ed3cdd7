// chdir, fchdir and chroot: moving the task's working directory and root.
#include <vorex/capability.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/namei.h>
#include <vorex/sched.h>
#include <vorex/syscalls.h>

namespace {

// Resolves a directory the caller may enter: 0 with *path held, or an error. A stale answer
// gets one more walk that revalidates everything.
int resolve_enterable_dir(const char *filename, struct path *path) {
  unsigned lookup_flags = LK_FOLLOW | LK_DIRECTORY;
  for (;;) {
    int error = user_path_at(AT_FDCWD, filename, lookup_flags, path);
    if (!error) {
      error = inode_permission(path->dentry->d_inode, MAY_EXEC | MAY_CHDIR);
      if (error) path_put(path);
    }
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
      lookup_flags |= LK_REVAL;
      continue;
    }
    return error;
  }
}

}  // namespace

extern "C" long sys_chdir(const char *filename) {
  struct path path;
  int error = resolve_enterable_dir(filename, &path);
  if (error) return error;
  set_fs_pwd(current->fs, &path);
  path_put(&path);
  return 0;
}

extern "C" long sys_fchdir(unsigned int fd) {
  struct fd f = fdget_raw(fd);  // path-only descriptors may be entered too
  if (!f.file) return -EBADF;
  struct inode *inode = file_inode(f.file);
  long error = -ENOTDIR;
  if (S_ISDIR(inode->i_mode)) {
    error = inode_permission(inode, MAY_EXEC | MAY_CHDIR);
    if (!error) set_fs_pwd(current->fs, &f.file->f_path);
  }
  fdput(f);
  return error;
}

extern "C" long sys_chroot(const char *filename) {
  struct path path;
  int error = resolve_enterable_dir(filename, &path);
  if (error) return error;
  if (!ns_capable(&init_user_ns, CAP_SYS_CHROOT)) {
    path_put(&path);
    return -EPERM;
  }
  // The working directory stays where it is, possibly outside the new root.
  set_fs_root(current->fs, &path);
  path_put(&path);
  return 0;
}
