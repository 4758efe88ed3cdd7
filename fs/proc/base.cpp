// Per-process directories: /proc/<tgid> and /proc/<tgid>/task/<tid>, made on demand from the task
// records. Inodes hold only the task's pid; every operation finds the task anew and treats a
// missing one as a process that has gone.
#include <vorex/binfmts.h>
#include <vorex/cgroup.h>
#include <vorex/cpuset.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/delayed_call.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/gfp.h>
#include <vorex/libfs.h>
#include <vorex/mm_types.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/pid.h>
#include <vorex/ptrace.h>
#include <vorex/rcupdate.h>
#include <vorex/sched.h>
#include <vorex/sched_signal.h>
#include <vorex/seq_file.h>
#include <vorex/sprintf.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/timekeeping.h>
#include <vorex/uaccess.h>
#include <vorex/wait.h>

#include "internal.h"

// ---- Tasks, owners and visibility -------------------------------------------------------------

struct task_struct *get_proc_task(const struct inode *inode) { return get_pid_task(proc_pid(inode), PIDTYPE_PID); }

namespace {

// No reference is taken, so the answer can be stale by the time the caller uses it.
bool proc_inode_is_dead(const struct inode *inode) {
  rcu_read_lock();
  bool dead = !pid_task(proc_pid(inode), PIDTYPE_PID);
  rcu_read_unlock();
  return dead;
}

// Dumpable here means exactly "dumpable by its user": a task without a memory map (a kernel
// thread, an exiting task) is not.
bool task_is_dumpable(struct task_struct *task) {
  // The task lock keeps task->mm from being switched or cleared between the null test and
  // get_dumpable.
  task_lock(task);
  bool dumpable = task->mm && get_dumpable(task->mm) == SUID_DUMP_USER;
  task_unlock(task);
  return dumpable;
}

}  // namespace

// Gives the owner of a proc inode: the task's effective uid and gid when the mode is that of a
// process or thread directory or the task is dumpable, root otherwise. For example, a non-dumpable
// task's "status" belongs to 0:0, while its directory (S_IFDIR | 0555) still shows its euid.
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid) {
  kuid_t uid = {0};
  kgid_t gid = {0};
  // The process and thread directories keep their owner, so that ps can tell whose a process is.
  if (mode == (S_IFDIR | 0555) || task_is_dumpable(task)) {
    rcu_read_lock();
    // The credentials are read under RCU, and only their ids are copied out.
    const struct cred *cred = READ_ONCE(task->real_cred);
    uid = cred->euid;
    gid = cred->egid;
    rcu_read_unlock();
  }
  *ruid = uid;
  *rgid = gid;
}

// hide_pid_min is the level from which a task may be hidden: listings and getattr pass 2,
// directory permission passes 1. For example, with hide_pid 1 a listing shows every process, but
// entering a directory needs membership of pid_gid or ptrace read access.
bool has_pid_permissions(struct pid_namespace *ns, struct task_struct *task, int hide_pid_min) {
  if (ns->hide_pid < hide_pid_min) return true;
  if (in_group_p(ns->pid_gid)) return true;
  return ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
}

// A task that has gone denies access.
bool proc_fd_access_allowed(struct inode *inode) {
  struct task_struct *task = get_proc_task(inode);
  if (!task) return false;
  bool allowed = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
  put_task_struct(task);
  return allowed;
}

// ---- Inodes and dentries ----------------------------------------------------------------------

namespace {
// The default inode operations, for entries whose table row gives none.
constinit const struct inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};
}  // namespace

// Inode numbers are fresh each time and not derived from the pid. The inode holds a pid reference,
// not the task, which is why every operation looks the task up again.
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode) {
  struct inode *inode = new_inode(sb);
  if (!inode) return nullptr;
  inode->i_ino = get_next_ino();
  inode->i_mtime = inode->i_atime = inode->i_ctime = __current_kernel_time();
  inode->i_op = &proc_def_inode_operations;
  inode->i_mode = mode;
  struct pid *pid = get_task_pid(task, PIDTYPE_PID);
  // A task already detached from its pid gets no inode; iput frees the half-built one.
  if (!pid) {
    iput(inode);
    return nullptr;
  }
  PROC_I(inode)->pid = pid;
  // At creation only the dumpable test applies; revalidation adds the directory rule.
  task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
  return inode;
}

