// A task's file-system context (root, working directory, umask), as far as process creation and
// exit use it.
#pragma once

#include <vorex/atomic.h>
#include <vorex/path.h>
#include <vorex/seqlock.h>
#include <vorex/spinlock.h>

struct task_struct;

// Shared by the threads that share file-system state. Writers of root and pwd hold `lock` and
// bump `seq`, so that a lock-free reader sees a consistent pair or retries.
struct fs_struct {
  int users;  // changed under lock
  spinlock_t lock;
  seqcount_t seq;
  int umask;
  int in_exec;
  struct path root VX_GUARDED_BY(lock);
  struct path pwd VX_GUARDED_BY(lock);
};
static_assert(sizeof(void *) != 4 || (__builtin_offsetof(struct fs_struct, umask) == 12 &&
                                      __builtin_offsetof(struct fs_struct, in_exec) == 16 &&
                                      __builtin_offsetof(struct fs_struct, root) == 20 &&
                                      __builtin_offsetof(struct fs_struct, pwd) == 28 &&
                                      sizeof(struct fs_struct) == 36));

extern struct fs_struct init_fs;

// Install a new root or working directory (a reference on `path` is taken, the old one dropped).
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
// In every task, replaces a root or working directory equal to `old_root` by `new_root`.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
// A copy with count 1 and references on root and pwd, or null without memory.
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
// Gives the current task a private copy of its context: 0 or -ENOMEM.
int unshare_fs_struct();
int current_umask();

// Reference-taking readers: the pair under the context's lock.
static inline void get_fs_root(struct fs_struct *fs, struct path *root) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_lock(&fs->lock);
  *root = fs->root;
  path_get(root);
  spin_unlock(&fs->lock);
}
static inline void get_fs_pwd(struct fs_struct *fs, struct path *pwd) VX_NO_THREAD_SAFETY_ANALYSIS {
  spin_lock(&fs->lock);
  *pwd = fs->pwd;
  path_get(pwd);
  spin_unlock(&fs->lock);
}
