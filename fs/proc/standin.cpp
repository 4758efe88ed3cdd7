// Stand-ins for the parts of the proc file system that are not built yet: the namespace links,
// the per-process directories and /proc/net.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/proc_fs.h>
#include <vorex/standin.h>

#include "internal.h"

// /proc/net is not built: its start-up step creates nothing.
VX_STANDIN(fs/proc) int proc_net_init() { return 0; }

// No namespace files exist before the /proc namespace links: no descriptor is one.
#include <vorex/proc_ns.h>
VX_STANDIN(fs/proc) struct file *proc_ns_fget(int) { return ERR_PTR(-EINVAL); }
VX_STANDIN(fs/proc) struct ns_common *get_proc_ns(struct inode *) { return nullptr; }

// The per-process rows whose files are not built yet answer as for a task that has no such data:
// an empty file, a link that leads nowhere, an empty directory.
#include <vorex/libfs.h>
#include <vorex/seq_file.h>

namespace {
ssize_t standin_empty_read(struct file *, char *, size_t, loff_t *) { return 0; }
struct dentry *standin_no_lookup(struct inode *, struct dentry *, unsigned int) { return ERR_PTR(-ENOENT); }
int standin_dots_only(struct file *file, struct dir_context *ctx) {
  dir_emit_dots(file, ctx);
  return 0;
}
constexpr struct file_operations kEmptyFile = {.read = standin_empty_read};
constexpr struct inode_operations kEmptyDirInode = {.lookup = standin_no_lookup};
constexpr struct file_operations kEmptyDir = {
    .llseek = generic_file_llseek, .read = generic_read_dir, .iterate_shared = standin_dots_only};
}  // namespace

VX_STANDIN(fs/proc) int proc_pid_auxv(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) {
  return 0;
}
VX_STANDIN(fs/proc) int proc_pid_personality(struct seq_file *, struct pid_namespace *, struct pid *,
                                             struct task_struct *) {
  return 0;
}
VX_STANDIN(fs/proc) int proc_pid_limits(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) {
  return 0;
}
VX_STANDIN(fs/proc) int proc_pid_syscall(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) {
  return 0;
}
VX_STANDIN(fs/proc) int proc_pid_wchan(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) {
  return 0;
}
VX_STANDIN(fs/proc) int proc_oom_score(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *) {
  return 0;
}
VX_STANDIN(fs/proc) int proc_cwd_link(struct dentry *, struct path *) { return -ENOENT; }
VX_STANDIN(fs/proc) int proc_root_link(struct dentry *, struct path *) { return -ENOENT; }
VX_STANDIN(fs/proc) int proc_exe_link(struct dentry *, struct path *) { return -ENOENT; }
VX_STANDIN(fs/proc) int proc_tid_comm_permission(struct inode *inode, int mask) {
  return generic_permission(inode, mask);
}
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_environ_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_pid_set_comm_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_pid_cmdline_ops = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_mem_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_oom_adj_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_oom_score_adj_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_coredump_filter_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_pid_set_timerslack_ns_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_pid_maps_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_tid_maps_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_pid_smaps_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_tid_smaps_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_clear_refs_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_pagemap_operations = kEmptyFile;
extern VX_STANDIN(fs/proc) constinit const struct inode_operations proc_map_files_inode_operations = kEmptyDirInode;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_map_files_operations = kEmptyDir;
extern VX_STANDIN(fs/proc) constinit const struct inode_operations proc_ns_dir_inode_operations = kEmptyDirInode;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_ns_dir_operations = kEmptyDir;
extern VX_STANDIN(fs/proc) constinit const struct inode_operations proc_net_inode_operations = kEmptyDirInode;
extern VX_STANDIN(fs/proc) constinit const struct file_operations proc_net_operations = kEmptyDir;
