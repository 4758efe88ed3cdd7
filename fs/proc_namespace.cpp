// The mount tables of /proc/<pid>: mounts (the fstab-like table), mountinfo (ids, propagation and
// both flag sets) and mountstats, one line per mount of the task's namespace in list order, with
// paths as the task's root sees them. Readers hold namespace_sem for reading while a buffer is
// filled, and poll tells them the tree changed.
#include <vorex/dcache.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/list.h>
#include <vorex/mnt_namespace.h>
#include <vorex/mount.h>
#include <vorex/nsproxy.h>
#include <vorex/path.h>
#include <vorex/poll.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/string.h>
#include <vorex/stat.h>

#include "mount.h"
#include "pnode.h"
#include "proc/internal.h"

namespace {

// The characters written as a backslash and three octal digits in every variable text, so that
// fields stay separated by single blanks and lines by newlines.
constexpr const char mount_escape[] = " \t\n\\";

struct proc_mounts {
  struct mnt_namespace *ns;
  struct path root;
  int (*show)(struct seq_file *, struct vfsmount *);
  void *cached_mount;  // the list entry last returned
  u64 cached_event;    // the namespace's event when it was cached
  loff_t cached_index;
};

struct proc_fs_info {
  unsigned long flag;
  const char *str;
};

void show_sb_opts(struct seq_file *m, struct super_block *sb) {
  static constexpr proc_fs_info fs_info[] = {
      {MS_SYNCHRONOUS, ",sync"}, {MS_DIRSYNC, ",dirsync"}, {MS_MANDLOCK, ",mand"}, {MS_LAZYTIME, ",lazytime"}};
  for (const auto &fs_infop : fs_info)
    if (sb->s_flags & fs_infop.flag) seq_puts(m, fs_infop.str);
}

void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt) {
  static constexpr proc_fs_info mnt_info[] = {
      {MNT_NOSUID, ",nosuid"},         {MNT_NODEV, ",nodev"},       {MNT_NOEXEC, ",noexec"},
      {MNT_NOATIME, ",noatime"},       {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"}};
  for (const auto &fs_infop : mnt_info)
    if (mnt->mnt_flags & fs_infop.flag) seq_puts(m, fs_infop.str);
}

// The source field: the file system's own text, else the device name given at mount, else "none".
int show_source(struct seq_file *m, struct mount *r) {
  struct super_block *sb = r->mnt.mnt_sb;
  if (sb->s_op->show_devname) return sb->s_op->show_devname(m, r->mnt.mnt_root);
  seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", mount_escape);
  return 0;
}

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt) {
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  struct mount *r = real_mount(mnt);
  struct super_block *sb = mnt->mnt_sb;
  struct path mnt_path = {mnt, mnt->mnt_root};
  int err = show_source(m, r);
  if (err) return err;
  seq_putc(m, ' ');
  // A mount outside the reader's root leaves no line.
  err = seq_path_root(m, &mnt_path, &p->root, mount_escape);
  if (err) return err;
  seq_putc(m, ' ');
  show_type(m, sb);
  seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
  show_sb_opts(m, sb);
  show_mnt_opts(m, mnt);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->mnt_root);
  seq_puts(m, " 0 0\n");
  return err;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt) {
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  struct mount *r = real_mount(mnt);
  struct super_block *sb = mnt->mnt_sb;
  struct path mnt_path = {mnt, mnt->mnt_root};
  seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, (unsigned)(sb->s_dev >> 20),
             (unsigned)(sb->s_dev & 0xfffff));
  int err = 0;
  if (sb->s_op->show_path) {
    err = sb->s_op->show_path(m, mnt->mnt_root);
    if (err) return err;
  } else {
    seq_dentry(m, mnt->mnt_root, mount_escape);
  }
  seq_putc(m, ' ');
  err = seq_path_root(m, &mnt_path, &p->root, mount_escape);
  if (err) return err;
  seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
  show_mnt_opts(m, mnt);

  // The optional fields: peer group, master group, and the nearest master group the reader can
  // see when that is not the immediate one.
  if (IS_MNT_SHARED(r)) seq_printf(m, " shared:%i", r->mnt_group_id);
  if (IS_MNT_SLAVE(r)) {
    int master = r->mnt_master->mnt_group_id;
    int dom = get_dominating_id(r, &p->root);
    seq_printf(m, " master:%i", master);
    if (dom && dom != master) seq_printf(m, " propagate_from:%i", dom);
  }
  if (IS_MNT_UNBINDABLE(r)) seq_puts(m, " unbindable");

  seq_puts(m, " - ");
  show_type(m, sb);
  seq_putc(m, ' ');
  err = show_source(m, r);
  if (err) return err;
  seq_puts(m, (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
  show_sb_opts(m, sb);
  if (sb->s_op->show_options) err = sb->s_op->show_options(m, mnt->mnt_root);
  seq_putc(m, '\n');
  return err;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt) {
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  struct mount *r = real_mount(mnt);
  struct super_block *sb = mnt->mnt_sb;
  struct path mnt_path = {mnt, mnt->mnt_root};
  int err = 0;
  if (sb->s_op->show_devname) {
    seq_puts(m, "device ");
    err = sb->s_op->show_devname(m, mnt->mnt_root);
    if (err) return err;
  } else if (r->mnt_devname) {
    seq_puts(m, "device ");
    seq_escape(m, r->mnt_devname, mount_escape);
  } else {
    seq_puts(m, "no device");
  }
  seq_puts(m, " mounted on ");
  err = seq_path_root(m, &mnt_path, &p->root, mount_escape);
  if (err) return err;
  seq_putc(m, ' ');
  seq_puts(m, "with fstype ");
  show_type(m, sb);
  if (sb->s_op->show_stats) {
    seq_putc(m, ' ');
    err = sb->s_op->show_stats(m, mnt->mnt_root);
  }
  seq_putc(m, '\n');
  return err;
}

// ---- Iteration: namespace_sem is held for reading from start to stop ----

// The cached position saves walking the list from its head for every buffer; it is trusted only
// while the namespace's event says the tree has not changed since it was taken.
void *m_start(struct seq_file *m, loff_t *pos) {
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  down_read(&namespace_sem);
  if (p->cached_event == p->ns->event) {
    void *v = p->cached_mount;
    if (*pos == p->cached_index) return v;
    if (*pos == p->cached_index + 1) {
      v = seq_list_next(v, &p->ns->list, &p->cached_index);
      return p->cached_mount = v;
    }
  }
  p->cached_event = p->ns->event;
  p->cached_mount = seq_list_start(&p->ns->list, *pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void *m_next(struct seq_file *m, void *v, loff_t *pos) {
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  p->cached_mount = seq_list_next(v, &p->ns->list, pos);
  p->cached_index = *pos;
  return p->cached_mount;
}

void m_stop(struct seq_file *, void *) { up_read(&namespace_sem); }

int m_show(struct seq_file *m, void *v) {
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  struct mount *r = list_entry(static_cast<struct list_head *>(v), struct mount, mnt_list);
  return p->show(m, &r->mnt);
}

constinit const struct seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

// ---- Opening, polling, releasing ----

int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *)) {
  struct task_struct *task = get_proc_task(inode);
  if (!task) return -EINVAL;
  task_lock(task);
  struct nsproxy *nsp = task->nsproxy;
  if (!nsp || !nsp->mnt_ns) {
    task_unlock(task);
    put_task_struct(task);
    return -EINVAL;
  }
  struct mnt_namespace *ns = nsp->mnt_ns;
  get_mnt_ns(ns);
  if (!task->fs) {
    task_unlock(task);
    put_task_struct(task);
    put_mnt_ns(ns);
    return -ENOENT;
  }
  struct path root;
  get_fs_root(task->fs, &root);
  task_unlock(task);
  put_task_struct(task);

  auto *p = static_cast<struct proc_mounts *>(__seq_open_private(file, &mounts_op, sizeof(struct proc_mounts)));
  if (!p) {
    path_put(&root);
    put_mnt_ns(ns);
    return -ENOMEM;
  }
  auto *m = static_cast<struct seq_file *>(file->private_data);
  m->poll_event = (int)ns->event;
  p->ns = ns;
  p->root = root;
  p->show = show;
  p->cached_event = ~0ull;  // the first start searches
  return 0;
}

int mounts_release(struct inode *inode, struct file *file) {
  auto *m = static_cast<struct seq_file *>(file->private_data);
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  path_put(&p->root);
  put_mnt_ns(p->ns);
  return seq_release_private(inode, file);
}

// Readable always; POLLERR | POLLPRI once per change of the tree since the last poll or the open.
unsigned int mounts_poll(struct file *file, poll_table *wait) {
  auto *m = static_cast<struct seq_file *>(file->private_data);
  auto *p = static_cast<struct proc_mounts *>(m->priv);
  struct mnt_namespace *ns = p->ns;
  unsigned int res = POLLIN | POLLRDNORM;
  poll_wait(file, &ns->poll, wait);
  int event = (int)READ_ONCE(ns->event);
  if (m->poll_event != event) {
    m->poll_event = event;
    res |= POLLERR | POLLPRI;
  }
  return res;
}

int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
int mountinfo_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_mountinfo); }
int mountstats_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsstat); }

}  // namespace