int pid_revalidate(struct dentry *dentry, unsigned int flags) {
  // This check needs a task reference, so during an RCU walk -ECHILD sends the lookup back to a
  // reference walk.
  if (flags & LK_RCU) return -ECHILD;
  struct inode *inode = dentry->d_inode;
  struct task_struct *task = get_proc_task(inode);
  // Returning 0 makes the dentry invalid once its task is gone.
  if (!task) return 0;
  // The owner is refreshed on each revalidation, so a change in dumpability shows up. The setuid
  // and setgid bits are stripped here.
  task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
  inode->i_mode &= ~(S_ISUID | S_ISGID);
  put_task_struct(task);
  return 1;
}

// Drops the dentry at its last reference once its process is gone.
int pid_delete_dentry(const struct dentry *dentry) { return proc_inode_is_dead(dentry->d_inode); }

constinit const struct dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

// The owner defaults to root, and a task that has gone still stats successfully as root's. With
// hide_pid 2, a caller without permission gets -ENOENT, as if the entry were absent.
int pid_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  auto *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
  generic_fillattr(inode, stat);
  stat->uid = kuid_t{0};
  stat->gid = kgid_t{0};
  struct task_struct *task = get_proc_task(inode);
  if (!task) return 0;
  int error = 0;
  if (!has_pid_permissions(ns, task, 2))
    error = -ENOENT;
  else
    task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
  put_task_struct(task);
  return error;
}

int proc_setattr(struct dentry *dentry, struct iattr *attr) {
  // The mode follows the process (dumpable or not); nobody may set it.
  if (attr->ia_valid & ATTR_MODE) return -EPERM;
  // Other changes, such as owner or times, pass through inode_change_ok before being copied into
  // the inode and marked dirty. Revalidation may later reset the owner.
  struct inode *inode = dentry->d_inode;
  int error = inode_change_ok(inode, attr);
  if (error) return error;
  setattr_copy(inode, attr);
  mark_inode_dirty(inode);
  return 0;
}

namespace {

// The process and task directories: hidden processes are absent (level 2) or closed (level 1).
int proc_pid_permission(struct inode *inode, int mask) {
  auto *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
  struct task_struct *task = get_proc_task(inode);
  // The directory's task has gone.
  if (!task) return -ESRCH;
  bool visible = has_pid_permissions(ns, task, 1);
  put_task_struct(task);
  if (!visible) return ns->hide_pid == 2 ? -ENOENT : -EPERM;
  // Once the task is visible, the ordinary mode check decides; a 0555 directory refuses a write,
  // for example.
  return generic_permission(inode, mask);
}

}  // namespace

// The dentry is hashed with its inode first, then revalidated at once. That applies the owner rule
// with the real mode and turns a task that exited meanwhile into -ENOENT.
int proc_finish_instantiate(struct dentry *dentry, struct inode *inode, const struct dentry_operations *ops) {
  d_set_d_op(dentry, ops);
  d_add(dentry, inode);
  return ops->d_revalidate(dentry, 0) > 0 ? 0 : -ENOENT;
}

// A null result tells the lookup caller that the dentry it passed in was used.
struct dentry *proc_lookup_result(int error) {
  if (error) return ERR_PTR(error);
  return nullptr;
}

// Emits one listing entry, first making sure its dentry exists so that the listed number is the
// inode's. A cached dentry is reused. Otherwise d_alloc_parallel gives either a fresh in-lookup
// dentry to instantiate or one another lookup is filling, which is left alone. The result is false
// when the caller's buffer is full; the caller must then stop without advancing its position.
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len, instantiate_t instantiate,
                     struct task_struct *task, const void *ptr) {
  struct dentry *dir = file->f_path.dentry;
  struct qstr qname = QSTR_INIT(name, (u32)len);
  u64 ino = 0;
  unsigned int type = DT_UNKNOWN;
  struct dentry *child = d_hash_and_lookup(dir, &qname);
  if (!child) {
    // Parallel lookups of the same name wait on this queue until d_lookup_done.
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    child = d_alloc_parallel(dir, &qname, &wq);
    if (!IS_ERR(child) && d_in_lookup(child)) {
      int error = instantiate(dir->d_inode, child, task, ptr);
      // d_lookup_done runs even when instantiate failed, so waiters are released before the failed
      // dentry is dropped.
      d_lookup_done(child);
      if (error < 0) {
        dput(child);
        child = ERR_PTR(error);
      }
    }
  }
  // A negative dentry keeps DT_UNKNOWN and number 0, so it is listed with the placeholder.
  if (!IS_ERR_OR_NULL(child)) {
    if (child->d_inode) {
      ino = child->d_inode->i_ino;
      type = dt_type(child->d_inode->i_mode);
    }
    dput(child);
  }
  // An entry that could not be made is still listed, with the placeholder number 1.
  return dir_emit(ctx, name, len, ino ? ino : 1, type);
}

