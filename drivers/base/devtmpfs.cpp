// devtmpfs: one tmpfs instance in which the kernel keeps a node for every numbered device, from
// the moment the device is added until it is deleted, so that /dev works before any device
// manager runs.
//
// All file-system work happens in one thread, "kdevtmpfs", which has the instance as its root in
// a private mount namespace: whichever task adds a device, the node is made with the same root
// and the kernel's credentials. Requesters queue a record on their stack and wait for it.
#include <vorex/completion.h>
#include <vorex/dcache.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/init.h>
#include <vorex/kstrtox.h>
#include <vorex/kthread.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/printk.h>
#include <vorex/sched.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "base.h"

// Modes of what the thread makes when the device gives none, and of its directories.
#define DEVTMPFS_NODE_MODE 0600
#define DEVTMPFS_DIR_MODE 0755
static_assert(DEVTMPFS_NODE_MODE == 0600 && DEVTMPFS_DIR_MODE == 0755);

static struct task_struct *thread;
static int mount_dev = 1;  // "devtmpfs.mount=": whether the root mounting step mounts it on /dev

namespace {
struct req {
  struct req *next;
  struct completion done;
  int err;
  const char *name;
  umode_t mode;  // 0: delete
  kuid_t uid;
  kgid_t gid;
  struct device *dev;
};
}  // namespace

static DEFINE_SPINLOCK(req_lock);
static struct req *requests VX_GUARDED_BY(req_lock);
static DECLARE_COMPLETION(setup_done);

static int __init mount_param(char *str) {
  unsigned long v;
  if (!kstrtoul(str, 0, &v)) mount_dev = (int)v;
  return 1;
}
__setup("devtmpfs.mount=", mount_param);

static struct dentry *dev_mount(struct file_system_type *fs_type, int flags, const char *, void *data) {
  return mount_single(fs_type, flags, data, shmem_fill_super);
}

static struct file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
};

static bool is_blockdev(struct device *dev) { return dev->class_ == &block_class; }

// Queues the request for the thread and waits until it is handled.
static int devtmpfs_submit(struct req *req) {
  init_completion(&req->done);
  {
    spin_guard g(&req_lock);
    req->next = requests;
    requests = req;
  }
  wake_up_process(thread);
  wait_for_completion(&req->done);
  return req->err;
}

int devtmpfs_create_node(struct device *dev) {
  if (!thread) return 0;
  struct req req = {};
  const char *tmp = nullptr;
  req.mode = 0;
  req.uid = {0};
  req.gid = {0};
  req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
  if (!req.name) return -ENOMEM;
  if (req.mode == 0) req.mode = DEVTMPFS_NODE_MODE;
  req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
  req.dev = dev;
  int err = devtmpfs_submit(&req);
  kfree(tmp);
  return err;
}

int devtmpfs_delete_node(struct device *dev) {
  if (!thread) return 0;
  struct req req = {};
  const char *tmp = nullptr;
  req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
  if (!req.name) return -ENOMEM;
  req.mode = 0;
  req.dev = dev;
  int err = devtmpfs_submit(&req);
  kfree(tmp);
  return err;
}

// ---- The thread's work ----

static int dev_mkdir(const char *name, umode_t mode) {
  struct path path;
  struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, LK_DIRECTORY);
  if (IS_ERR(dentry)) return (int)PTR_ERR(dentry);
  int err = vfs_mkdir(path.dentry->d_inode, dentry, mode);
  // Marked as ours: only what the thread made is ever removed by it.
  if (!err) dentry->d_inode->i_private = &thread;
  done_path_create(&path, dentry);
  return err;
}

// Makes every directory on the way to the node, accepting those that exist.
static int create_path(const char *nodepath) {
  char *path = kstrdup(nodepath, GFP_KERNEL);
  if (!path) return -ENOMEM;
  int err = 0;
  for (char *s = path; (s = strchr(s, '/')); s++) {
    *s = '\0';
    err = dev_mkdir(path, DEVTMPFS_DIR_MODE);
    if (err && err != -EEXIST) break;
    err = 0;
    *s = '/';
  }
  kfree(path);
  return err;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev) {
  struct path path;
  struct dentry *dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
  if (dentry == ERR_PTR(-ENOENT)) {
    int err = create_path(nodename);
    if (err) return err;
    dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
  }
  if (IS_ERR(dentry)) return (int)PTR_ERR(dentry);

  int err = vfs_mknod(path.dentry->d_inode, dentry, mode, dev->devt);
  if (!err) {
    // Exact permissions, whatever the creation mask.
    struct iattr newattrs = {};
    newattrs.ia_mode = mode;
    newattrs.ia_uid = uid;
    newattrs.ia_gid = gid;
    newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
    inode_lock(dentry->d_inode);
    notify_change(dentry, &newattrs, nullptr);
    inode_unlock(dentry->d_inode);
    dentry->d_inode->i_private = &thread;
  }
  done_path_create(&path, dentry);
  return err;
}

