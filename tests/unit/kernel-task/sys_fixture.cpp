// Doubles for the neighbours of the identity, limit, name and namespace calls, natively.
#include "sys_fixture.h"

#include <cstring>

#include <gtest/gtest.h>

#include "task_fixture.h"
#include <vorex/capability.h>
#include <vorex/cgroup.h>
#include <vorex/cred.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/mm.h>
#include <vorex/mnt_namespace.h>
#include <vorex/nsproxy.h>
#include <vorex/pid.h>
#include <vorex/posix-timers.h>
#include <vorex/proc_ns.h>
#include <vorex/resource.h>
#include <vorex/sched.h>
#include <vorex/sched/cputime.h>
#include <vorex/sched/loadavg.h>
#include <vorex/sched_signal.h>
#include <vorex/signal.h>
#include <vorex/slab.h>
#include <vorex/sys.h>
#include <vorex/utsname.h>

namespace sys_fixture {
// Moved only by the copy and put doubles below; a test that pairs every copy with a put sees them
// back at 0.
int mnt_refs, cgroup_refs;
struct ns_common *ns_of_file;
int install_result, install_calls, ns_file_refs;
int kicks;
u64 jiffies64;
u64 group_utime, group_stime;
int cpu_limit_updates;
// One slot per uts_proc value, each bumped by uts_proc_notify.
int uts_notifications[5];
}  // namespace sys_fixture

using namespace sys_fixture;

// Names.
struct uts_namespace init_uts_ns = {ATOMIC_INIT(2), {"Vorex", "(none)", "4.8.3", "#1 SMP test", "mips", "(none)"},
                                    nullptr};
DECLARE_RWSEM(uts_sem);
void uts_proc_notify(enum uts_proc proc) { uts_notifications[proc]++; }

// Namespaces: distinct fake records, counted.
static char fake_mnt_ns[4], fake_cgroup_ns[4];
// CL_NEW_MNT_NS swaps in the single static fake record; otherwise the passed namespace is
// returned. Any non-null result counts one reference, and a null namespace without the flag stays
// null and uncounted.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *,
                                  struct fs_struct *) {
  if (flags & CL_NEW_MNT_NS) ns = reinterpret_cast<struct mnt_namespace *>(fake_mnt_ns);
  if (ns) mnt_refs++;
  return ns;
}
void put_mnt_ns(struct mnt_namespace *ns) {
  if (ns) mnt_refs--;
}
// Same rule as copy_mnt_ns, for control-group namespaces.
struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *, struct cgroup_namespace *old) {
  if (flags & CL_NEW_CGROUP_NS) old = reinterpret_cast<struct cgroup_namespace *>(fake_cgroup_ns);
  if (old) cgroup_refs++;
  return old;
}
void put_cgroup_ns(struct cgroup_namespace *ns) {
  if (ns) cgroup_refs--;
}
static struct inode ns_inode;
static struct file ns_file = {};
// Only kNsFd succeeds. Each success returns the same static file with its inode set to ns_inode
// and adds a reference, which fput takes away again.
struct file *proc_ns_fget(int fd) {
  if (fd != kNsFd) return ERR_PTR(-EINVAL);
  ns_file.f_inode = &ns_inode;
  ns_file_refs++;
  return &ns_file;
}
// The namespace behind that inode is whatever the test last stored in ns_of_file.
struct ns_common *get_proc_ns(struct inode *inode) { return inode == &ns_inode ? ns_of_file : nullptr; }
void fput(struct file *file) {
  if (file == &ns_file) ns_file_refs--;
}