// ---- Links ------------------------------------------------------------------------------------

const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *) {
  // A null dentry means an RCU walk; -ECHILD makes the walk retry with references.
  if (!dentry) return ERR_PTR(-ECHILD);
  if (!proc_fd_access_allowed(inode)) return ERR_PTR(-EACCES);
  struct path path;
  // The row's routine fills path. nd_jump_link then moves the walk there, and the null return
  // means there is no link text to resolve.
  int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
  if (error) return ERR_PTR(error);
  nd_jump_link(&path);
  return nullptr;
}

int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen) {
  struct inode *inode = dentry->d_inode;
  if (!proc_fd_access_allowed(inode)) return -EACCES;
  struct path path;
  int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
  if (error) return error;
  // d_path builds the name at the end of this page.
  char *page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
  if (!page) {
    path_put(&path);
    return -ENOMEM;
  }
  char *text = d_path(&path, page, PAGE_SIZE);
  // d_path ends the name with its terminator in the page's last byte, so the length is the
  // distance to that byte: "/tmp" starting 5 bytes before the end gives 4. A d_path error comes
  // back as a negative length.
  int len = IS_ERR(text) ? (int)PTR_ERR(text) : (int)(page + PAGE_SIZE - 1 - text);
  // A longer name is cut to buflen without an error.
  if (len > buflen) len = buflen;
  // The text goes out without its terminator, as readlink(2) gives it.
  if (len > 0 && copy_to_user(buffer, text, (unsigned long)len)) len = -EFAULT;
  free_page(reinterpret_cast<unsigned long>(page));
  path_put(&path);
  return len;
}

constinit const struct inode_operations proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// ---- One-record files ---------------------------------------------------------------------------

namespace {

int proc_single_show(struct seq_file *m, void *) {
  // single_open stored the inode as the seq_file's private pointer.
  auto *inode = static_cast<struct inode *>(m->priv);
  auto *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
  struct pid *pid = proc_pid(inode);
  struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
  // The task is looked up on every read; one that has gone fails the read with -ESRCH.
  if (!task) return -ESRCH;
  int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
  put_task_struct(task);
  return ret;
}

int proc_single_open(struct inode *inode, struct file *filp) { return single_open(filp, proc_single_show, inode); }

}  // namespace

constinit const struct file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// ---- Table-driven directories ---------------------------------------------------------------------

namespace {

int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr) {
  const auto *p = static_cast<const struct pid_table_entry *>(ptr);
  struct inode *inode = proc_pid_make_inode(dir->i_sb, task, p->mode);
  if (!inode) return -ENOENT;
  // Directory rows start with two links. An inode without row operations keeps the defaults set at
  // creation.
  if (S_ISDIR(inode->i_mode)) set_nlink(inode, 2);
  if (p->iop) inode->i_op = p->iop;
  if (p->fop) inode->i_fop = p->fop;
  // The row's show or link routine is copied into the inode, for proc_single_show or the link
  // operations to call.
  PROC_I(inode)->op = p->op;
  return proc_finish_instantiate(dentry, inode, &pid_dentry_operations);
}

// A linear search compares length first, then bytes, and no matching row gives -ENOENT. The task
// reference is held only while instantiating.
struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_table_entry *ents,
                                  unsigned int nents) {
  struct task_struct *task = get_proc_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int error = -ENOENT;
  for (const struct pid_table_entry *p = ents; p < ents + nents; p++) {
    if (p->len == dentry->d_name.len && !memcmp(dentry->d_name.name, p->name, p->len)) {
      error = proc_pident_instantiate(dir, dentry, task, p);
      break;
    }
  }
  put_task_struct(task);
  return proc_lookup_result(error);
}

