// The proc file system: its type and mounts (one super block per pid namespace), remounting, the
// root directory that joins the fixed entries with the process directories, and start-up.
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/init.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/pid.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/stat.h>

#include "internal.h"

// Syncs the super block, then parses the new option text into the namespace it was made for; a
// failed parse gives -EINVAL.
int proc_remount(struct super_block *sb, int *, char *data) {
  auto *pid = static_cast<struct pid_namespace *>(sb->s_fs_info);
  sync_filesystem(sb);
  return proc_parse_options(data, pid) ? 0 : -EINVAL;
}

namespace {

// Runs when mount_ns makes a new super block, with s_fs_info already set to the namespace; the
// self links come last because setup_link adds them under s_root.
int proc_fill_super(struct super_block *s, void *data, int) {
  auto *ns = static_cast<struct pid_namespace *>(s->s_fs_info);
  if (!proc_parse_options(static_cast<char *>(data), ns)) return -EINVAL;

  s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
  s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
  // 1024 bytes is 1 << 10, so size and shift agree.
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = PROC_SUPER_MAGIC;
  s->s_op = &proc_sops;
  s->s_time_gran = 1;

  // A reference on proc_root for the root inode taken just below.
  pde_get(&proc_root);
  struct inode *root_inode = proc_get_inode(s, &proc_root);
  if (!root_inode) {
    pr_err("proc_fill_super: get root inode failed\n");
    return -ENOMEM;
  }
  s->s_root = d_make_root(root_inode);
  if (!s->s_root) {
    pr_err("proc_fill_super: allocate dentry failed\n");
    return -ENOMEM;
  }
  // Either link failing fails the whole fill with that error.
  int ret = proc_setup_self(s);
  if (ret) return ret;
  return proc_setup_thread_self(s);
}

struct dentry *proc_mount(struct file_system_type *fs_type, int flags, const char *, void *data) {
  struct pid_namespace *ns;
  // Set by kern_mount_data from pid_ns_prepare_proc, which passes the namespace itself as data.
  if (flags & MS_KERNMOUNT) {
    // An internal mount: the namespace is the data, and there is no option text.
    ns = static_cast<struct pid_namespace *>(data);
    data = nullptr;
  } else {
    // A user mount serves the mounting task's active pid namespace.
    ns = task_active_pid_ns(current);
  }
  // One super block per namespace: a second mount for the same ns gets the existing one rather
  // than a new fill.
  return mount_ns(fs_type, flags, data, ns, ns->user_ns, proc_fill_super);
}

void proc_kill_sb(struct super_block *sb) {
  auto *ns = static_cast<struct pid_namespace *>(sb->s_fs_info);
  // Drops the link dentries that proc_setup_self and proc_setup_thread_self stored, and clears
  // them so a later mount can set them again.
  if (ns->proc_self) dput(ns->proc_self);
  if (ns->proc_thread_self) dput(ns->proc_thread_self);
  ns->proc_self = nullptr;
  ns->proc_thread_self = nullptr;
  kill_anon_super(sb);
}

// ---- The root directory ------------------------------------------------------------------------

int proc_root_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  generic_fillattr(dentry->d_inode, stat);
  // Fixed entries plus one per process, as each process has a directory here.
  stat->nlink = proc_root.nlink + (unsigned int)nr_processes();
  return 0;
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags) {
  // Process numbers are tried first; any error, not found included, falls back to the fixed
  // entries.
  struct dentry *found = proc_pid_lookup(dir, dentry, flags);
  if (!IS_ERR(found)) return found;
  return proc_lookup(dir, dentry, flags);
}

int proc_root_readdir(struct file *file, struct dir_context *ctx) {
  // Positions below FIRST_PROCESS_ENTRY belong to the fixed entries, later ones to the process
  // directories.
  if (ctx->pos < FIRST_PROCESS_ENTRY) {
    int error = proc_readdir(file, ctx);
    // Only a positive return goes on to the process entries; zero or an error ends this call with
    // that value.
    if (error <= 0) return error;
    ctx->pos = FIRST_PROCESS_ENTRY;
  }
  return proc_pid_readdir(file, ctx);
}

}  // namespace

constinit const struct file_operations proc_root_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_root_readdir,
};

constinit const struct inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

struct file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
};

// ---- Pid namespaces ----------------------------------------------------------------------------

int pid_ns_prepare_proc(struct pid_namespace *ns) {
  // MS_KERNMOUNT makes proc_mount take ns as the namespace instead of the caller's.
  struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
  if (IS_ERR(mnt)) return (int)PTR_ERR(mnt);
  ns->proc_mnt = mnt;
  return 0;
}

void proc_cleanup_work(struct work_struct *work) {
  // The work item sits inside the pid_namespace, so container_of recovers the namespace.
  pid_ns_release_proc(container_of(work, struct pid_namespace, proc_work));
}

void pid_ns_release_proc(struct pid_namespace *ns) {
  // Undoes pid_ns_prepare_proc; clearing the field marks the namespace as unmounted.
  kern_unmount(static_cast<struct vfsmount *>(ns->proc_mnt));
  ns->proc_mnt = nullptr;
}

// ---- Start-up ----------------------------------------------------------------------------------

void __init proc_root_init() {
  proc_init_inodecache();
  // If registration fails, none of the entries below are made.
  if (register_filesystem(&proc_fs_type)) return;
  // Reserves the link inode numbers before any mount reaches proc_setup_self.
  proc_self_init();
  proc_thread_self_init();
  // Resolves through self, so each reader sees its own process's mounts.
  proc_symlink("mounts", nullptr, "self/mounts");
  proc_net_init();
  proc_mkdir("sysvipc", nullptr);
  proc_mkdir("fs", nullptr);
  proc_mkdir("driver", nullptr);
  proc_create_mount_point("fs/nfsd");
  proc_tty_init();
  proc_mkdir("bus", nullptr);
  proc_sys_init();
}
