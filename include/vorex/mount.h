// Mounts: the part of a mount record that other subsystems see, and write access to a mount.
#pragma once

struct dentry;
struct super_block;
struct file;

// Mount flags.
#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40

struct vfsmount {
  struct dentry *mnt_root;
  struct super_block *mnt_sb;
  int mnt_flags;
};

// Write access to a mount, without the super block's freeze level: 0 or -EROFS.
int __mnt_want_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
int __mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);

// References on a mount.
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