int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_table_entry *ents,
                        unsigned int nents) {
  struct task_struct *task = get_proc_task(file->f_path.dentry->d_inode);
  if (!task) return -ENOENT;
  if (dir_emit_dots(file, ctx)) {
    // Positions 0 and 1 are "." and "..", so row i sits at position i + 2; position 5 resumes at
    // the fourth row, "fdinfo" in the process table. When an entry does not fit, the loop stops
    // without advancing, and the next call starts with that entry.
    for (loff_t i = ctx->pos - 2; i >= 0 && i < (loff_t)nents; i++) {
      const struct pid_table_entry *p = &ents[i];
      if (!proc_fill_cache(file, ctx, p->name, (int)p->len, proc_pident_instantiate, task, p)) break;
      ctx->pos++;
    }
  }
  put_task_struct(task);
  // Returns 0 at the end of the table as well.
  return 0;
}

// The rows. Kinds: DIR a directory with its own operations, REG a file with its own operations,
// ONE a one-record file shown by a routine, LNK a link resolved by a routine.
#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, (umode_t)(MODE), IOP, FOP, OP}
// A row with its own inode and file operations; the arguments are objects whose addresses are
// stored.
#define DIR(NAME, MODE, IOPS, FOPS) NOD(NAME, S_IFDIR | (MODE), &IOPS, &FOPS, {})
#define REG(NAME, MODE, FOPS) NOD(NAME, S_IFREG | (MODE), nullptr, &FOPS, {})
// A file whose contents come from SHOW, run by proc_single_show on each open.
#define ONE(NAME, MODE, SHOW) \
  NOD(NAME, S_IFREG | (MODE), nullptr, &proc_single_file_operations, {.proc_show = SHOW})
// LNK rows are 0777 and use the link inode operations.
#define LNK(NAME, GET_LINK) \
  NOD(NAME, S_IFLNK | 0777, &proc_pid_link_inode_operations, nullptr, {.proc_get_link = GET_LINK})

// Declared ahead of the tables because they are defined further down.
extern const struct inode_operations proc_task_inode_operations;
extern const struct file_operations proc_task_operations;
extern const struct inode_operations proc_tid_comm_inode_operations;

