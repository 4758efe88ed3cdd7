// /proc/<pid>/fd and /proc/<pid>/fdinfo: a task's open descriptors as links that open the very
// file, and as small texts of position, flags and mount.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/fdtable.h>
#include <vorex/filelock.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/stat.h>

#include "../mount.h"
#include "internal.h"

// The close-on-exec bit as fdinfo reports it among the open flags.
static_assert(O_CLOEXEC == 0x80000 && O_CLOEXEC == 02000000);
static_assert(PROC_FD_LINK_SIZE == 64);

namespace {

bool fd_is_close_on_exec(const struct fdtable *fdt, unsigned int fd) {
  return (fdt->close_on_exec[fd / FD_BITS_PER_WORD] >> (fd % FD_BITS_PER_WORD)) & 1;
}

// The mode an fd link shows: the owner may follow it and read or write through it as the open
// file allows.
umode_t fd_link_mode(fmode_t f_mode) {
  umode_t mode = S_IFLNK;
  if (f_mode & FM_READ) mode |= 0500;
  if (f_mode & FM_WRITE) mode |= 0300;
  return mode;
}

int tid_fd_revalidate(struct dentry *dentry, unsigned int flags) {
  if (flags & LK_RCU) return -ECHILD;
  struct inode *inode = dentry->d_inode;
  struct task_struct *task = get_proc_task(inode);
  if (!task) return 0;
  int valid = 0;
  struct files_struct *files = get_files_struct(task);
  if (files) {
    rcu_read_lock_sched();
    struct file *file = fcheck_files(files, PROC_I(inode)->fd);
    fmode_t f_mode = file ? file->f_mode : 0;
    rcu_read_unlock_sched();
    put_files_struct(files);
    if (file) {
      task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
      if (S_ISLNK(inode->i_mode)) inode->i_mode = fd_link_mode(f_mode);
      valid = 1;
    }
  }
  put_task_struct(task);
  return valid;
}

constinit const struct dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

// Finds descriptor `fd` of the inode's task under the table lock and runs f on it (the file is
// referenced by the caller's f if it keeps it): f's result, or -ENOENT when it is not open.
template <typename F>
int with_task_fd(struct inode *inode, unsigned int fd, F f) {
  struct task_struct *task = get_proc_task(inode);
  if (!task) return -ENOENT;
  struct files_struct *files = get_files_struct(task);
  put_task_struct(task);
  if (!files) return -ENOENT;
  int ret = -ENOENT;
  spin_lock(&files->fdt_lock);
  struct file *file = fcheck_files(files, fd);
  if (file) ret = f(file, files_fdtable(files));
  spin_unlock(&files->fdt_lock);
  put_files_struct(files);
  return ret;
}

int proc_fd_link(struct dentry *dentry, struct path *path) {
  return with_task_fd(dentry->d_inode, PROC_I(dentry->d_inode)->fd, [path](struct file *file, struct fdtable *) {
    *path = file->f_path;
    path_get(path);
    return 0;
  });
}

int finish_fd_instantiate(struct dentry *dentry, struct inode *inode) {
  d_set_d_op(dentry, &tid_fd_dentry_operations);
  d_add(dentry, inode);
  return tid_fd_revalidate(dentry, 0) > 0 ? 0 : -ENOENT;
}

int proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr) {
  struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFLNK);
  if (!inode) return -ENOENT;
  struct proc_inode *ei = PROC_I(inode);
  ei->fd = *static_cast<const unsigned int *>(ptr);
  inode->i_op = &proc_pid_link_inode_operations;
  inode->i_size = PROC_FD_LINK_SIZE;
  ei->op.proc_get_link = proc_fd_link;
  return finish_fd_instantiate(dentry, inode);
}

// ---- fdinfo -------------------------------------------------------------------------------------

int seq_show(struct seq_file *m, void *) {
  auto *inode = static_cast<struct inode *>(m->priv);
  unsigned int flags = 0;
  struct file *file = nullptr;
  int ret = with_task_fd(inode, PROC_I(inode)->fd, [&](struct file *f, struct fdtable *fdt) {
    file = get_file(f);
    flags = f->f_flags;
    if (fd_is_close_on_exec(fdt, PROC_I(inode)->fd)) flags |= O_CLOEXEC;
    return 0;
  });
  if (ret) return ret;
  seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, flags,
             real_mount(file->f_path.mnt)->mnt_id);
  // The file type's own lines, unless the common ones already overflowed the buffer (the read is
  // then retried with a larger one).
  if (m->count < m->size && file->f_op && file->f_op->show_fdinfo) file->f_op->show_fdinfo(m, file);
  // The locks held through the file, for the task's table or for the file itself.
  if (m->count < m->size) {
    struct task_struct *task = get_proc_task(inode);
    struct files_struct *files = task ? get_files_struct(task) : nullptr;
    if (task) put_task_struct(task);
    if (files) {
      show_fd_locks(m, file, files);
      put_files_struct(files);
    }
  }
  fput(file);
  return 0;
}

int seq_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, seq_show, inode); }

constinit const struct file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr) {
  struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFREG | 0400);
  if (!inode) return -ENOENT;
  PROC_I(inode)->fd = *static_cast<const unsigned int *>(ptr);
  inode->i_fop = &proc_fdinfo_file_operations;
  return finish_fd_instantiate(dentry, inode);
}

// ---- The directories ------------------------------------------------------------------------------

struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate) {
  struct task_struct *task = get_proc_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int error = -ENOENT;
  unsigned int fd = proc_name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
  if (fd != PROC_NAME_NOT_NUMBER) error = instantiate(dir, dentry, task, &fd);
  put_task_struct(task);
  if (error) return ERR_PTR(error);
  return nullptr;
}

int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate) {
  struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
  if (!task) return -ENOENT;
  if (!dir_emit_dots(file, ctx)) goto out;
  {
    struct files_struct *files = get_files_struct(task);
    if (!files) goto out;
    // Descriptor n sits at position n + 2, open or not, so numbers never shift.
    for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++, ctx->pos++) {
      rcu_read_lock_sched();
      // The table may grow between steps: its size is read anew each time.
      if (fd >= files_fdtable(files)->max_fds) {
        rcu_read_unlock_sched();
        break;
      }
      bool open = fcheck_files(files, fd) != nullptr;
      rcu_read_unlock_sched();
      if (!open) continue;
      char name[PROC_NUMBUF];
      int len = snprintf(name, sizeof(name), "%u", fd);
      if (!proc_fill_cache(file, ctx, name, len, instantiate, task, &fd)) break;
      _cond_resched();
    }
    put_files_struct(files);
  }
out:
  put_task_struct(task);
  return 0;
}

// A process may always look at its own descriptors, even when it is not dumpable.
int proc_fd_permission(struct inode *inode, int mask) {
  int error = generic_permission(inode, mask);
  if (!error) return 0;
  rcu_read_lock();
  struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
  if (task && task->signal == current->signal) error = 0;
  rcu_read_unlock();
  return error;
}

int proc_readfd(struct file *file, struct dir_context *ctx) {
  return proc_readfd_common(file, ctx, proc_fd_instantiate);
}
struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int) {
  return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}
int proc_readfdinfo(struct file *file, struct dir_context *ctx) {
  return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}
struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int) {
  return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

}  // namespace

constinit const struct file_operations proc_fd_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfd,
};
constinit const struct inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};
constinit const struct file_operations proc_fdinfo_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_readfdinfo,
};
constinit const struct inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};