void show_type(struct seq_file *m, struct super_block *sb) {
  seq_escape(m, sb->s_type->name, mount_escape);
  if (sb->s_subtype && sb->s_subtype[0]) {
    seq_putc(m, '.');
    seq_escape(m, sb->s_subtype, mount_escape);
  }
}

int generic_show_options(struct seq_file *m, struct dentry *root) {
  // The text may be replaced by a remount meanwhile; the old one lives until a grace period.
  rcu_read_lock();
  const char *options = rcu_dereference(root->d_sb->s_options);
  if (options && options[0]) {
    seq_putc(m, ',');
    seq_escape(m, options, mount_escape);
  }
  rcu_read_unlock();
  return 0;
}

void save_mount_options(struct super_block *sb, char *options) {
  // Saved once, at mount; a second save is a caller's bug, and replacing keeps readers safe.
  if (WARN_ON(sb->s_options)) {
    replace_mount_options(sb, kstrdup(options, GFP_KERNEL));
    return;
  }
  rcu_assign_pointer(sb->s_options, kstrdup(options, GFP_KERNEL));
}

void replace_mount_options(struct super_block *sb, char *options) {
  char *old = sb->s_options;
  rcu_assign_pointer(sb->s_options, options);
  if (old) {
    // Readers of the old text are inside RCU read sections with preemption off.
    synchronize_sched();
    kfree(old);
  }
}

constinit const struct file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

constinit const struct file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

constinit const struct file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};
