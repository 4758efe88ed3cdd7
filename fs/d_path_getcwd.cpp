// The task-side path names: an open file's path, and getcwd, the working directory's path
// relative to the task's root, built in a names_cache buffer and copied out whole.
#include "d_path.h"

#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/limits.h>
#include <vorex/path.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/uaccess.h>

char *file_path(struct file *filp, char *buf, int buflen) { return d_path(&filp->f_path, buf, buflen); }

// Root and working directory as one consistent pair.
static void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
    VX_NO_THREAD_SAFETY_ANALYSIS {
  unsigned int seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
    *pwd = fs->pwd;
  } while (read_seqcount_retry(&fs->seq, seq));
}

extern "C" long sys_getcwd(char *buf, unsigned long size) {
  auto *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!page) return -ENOMEM;
  long error;
  struct path pwd, root;
  rcu_read_lock();
  get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);
  if (d_unlinked(pwd.dentry)) {
    rcu_read_unlock();
    error = -ENOENT;
  } else {
    char *cwd = page + PATH_MAX;
    int buflen = PATH_MAX;
    prepend(&cwd, &buflen, "\0", 1);
    int res = prepend_path(&pwd, &root, &cwd, &buflen);
    rcu_read_unlock();
    // Not below the task's root: say so before the path from the top mount reached.
    if (res > 0) res = prepend(&cwd, &buflen, "(unreachable)", 13);
    if (res < 0) {
      error = -ENAMETOOLONG;
    } else {
      unsigned long len = (unsigned long)(page + PATH_MAX - cwd);
      error = -ERANGE;
      if (len <= size) error = copy_to_user(buf, cwd, len) ? -EFAULT : (long)len;
    }
  }
  kmem_cache_free(names_cachep, page);
  return error;
}
