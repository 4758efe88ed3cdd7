// devpts: the file system of pseudo-terminal slave nodes. Every mount is an instance of its own
// with its own index space; the "ptmx" node (or a /dev/ptmx with a "pts" mount beside it) opens
// new pairs in it. System-wide limits on the number of terminals live in /proc/sys/kernel/pty.
#include <vorex/devpts_fs.h>

#include <vorex/bug.h>
#include <vorex/cred.h>
#include <vorex/dcache.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fsnotify.h>
#include <vorex/idr.h>
#include <vorex/init.h>
#include <vorex/root_dev.h>
#include <vorex/libfs.h>
#include <vorex/mount.h>
#include <vorex/mutex.h>
#include <vorex/namei.h>
#include <vorex/nsproxy.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/seq_file.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/sysctl.h>

#include "internal.h"

// Slave nodes made by devpts_pty_new use UNIX98_PTY_SLAVE_MAJOR with the index as minor. The ptmx
// node made by mknod_ptmx uses TTYAUX_MAJOR with minor 2.
#define UNIX98_PTY_SLAVE_MAJOR 136
#define TTYAUX_MAJOR 5
static_assert(UNIX98_PTY_SLAVE_MAJOR == 136 && TTYAUX_MAJOR == 5);

// Per-instance state, reached through the super block's s_fs_info. The ida hands out slave
// indexes, and mount_opts supplies modes, owners and the per-instance max. sb lets devpts_pty_new
// and devpts_release get back to the super block. ptmx_dentry stays null until mknod_ptmx
// succeeds.
struct pts_fs_info {
  struct ida allocated_ptys;
  struct pts_mount_opts mount_opts;
  struct super_block *sb;
  struct dentry *ptmx_dentry;
};

// pty_count counts indexes handed out across all instances. pty_limit and pty_reserve back the
// kernel/pty sysctls. devpts_new_index reads all three under allocated_ptys_lock.
int pty_count;
int pty_limit = NR_UNIX98_PTY_DEFAULT;
int pty_reserve = NR_UNIX98_PTY_RESERVE;

namespace {

// Serialises the limit check, the index allocation and pty_count over all instances.
DEFINE_MUTEX(allocated_ptys_lock);

// proc_dointvec_minmax refuses writes to max or reserve outside 0..2147483647.
int pty_limit_min = 0;
int pty_limit_max = 2147483647;

// nr is read-only (0444) and only mirrors pty_count; max and reserve can be written by root.
struct ctl_table pty_table[] = {
    {.procname = "max",
     .data = &pty_limit,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &pty_limit_min,
     .extra2 = &pty_limit_max},
    {.procname = "reserve",
     .data = &pty_reserve,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &pty_limit_min,
     .extra2 = &pty_limit_max},
    {.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {},
};
// Nests the entries as kernel/pty/{max,reserve,nr}; init_devpts_fs registers the root table.
struct ctl_table pty_kern_table[] = {{.procname = "pty", .mode = 0555, .child = pty_table}, {}};
struct ctl_table pty_root_table[] = {{.procname = "kernel", .mode = 0555, .child = pty_kern_table}, {}};

struct pts_fs_info *DEVPTS_SB(struct super_block *sb) { return static_cast<struct pts_fs_info *>(sb->s_fs_info); }

// A task without an nsproxy counts as initial. The answer becomes a new mount's reserve flag in
// devpts_parse_options.
bool in_initial_mount_ns() { return !current->nsproxy || current->nsproxy->mnt_ns == init_nsproxy.mnt_ns; }

// Keeps the character-device type bit and replaces only the permission bits. Before mknod_ptmx has
// run there is no node to update.
void update_ptmx_mode(struct pts_fs_info *fsi) {
  if (!fsi->ptmx_dentry) return;
  struct inode *inode = fsi->ptmx_dentry->d_inode;
  inode->i_mode = umode_t(S_IFCHR | fsi->mount_opts.ptmxmode);
}

// The file system is synced before the options change.
int devpts_remount(struct super_block *sb, int *, char *data) {
  struct pts_fs_info *fsi = DEVPTS_SB(sb);
  sync_filesystem(sb);
  int err = devpts_reparse_options(data, &fsi->mount_opts);
  // A refused remount leaves the instance and the ptmx node's permissions as they were.
  if (!err) update_ptmx_mode(fsi);
  return err;
}

// devpts_format_options cuts its output to fit the 128-byte buffer, so very long option strings
// appear truncated.
int devpts_show_options(struct seq_file *seq, struct dentry *root) {
  char buf[128];
  devpts_format_options(&DEVPTS_SB(root->d_sb)->mount_opts, buf, sizeof(buf));
  seq_puts(seq, buf);
  return 0;
}

constinit const struct super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

// kzalloc leaves ptmx_dentry null and reserve, max and the owner fields zero. devpts_mount later
// replaces the whole option record with the parsed one.
struct pts_fs_info *new_pts_fs_info(struct super_block *sb) {
  auto *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL));
  if (!fsi) return nullptr;
  ida_init(&fsi->allocated_ptys);
  fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
  fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
  fsi->sb = sb;
  return fsi;
}

