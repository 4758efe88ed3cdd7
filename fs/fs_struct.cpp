// The task's file-system context: root, working directory and umask, shared by the threads that
// share file-system state and copied for a new process.
#include <vorex/fs_struct.h>

#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/rwlock.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/slab.h>

// The boot task's context; mnt_init gives it the rootfs root as root and working directory.
struct fs_struct init_fs = {
    .users = 1,
    .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
    .seq = {0},
    .umask = 0022,
    .in_exec = 0,
    .root = {},
    .pwd = {},
};

void set_fs_root(struct fs_struct *fs, const struct path *path) {
  path_get(path);
  spin_lock(&fs->lock);
  write_seqcount_begin(&fs->seq);
  struct path old = fs->root;
  fs->root = *path;
  write_seqcount_end(&fs->seq);
  spin_unlock(&fs->lock);
  if (old.dentry) path_put(&old);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path) {
  path_get(path);
  spin_lock(&fs->lock);
  write_seqcount_begin(&fs->seq);
  struct path old = fs->pwd;
  fs->pwd = *path;
  write_seqcount_end(&fs->seq);
  spin_unlock(&fs->lock);
  if (old.dentry) path_put(&old);
}

static int replace_path(struct path *p, const struct path *old, const struct path *new_path) {
  if (!path_equal(p, old)) return 0;
  *p = *new_path;
  return 1;
}

// The references on `new_root` are taken for each replacement before anything of `old_root` is
// dropped, so the old root stays alive until no task can use it.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root) {
  int count = 0;
  read_lock(&tasklist_lock);
  struct task_struct *g;
  for_each_process(g) {
    struct task_struct *p = g;
    do {
      task_lock(p);
      struct fs_struct *fs = p->fs;
      if (fs) {
        int hits = 0;
        spin_lock(&fs->lock);
        write_seqcount_begin(&fs->seq);
        hits += replace_path(&fs->root, old_root, new_root);
        hits += replace_path(&fs->pwd, old_root, new_root);
        write_seqcount_end(&fs->seq);
        while (hits--) {
          count++;
          path_get(new_root);
        }
        spin_unlock(&fs->lock);
      }
      task_unlock(p);
      p = list_entry(p->thread_group.next, struct task_struct, thread_group);
    } while (p != g);
  }
  read_unlock(&tasklist_lock);
  while (count--) path_put(old_root);
}

void free_fs_struct(struct fs_struct *fs) {
  path_put(&fs->root);
  path_put(&fs->pwd);
  kmem_cache_free(fs_cachep, fs);
}

void exit_fs(struct task_struct *tsk) {
  struct fs_struct *fs = tsk->fs;
  if (!fs) return;
  task_lock(tsk);
  spin_lock(&fs->lock);
  tsk->fs = nullptr;
  int kill = !--fs->users;
  spin_unlock(&fs->lock);
  task_unlock(tsk);
  if (kill) free_fs_struct(fs);
}

// The copy is nobody's yet: its fields are written without its lock.
struct fs_struct *copy_fs_struct(struct fs_struct *old) VX_NO_THREAD_SAFETY_ANALYSIS {
  auto *fs = static_cast<struct fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
  if (!fs) return nullptr;
  fs->users = 1;
  fs->in_exec = 0;
  spin_lock_init(&fs->lock);
  fs->seq = {0};
  fs->umask = old->umask;
  spin_lock(&old->lock);
  fs->root = old->root;
  path_get(&fs->root);
  fs->pwd = old->pwd;
  path_get(&fs->pwd);
  spin_unlock(&old->lock);
  return fs;
}

int unshare_fs_struct() {
  struct fs_struct *fs = current->fs;
  struct fs_struct *new_fs = copy_fs_struct(fs);
  if (!new_fs) return -ENOMEM;
  task_lock(current);
  spin_lock(&fs->lock);
  int kill = !--fs->users;
  current->fs = new_fs;
  spin_unlock(&fs->lock);
  task_unlock(current);
  if (kill) free_fs_struct(fs);
  return 0;
}

int current_umask() { return current->fs->umask; }
