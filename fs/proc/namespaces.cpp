// /proc/<pid>/ns and /proc/<pid>/task/<tid>/ns: one link per kind of namespace. Reading a link
// names the namespace ("mnt:[4026531840]"); following it opens the namespace's nsfs file.
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/libfs.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/proc_ns.h>
#include <vorex/ptrace.h>
#include <vorex/sched.h>
#include <vorex/stat.h>
#include <vorex/string.h>

#include "../mount.h"
#include "internal.h"

namespace {

// The kinds, in listing order. The control-group namespace joins once control groups have one.
const struct proc_ns_operations *const ns_entries[] = {
    &mntns_operations,
};

// The longest link text: a kind's name, ":[", ten digits and "]".
constexpr unsigned int kNsNameMax = 50;

// The task behind a link, referenced, when the caller may look at it; else null.
struct task_struct *ns_link_task(struct inode *inode) {
  // get_proc_task gives a referenced task or null. The reference is dropped again when the access
  // check fails, so the caller owns a reference only when a task is returned.
  struct task_struct *task = get_proc_task(inode);
  if (!task) return nullptr;
  // Looking at another task's namespaces needs read access as judged by the caller's file-system
  // credentials.
  if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
    put_task_struct(task);
    return nullptr;
  }
  return task;
}

const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *) {
  // A null dentry means an RCU-mode walk, and -ECHILD makes the caller retry outside that mode.
  if (!dentry) return ERR_PTR(-ECHILD);
  struct task_struct *task = ns_link_task(inode);
  if (!task) return ERR_PTR(-EACCES);
  struct path ns_path;
  // ns_get_path gives null on success or an error pointer. The task reference is dropped before
  // either outcome is acted on.
  void *error = ns_get_path(&ns_path, task, PROC_I(inode)->ns_ops);
  put_task_struct(task);
  // The error pointer is passed back unchanged as the link result.
  if (error) return static_cast<const char *>(error);
  // The walk jumps to the namespace's nsfs path instead of following link text, so null is
  // returned as the text.
  nd_jump_link(&ns_path);
  return nullptr;
}

int proc_ns_readlink(struct dentry *dentry, char *buffer, int buflen) {
  struct inode *inode = dentry->d_inode;
  struct task_struct *task = ns_link_task(inode);
  if (!task) return -EACCES;
  char name[kNsNameMax];
  // A negative length is an error and is returned as it is. Otherwise readlink_copy copies the
  // name into the user buffer.
  int len = ns_get_name(name, sizeof(name), task, PROC_I(inode)->ns_ops);
  put_task_struct(task);
  if (len < 0) return len;
  return readlink_copy(buffer, buflen, name);
}

constinit const struct inode_operations proc_ns_link_inode_operations = {
    .get_link = proc_ns_get_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr) {
  // The link carries mode 0777; access is checked by ns_link_task each time the link is read or
  // followed.
  struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFLNK | 0777);
  if (!inode) return -ENOENT;
  inode->i_op = &proc_ns_link_inode_operations;
  // ptr is the namespace kind chosen by readdir or lookup. It is kept in the inode so the link
  // operations know which namespace to open.
  PROC_I(inode)->ns_ops = static_cast<const struct proc_ns_operations *>(ptr);
  return proc_finish_instantiate(dentry, inode, &pid_dentry_operations);
}

int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx) {
  struct task_struct *task = get_proc_task(file_inode(file));
  if (!task) return -ENOENT;
  // dir_emit_dots emits "." and ".." at positions 0 and 1 and returns false when the caller's
  // buffer is full.
  if (dir_emit_dots(file, ctx)) {
    // Position 2 maps to ns_entries[0]. ctx->pos advances only after an entry is emitted, so a
    // full buffer resumes at the same entry on the next call.
    for (loff_t i = ctx->pos - 2; i >= 0 && i < (loff_t)ARRAY_SIZE(ns_entries); i++) {
      const struct proc_ns_operations *ops = ns_entries[i];
      // proc_fill_cache returns false when the entry could not be emitted, which ends this pass.
      if (!proc_fill_cache(file, ctx, ops->name, (int)strlen(ops->name), proc_ns_instantiate, task, ops)) break;
      ctx->pos++;
    }
  }
  put_task_struct(task);
  // Returns 0 even when the listing stops early, because a full buffer is not an error.
  return 0;
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  struct task_struct *task = get_proc_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int error = -ENOENT;
  for (const struct proc_ns_operations *ops : ns_entries) {
    // Lengths are compared first, so memcmp never reads past the end of either name.
    if (strlen(ops->name) == dentry->d_name.len && !memcmp(dentry->d_name.name, ops->name, dentry->d_name.len)) {
      error = proc_ns_instantiate(dir, dentry, task, ops);
      break;
    }
  }
  put_task_struct(task);
  // error stays -ENOENT when no kind has the requested name.
  return proc_lookup_result(error);
}

}  // namespace

constinit const struct file_operations proc_ns_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_ns_dir_readdir,
};

constinit const struct inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};
