// Mounts: the part of a mount record that other subsystems see, its references, write access to a
// mount, internal mounts of a file-system type, and the questions other subsystems ask of the tree.
#pragma once

struct dentry;
struct super_block;
struct file;
struct path;
struct file_system_type;

// Mount flags.
#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x40000
#define MNT_LOCK_NOEXEC 0x80000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
// What a caller of mount(2) may not ask for: the flags the kernel keeps for itself.
#define MNT_INTERNAL_FLAGS (MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED)
static_assert(MNT_NOSUID == 0x1 && MNT_NODEV == 0x2 && MNT_NOEXEC == 0x4 && MNT_NOATIME == 0x8 &&
              MNT_NODIRATIME == 0x10 && MNT_RELATIME == 0x20 && MNT_READONLY == 0x40 && MNT_SHRINKABLE == 0x100 &&
              MNT_WRITE_HOLD == 0x200 && MNT_SHARED == 0x1000 && MNT_UNBINDABLE == 0x2000 &&
              MNT_INTERNAL == 0x4000 && MNT_LOCK_ATIME == 0x40000 && MNT_LOCK_NOEXEC == 0x80000 &&
              MNT_LOCK_NOSUID == 0x100000 && MNT_LOCK_NODEV == 0x200000 && MNT_LOCK_READONLY == 0x400000 &&
              MNT_LOCKED == 0x800000 && MNT_DOOMED == 0x1000000 && MNT_SYNC_UMOUNT == 0x2000000 &&
              MNT_MARKED == 0x4000000 && MNT_UMOUNT == 0x8000000);
static_assert(MNT_ATIME_MASK == 0x38 && (unsigned)~MNT_INTERNAL_FLAGS == 0xf8ffadffu);

struct vfsmount {
  struct dentry *mnt_root;
  struct super_block *mnt_sb;
  int mnt_flags;
};
static_assert(sizeof(void *) != 4 || sizeof(struct vfsmount) == 12);

// References. mntget takes one on this CPU (none: nothing) and returns its argument; mntput
// clears the expiry mark and drops one. The last reference of a mount outside any namespace
// tears it down: at once for an internal mount, else on the caller's way back to user space or,
// for a kernel thread, from the system workqueue a tick later. May sleep for internal mounts.
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
// Attaches the new mount `m` an automount operation made on `path`: 0, -EBUSY when someone else
// mounted there first, or an error; the caller's reference on m is consumed.
int finish_automount(struct vfsmount *m, struct path *path);
// The mount stacked directly on `path` with a reference, or null. Lock-free.
struct vfsmount *lookup_mnt(struct path *path);

// Write access. mnt_want_write also enters the super block's first freeze level (may sleep);
// 0 or -EROFS. mnt_clone_write adds a writer to a mount that has one already.
bool __mnt_is_readonly(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
int __mnt_want_write(struct vfsmount *mnt);
int mnt_clone_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
int mnt_want_write_file(struct file *file);
int __mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
// Remounting read-only: 0, or -EBUSY while any mount of `sb` has a writer or files unlinked but
// open remain. On 0 the super block refuses new writers until the remount ends.
int sb_prepare_remount_readonly(struct super_block *sb);

// Internal mounts. vfs_kern_mount: a new unattached mount of `type` (flags are super-block
// flags; MS_KERNMOUNT makes it internal), or an error pointer (-ENODEV, -ENOMEM, the type's).
// kern_mount_data: a long-term internal mount that puts never tear down; kern_unmount releases
// it (null and error pointers are ignored). Both may sleep.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
static inline struct vfsmount *kern_mount(struct file_system_type *type) { return kern_mount_data(type, nullptr); }
void kern_unmount(struct vfsmount *mnt);

// Questions about the tree. path_is_under: whether path1 lies at or below path2 across mounts.
// mnt_may_suid: set-id bits count on this mount for the caller. our_mnt: the mount is in the
// caller's namespace. current_chrooted: the caller's root is not its namespace's root.
bool path_is_under(struct path *path1, struct path *path2);
bool mnt_may_suid(struct vfsmount *mnt);
bool our_mnt(struct vfsmount *mnt);
bool current_chrooted();