// The process directory: 35 rows, six of them directories.
constexpr struct pid_table_entry tgid_base_stuff[] = {
    DIR("task", 0555, proc_task_inode_operations, proc_task_operations),
    DIR("fd", 0500, proc_fd_inode_operations, proc_fd_operations),
    DIR("map_files", 0500, proc_map_files_inode_operations, proc_map_files_operations),
    DIR("fdinfo", 0500, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", 0511, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    DIR("net", 0555, proc_net_inode_operations, proc_net_operations),
    REG("environ", 0400, proc_environ_operations),
    ONE("auxv", 0400, proc_pid_auxv),
    ONE("status", 0444, proc_pid_status),
    ONE("personality", 0400, proc_pid_personality),
    ONE("limits", 0444, proc_pid_limits),
    REG("comm", 0644, proc_pid_set_comm_operations),
    ONE("syscall", 0400, proc_pid_syscall),
    REG("cmdline", 0444, proc_pid_cmdline_ops),
    ONE("stat", 0444, proc_tgid_stat),
    ONE("statm", 0444, proc_pid_statm),
    REG("maps", 0444, proc_pid_maps_operations),
    REG("mem", 0600, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", 0444, proc_mounts_operations),
    REG("mountinfo", 0444, proc_mountinfo_operations),
    REG("mountstats", 0400, proc_mountstats_operations),
    REG("clear_refs", 0200, proc_clear_refs_operations),
    REG("smaps", 0444, proc_pid_smaps_operations),
    REG("pagemap", 0400, proc_pagemap_operations),
    ONE("wchan", 0444, proc_pid_wchan),
    ONE("cpuset", 0444, proc_cpuset_show),
    ONE("cgroup", 0444, proc_cgroup_show),
    ONE("oom_score", 0444, proc_oom_score),
    REG("oom_adj", 0644, proc_oom_adj_operations),
    REG("oom_score_adj", 0644, proc_oom_score_adj_operations),
    REG("coredump_filter", 0644, proc_coredump_filter_operations),
    REG("timerslack_ns", 0666, proc_pid_set_timerslack_ns_operations),
};

// A thread directory has the process rows without task, map_files, mountstats, coredump_filter and
// timerslack_ns, and uses thread versions of comm, stat, maps and smaps.
constexpr struct pid_table_entry tid_base_stuff[] = {
    DIR("fd", 0500, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", 0500, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", 0511, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    DIR("net", 0555, proc_net_inode_operations, proc_net_operations),
    REG("environ", 0400, proc_environ_operations),
    ONE("auxv", 0400, proc_pid_auxv),
    ONE("status", 0444, proc_pid_status),
    ONE("personality", 0400, proc_pid_personality),
    ONE("limits", 0444, proc_pid_limits),
    NOD("comm", S_IFREG | 0644, &proc_tid_comm_inode_operations, &proc_pid_set_comm_operations, {}),
    ONE("syscall", 0400, proc_pid_syscall),
    REG("cmdline", 0444, proc_pid_cmdline_ops),
    ONE("stat", 0444, proc_tid_stat),
    ONE("statm", 0444, proc_pid_statm),
    REG("maps", 0444, proc_tid_maps_operations),
    REG("mem", 0600, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", 0444, proc_mounts_operations),
    REG("mountinfo", 0444, proc_mountinfo_operations),
    REG("clear_refs", 0200, proc_clear_refs_operations),
    REG("smaps", 0444, proc_tid_smaps_operations),
    REG("pagemap", 0400, proc_pagemap_operations),
    ONE("wchan", 0444, proc_pid_wchan),
    ONE("cpuset", 0444, proc_cpuset_show),
    ONE("cgroup", 0444, proc_cgroup_show),
    ONE("oom_score", 0444, proc_oom_score),
    REG("oom_adj", 0644, proc_oom_adj_operations),
    REG("oom_score_adj", 0644, proc_oom_score_adj_operations),
};

#undef NOD
#undef DIR
#undef REG
#undef ONE
#undef LNK

// The tables' order is the listing order user space sees; pin it.
constexpr const char *tgid_names[] = {
    "task", "fd", "map_files", "fdinfo", "ns", "net", "environ", "auxv", "status", "personality", "limits", "comm",
    "syscall", "cmdline", "stat", "statm", "maps", "mem", "cwd", "root", "exe", "mounts", "mountinfo",
    "mountstats", "clear_refs", "smaps", "pagemap", "wchan", "cpuset", "cgroup", "oom_score", "oom_adj",
    "oom_score_adj", "coredump_filter", "timerslack_ns"};
constexpr const char *tid_names[] = {
    "fd", "fdinfo", "ns", "net", "environ", "auxv", "status", "personality", "limits", "comm", "syscall",
    "cmdline", "stat", "statm", "maps", "mem", "cwd", "root", "exe", "mounts", "mountinfo", "clear_refs",
    "smaps", "pagemap", "wchan", "cpuset", "cgroup", "oom_score", "oom_adj", "oom_score_adj"};

// A string equality usable in constant expressions: advance while the characters match, then both
// strings must stop at the terminator.
constexpr bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}
template <size_t N, size_t M>
constexpr bool table_is(const struct pid_table_entry (&t)[N], const char *const (&names)[M]) {
  // A table matches only with the same count and, row by row, the same name and a stored length
  // equal to that name's length.
  if (N != M) return false;
  for (size_t i = 0; i < N; i++)
    if (!same_text(t[i].name, names[i]) || t[i].len != __builtin_strlen(names[i])) return false;
  return true;
}
template <size_t N>
constexpr unsigned int dir_rows(const struct pid_table_entry (&t)[N]) {
  unsigned int n = 0;
  // S_ISDIR yields 0 or 1 here, so the sum counts the directory rows.
  for (size_t i = 0; i < N; i++) n += S_ISDIR(t[i].mode);
  return n;
}
// A change to a table must be matched in its name list and count, or the build stops here.
static_assert(ARRAY_SIZE(tgid_base_stuff) == 35 && table_is(tgid_base_stuff, tgid_names));
static_assert(ARRAY_SIZE(tid_base_stuff) == 30 && table_is(tid_base_stuff, tid_names));
// A directory's link count: itself, its parent's entry, and one ".." per directory row.
constexpr unsigned int TGID_NLINK = 2 + dir_rows(tgid_base_stuff);
constexpr unsigned int TID_NLINK = 2 + dir_rows(tid_base_stuff);
// Process: 2 plus six directory rows (task, fd, map_files, fdinfo, ns, net) = 8. Thread: 2 plus
// four (fd, fdinfo, ns, net) = 6. Adding or removing a directory row changes these values and this
// check.
static_assert(TGID_NLINK == 8 && TID_NLINK == 6);

int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx) {
  return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
int proc_tid_base_readdir(struct file *file, struct dir_context *ctx) {
  return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}
struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

constinit const struct file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};
// The process directory checks hide_pid on access through proc_pid_permission; the thread
// directory operations below set no permission routine.
constinit const struct inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};
constinit const struct file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tid_base_readdir,
};
constinit const struct inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};
// A thread's comm file has its own permission routine but shares the process file operations.
constinit const struct inode_operations proc_tid_comm_inode_operations = {
    .permission = proc_tid_comm_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// A process or thread directory of `task`.
int proc_pid_dir_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                             const struct inode_operations *iops, const struct file_operations *fops,
                             unsigned int nlink) {
  // Both kinds of directory are 0555 and immutable, and get the link count passed in.
  struct inode *inode = proc_pid_make_inode(dir->i_sb, task, S_IFDIR | 0555);
  if (!inode) return -ENOENT;
  inode->i_op = iops;
  inode->i_fop = fops;
  inode->i_flags |= S_IMMUTABLE;
  set_nlink(inode, nlink);
  return proc_finish_instantiate(dentry, inode, &pid_dentry_operations);
}

