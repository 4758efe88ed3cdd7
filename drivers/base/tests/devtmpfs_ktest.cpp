// devtmpfs on the running kernel: nodes with their directories made and removed, foreign nodes
// left alone, default modes, and every mount showing the one instance.
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fcntl.h>
#include <vorex/file.h>
#include <vorex/fs.h>
#include <vorex/kasprintf.h>
#include <vorex/ktest.h>
#include <vorex/mount.h>
#include <vorex/namei.h>
#include <vorex/path.h>
#include <vorex/root_dev.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>

#include "drivers/base/base.h"

namespace {

// Mode of the name (0 when missing), with its owner.
umode_t mode_of(const char *name, u32 *uid = nullptr) {
  struct path path;
  if (kern_path(name, 0, &path)) return 0;
  struct kstat st;
  int err = vfs_getattr(&path, &st);
  path_put(&path);
  if (err) return 0;
  if (uid) *uid = st.uid.val;
  return st.mode;
}

char *nested_devnode(struct device *dev, umode_t *) { return kasprintf(GFP_KERNEL, "ktdt/a/b/%s", dev_name(dev)); }

// devtmpfs mounted on `dir` for the scope of the object (each case has a directory of its own).
struct mounted {
  const char *dir;
  long err;
  explicit mounted(const char *d) : dir(d) {
    sys_mkdir(dir, 0755);
    err = do_mount("devtmpfs", dir, "devtmpfs", 0, nullptr);
  }
  // A file this kernel thread closed is released by a work item, later: until then it keeps
  // the mount busy and the unmount would fail, leaving the mount to the cases after this one.
  ~mounted() {
    flush_delayed_fput();
    sys_umount(dir, 0);
  }
};

}  // namespace

KTEST_LATE(devtmpfs, nested_names_make_and_remove_directories) {
  mounted m("/ktdev");
  KASSERT_EQ(0, m.err);
  static struct class_ *cls;
  cls = class_create(nullptr, "ktdt");
  KASSERT_TRUE(!IS_ERR(cls));
  cls->devnode = nested_devnode;
  struct device *one = device_create_with_groups(cls, nullptr, MKDEV(241, 1), nullptr, nullptr, "n1");
  struct device *two = device_create_with_groups(cls, nullptr, MKDEV(241, 2), nullptr, nullptr, "n2");
  KASSERT_TRUE(!IS_ERR(one) && !IS_ERR(two));
  u32 uid = 99;
  KEXPECT_EQ((umode_t)(S_IFCHR | 0600), mode_of("/ktdev/ktdt/a/b/n1", &uid));
  KEXPECT_EQ(0u, uid);
  KEXPECT_EQ((umode_t)(S_IFDIR | 0755), mode_of("/ktdev/ktdt"));
  KEXPECT_EQ((umode_t)(S_IFDIR | 0755), mode_of("/ktdev/ktdt/a/b"));
  // A directory that still holds a node stays; the last node takes them all.
  device_destroy(cls, MKDEV(241, 1));
  KEXPECT_EQ(0, mode_of("/ktdev/ktdt/a/b/n1"));
  KEXPECT_EQ((umode_t)(S_IFDIR | 0755), mode_of("/ktdev/ktdt/a/b"));
  device_destroy(cls, MKDEV(241, 2));
  KEXPECT_EQ(0, mode_of("/ktdev/ktdt"));
  class_destroy(cls);
}

KTEST_LATE(devtmpfs, replaced_node_stays_and_mounts_share_nodes) {
  mounted m("/ktdev1");
  KASSERT_EQ(0, m.err);
  struct class_ *cls = class_create(nullptr, "ktdt2");
  KASSERT_TRUE(!IS_ERR(cls));
  struct device *dev = device_create_with_groups(cls, nullptr, MKDEV(241, 7), nullptr, nullptr, "ktdtnode");
  KASSERT_TRUE(!IS_ERR(dev));
  // A second mount is the same instance.
  sys_mkdir("/ktdev3", 0755);
  KASSERT_EQ(0, do_mount("devtmpfs", "/ktdev3", "devtmpfs", 0, nullptr));
  KEXPECT_EQ((umode_t)(S_IFCHR | 0600), mode_of("/ktdev3/ktdtnode"));
  sys_umount("/ktdev3", 0);
  sys_rmdir("/ktdev3");
  // User space replaces the node by a file: deleting the device leaves the file.
  KEXPECT_EQ(0, sys_unlink("/ktdev1/ktdtnode"));
  long fd = sys_open("/ktdev1/ktdtnode", O_CREAT | O_WRONLY, 0644);
  KASSERT_TRUE(fd >= 0);
  sys_close((unsigned int)fd);
  device_destroy(cls, MKDEV(241, 7));
  KEXPECT_EQ((umode_t)(S_IFREG | 0644), mode_of("/ktdev1/ktdtnode") & (S_IFMT | 0644));
  sys_unlink("/ktdev1/ktdtnode");
  class_destroy(cls);
}