// The scheduler: nice values as static priorities, the RLIMIT_NICE rule, kicks counted.
void set_user_nice(struct task_struct *p, long nice) { p->static_prio = (int)(120 + nice); }
bool can_nice(const struct task_struct *p, int nice) {
  // Allowed when 20 - nice is within the soft RLIMIT_NICE, or with CAP_SYS_NICE. For example, nice
  // -5 needs a limit of at least 25, and nice 19 needs 1.
  return (unsigned long)(20 - nice) <= p->signal->rlim[RLIMIT_NICE].rlim_cur || capable(CAP_SYS_NICE);
}
void kick_process(struct task_struct *) { kicks++; }
void task_cputime_adjusted(struct task_struct *p, u64 *ut, u64 *st) {
  *ut = p->utime;
  *st = p->stime;
}
void thread_group_cputime_adjusted(struct task_struct *, u64 *ut, u64 *st) {
  *ut = group_utime;
  *st = group_stime;
}
// The offset argument is ignored; with shift 0 the three loads are 2048, 4096 and 6144.
void get_avenrun(unsigned long *loads, unsigned long, int shift) {
  for (int i = 0; i < 3; i++) loads[i] = (unsigned long)(i + 1) << 11 << shift;
}
u64 get_jiffies_64() { return jiffies64; }
void update_rlimit_cpu(struct task_struct *, unsigned long) { cpu_limit_updates++; }
unsigned int sysctl_nr_open = 1024 * 1024;

// Memory: 64 MB in 4 KB pages.
void si_meminfo(struct sysinfo *val) {
  // mem_unit is one page, so these counts are in pages: 16384 total and 8192 free.
  val->totalram = 16384;
  val->freeram = 8192;
  val->sharedram = 0;
  val->bufferram = 16;
  val->totalhigh = val->freehigh = 0;
  val->mem_unit = PAGE_SIZE;
}

namespace sys_fixture {

// Meant to run after task_fixture::boot(). Attaching only when a list is empty keeps repeated
// resets from linking init_task twice; the rest undoes what identity, limit and name tests change.
void reset() {
  // The boot task stays in the boot process group and session, as the idle task and kthreadd
  // keep them populated on a running system: the boot pid is never freed.
  for (enum pid_type t : {PIDTYPE_PGID, PIDTYPE_SID})
    if (hlist_empty(&init_struct_pid.tasks[t])) attach_pid(&init_task, t);
  init_task.personality = 0;
  init_task.task_works = nullptr;
  init_task.static_prio = 120;
  init_task.flags &= ~(TF_EXITING | TF_NPROC_EXCEEDED);
  init_signals.leader = 0;
  init_signals.cutime = init_signals.cstime = 0;
  init_signals.cnvcsw = init_signals.cnivcsw = init_signals.nvcsw = init_signals.nivcsw = 0;
  init_signals.cmin_flt = init_signals.cmaj_flt = init_signals.min_flt = init_signals.maj_flt = 0;
  init_signals.maxrss = init_signals.cmaxrss = 0;
  init_fs.umask = 022;
  strcpy(init_uts_ns.name.nodename, "(none)");
  strcpy(init_uts_ns.name.domainname, "(none)");
  mnt_refs = cgroup_refs = 0;
  ns_of_file = nullptr;
  install_result = install_calls = ns_file_refs = 0;
  kicks = 0;
  jiffies64 = 0;
  group_utime = group_stime = 0;
  cpu_limit_updates = 0;
  memset(uts_notifications, 0, sizeof(uts_notifications));
}

// _do_fork copies from current, so the parent is made current for the call and the caller's
// current is restored before the lookup; a failed fork returns null.
struct task_struct *new_process(struct task_struct *parent) {
  struct task_struct *saved = current;
  task_fixture::set_current(parent);
  // A plain fork: the new process shares nothing but is otherwise its parent's copy.
  long pid = _do_fork(SIGCHLD, 0, 0, nullptr, nullptr, 0);
  task_fixture::set_current(saved);
  if (pid < 0) return nullptr;
  return find_task_by_vpid((pid_t)pid);
}

// The reset comes before the fork, so the child copies the reset boot task.
struct task_struct *start_process() {
  task_fixture::boot();
  reset();
  struct task_struct *p = new_process(&init_task);
  task_fixture::set_current(p);
  return p;
}

// The gids are set while the task is still root: once the uids change, its capabilities are gone
// and a later setresgid would be refused. The final check looks only at the first word of the
// effective and permitted sets.
void become_user(struct task_struct *t, u32 id) {
  // As a login program does: groups first, then the uids, whose change from root drops every
  // capability.
  task_fixture::set_current(t);
  EXPECT_EQ(0, sys_setresgid(id, id, id));
  EXPECT_EQ(0, sys_setresuid(id, id, id));
  EXPECT_EQ(0u, current_cred()->cap_effective.cap[0] | current_cred()->cap_permitted.cap[0]);
}

}  // namespace sys_fixture
