// Mounting the root file system: the root options, the search over file-system types, making the
// new root pid 1's, and the in-memory "rootfs" type that holds the first tree.
#include "do_mounts.h"

#include <vorex/async.h>
#include <vorex/dcache.h>
#include <vorex/device.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/fs.h>
#include <vorex/fs_struct.h>
#include <vorex/genhd.h>
#include <vorex/gfp.h>
#include <vorex/init.h>
#include <vorex/kstrtox.h>
#include <vorex/mm.h>
#include <vorex/mount.h>
#include <vorex/nfs_root.h>
#include <vorex/path.h>
#include <vorex/pfn.h>
#include <vorex/printk.h>
#include <vorex/ramfs.h>
#include <vorex/root_dev.h>
#include <vorex/sched.h>
#include <vorex/stat.h>
#include <vorex/string.h>
#include <vorex/syscalls.h>
#include <vorex/timer.h>

static int root_delay;
int rd_doload;  // stored for the RAM-disk loader this system does not have
int mount_initrd = 1;

// ---- Options ----

static int __init root_dev_setup(char *line) {
  strlcpy(saved_root_name, line, sizeof(saved_root_name));
  return 1;
}
__setup("root=", root_dev_setup);

static int __init fs_names_setup(char *str) {
  root_fs_names = str;
  return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_data_setup(char *str) {
  root_mount_data = str;
  return 1;
}
__setup("rootflags=", root_data_setup);

// "rootwait", "ro" and "rw" are whole words: "rootwaitx" is not "rootwait" and goes to init.
static int __init rootwait_setup(char *str) {
  if (*str) return 0;
  root_wait = 1;
  return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_delay_setup(char *str) {
  root_delay = (int)simple_strtoul(str, nullptr, 0);
  return 1;
}
__setup("rootdelay=", root_delay_setup);

static int __init readonly(char *str) {
  if (*str) return 0;
  root_mountflags |= MS_RDONLY;
  return 1;
}
__setup("ro", readonly);

static int __init readwrite(char *str) {
  if (*str) return 0;
  root_mountflags &= ~MS_RDONLY;
  return 1;
}
__setup("rw", readwrite);

static int __init load_ramdisk(char *str) {
  rd_doload = (int)simple_strtol(str, nullptr, 0) & 3;
  return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init no_initrd(char *) {
  mount_initrd = 0;
  return 1;
}
__setup("noinitrd", no_initrd);

// ---- Mounting ----

static int __init create_dev(const char *name, dev_t dev) {
  sys_unlink(name);
  return (int)sys_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

// There is no RAM-disk driver: only the node of the first RAM disk is made, for whoever looks.
int __init initrd_load() {
  if (mount_initrd) create_dev("/dev/ram", Root_RAM0);
  sys_unlink("/initrd.image");
  return 0;
}

int __init do_mount_root(const char *name, const char *fs, int flags, void *data) {
  // The mount call takes a whole page of option data and ends it at the page's last byte; the
  // "rootflags=" text lives in the command line, so it gets a page of its own.
  unsigned long page = 0;
  if (data) {
    page = __get_free_page(GFP_KERNEL);
    if (!page) return -ENOMEM;
    strlcpy(reinterpret_cast<char *>(page), static_cast<const char *>(data), PAGE_SIZE);
  }
  long err = do_mount(name, "/root", fs, (unsigned long)flags, reinterpret_cast<void *>(page));
  free_page(page);
  if (err) return (int)err;
  sys_chdir("/root");
  struct path pwd;
  get_fs_pwd(current->fs, &pwd);
  struct super_block *s = pwd.dentry->d_sb;
  ROOT_DEV = s->s_dev;
  printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
         (s->s_flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
  path_put(&pwd);
  return 0;
}

// An NFS root: up to six attempts, the pause doubling from 5 s up to 30 s.
static bool __init mount_nfs_root() {
  char *root_dev, *root_data;
  if (nfs_root_data(&root_dev, &root_data) != 0) return false;
  unsigned int timeout = 5;
  for (int tries = 0;; tries++) {
    if (do_mount_root(root_dev, "nfs", (int)root_mountflags, root_data) == 0) return true;
    if (tries == 5) return false;
    msleep(timeout * 1000);
    timeout <<= 1;
    if (timeout > 30) timeout = 30;
  }
}

void __init mount_root() {
  if (ROOT_DEV == Root_NFS) {
    if (mount_nfs_root()) return;
    printk(KERN_ERR "VFS: Unable to mount root fs via NFS, trying floppy.\n");
    ROOT_DEV = Root_FD0;
  }
  int err = create_dev("/dev/root", ROOT_DEV);
  if (err < 0) printk(KERN_EMERG "Failed to create /dev/root: %d\n", err);
  mount_block_root("/dev/root", (int)root_mountflags);
}

void __init prepare_namespace() {
  if (root_delay) {
    printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
    msleep((unsigned int)root_delay * 1000);
  }

  // Drivers that are still probing may yet register the root device.
  wait_for_device_probe();

  bool by_name = false;
  if (saved_root_name[0]) {
    root_device_name = saved_root_name;
    // The flash layers resolve their own names ("mtd2", "ubi0:rootfs") inside the mount.
    if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
      mount_block_root(root_device_name, (int)root_mountflags);
      by_name = true;
    } else {
      ROOT_DEV = name_to_dev_t(root_device_name);
      if (!strncmp(root_device_name, "/dev/", 5)) root_device_name += 5;
    }
  }

  if (!by_name) {
    initrd_load();
    if (ROOT_DEV == 0 && root_wait) {
      printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
      while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0) msleep(100);
      async_synchronize_full();
    }
    mount_root();
  }

  devtmpfs_mount("dev");
  do_mount(".", "/", nullptr, MS_MOVE, nullptr);
  sys_chroot(".");
}

// ---- rootfs ----

static bool is_tmpfs;

// The first mount makes the tree; rootfs is never mounted twice.
static struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data) {
  static bool mounted;
  if (mounted) return ERR_PTR(-ENODEV);
  mounted = true;
  return mount_nodev(fs_type, flags, data, is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

static struct file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
};

int __init init_rootfs() {
  int err = register_filesystem(&rootfs_fs_type);
  if (err) return err;
  // Without a root device the first tree is the system's root for good: tmpfs can be limited
  // and swapped, ramfs cannot.
  if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs"))) {
    shmem_init();
    is_tmpfs = true;
  } else {
    err = init_ramfs_fs();
  }
  if (err) unregister_filesystem(&rootfs_fs_type);
  return err;
}