// Clearing SB_I_NODEV lets the instance's device nodes be opened. On failure nothing is freed
// here; devpts_mount's error path tears the super block down.
int devpts_fill_super(struct super_block *s) {
  s->s_iflags &= ~SB_I_NODEV;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = DEVPTS_SUPER_MAGIC;
  s->s_op = &devpts_sops;
  s->s_time_gran = 1;
  s->s_fs_info = new_pts_fs_info(s);
  if (!s->s_fs_info) return -ENOMEM;

  struct inode *inode = new_inode(s);
  if (!inode) return -ENOMEM;
  inode->i_ino = DEVPTS_ROOT_INO;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(s);
  inode->i_mode = S_IFDIR | 0755;
  inode->i_op = &simple_dir_inode_operations;
  inode->i_fop = &simple_dir_operations;
  // A directory starts with two links, its own entry and ".".
  set_nlink(inode, 2);
  s->s_root = d_make_root(inode);
  if (!s->s_root) {
    printk(KERN_ERR "devpts: get root dentry failed\n");
    return -ENOMEM;
  }
  return 0;
}

// Creates the instance's "ptmx" node once, under the root's lock.
int mknod_ptmx(struct super_block *sb) {
  struct pts_fs_info *fsi = DEVPTS_SB(sb);
  struct dentry *root = sb->s_root;
  int rc = 0;
  inode_lock(root->d_inode);
  // The test under the root's inode lock makes a repeated call return 0 without creating a second
  // node.
  if (!fsi->ptmx_dentry) {
    struct dentry *dentry = d_alloc_name(root, "ptmx");
    if (!dentry) {
      printk(KERN_ERR "devpts: Unable to alloc dentry for ptmx node\n");
      rc = -ENOMEM;
    } else {
      struct inode *inode = new_inode(sb);
      if (!inode) {
        printk(KERN_ERR "devpts: Unable to alloc inode for ptmx node\n");
        dput(dentry);
        rc = -ENOMEM;
      } else {
        inode->i_ino = DEVPTS_PTMX_INO;
        inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
        inode->i_uid = kuid_t{0};
        inode->i_gid = kgid_t{0};
        // The node is owned by uid and gid 0, whatever the mount options say; only its permission
        // bits come from ptmxmode.
        init_special_inode(inode, umode_t(S_IFCHR | fsi->mount_opts.ptmxmode), MKDEV(TTYAUX_MAJOR, 2));
        d_add(dentry, inode);  // the reference from d_alloc_name pins the node
        fsi->ptmx_dentry = dentry;
      }
    }
  }
  inode_unlock(root->d_inode);
  return rc;
}

struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *, void *data) {
  struct pts_mount_opts opts;
  // Options are parsed before sget, so a bad option string never creates a super block.
  int error = devpts_parse_options(static_cast<char *>(data), PARSE_MOUNT, in_initial_mount_ns(), &opts);
  if (error) return ERR_PTR(error);

  // No test function: every mount is a new instance.
  struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return ERR_PTR(PTR_ERR(s));
  if (!s->s_root) {
    error = devpts_fill_super(s);
    if (error) goto out_undo_sget;
    s->s_flags |= MS_ACTIVE;
  }
  // The parsed options must be in place before mknod_ptmx, which reads ptmxmode.
  DEVPTS_SB(s)->mount_opts = opts;
  error = mknod_ptmx(s);
  if (error) goto out_undo_sget;
  return dget(s->s_root);

out_undo_sget:
  deactivate_locked_super(s);
  return ERR_PTR(error);
}

// fsi can be null when devpts_fill_super failed to allocate it.
void devpts_kill_sb(struct super_block *sb) {
  struct pts_fs_info *fsi = DEVPTS_SB(sb);
  if (fsi) {
    ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
    sb->s_fs_info = nullptr;
  }
  kill_litter_super(sb);
}

struct file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

bool is_devpts_sb(struct super_block *sb) { return sb->s_magic == DEVPTS_SUPER_MAGIC; }

}  // namespace

