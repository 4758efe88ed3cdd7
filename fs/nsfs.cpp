// The namespace file system: one inode and one dentry per namespace object, made when somebody
// opens a /proc/<pid>/ns link, so that a namespace can be held open, compared by inode number and
// handed to setns(2). The dentry is deleted at its last reference; while it lives the namespace
// keeps it "stashed" so that every open finds the same inode.
#include <vorex/proc_ns.h>

#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/kernel.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/path.h>
#include <vorex/printk.h>
#include <vorex/rcupdate.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/stat.h>
#include <vorex/timekeeping.h>

namespace {

struct vfsmount *nsfs_mnt;

// A dying dentry gives up its place, so that the next open builds a fresh one.
void ns_prune_dentry(struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  if (!inode) return;
  auto *ns = static_cast<struct ns_common *>(inode->i_private);
  struct dentry *expected = dentry;
  __atomic_compare_exchange_n(&ns->stashed, &expected, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

char *ns_dname(struct dentry *dentry, char *buffer, int buflen) {
  struct inode *inode = dentry->d_inode;
  const auto *ns_ops = static_cast<const struct proc_ns_operations *>(dentry->d_fsdata);
  return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

constinit const struct dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_prune = ns_prune_dentry,
    .d_dname = ns_dname,
};

// The inode held the namespace's reference since it was built; it goes with the inode.
void nsfs_evict(struct inode *inode) {
  auto *ns = static_cast<struct ns_common *>(inode->i_private);
  clear_inode(inode);
  ns->ops->put(ns);
}

int nsfs_show_path(struct seq_file *seq, struct dentry *dentry) {
  struct inode *inode = dentry->d_inode;
  const auto *ns_ops = static_cast<const struct proc_ns_operations *>(dentry->d_fsdata);
  seq_printf(seq, "%s:[%lu]", ns_ops->name, inode->i_ino);
  return 0;
}

constinit const struct super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

constinit const struct file_operations ns_file_operations = {
    .llseek = no_llseek,
};

struct dentry *nsfs_mount(struct file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "nsfs:", &nsfs_ops, &ns_dentry_operations, NSFS_MAGIC);
}

struct file_system_type nsfs = {
    .name = "nsfs",
    .mount = nsfs_mount,
    .kill_sb = kill_anon_super,
};

// The stashed dentry of ns with a new reference, or null when there is none or it is dying.
struct dentry *get_stashed(struct ns_common *ns) {
  rcu_read_lock();
  struct dentry *dentry = __atomic_load_n(&ns->stashed, __ATOMIC_ACQUIRE);
  if (dentry && !lockref_get_not_dead(&dentry->d_lockref)) dentry = nullptr;
  rcu_read_unlock();
  return dentry;
}

}  // namespace

void *ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops) {
  struct vfsmount *mnt = mntget(nsfs_mnt);
  for (;;) {
    struct ns_common *ns = ns_ops->get(task);
    if (!ns) {
      mntput(mnt);
      return ERR_PTR(-ENOENT);
    }
    struct dentry *dentry = get_stashed(ns);
    if (dentry) {
      ns_ops->put(ns);
      path->mnt = mnt;
      path->dentry = dentry;
      return nullptr;
    }
    struct inode *inode = new_inode_pseudo(mnt->mnt_sb);
    if (!inode) {
      ns_ops->put(ns);
      mntput(mnt);
      return ERR_PTR(-ENOMEM);
    }
    inode->i_ino = ns->inum;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(mnt->mnt_sb);
    inode->i_flags |= S_IMMUTABLE;
    inode->i_mode = S_IFREG | 0444;
    inode->i_fop = &ns_file_operations;
    inode->i_private = ns;
    struct qstr name = QSTR_INIT("", 0);
    dentry = d_alloc_pseudo(mnt->mnt_sb, &name);
    if (!dentry) {
      // The inode owns the namespace reference now: dropping it gives that back.
      iput(inode);
      mntput(mnt);
      return ERR_PTR(-ENOMEM);
    }
    d_instantiate(dentry, inode);
    dentry->d_fsdata = const_cast<struct proc_ns_operations *>(ns_ops);
    struct dentry *none = nullptr;
    if (__atomic_compare_exchange_n(&ns->stashed, &none, dentry, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      path->mnt = mnt;
      path->dentry = dentry;
      return nullptr;
    }
    // Another opener stashed its dentry first: ours goes (and its inode with the reference),
    // and the next round finds theirs.
    d_delete(dentry);
    dput(dentry);
  }
}

int ns_get_name(char *buf, unsigned int size, struct task_struct *task, const struct proc_ns_operations *ns_ops) {
  struct ns_common *ns = ns_ops->get(task);
  if (!ns) return -ENOENT;
  int len = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
  ns_ops->put(ns);
  return len;
}

struct file *proc_ns_fget(int fd) {
  struct file *file = fget((unsigned int)fd);
  if (!file) return ERR_PTR(-EBADF);
  if (file->f_op != &ns_file_operations) {
    fput(file);
    return ERR_PTR(-EINVAL);
  }
  return file;
}

struct ns_common *get_proc_ns(struct inode *inode) { return static_cast<struct ns_common *>(inode->i_private); }

void __init nsfs_init() {
  nsfs_mnt = kern_mount(&nsfs);
  if (IS_ERR(nsfs_mnt)) panic("can't set nsfs up\n");
  // Its files may be bound elsewhere, to keep a namespace alive without a process.
  nsfs_mnt->mnt_sb->s_flags &= ~MS_NOUSER;
}