// Process directories use the tgid table with 8 links.
int proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *) {
  return proc_pid_dir_instantiate(dir, dentry, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations,
                                  TGID_NLINK);
}

// Thread directories use the tid table with 6 links.
int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *) {
  return proc_pid_dir_instantiate(dir, dentry, task, &proc_tid_base_inode_operations, &proc_tid_base_operations,
                                  TID_NLINK);
}

// The task numbered `nr` in ns, referenced, or null.
struct task_struct *get_task_by_nr(pid_t nr, struct pid_namespace *ns) {
  // The reference is taken inside the RCU section, so the task stays valid after it ends; the
  // caller drops it.
  rcu_read_lock();
  struct task_struct *task = find_task_by_pid_ns(nr, ns);
  if (task) get_task_struct(task);
  rcu_read_unlock();
  return task;
}

}  // namespace

// ---- The proc root's processes --------------------------------------------------------------------

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  unsigned int nr = proc_name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
  // Names that are not numbers, or are above INT32_MAX, cannot be pids and fail with -ENOENT.
  if (nr == PROC_NAME_NOT_NUMBER || nr > (unsigned int)INT32_MAX) return ERR_PTR(-ENOENT);
  auto *ns = static_cast<struct pid_namespace *>(dentry->d_sb->s_fs_info);
  // Any thread's number resolves, though the listing shows only group leaders.
  struct task_struct *task = get_task_by_nr((pid_t)nr, ns);
  if (!task) return ERR_PTR(-ENOENT);
  int error = proc_pid_instantiate(dir, dentry, task, nullptr);
  put_task_struct(task);
  return proc_lookup_result(error);
}

namespace {

// The cursor of the root listing: the number to search from and the referenced group leader found
// there.
struct tgid_iter {
  unsigned int tgid;
  struct task_struct *task;
};

// The first thread group numbered tgid or above, referenced (drops the previous one).
struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter) {
  // Each call drops the task that the previous call returned.
  if (iter.task) put_task_struct(iter.task);
  iter.task = nullptr;
  rcu_read_lock();
  for (;;) {
    // find_ge_pid gives the lowest number at or above tgid that is in use in ns. With 100, 104 and
    // 105 in use, a search from 101 lands on 104.
    struct pid *pid = find_ge_pid((int)iter.tgid, ns);
    if (!pid) break;
    iter.tgid = (unsigned int)pid_nr_ns(pid, ns);
    struct task_struct *task = pid_task(pid, PIDTYPE_PID);
    // Compared by pid, not by task: a group whose leader just changed shows once all the same.
    if (task && task->signal && task_pid(task) == task->signal->leader_pid) {
      iter.task = get_task_struct(task);
      break;
    }
    // Not a group leader, or no task: try the next number.
    iter.tgid++;
  }
  rcu_read_unlock();
  return iter;
}

}  // namespace