// On success the instance's s_active is raised and must be dropped with devpts_release. Every
// failure gives -ENODEV.
struct pts_fs_info *devpts_acquire(struct file *filp) {
  struct path path = filp->f_path;
  path_get(&path);
  struct pts_fs_info *result;
  // A /dev/ptmx outside devpts uses the instance mounted on "pts" in its own directory. Without
  // such a directory the node names no instance at all, which is the same error as a "pts" that
  // is not devpts.
  if (!is_devpts_sb(path.mnt->mnt_sb) && path_pts(&path)) {
    result = static_cast<struct pts_fs_info *>(ERR_PTR(-ENODEV));
  } else if (!is_devpts_sb(path.mnt->mnt_sb) || path.mnt->mnt_root != path.mnt->mnt_sb->s_root ||
             (path.dentry != path.mnt->mnt_root && path.dentry->d_parent != path.mnt->mnt_root)) {
    result = static_cast<struct pts_fs_info *>(ERR_PTR(-ENODEV));
  } else {
    struct super_block *sb = path.mnt->mnt_sb;
    // The active reference keeps the instance alive after path_put drops the path.
    atomic_inc(&sb->s_active);
    result = DEVPTS_SB(sb);
  }
  path_put(&path);
  return result;
}

void devpts_release(struct pts_fs_info *fsi) { deactivate_super(fsi->sb); }

// Memory is preloaded outside the lock. -EAGAIN from ida_get_new means the preload was used up, so
// the loop prepares again.
int devpts_new_index(struct pts_fs_info *fsi) {
  int index;
  for (;;) {
    if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL)) return -ENOMEM;
    mutex_lock(&allocated_ptys_lock);
    // An instance without the reserve flag stops pty_reserve short of the global limit. With max
    // 4096 and reserve 1024, such an instance fails at pty_count 3072, while a reserve instance
    // can go up to 4096.
    int limit = pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve);
    if (pty_count >= limit) {
      mutex_unlock(&allocated_ptys_lock);
      return -ENOSPC;
    }
    int ida_ret = ida_get_new(&fsi->allocated_ptys, &index);
    if (ida_ret == -EAGAIN) {
      mutex_unlock(&allocated_ptys_lock);
      continue;  // the prepared memory went to another caller
    }
    if (ida_ret < 0) {
      mutex_unlock(&allocated_ptys_lock);
      return -EIO;
    }
    // An index beyond the instance's own max is given back at once, so pty_count is untouched.
    if (index >= fsi->mount_opts.max) {
      ida_remove(&fsi->allocated_ptys, index);
      mutex_unlock(&allocated_ptys_lock);
      return -ENOSPC;
    }
    pty_count++;
    mutex_unlock(&allocated_ptys_lock);
    return index;
  }
}

// Each index from devpts_new_index must be passed here exactly once, or pty_count drifts.
void devpts_kill_index(struct pts_fs_info *fsi, int idx) {
  mutex_lock(&allocated_ptys_lock);
  ida_remove(&fsi->allocated_ptys, idx);
  pty_count--;
  mutex_unlock(&allocated_ptys_lock);
}

struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv) {
  struct super_block *sb = fsi->sb;
  struct pts_mount_opts *opts = &fsi->mount_opts;
  struct inode *inode = new_inode(sb);
  if (!inode) return ERR_PTR(-ENOMEM);
  inode->i_ino = unsigned(index + DEVPTS_FIRST_PTY_INO);
  // Without a uid or gid option, the node belongs to the creating task's filesystem ids.
  inode->i_uid = opts->setuid ? opts->uid : current_cred()->fsuid;
  inode->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
  inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
  init_special_inode(inode, umode_t(S_IFCHR | opts->mode), MKDEV(UNIX98_PTY_SLAVE_MAJOR, index));

  // Twelve bytes fit any int in decimal with its NUL: "-2147483648" is 11 characters.
  char s[12];
  sprintf(s, "%d", index);
  struct dentry *root = sb->s_root;
  struct dentry *dentry = d_alloc_name(root, s);
  if (!dentry) {
    iput(inode);
    return ERR_PTR(-ENOMEM);
  }
  // devpts_get_priv returns priv until devpts_pty_kill clears it.
  dentry->d_fsdata = priv;
  d_add(dentry, inode);  // the reference from d_alloc_name is the creation reference
  fsnotify(root->d_inode, FS_CREATE, inode, FSNOTIFY_EVENT_INODE, dentry->d_name.name, 0);
  return dentry;
}

void *devpts_get_priv(struct dentry *dentry) {
  // Dentries of other file systems yield null rather than their d_fsdata.
  if (!is_devpts_sb(dentry->d_sb)) return nullptr;
  return dentry->d_fsdata;
}

// The node's private data is cleared first, so devpts_get_priv yields null from then on. Then its
// link count drops, the name goes, and dput releases the reference taken by devpts_pty_new.
void devpts_pty_kill(struct dentry *dentry) {
  WARN_ON_ONCE(!is_devpts_sb(dentry->d_sb));
  dentry->d_fsdata = nullptr;
  drop_nlink(dentry->d_inode);
  d_delete(dentry);
  dput(dentry);  // the creation reference
}

namespace {

int __init init_devpts_fs() {
  int err = register_filesystem(&devpts_fs_type);
  // The sysctl tables are registered only when the file system was; the registration's own result
  // is ignored.
  if (!err) register_sysctl_table(pty_root_table);
  return err;
}

}  // namespace

device_initcall(init_devpts_fs);
