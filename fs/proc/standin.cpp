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

// No per-process /proc directories yet: nothing is cached for a task, no number is found at the
// root, and the root's listing ends after the fixed entries.
VX_STANDIN(fs/proc) void proc_flush_task(struct task_struct *) {}
VX_STANDIN(fs/proc) struct dentry *proc_pid_lookup(struct inode *, struct dentry *, unsigned int) {
  return ERR_PTR(-ENOENT);
}
VX_STANDIN(fs/proc) int proc_pid_readdir(struct file *, struct dir_context *) { return 0; }
