// Stand-ins for the parts of the proc file system that are not built yet: /proc/sys, the
// namespace links, the per-process directories and /proc/net.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/proc_fs.h>
#include <vorex/standin.h>

#include "internal.h"

// The sysctl file side is not built: a registration is only acknowledged, and poll records are
// counted and woken like the real notification (nobody can poll them yet).
#include <vorex/sysctl.h>
#include <vorex/wait.h>

struct ctl_table_header {
  struct ctl_table *table;
};
static struct ctl_table_header standin_sysctl_header;

VX_STANDIN(fs/proc) struct ctl_table_header *register_sysctl_table(struct ctl_table *table) {
  printk(KERN_DEBUG "STANDIN: register_sysctl_table %s\n", table && table->procname ? table->procname : "");
  standin_sysctl_header.table = table;
  return &standin_sysctl_header;
}
VX_STANDIN(fs/proc) void unregister_sysctl_table(struct ctl_table_header *) {}

VX_STANDIN(fs/proc) void proc_sys_poll_notify(struct ctl_table_poll *poll) {
  if (!poll) return;
  atomic_inc(&poll->event);
  wake_up_interruptible(&poll->wait);
}

// "sys" is an empty directory until the sysctl tree fills it.
VX_STANDIN(fs/proc) int proc_sys_init() {
  proc_mkdir("sys", nullptr);
  return 0;
}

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
