// Stand-ins for the part of the start-up code that is not built yet: the root mount and its
// options. Each goes when its real definition lands.
#include "do_mounts.h"
#include <vorex/delay.h>
#include <vorex/init.h>
#include <vorex/root_dev.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(init, prepare_namespace)

// The root device and its mount flags, as the root options choose them.
VX_STANDIN(init) u32 ROOT_DEV;
VX_STANDIN(init) unsigned long root_mountflags = MS_RDONLY;

VX_STANDIN_SETUP(init, "rootdelay=", standin_rootdelay);
VX_STANDIN_SETUP(init, "rootfstype=", standin_rootfstype);
VX_STANDIN_SETUP(init, "rootflags=", standin_rootflags);
VX_STANDIN_SETUP(init, "rootwait", standin_rootwait);
VX_STANDIN_SETUP(init, "root=", standin_root);
VX_STANDIN_SETUP(init, "rw", standin_rw);
VX_STANDIN_SETUP(init, "ro", standin_ro);
VX_STANDIN_SETUP(init, "load_ramdisk=", standin_load_ramdisk);
VX_STANDIN_SETUP(init, "noinitrd", standin_noinitrd);

// The first root: until the initramfs unpacker and its rootfs land, "rootfs" is an empty
// read-only library directory.
#include <vorex/fs.h>
#include <vorex/libfs.h>

static int standin_rootfs_fill(struct super_block *sb, void *, int) {
  static constinit const struct tree_descr no_files[] = {{""}};
  sb->s_flags |= MS_RDONLY;
  return simple_fill_super(sb, 0x858458f6, no_files);  // the ramfs magic the real rootfs will carry
}

static struct dentry *standin_rootfs_mount(struct file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, standin_rootfs_fill);
}

static struct file_system_type standin_rootfs_type = {
    .name = "rootfs",
    .mount = standin_rootfs_mount,
    .kill_sb = kill_litter_super,
};

VX_STANDIN(init) int init_rootfs() { return register_filesystem(&standin_rootfs_type); }