// Position TGID_OFFSET - 2 is "self", TGID_OFFSET - 1 is "thread-self", then group n sits at
// TGID_OFFSET + n. A listing stopped at TGID_OFFSET + 300 resumes with the first leader numbered
// 300 or more, so groups created or gone meanwhile do not shift it.
int proc_pid_readdir(struct file *file, struct dir_context *ctx) {
  auto *ns = static_cast<struct pid_namespace *>(file->f_path.dentry->d_inode->i_sb->s_fs_info);
  if (ctx->pos >= PROC_PID_READDIR_END) return 0;
  if (ctx->pos == TGID_OFFSET - 2) {
    if (!dir_emit(ctx, "self", 4, self_inum, dt_type(S_IFLNK))) return 0;
    ctx->pos++;
  }
  if (ctx->pos == TGID_OFFSET - 1) {
    if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, dt_type(S_IFLNK))) return 0;
    ctx->pos++;
  }
  struct tgid_iter iter = {(unsigned int)(ctx->pos - TGID_OFFSET), nullptr};
  for (iter = next_tgid(ns, iter); iter.task; iter.tgid++, iter = next_tgid(ns, iter)) {
    // Groups hidden at level 2 are left out; at level 1 they are still listed.
    if (!has_pid_permissions(ns, iter.task, 2)) continue;
    char name[PROC_NUMBUF];
    int len = snprintf(name, sizeof(name), "%d", (int)iter.tgid);
    // Set before emitting, so a listing that stops here resumes with this same group.
    ctx->pos = iter.tgid + TGID_OFFSET;
    if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, iter.task, nullptr)) {
      // Leaving early bypasses next_tgid, so the reference is dropped here.
      put_task_struct(iter.task);
      return 0;
    }
  }
  // Marks the listing finished, so the next call returns at once.
  ctx->pos = PROC_PID_READDIR_END;
  return 0;
}

// ---- The task directory -------------------------------------------------------------------------

namespace {

struct task_struct *next_in_group(const struct task_struct *p) {
  // Threads form a circular list through thread_group; the pointer is read once because it can
  // change under RCU.
  return container_of(READ_ONCE(p->thread_group.next), struct task_struct, thread_group);
}

struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  // The directory's task must still exist. A thread number resolves only if it shares that task's
  // signal struct, so /proc/<a>/task/<b> for a b in another process gives -ENOENT.
  struct task_struct *task = get_proc_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int error = -ENOENT;
  unsigned int tid = proc_name_to_int((const char *)dentry->d_name.name, dentry->d_name.len);
  if (tid != PROC_NAME_NOT_NUMBER && tid <= (unsigned int)INT32_MAX) {
    auto *ns = static_cast<struct pid_namespace *>(dentry->d_sb->s_fs_info);
    struct task_struct *thread = get_task_by_nr((pid_t)tid, ns);
    if (thread) {
      if (thread->signal == task->signal) error = proc_task_instantiate(dir, dentry, thread, nullptr);
      put_task_struct(thread);
    }
  }
  put_task_struct(task);
  return proc_lookup_result(error);
}

// The thread at index nr of the group of pid's task, or the thread `tid` that an interrupted
// listing could not emit, referenced; null past the end.
struct task_struct *first_tid(struct pid *pid, pid_t tid, loff_t nr, struct pid_namespace *ns) {
  struct task_struct *pos = nullptr;
  rcu_read_lock();
  struct task_struct *task = pid_task(pid, PIDTYPE_PID);
  if (task && task->signal) {
    // The hint is used only when resuming (nr is not 0), and only for a thread still in the same
    // group.
    if (tid && nr) {
      struct task_struct *hinted = find_task_by_pid_ns(tid, ns);
      if (hinted && hinted->signal == task->signal) pos = hinted;
    }
    // An index at or past nr_threads is the end of the listing.
    if (!pos && nr < task->signal->nr_threads) {
      struct task_struct *leader = task->group_leader;
      pos = leader;
      while (nr-- > 0) {
        pos = next_in_group(pos);
        if (pos == leader) {
          pos = nullptr;
          break;
        }
      }
    }
    if (pos) get_task_struct(pos);
  }
  rcu_read_unlock();
  return pos;
}

// The thread after `start` (dropped), referenced, or null at the end of the group.
struct task_struct *next_tid(struct task_struct *start) {
  struct task_struct *pos = nullptr;
  rcu_read_lock();
  // A start whose pid is gone has left the group, and the walk ends there.
  if (task_pid(start)) {
    pos = next_in_group(start);
    // Arriving back at the leader means the whole circle has been walked.
    if (pos == pos->group_leader)
      pos = nullptr;
    else
      get_task_struct(pos);
  }
  rcu_read_unlock();
  // The reference to start is dropped only after its successor has been taken.
  put_task_struct(start);
  return pos;
}

