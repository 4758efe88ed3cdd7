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

// /proc/tty: no proc files yet. A driver's entry is recorded in its `proc_entry` so that it is
// created once and removed again, as the real registration does.
#include <vorex/tty.h>

struct proc_dir_entry {
  const char *name;
  const struct file_operations *fops;
};

VX_STANDIN(fs/proc) void proc_tty_register_driver(struct tty_driver *driver) {
  if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops) return;
  static struct proc_dir_entry entries[16];
  for (auto &e : entries)
    if (!e.name) {
      e = {driver->driver_name, driver->ops->proc_fops};
      driver->proc_entry = &e;
      return;
    }
}

VX_STANDIN(fs/proc) void proc_tty_unregister_driver(struct tty_driver *driver) {
  struct proc_dir_entry *ent = driver->proc_entry;
  if (!ent) return;
  *ent = {};
  driver->proc_entry = nullptr;
}

// No namespace files exist before the /proc namespace links: no descriptor is one.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/proc_ns.h>
VX_STANDIN(fs/proc) struct file *proc_ns_fget(int) { return ERR_PTR(-EINVAL); }
VX_STANDIN(fs/proc) struct ns_common *get_proc_ns(struct inode *) { return nullptr; }

// No per-process /proc directories yet: nothing is cached for a task.
VX_STANDIN(fs/proc) void proc_flush_task(struct task_struct *) {}

// Files at the top of /proc: the name and operations are kept, nothing can open them yet.
VX_STANDIN(fs/proc) struct proc_dir_entry *proc_create(const char *name, unsigned short, struct proc_dir_entry *parent,
                                                       const struct file_operations *fops) {
  if (parent) return nullptr;
  static struct proc_dir_entry top[16];
  for (auto &e : top)
    if (!e.name) {
      e = {name, fops};
      return &e;
    }
  return nullptr;
}

// Dynamic inode numbers: a counter from the first dynamic number, never reused. The test image
// can make an allocation fail at the fault point "proc.alloc_inum".
#include <vorex/errno.h>
#include <vorex/fault_point.h>
#include <vorex/atomic.h>
static atomic_t standin_next_inum = ATOMIC_INIT(0);
VX_STANDIN(fs/proc) int proc_alloc_inum(unsigned int *inum) {
  long answer;
  if (fault_point("proc.alloc_inum", nullptr, &answer)) return (int)answer;
  *inum = 0xf0000000u + (unsigned int)atomic_inc_return(&standin_next_inum);
  return 0;
}
VX_STANDIN(fs/proc) void proc_free_inum(unsigned int) {}
