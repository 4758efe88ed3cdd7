// Stand-ins for the proc file system, which is not built yet.
#include <vorex/proc_fs.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(fs/proc, proc_root_init)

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