static int dev_rmdir(const char *name) {
  struct path parent;
  struct dentry *dentry = kern_path_locked(name, &parent);
  if (IS_ERR(dentry)) return (int)PTR_ERR(dentry);
  int err;
  if (d_is_negative(dentry)) {
    err = -ENOENT;
  } else if (dentry->d_inode->i_private == &thread) {
    err = vfs_rmdir(parent.dentry->d_inode, dentry);
  } else {
    err = -EPERM;  // not ours
  }
  dput(dentry);
  inode_unlock(parent.dentry->d_inode);
  path_put(&parent);
  return err;
}

// Removes the directories above the node that became empty, innermost first; stops at the first
// one that is not empty or not ours.
static int delete_path(const char *nodepath) {
  char *path = kstrdup(nodepath, GFP_KERNEL);
  if (!path) return -ENOMEM;
  int err = 0;
  for (;;) {
    char *base = strrchr(path, '/');
    if (!base) break;
    *base = '\0';
    err = dev_rmdir(path);
    if (err) break;
  }
  kfree(path);
  return err;
}

// Whether the node is still the one the thread made for this device.
static bool dev_mynode(struct device *dev, struct inode *inode, struct kstat *stat) {
  if (inode->i_private != &thread) return false;
  if (is_blockdev(dev)) {
    if (!S_ISBLK(stat->mode)) return false;
  } else {
    if (!S_ISCHR(stat->mode)) return false;
  }
  return stat->rdev == dev->devt;
}

static int handle_remove(const char *nodename, struct device *dev) {
  struct path parent;
  struct dentry *dentry = kern_path_locked(nodename, &parent);
  if (IS_ERR(dentry)) return (int)PTR_ERR(dentry);
  int deleted = 0;
  int err;
  if (!d_is_negative(dentry)) {
    struct kstat stat;
    struct path p = {parent.mnt, dentry};
    err = vfs_getattr(&p, &stat);
    if (!err && dev_mynode(dev, dentry->d_inode, &stat)) {
      // Hard links elsewhere lose access before the name goes.
      struct iattr newattrs = {};
      newattrs.ia_uid = {0};
      newattrs.ia_gid = {0};
      newattrs.ia_mode = stat.mode & ~0777;
      newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
      inode_lock(dentry->d_inode);
      notify_change(dentry, &newattrs, nullptr);
      inode_unlock(dentry->d_inode);
      err = vfs_unlink(parent.dentry->d_inode, dentry, nullptr);
      if (!err || err == -ENOENT) deleted = 1;
    }
  } else {
    err = -ENOENT;
  }
  dput(dentry);
  inode_unlock(parent.dentry->d_inode);
  path_put(&parent);
  if (deleted && strchr(nodename, '/')) delete_path(nodename);
  return err;
}

static int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev) {
  if (mode) return handle_create(name, mode, uid, gid, dev);
  return handle_remove(name, dev);
}

static int devtmpfsd(void *p) {
  int *err = static_cast<int *>(p);
  char options[] = "mode=0755";
  // The root and directory changes below must stay this thread's: kernel threads may share one
  // fs_struct without counting each other, so take a private one first.
  *err = unshare_fs_struct();
  if (*err) goto out;
  *err = (int)sys_unshare(CL_NEW_MNT_NS);
  if (*err) goto out;
  *err = (int)do_mount("devtmpfs", "/", "devtmpfs", MS_SILENT, options);
  if (*err) goto out;
  sys_chdir("/..");  // the instance mounted over the old root
  sys_chroot(".");
  complete(&setup_done);
  for (;;) {
    spin_lock(&req_lock);
    while (requests) {
      struct req *req = requests;
      requests = nullptr;
      spin_unlock(&req_lock);
      while (req) {
        struct req *next = req->next;
        req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
        complete(&req->done);
        req = next;
      }
      spin_lock(&req_lock);
    }
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock(&req_lock);
    schedule();
  }
  return 0;
out:
  complete(&setup_done);
  return *err;
}

int __init devtmpfs_init() {
  int err = register_filesystem(&dev_fs_type);
  if (err) {
    printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
    return err;
  }
  struct task_struct *t = kthread_run(devtmpfsd, &err, "kdevtmpfs");
  if (!IS_ERR(t)) {
    thread = t;
    wait_for_completion(&setup_done);
  } else {
    err = (int)PTR_ERR(t);
  }
  if (err) {
    thread = nullptr;
    printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
    unregister_filesystem(&dev_fs_type);
    return err;
  }
  printk(KERN_INFO "devtmpfs: initialized\n");
  return 0;
}

int devtmpfs_mount(const char *mntdir) {
  if (!mount_dev || !thread) return 0;
  int err = (int)do_mount("devtmpfs", mntdir, "devtmpfs", MS_SILENT, nullptr);
  if (err)
    printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
  else
    printk(KERN_INFO "devtmpfs: mounted\n");
  return err;
}