int proc_task_readdir(struct file *file, struct dir_context *ctx) {
  struct inode *inode = file->f_path.dentry->d_inode;
  // A directory whose task has gone lists nothing and fails with -ENOENT.
  if (proc_inode_is_dead(inode)) return -ENOENT;
  if (!dir_emit_dots(file, ctx)) return 0;
  auto *ns = static_cast<struct pid_namespace *>(inode->i_sb->s_fs_info);
  // The thread an earlier call could not emit: resume there even if threads before it exited.
  pid_t tid = (pid_t)file->f_version;
  // The hint is cleared so it serves one call only; it is set again below if this call stops
  // early.
  file->f_version = 0;
  for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
       task = next_tid(task), ctx->pos++) {
    tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
    char name[PROC_NUMBUF];
    int len = snprintf(name, sizeof(name), "%d", tid);
    if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
      // Remembers the thread that did not fit, so the next call starts with it even if earlier
      // threads exited and the index shifted.
      file->f_version = (u64)tid;
      put_task_struct(task);
      break;
    }
  }
  return 0;
}

int proc_task_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  generic_fillattr(inode, stat);
  struct task_struct *task = get_proc_task(inode);
  if (task) {
    // The link count gains one per thread, so a directory made with 2 links in a group of 3
    // threads reports 5.
    if (task->signal) stat->nlink += (unsigned int)READ_ONCE(task->signal->nr_threads);
    put_task_struct(task);
  }
  return 0;
}

constinit const struct inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};
constinit const struct file_operations proc_task_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_readdir,
};

}  // namespace

// ---- Exit -----------------------------------------------------------------------------------------

namespace {

// The cached child `nr` (or `text`) of dir, referenced, or null. Never creates one.
struct dentry *cached_child(struct dentry *dir, const char *text) {
  // d_hash_and_lookup may return an error pointer, which is treated as no entry.
  struct qstr name = QSTR_INIT(text, (u32)strlen(text));
  struct dentry *d = d_hash_and_lookup(dir, &name);
  return IS_ERR(d) ? nullptr : d;
}

// Removes the cached entries of an exiting thread in one proc mount: its own number at the root,
// where thread numbers also resolve, and, for a non-leader, <tgid>/task/<pid>. Thread 205 of group
// 200 invalidates "205" and then "200/task/205"; a leader, whose pid equals its tgid, has only its
// root entry removed.
void proc_flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid) {
  char buf[PROC_NUMBUF];
  snprintf(buf, sizeof(buf), "%d", pid);
  struct dentry *dentry = cached_child(mnt->mnt_root, buf);
  if (dentry) {
    d_invalidate(dentry);
    dput(dentry);
  }
  if (pid == tgid) return;
  snprintf(buf, sizeof(buf), "%d", tgid);
  struct dentry *leader = cached_child(mnt->mnt_root, buf);
  if (!leader) return;
  struct dentry *dir = cached_child(leader, "task");
  if (dir) {
    snprintf(buf, sizeof(buf), "%d", pid);
    dentry = cached_child(dir, buf);
    if (dentry) {
      d_invalidate(dentry);
      dput(dentry);
    }
    dput(dir);
  }
  // References are dropped innermost first.
  dput(leader);
}

}  // namespace

void proc_flush_task(struct task_struct *task) {
  struct pid *pid = task_pid(task);
  struct pid *tgid = task_pid(task->group_leader);
  // A task already detached from its pid, or whose leader is, has nothing to flush.
  if (!pid || !tgid) return;
  // A pid has a number at each level from 0 up to its own, and each level's namespace may have its
  // own proc mount, so each mount is flushed with the numbers seen there.
  for (unsigned int i = 0; i <= pid->level; i++) {
    const struct upid *upid = &pid->numbers[i];
    auto *mnt = static_cast<struct vfsmount *>(upid->ns->proc_mnt);
    // A namespace without a proc mount is skipped.
    if (!mnt) continue;
    // Where the leader has no number at this level, the thread's own number is passed as tgid, so
    // only its root entry is flushed.
    proc_flush_task_mnt(mnt, upid->nr, i <= tgid->level ? tgid->numbers[i].nr : upid->nr);
  }
}
